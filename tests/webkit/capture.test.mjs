// The capture page from the real program in WebKit (Debian's WebKitGTK
// MiniBrowser through WebKitWebDriver): HTTPS trust through the engine's own
// CA store, the camera through WebKit's mock capture device, the real face
// detector from the program's vision cache, markers over real faces in the
// relayed frames, and the marker sync.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { FACE_CENTRES, faceVideo } from '../browser/capture/face-videos.mjs';
import { seedVisionCache } from '../browser/capture/vision-assets.mjs';
import {
  isCover, latestFrame, nextFrame, regionOf, setMarkerConfig, setMarkerImage, shareOf, startCaptureHost, vendorDir,
  busyFactor, waitFor,
} from '../browser/lib/capture-env.mjs';
import { screenshotDir } from '../browser/lib/harness.mjs';
import { makePNG } from '../browser/lib/images.mjs';
import { pairingURL } from '../browser/lib/pairing.mjs';
import { isBrowserHang, launchWebKit, run, runAsync } from './lib/webkit.mjs';

const isMagenta = (r, g, b) => r > 190 && b > 190 && g < 80;
const isCyan = (r, g, b) => g > 190 && b > 190 && r < 80;
const ERROR_TEXTS = /エラー|タイムアウト|読込失敗/;
// An address of the server that its certificate does not name.
const OTHER_SERVER_IP = '10.77.0.3';

// The detector runtime draws through WebGL on an OffscreenCanvas when the
// user agent reports Safari 17 or later, as this one does. The phone's WebKit
// has WebGL there; WebKitGTK ships it switched off.
const FEATURES = ['+AllowWebGLInWorkers'];

let env;
let wk;

// WebKitGTK's web process now and then deadlocks on this machine (its main
// thread and the GStreamer video thread wait on each other, seen in about one
// run in ten) and stops answering. Such a test runs once more in a new
// browser; any other failure stands.
async function retryInNewBrowserOnHang(body) {
  try {
    return await body();
  } catch (e) {
    if (!isBrowserHang(e)) throw e;
    process.stdout.write(`# WebKit stopped answering (${e.message.split('\n')[0]}); once more in a new browser\n`);
    await wk.close();
    wk = await launchWebKit(env, { features: FEATURES });
    return body();
  }
}

before(async () => {
  env = await startCaptureHost({ seed: (e) => seedVisionCache(vendorDir(e)) });
  execFileSync('ip', ['-n', env.serverNs, 'addr', 'add', `${OTHER_SERVER_IP}/24`, 'dev', `lqs${env.id}`]);
  wk = await launchWebKit(env, { features: FEATURES });
});

after(async () => {
  if (wk) await wk.close();
  if (env) await env.close();
});

// Records every text the two status lines show from now on, and the page's
// uncaught errors. WebDriver cannot run a script before the page's own, so
// this is installed after load, before anything is clicked.
function watchPage() {
  globalThis.__lqTexts = { status: [], pcStatus: [], errors: [] };
  for (const id of ['status', 'pcStatus']) {
    const el = document.getElementById(id);
    new MutationObserver(() => globalThis.__lqTexts[id].push(el.textContent))
      .observe(el, { childList: true, characterData: true, subtree: true });
  }
  addEventListener('error', (e) => globalThis.__lqTexts.errors.push(String(e.message)));
  addEventListener('unhandledrejection', (e) => globalThis.__lqTexts.errors.push(String(e.reason)));
  return {
    status: document.getElementById('status').textContent,
    pcStatus: document.getElementById('pcStatus').textContent,
    start: document.getElementById('startBtn').textContent,
  };
}

const texts = () => run(wk.driver, () => globalThis.__lqTexts);
const details = () => run(wk.driver, () => {
  const el = document.getElementById('details');
  return { shown: getComputedStyle(el).display !== 'none', text: el.textContent };
});

async function openPage() {
  await wk.driver.get(await pairingURL(env));
  assert.equal(await wk.driver.getTitle(), 'Lanternquill v13');
  return run(wk.driver, watchPage);
}

