// Capture-page helpers on top of the shared harness: seeding the vision cache,
// fake-camera videos, reading back and decoding the frames the page posts, and
// finding markers in pixels.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { busyFactor, createEnv, sleep } from './harness.mjs';
import { pairingURL } from './pairing.mjs';

export { busyFactor };

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const FIXTURES = path.resolve(HERE, '../capture');
export const CACHE_ROOT = process.env.LQ_TEST_CACHE || '/var/cache/lanternquill-test';

export function vendorDir(env) {
  return path.join(env.dataDir, 'vendor-v9');
}

// The page gets the scripted detector module from the test, not from the
// program, which serves only the known detector files. The scripted module
// never uses the other five files.
export function seedScriptedDetector(env) {
  env.detectorModule = fs.readFileSync(path.join(FIXTURES, 'scripted_bundle.mjs'));
}

// A fake-camera MJPEG file made with ffmpeg, cached by its recipe. The picture
// is split in two halves (left colour, right colour) so mirroring shows.
export function splitVideo(width, height, left = '0xd02020', right = '0x2040d0') {
  const dir = path.join(CACHE_ROOT, 'videos');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `split-${width}x${height}-${left}-${right}.mjpeg`);
  if (!fs.existsSync(file)) {
    const half = Math.floor(width / 2);
    const tmp = `${file}.${process.pid}.tmp`;
    execFileSync('ffmpeg', ['-v', 'error', '-y',
      '-f', 'lavfi', '-i', `color=c=${left}:s=${width}x${height}:r=30:d=1`,
      '-f', 'lavfi', '-i', `color=c=${right}:s=${width - half}x${height}:r=30:d=1`,
      '-filter_complex', `[0][1]overlay=x=${half}:y=0`,
      '-pix_fmt', 'yuvj420p', '-c:v', 'mjpeg', '-q:v', '3', '-f', 'mjpeg', tmp]);
    fs.renameSync(tmp, file);
  }
  return file;
}

// A fake camera with a green square of `side` px on grey that moves `step`
// px to the right per frame (30 fps) and wraps: a stand-in face that moves
// faster than any detection interval, for checking that the relayed frame is
// the frame the detector ran on.
export function movingSquareVideo(side = 160, step = 48, { entering = false } = {}) {
  const dir = path.join(CACHE_ROOT, 'videos');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `square-${side}-${step}${entering ? '-entering' : ''}.mjpeg`);
  // Entering: the square slides in over the left edge and out over the right.
  const x = entering ? `mod(n*${step},${1280 + side})-${side}` : `mod(n*${step},${1280 - side})`;
  if (!fs.existsSync(file)) {
    const tmp = `${file}.${process.pid}.tmp`;
    execFileSync('ffmpeg', ['-v', 'error', '-y',
      '-f', 'lavfi', '-i', 'color=c=0x808080:s=1280x720:r=30:d=4',
      '-f', 'lavfi', '-i', `color=c=0x00ff00:s=${side}x${side}:r=30:d=4`,
      '-filter_complex', `[0][1]overlay=x='${x}':y=${360 - side / 2}:eval=frame`,
      '-pix_fmt', 'yuvj420p', '-c:v', 'mjpeg', '-q:v', '3', '-f', 'mjpeg', tmp]);
    fs.renameSync(tmp, file);
  }
  return file;
}

// Starts the program after `seed` prepared its vision cache or the page's
// detector (by default the scripted one). One host serves all the tests of a
// file.
export async function startCaptureHost({ seed = seedScriptedDetector } = {}) {
  const env = await createEnv();
  try {
    seed(env);
    await env.startHost();
    return env;
  } catch (e) {
    await env.close();
    throw e;
  }
}

// Opens a page, starts the camera and waits for the detector and a frame.
export async function startedPage(env, opts = {}) {
  const p = await openPage(env, opts);
  await p.page.click('#startBtn');
  await waitFor(async () => (await textsSeen(p.page)).some((t) => t === '顔を探しています' || /追跡中$/.test(t)),
    { what: 'a running detector' });
  return p;
}