async function clickStart() {
  await wk.driver.findElement({ id: 'startBtn' }).click();
}

// Waits until the detector is loaded and the camera runs.
async function waitReady(what) {
  await waitFor(async () => (await texts()).status.some((t) => t === '顔を探しています' || /追跡中$/.test(t)),
    { timeout: 90000, interval: 200, what: `${what}: the face detector running` });
}

async function waitForFrame(check, what, timeout = 60000) {
  let seq = (await latestFrame(env))?.seq || 0;
  const end = Date.now() + timeout * busyFactor();
  while (Date.now() < end) {
    const f = await nextFrame(env, seq, Math.max(1000, end - Date.now())).catch((e) => {
      if (/^timed out/.test(e.message)) return null;
      throw e;
    });
    if (!f) break;
    if (check(f)) return f;
    seq = f.seq;
  }
  // What the page showed and sent, for a look after the run.
  let page;
  try {
    const t = await texts();
    page = JSON.stringify({ status: t.status.slice(-3), pcStatus: t.pcStatus.slice(-2), errors: t.errors, ...(await details()) });
    fs.writeFileSync(path.join(screenshotDir(), 'webkit-failed-page.png'), await wk.driver.takeScreenshot(), 'base64');
  } catch (e) {
    page = `not reachable: ${e.message}`;
  }
  const last = await latestFrame(env);
  if (last) fs.writeFileSync(path.join(screenshotDir(), 'webkit-failed-frame.jpg'), last.jpeg);
  throw new Error(`no frame with ${what} within ${timeout} ms; page: ${page}\n${wk.logTail()}`);
}

// Every point of a 5x5 grid 120 px wide around (x, y) has the marker colour.
function hidden(f, [x, y], colour) {
  for (let i = -2; i <= 2; i++) {
    for (let j = -2; j <= 2; j++) {
      const px = Math.round(x + i * 30);
      const py = Math.round(y + j * 30);
      const k = (py * f.width + px) * 3;
      if (!colour(f.data[k], f.data[k + 1], f.data[k + 2])) return false;
    }
  }
  return true;
}

test('the page is trusted over HTTPS through the CA store, and only at the address its certificate names', async () => {
  await wk.driver.get(`https://${OTHER_SERVER_IP}:8766/`);
  // A refused certificate leaves an empty page (WebDriver reports no error).
  assert.equal(await wk.driver.getTitle(), '');
  await openPage();
  assert.deepEqual(await run(wk.driver, () => [isSecureContext, location.href]), [true, `${env.appURL}/`]);
});

test('mock camera: status texts, frames of the camera size, and the real detector ready', () => retryInNewBrowserOnHang(async () => {
  const initial = await openPage();
  assert.deepEqual(initial, { status: 'カメラ開始を押してください', pcStatus: 'PC映像: 未接続', start: 'カメラ開始' });
  const seq0 = (await env.requestJSON(`${env.setupURL}/frame/status`)).json.seq;
  await clickStart();
  await waitReady('mock camera');
  const t = await texts();
  // The detector may finish loading before or after the camera starts.
  const start = t.status.indexOf('顔を探しています');
  assert.ok(start > 0, JSON.stringify(t.status));
  assert.deepEqual(t.status.slice(0, start + 1).filter((x, i, a) => x !== a[i - 1]),
    start === 1 ? ['カメラ許可を確認中…', '顔を探しています']
      : ['カメラ許可を確認中…', 'カメラ起動OK / 顔AI準備中', '顔を探しています']);
  const track = await run(wk.driver, () => {
    const tr = document.getElementById('camera').srcObject.getVideoTracks()[0];
    const s = tr.getSettings();
    return { label: tr.label, width: s.width, height: s.height };
  });
  assert.deepEqual(track, { label: 'Mock video device 1', width: 1280, height: 720 });
  assert.equal(await wk.driver.findElement({ id: 'startBtn' }).getText(), '再起動');

  await waitFor(async () => (await texts()).pcStatus.includes('PC映像: 接続済み / 送信中'),
    { timeout: 30000, what: 'PC status connected' });
  // Cover frames are sent (and said to be) while the detector loads, which
  // may take longer than the first posts here.
  const pc = (await texts()).pcStatus;
  const sending = pc.indexOf('PC映像: 接続済み / 送信中');
  assert.equal(pc[0], 'PC映像: PCへ映像送信準備中…');
  for (const t of pc.slice(1, sending)) {
    assert.ok(['PC映像: PCへ映像送信開始…', 'PC映像: PCには目隠し画面を送信中'].includes(t), JSON.stringify(pc));
  }

  // A frame after readiness: the camera picture scaled to 960 on the long side.
  const f = await nextFrame(env, (await latestFrame(env)).seq, 30000);
  assert.deepEqual([f.width, f.height], [960, 540]);
  const status = (await env.requestJSON(`${env.setupURL}/frame/status`)).json;
  assert.ok(status.seq >= f.seq && f.seq > seq0 + 2, JSON.stringify({ seq0, status, frame: f.seq }));

  // The back camera: not mirrored, and its optical zoom (1 to 4, no step
  // given) is offered and applied.
  await wk.driver.findElement({ id: 'switchBtn' }).click();
  const back = () => run(wk.driver, () => {
    const tr = document.getElementById('camera').srcObject?.getVideoTracks()[0];
    const slider = document.getElementById('zoomSlider');
    return {
      label: tr?.label, zoom: tr?.getSettings().zoom, mirror: document.getElementById('camera').style.transform,
      row: document.getElementById('zoomWrap').className, text: document.getElementById('zoomLabel').textContent,
      slider: [slider.min, slider.max, slider.step, slider.value],
    };
  });
  await waitFor(async () => (await back()).row === 'zoomRow', { what: 'the zoom row of the back camera' });
  assert.deepEqual(await back(), { label: 'Mock video device 2', zoom: 1, mirror: 'none', row: 'zoomRow',
    text: 'カメラ 1.0x', slider: ['1', '4', '0.1', '1'] });
  await run(wk.driver, () => {
    const slider = document.getElementById('zoomSlider');
    slider.value = '2.5';
    slider.dispatchEvent(new Event('input'));
  });
  await waitFor(async () => (await back()).zoom === 2.5, { what: 'zoom 2.5 applied to the track' });
  assert.equal((await back()).text, 'カメラ 2.5x');

  const end = await texts();
  assert.ok(!end.status.some((x) => ERROR_TEXTS.test(x)) && !end.pcStatus.some((x) => ERROR_TEXTS.test(x)),
    JSON.stringify(end));
  assert.deepEqual(end.errors, []);
  assert.deepEqual(await details(), { shown: false, text: '' });
}));

// The first picture of the two-face fake-camera video, as a JPEG data URL.
function portraitDataURL() {
  const jpeg = execFileSync('ffmpeg', ['-v', 'error', '-f', 'mjpeg', '-i', faceVideo('faces2'),
    '-frames:v', '1', '-c:v', 'copy', '-f', 'mjpeg', '-'], { maxBuffer: 16 << 20 });
  return `data:image/jpeg;base64,${jpeg.toString('base64')}`;
}

// The mock camera shows no faces, and WebKitGTK has no file-backed camera, so
// the page's camera request is answered with a stream captured from a canvas
// showing two portraits: the detector still reads a MediaStream through the
// page's <video>, as on the phone.
async function feedPortraits(dataURL) {
  await runAsync(wk.driver, async (url) => {
    const img = new Image();
    img.src = url;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const g = canvas.getContext('2d');
    // On the prototype: WebKit may collect the navigator.mediaDevices
    // wrapper and make a new one, and a property set on the old one is lost.
    globalThis.__lqPortraitStreams = 0;
    MediaDevices.prototype.getUserMedia = async () => {
      globalThis.__lqPortraitStreams++;
      const paint = () => g.drawImage(img, 0, 0);
      paint();
      setInterval(paint, 33);
      return canvas.captureStream(30);
    };
  }, dataURL);
}