// Opens the capture page in a fresh browser context whose fake camera shows
// `video`. Browsers are shared per video file within one env.
// detector: the scripted detector's initial settings (`script` may be a
// function; it is passed as source text). initScripts run before the page.
// clock: install Playwright's clock (true or its options) before loading.
export async function openPage(env, { video = splitVideo(1280, 720), detector = {}, initScripts = [], clock,
  viewport = { width: 800, height: 450 }, routes = [], url = `${env.appURL}/` } = {}) {
  env.captureBrowsers ||= new Map();
  let browser = env.captureBrowsers.get(video);
  if (!browser) {
    const launched = await env.launchBrowser({ fakeVideo: video, contextOptions: { viewport } });
    browser = launched.browser;
    await launched.context.close();
    env.captureBrowsers.set(video, browser);
  }
  const context = await browser.newContext({ permissions: ['camera'], viewport });
  const page = await context.newPage();
  const logs = [];
  page.on('console', (m) => logs.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => logs.push({ type: 'pageerror', text: String(e) }));
  const { script, ...plain } = detector;
  await page.addInitScript(({ plain, script }) => {
    globalThis.__lqDetector = { ...plain };
    if (script) globalThis.__lqDetector.script = (0, eval)(`(${script})`);
    // Every text the two status lines show, in order.
    globalThis.__lqTexts = { status: [], pcStatus: [] };
    document.addEventListener('DOMContentLoaded', () => {
      for (const id of ['status', 'pcStatus']) {
        const el = document.getElementById(id);
        new MutationObserver(() => globalThis.__lqTexts[id].push(el.textContent))
          .observe(el, { childList: true, characterData: true, subtree: true });
      }
    });
  }, { plain, script: script ? String(script) : null });
  for (const s of initScripts) await page.addInitScript(s);
  if (env.detectorModule) {
    await page.route(/\/vendor\/vision_bundle\.mjs(\?.*)?$/,
      (route) => route.fulfill({ contentType: 'text/javascript; charset=utf-8', body: env.detectorModule }));
  }
  // Routed later, so they come first.
  for (const [pattern, handler] of routes) await page.route(pattern, handler);
  if (clock) await page.clock.install(clock === true ? {} : clock);
  // The phone is paired first, as scanning the PC's QR code does; that
  // address lands on the capture page itself.
  if (url === `${env.appURL}/`) await page.goto(await pairingURL(env));
  else await page.goto(url);
  return { page, context, logs, close: () => context.close() };
}

// Every text a status line ("status" or "pcStatus") has shown since load.
export function textsSeen(page, id = 'status') {
  return page.evaluate((id) => globalThis.__lqTexts[id].slice(), id);
}

export function statusText(page) {
  return page.locator('#status').textContent();
}

export function pcStatusText(page) {
  return page.locator('#pcStatus').textContent();
}

// Polls fn() until it returns a truthy value or the time runs out (the time
// given, stretched on a busy machine).
export async function waitFor(fn, { timeout = 15000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout * busyFactor();
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await sleep(interval);
  }
}

export async function waitForStatus(page, expected, timeout = 15000) {
  const match = typeof expected === 'string' ? (t) => t === expected : (t) => expected.test(t);
  return waitFor(async () => {
    const t = await statusText(page);
    return match(t) ? t : null;
  }, { timeout, what: `status ${expected}` });
}

// The latest frame the page posted, read back through the setup server.
export async function latestFrame(env) {
  const r = await env.request(`${env.setupURL}/frame.jpg?ts=${Date.now()}`);
  if (r.status !== 200) return null;
  return { seq: Number(r.headers['x-frame-seq']), jpeg: r.body };
}

// Waits for a frame newer than `afterSeq`, then decodes it.
export async function nextFrame(env, afterSeq = 0, timeout = 15000) {
  const f = await waitFor(async () => {
    const got = await latestFrame(env);
    return got && got.seq > afterSeq ? got : null;
  }, { timeout, what: `a frame after seq ${afterSeq}` });
  return { seq: f.seq, ...decodeJPEG(f.jpeg) };
}

// Width and height from a JPEG's start-of-frame segment.
export function jpegSize(buf) {
  let i = 2;
  while (i + 9 < buf.length) {
    if (buf[i] !== 0xff) throw new Error('bad JPEG segment');
    const marker = buf[i + 1];
    const len = buf.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      return { height: buf.readUInt16BE(i + 5), width: buf.readUInt16BE(i + 7) };
    }
    i += 2 + len;
  }
  throw new Error('no JPEG frame header');
}

// Decodes a JPEG to RGB with ffmpeg: { width, height, data (rgb24) }.
export function decodeJPEG(buf) {
  const { width, height } = jpegSize(buf);
  const data = execFileSync('ffmpeg', ['-v', 'error', '-f', 'jpeg_pipe', '-i', '-', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { input: buf, maxBuffer: 64 << 20 });
  if (data.length !== width * height * 3) throw new Error(`decoded ${data.length} bytes for ${width}x${height}`);
  return { width, height, data };
}

// Bounding box of the pixels for which match(r, g, b) holds, or null.
export function regionOf(img, match) {
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -1;
  let y1 = -1;
  let count = 0;
  for (let y = 0; y < img.height; y++) {
    for (let x = 0; x < img.width; x++) {
      const i = (y * img.width + x) * 3;
      if (match(img.data[i], img.data[i + 1], img.data[i + 2])) {
        count++;
        if (x < x0) x0 = x;
        if (x > x1) x1 = x;
        if (y < y0) y0 = y;
        if (y > y1) y1 = y;
      }
    }
  }
  if (!count) return null;
  return { x: x0, y: y0, w: x1 - x0 + 1, h: y1 - y0 + 1, cx: (x0 + x1 + 1) / 2, cy: (y0 + y1 + 1) / 2, count };
}

// Colour tests with room for JPEG noise.
export const isGreen = (r, g, b) => g > 150 && r < 90 && b < 90;
export const isDark = (r, g, b) => r < 50 && g < 50 && b < 50;
export const isRed = (r, g, b) => r > 150 && g < 90 && b < 90;
export const isBlue = (r, g, b) => b > 150 && r < 90 && g < 110;

// Puts the marker back to the default emblem and settings.
export async function resetMarker(env) {
  const r = await env.request(`${env.setupURL}/marker/reset`, { method: 'POST' });
  if (r.status !== 200) throw new Error(`marker reset: ${r.status} ${r.body}`);
}

export async function setMarkerConfig(env, config) {
  const r = await env.request(`${env.setupURL}/marker/config`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(config),
  });
  if (r.status !== 200) throw new Error(`marker config: ${r.status} ${r.body}`);
  return JSON.parse(r.body.toString()).version;
}