test('real faces: markers cover both faces in the relayed frames, and marker changes show in the next frames', () => retryInNewBrowserOnHang(async () => {
  assert.equal((await env.request(`${env.setupURL}/marker/reset`, { method: 'POST' })).status, 200);
  // A marker colour that the portraits do not show.
  await setMarkerImage(env, makePNG(64, 64, [255, 0, 255, 255]));
  await openPage();
  await feedPortraits(portraitDataURL());
  await clickStart();
  await waitReady('portraits');
  assert.equal(await run(wk.driver, () => globalThis.__lqPortraitStreams), 1, 'the portraits as camera');

  // Face centres in the 960x540 frame, mirrored like the front camera.
  const faces = FACE_CENTRES.faces2.map(([x, y]) => [(1280 - x) * 0.75, y * 0.75]);
  const allHidden = (colour) => (fr) => faces.every((c) => hidden(fr, c, colour));
  const f = await waitForFrame(allHidden(isMagenta), 'both faces under the marker');
  assert.deepEqual([f.width, f.height], [960, 540]);
  assert.ok((await texts()).status.includes('2人 追跡中'));

  // A new image: the next frames show it, and the old one is gone.
  await setMarkerImage(env, makePNG(64, 64, [0, 255, 255, 255]));
  const g = await waitForFrame((fr) => allHidden(isCyan)(fr) && !regionOf(fr, isMagenta),
    'the new marker image over both faces', 15000);
  const width = regionOf(cropLeft(g, 480), isCyan).w;

  // New settings: half the size.
  await setMarkerConfig(env, { scale: 0.5, offsetX: 0, offsetY: 0, flipH: false });
  await waitForFrame((fr) => {
    const b = regionOf(cropLeft(fr, 480), isCyan);
    return b && Math.abs(b.w / width - 0.5) < 0.15;
  }, 'the marker at half size', 15000);

  const end = await texts();
  assert.ok(!end.status.some((x) => ERROR_TEXTS.test(x)), JSON.stringify(end.status.slice(-5)));
  assert.deepEqual(end.errors, []);
  assert.deepEqual(await details(), { shown: false, text: '' });
}));

// The left `w` columns of a decoded frame.
function cropLeft(img, w) {
  const data = Buffer.alloc(w * img.height * 3);
  for (let y = 0; y < img.height; y++) img.data.copy(data, y * w * 3, y * img.width * 3, (y * img.width + w) * 3);
  return { width: w, height: img.height, data };
}

test('WebKitGTK as shipped (no WebGL on an OffscreenCanvas): the detection error is shown, message first, and the PC gets cover frames', async () => {
  // The earlier tests' page still sends masked camera frames to the same
  // relay; it leaves first, or its frames would stand in for this page's.
  await wk.driver.get('about:blank');
  const plain = await launchWebKit(env);
  try {
    await plain.driver.get(await pairingURL(env));
    assert.equal(await plain.driver.getTitle(), 'Lanternquill v13');
    await run(plain.driver, watchPage);
    await plain.driver.findElement({ id: 'startBtn' }).click();
    const statusSeen = async () => (await run(plain.driver, () => globalThis.__lqTexts)).status;
    await waitFor(async () => (await statusSeen()).includes('カメラ起動OK / 顔検出エラー'),
      { timeout: 90000, what: 'the detection error' });
    const panel = await run(plain.driver, () => {
      const el = document.getElementById('details');
      return { shown: getComputedStyle(el).display !== 'none', text: el.textContent };
    });
    assert.ok(panel.shown);
    // The engine's stack has no message line of its own.
    assert.match(panel.text, /^顔検出エラー: \S.*\n.*@/, panel.text);
    // Detection fails on every frame, so nothing of the camera reaches the PC.
    const f = await nextFrame(env, (await latestFrame(env)).seq, 30000);
    assert.ok(shareOf(f, isCover) > 0.85, `cover share ${shareOf(f, isCover)}`);
  } finally {
    await plain.close();
  }
});