export async function setMarkerImage(env, png) {
  const r = await env.request(`${env.setupURL}/marker/image`, {
    method: 'POST', headers: { 'Content-Type': 'image/png' }, body: png,
  });
  if (r.status !== 200) throw new Error(`marker image: ${r.status} ${r.body}`);
  return JSON.parse(r.body.toString()).version;
}

export { createEnv, sleep };

// A PNG whose left half is one colour and right half another (ffmpeg colour names or 0xRRGGBB).
export function twoColourPNG(width, height, left, right) {
  const half = Math.floor(width / 2);
  return execFileSync('ffmpeg', ['-v', 'error',
    '-f', 'lavfi', '-i', `color=c=${left}:s=${half}x${height}`,
    '-f', 'lavfi', '-i', `color=c=${right}:s=${width - half}x${height}`,
    '-filter_complex', 'hstack', '-frames:v', '1', '-c:v', 'png', '-f', 'image2pipe', '-'], { maxBuffer: 16 << 20 });
}

// Points of a box that a marker must hide: a 5x5 grid from edge to edge.
export function boxGrid(b) {
  const pts = [];
  for (let i = 0; i <= 4; i++) {
    for (let j = 0; j <= 4; j++) pts.push([b.x + 1 + ((b.w - 2) * i) / 4, b.y + 1 + ((b.h - 2) * j) / 4]);
  }
  return pts;
}

// The capture page's cover frame: what it relays instead of the camera
// picture while it may not show it (opaque fill and a line of text).
export const COVER_RGB = [0x3d, 0x42, 0x49];
export const isCover = (r, g, b) =>
  Math.abs(r - COVER_RGB[0]) <= 12 && Math.abs(g - COVER_RGB[1]) <= 12 && Math.abs(b - COVER_RGB[2]) <= 12;
// The floor the page puts under a marker that would leave a face showing.
export const FLOOR_RGB = [0x5a, 0x5f, 0x66];
export const isFloor = (r, g, b) =>
  Math.abs(r - FLOOR_RGB[0]) <= 12 && Math.abs(g - FLOOR_RGB[1]) <= 12 && Math.abs(b - FLOOR_RGB[2]) <= 12;

// Share of an image's pixels for which match(r, g, b) holds.
export function shareOf(img, match) {
  let n = 0;
  for (let i = 0; i < img.data.length; i += 3) if (match(img.data[i], img.data[i + 1], img.data[i + 2])) n++;
  return n / (img.width * img.height);
}

// Pearson correlation of the luma of two images of one size, over the pixels
// for which keep(x, y) holds; 0 when either side is flat there.
export function lumaCorrelation(a, b, keep = () => true) {
  if (a.width !== b.width || a.height !== b.height) throw new Error(`sizes ${a.width}x${a.height} and ${b.width}x${b.height}`);
  const luma = (d, i) => 0.299 * d[i] + 0.587 * d[i + 1] + 0.114 * d[i + 2];
  let n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (let y = 0; y < a.height; y++) {
    for (let x = 0; x < a.width; x++) {
      if (!keep(x, y)) continue;
      const i = (y * a.width + x) * 3;
      const va = luma(a.data, i);
      const vb = luma(b.data, i);
      n++; sa += va; sb += vb; saa += va * va; sbb += vb * vb; sab += va * vb;
    }
  }
  const va = saa / n - (sa / n) ** 2;
  const vb = sbb / n - (sb / n) ** 2;
  if (va < 1 || vb < 1) return 0;
  return (sab / n - (sa / n) * (sb / n)) / Math.sqrt(va * vb);
}

// The first picture of a fake-camera file as the page relays it: scaled to
// width x height and, for the front camera, mirrored.
export function cameraPicture(video, width, height, mirror = true) {
  const vf = `scale=${width}:${height}${mirror ? ',hflip' : ''}`;
  const data = execFileSync('ffmpeg', ['-v', 'error', '-i', video, '-frames:v', '1', '-vf', vf,
    '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 64 << 20 });
  return { width, height, data };
}
