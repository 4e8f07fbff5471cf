// The user's whole road with real parts: the phone enrols the way a user
// does (setup page, trust profile, capture page over verified HTTPS), streams
// a fake camera of real faces through the real detector, the PC viewer shows
// it, the marker editor changes the marker, and the program restarts with the
// same data folder. Figures (start-up times, frame rates, glass-to-glass
// delay, face leaks, marker change times) are printed and written to
// tmp/e2e/results.md; they are not asserted, the machine is shared.
//
// Leaks are judged afterwards by OpenCV's Haar cascade (frames.py) on every
// frame the relay handed out, calibrated first on the unmasked video.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { seedVisionCache } from '../browser/capture/vision-assets.mjs';
import { vendorDir, waitFor } from '../browser/lib/capture-env.mjs';
import { refuseGpuDelegate } from '../browser/lib/vision-route.mjs';
import { createEnv, REPO_ROOT, sleep, trustCertificate, waitForText } from '../browser/lib/harness.mjs';
import { pairingURL } from '../browser/lib/pairing.mjs';
import { CODE, FACES, LOOP_FRAMES, SEGMENTS, TILE, roadVideo, segmentOf } from './road-video.mjs';
import { collectFrames, framesWorker, grownFrom, markerHeights, parsePlist, showsCustom, showsEmblem, summarize } from './road-lib.mjs';

const PC = 'http://127.0.0.1:8765';
const OUT = process.env.LQ_E2E_OUT || path.join(REPO_ROOT, 'tmp', 'e2e');
const WRITE_DOCS = process.env.LQ_E2E_DOCS === '1';
const LAYOUT = { faces: FACES.map(({ name, keys, enm }) => ({ name, keys, enm })), tile: TILE, code: CODE };
const TRACKING = /^(\d+)人 追跡中$/;
const MEASURE_MS = 27000; // a whole loop of the video and a little more
// The capture page's GPU delegate is refused by default (see vision-route.mjs);
// LQ_E2E_GPU=1 runs it on this machine's software WebGL instead.
const USE_GPU = process.env.LQ_E2E_GPU === '1';

let env;
let phone;
let viewer;
let collector;
let worker;
const marks = {};   // test-side times (ms since the epoch) of what the user did
const phoneLog = { posts: [], statusLogs: [], requests: [], markerReplies: [] };
const viewerLog = { requests: [], fetches: [] };

before(async () => {
  fs.mkdirSync(OUT, { recursive: true });
  env = await createEnv();
  seedVisionCache(vendorDir(env));
  await env.startHost();
  worker = framesWorker(LAYOUT);
});

after(async () => {
  if (collector) await collector.stop();
  if (worker) worker.close();
  if (env) await env.close();
});

// Runs in the phone page: every status text with its time, and the frame
// number the camera element shows, read from the bar code of each frame it
// presents (drawn into a small canvas; the page's own drawing is untouched).
function phoneRecorder({ code }) {
  const rec = (globalThis.__road = { status: [], shown: [], grabs: [], comps: [] });
  // Where a frame's time goes: the page's sender notes each JPEG encode
  // (start, end); a camera frame grabbed for the detector (video drawn at its
  // own size) and a composite (a camera-sized canvas drawn into the stream
  // canvas) are noted here. Only the times are taken; the drawing is the page's.
  globalThis.__lqEncodes = [];
  globalThis.__lqMarkerLog = [];
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (src, ...rest) {
    const w = this.canvas ? this.canvas.width : 0;
    if (src instanceof HTMLVideoElement && w >= 640 && w === src.videoWidth) rec.grabs.push(Date.now());
    else if (src instanceof HTMLCanvasElement && src !== this.canvas && src.width >= 640 && w >= 480 && w < src.width) rec.comps.push(Date.now());
    return drawImage.call(this, src, ...rest);
  };
  document.addEventListener('DOMContentLoaded', () => {
    const el = document.getElementById('status');
    rec.status.push([Date.now(), el.textContent]);
    new MutationObserver(() => rec.status.push([Date.now(), el.textContent]))
      .observe(el, { childList: true, characterData: true, subtree: true });
    const video = document.getElementById('camera');
    const blocks = code.bits + 3;
    const strip = document.createElement('canvas');
    strip.width = blocks * 10;
    strip.height = 6;
    const g = strip.getContext('2d', { willReadFrequently: true });
    const read = () => {
      g.drawImage(video, 0, code.y, blocks * code.block, code.h, 0, 0, blocks * 10, 6);
      const px = g.getImageData(0, 3, blocks * 10, 1).data;
      const level = (b) => (px[(b * 10 + 5) * 4] + px[(b * 10 + 5) * 4 + 1] + px[(b * 10 + 5) * 4 + 2]) / 3;
      if (level(0) < 160 || level(blocks - 1) > 90) return null;
      let n = 0;
      let ones = 0;
      for (let b = 1; b <= code.bits + 1; b++) {
        const v = level(b);
        if (v > 90 && v < 160) return null;
        const bit = v >= 128 ? 1 : 0;
        ones += bit;
        if (b <= code.bits) n = n * 2 + bit;
      }
      return ones % 2 ? null : n;
    };
    const onFrame = () => {
      if (video.videoWidth === 1280) rec.shown.push([Date.now(), read()]);
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  });
}

// Runs in the viewer: when each frame was displayed (its load event) and
// painted (the next animation frame). The seq is the picture's data-seq, or
// the seq= of its address.
function viewerRecorder() {
  const rec = (globalThis.__road = { loads: [], painted: [] });
  document.addEventListener('load', (e) => {
    if (e.target && e.target.id === 'remote') {
      const m = /[?&]seq=(\d+)/.exec(e.target.src);
      const seq = e.target.dataset.seq ? Number(e.target.dataset.seq) : m ? Number(m[1]) : null;
      const t = Date.now();
      rec.loads.push([t, seq]);
      requestAnimationFrame(() => rec.painted.push([Date.now(), seq]));
    }
  }, true);
}

// Every request a page makes, with its time and path, and for the relayed
// frames (a reply with X-Frame-Seq) the reply's timing.
function recordRequests(page, requests, fetches) {
  page.on('request', (req) => {
    // Only the program's: a picture shown from a blob asks nobody.
    if (!/^https?:/.test(req.url())) return;
    const u = new URL(req.url());
    requests.push([Date.now(), req.method(), u.pathname]);
  });
  if (!fetches) return;
  page.on('requestfinished', async (req) => {
    try {
      const res = await req.response();
      const seq = Number(res && res.headers()['x-frame-seq']);
      if (!seq) return;
      const t = req.timing();
      fetches.push({ seq, start: t.startTime, responseStart: t.startTime + t.responseStart, responseEnd: t.startTime + t.responseEnd });
    } catch {
      // the page went away
    }
  });
}

// The CPU time (s) of every process of a browser, summed.
async function browserCPU(cdp) {
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  return processInfo.reduce((a, p) => a + p.cpuTime, 0);
}

async function phoneStatus() {
  return phone.page.locator('#status').textContent();
}

// Waits until the phone's camera shows a frame number in [from, to).
// Waits for the phone's camera to show a frame in [from, to). On a busy
// machine the fake camera delivers its frames late, not skipped (the loop
// then takes minutes, not 26 s), so the wait lasts while the frame number
// moves and fails only when it stops moving.
async function waitForCounter(from, to) {
  let seen = [];
  let last = null;
  let movedAt = Date.now();
  try {
    await waitFor(async () => {
      seen = await phone.page.evaluate(() => globalThis.__road.shown.slice(-5));
      const c = seen.length ? seen[seen.length - 1][1] : null;
      if (c !== last) {
        last = c;
        movedAt = Date.now();
      }
      if (Date.now() - movedAt > 20000) throw new Error('the camera\'s frame number stopped moving for 20 s');
      return c !== null && c >= from && c < to;
    }, { what: `the camera at frame ${from}`, timeout: 600000, interval: 100 });
  } catch (e) {
    e.message += ` (last seen: ${JSON.stringify(seen)}, now ${Date.now()})`;
    throw e;
  }
}

// Frames collected so far, looked at for the marker only (no cascade), each
// with the collector's fields.
const looks = [];
async function lookAtNewFrames() {
  const fresh = collector.frames.slice(looks.length);
  if (!fresh.length) return;
  const out = await worker.look({ frames: fresh.map((f) => f.file), mirrored: true, haar: false });
  fresh.forEach((f, i) => looks.push({ ...f, ...out[i] }));
}

// Waits for a relayed frame received at or after `since` for which pred holds.
async function waitForFrame(since, pred, what, timeoutMs = 90000) {
  return waitFor(async () => {
    await lookAtNewFrames();
    return looks.find((f) => f.t >= since && !f.error && pred(f));
  }, { what, timeout: timeoutMs, interval: 500 });
}

async function shot(page, name, opts = {}) {
  const file = path.join(OUT, name);
  await page.screenshot({ path: file, ...opts });
  if (WRITE_DOCS) fs.copyFileSync(file, path.join(REPO_ROOT, 'docs', name));
}

async function profileDER() {
  const r = await env.request(`${env.lanSetupURL}/Lanternquill-CA.mobileconfig`);
  assert.equal(r.status, 200);
  return parsePlist(r.body.toString('utf8')).PayloadContent[0].PayloadContent;
}

// Opens the capture page's camera and waits for the detector to report.
async function startCamera() {
  const t = Date.now();
  phoneLog.statusLogs.push({ start: t });
  await phone.page.click('#startBtn');
  await waitFor(async () => TRACKING.test(await phoneStatus()), { what: 'the page tracking faces', timeout: 180000, interval: 100 });
  return t;
}

async function saveStatusLog() {
  const log = phoneLog.statusLogs[phoneLog.statusLogs.length - 1];
  const rec = await phone.page.evaluate(() => globalThis.__road);
  log.status = rec.status;
  log.shown = rec.shown;
  log.detections = await phone.page.evaluate(() => globalThis.__lqDetections || []);
  log.grabs = rec.grabs;
  log.comps = rec.comps;
  log.encodes = await phone.page.evaluate(() => globalThis.__lqEncodes || []);
  log.markerLog = await phone.page.evaluate(() => globalThis.__lqMarkerLog || []);
}

// One step of the road; a failed step ends the road there, since every later
// step builds on it.
async function step(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
  } catch (e) {
    e.message = `${name}: ${e.message}`;
    throw e;
  }
  console.log(`# ${name}: ${((Date.now() - t0) / 1000).toFixed(1)} s`);
}

test('the road: enrolment, masked stream, marker change, restart', { timeout: 1100000 }, async () => {
  const video = roadVideo();
  const phoneHome = path.join(env.scratch, 'phone-home');
  const pcHome = path.join(env.scratch, 'pc-home');
  fs.mkdirSync(phoneHome);
  fs.mkdirSync(pcHome);

  await step('enrolment as the phone does it', async () => {
    phone = await env.launchBrowser({ fakeVideo: video, trustCA: false, home: phoneHome,
      contextOptions: { acceptDownloads: true } });
    // When each frame was posted. The page posts one frame at a time and is
    // the relay's only sender, so the n-th accepted post of a run is seq n.
    const sentAt = new Map();
    phone.page.on('request', (req) => {
      if (req.method() === 'POST' && req.url().endsWith('/frame')) sentAt.set(req, Date.now());
    });
    phone.page.on('response', (res) => {
      const sent = sentAt.get(res.request());
      if (sent === undefined) return;
      sentAt.delete(res.request());
      const epoch = phoneLog.statusLogs.length - 1;
      if (res.status() !== 200) return;
      const seq = phoneLog.posts.filter((p) => p.epoch === epoch).length + 1;
      const post = { sent, seq, epoch, answered: Date.now() };
      phoneLog.posts.push(post);
      postOf.set(res.request(), post);
    });
    // The browser's own times of each post (the events reach the test later
    // on a busy machine): when it began, and when its reply began.
    const postOf = new WeakMap();
    phone.page.on('requestfinished', (req) => {
      const post = postOf.get(req);
      if (!post) return;
      const t = req.timing();
      if (t.responseStart >= 0) {
        post.began = t.startTime;
        post.answered = t.startTime + t.responseStart;
      }
    });
    recordRequests(phone.page, phoneLog.requests);
    // When the marker's state and image reached the phone (the browser's own
    // time of each reply's end).
    phone.page.on('requestfinished', (req) => {
      const u = new URL(req.url());
      if (!u.pathname.startsWith('/marker/')) return;
      const t = req.timing();
      if (t.responseEnd >= 0) phoneLog.markerReplies.push([t.startTime + t.responseEnd, u.pathname]);
    });
    if (!USE_GPU) await refuseGpuDelegate(phone.context);
    await phone.context.addInitScript(phoneRecorder, { code: CODE });
    await phone.page.goto(`${env.lanSetupURL}/`);
    // Wide enough for the two cards side by side, for the picture.
    await phone.page.setViewportSize({ width: 960, height: 900 });
    await shot(phone.page, 'e2e-setup.png');

    const [download] = await Promise.all([phone.page.waitForEvent('download'), phone.page.getByRole('link', { name: '証明書プロファイルを開く', exact: true }).click()]);
    assert.equal(download.url(), `${env.lanSetupURL}/Lanternquill-CA.mobileconfig`);
    const profile = parsePlist(fs.readFileSync(await download.path(), 'utf8'));
    const der = profile.PayloadContent[0].PayloadContent;
    assert.equal(profile.PayloadContent[0].PayloadType, 'com.apple.security.root');
    const derFile = path.join(env.scratch, 'profile-ca.der');
    fs.writeFileSync(derFile, der);
    trustCertificate(phoneHome, derFile, 'Lanternquill Local CA');

    await phone.page.setViewportSize({ width: 844, height: 390 });
    // The phone scans the capture page's QR code on the PC's screen, which pairs it.
    const response = await phone.page.goto(await pairingURL(env));
    assert.equal(phone.page.url(), `${env.appURL}/`);
    assert.equal(response.status(), 200);
    const security = await response.securityDetails();
    assert.equal(security.subjectName, env.serverIP, JSON.stringify(security));
    assert.equal(security.issuer, 'Lanternquill Local CA', JSON.stringify(security));
    assert.equal(await phone.page.evaluate(() => window.isSecureContext), true);
  });

  await step('the road of one frame', async () => {
    viewer = await env.launchBrowser({ where: 'server', trustCA: false, home: pcHome,
      contextOptions: { viewport: { width: 1280, height: 760 } } });
    await viewer.context.addInitScript(viewerRecorder);
    recordRequests(viewer.page, viewerLog.requests, viewerLog.fetches);
    const cdp = await viewer.browser.newBrowserCDPSession();
    await viewer.page.goto(`${PC}/viewer`);
    collector = collectFrames(env, path.join(OUT, 'frames'));

    marks.start = await startCamera();
    await waitForText(viewer.page, '#status', /^映像受信中/, 30000);
    await waitForText(viewer.page, '#connText', '接続中（1台）', 5000);
    const cpuFrom = await browserCPU(cdp);
    marks.measureFrom = Date.now();
    await sleep(MEASURE_MS);
    marks.measureTo = Date.now();
    marks.viewerCPU = (await browserCPU(cdp)) - cpuFrom;
    await waitForCounter(200, 280);
    await shot(phone.page, 'e2e-phone.png');
    await shot(viewer.page, 'e2e-viewer.png');
  });

  await step('the road of one marker change', async () => {
    const png = path.join(env.scratch, 'magenta.png');
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=0xff00ff:s=96x96', '-frames:v', '1', png]);
    // The upload starts as the faces come to rest, so its first frames show still faces.
    await waitForCounter(125, 165);
    marks.upload = Date.now();
    await viewer.page.setInputFiles('#fileInput', png);
    await waitForText(viewer.page, '#imageState', 'カスタム画像', 10000);
    const shown = await waitForFrame(marks.upload, showsCustom, 'the custom image over a face');
    // Heights at 100 % from a few frames, then the slider to 150 %.
    await waitForFrame(shown.t, (f) => Object.keys(markerHeights([f])).length > 0, 'a custom marker to measure');
    // Like the upload, the change is made while the faces stand still: its
    // time is then the relay's, not the wait for a face to come back.
    await waitForCounter(125, 270);
    marks.size = Date.now();
    await viewer.page.locator('#scale').fill('150');
    await waitFor(async () => (await env.requestJSON(`${PC}/marker/state`, { from: 'server' })).json.config.scale === 1.5,
      { what: 'the size saved', timeout: 10000, interval: 100 });
    const baseline = markerHeights(looks.filter((f) => f.t >= shown.t && f.t < marks.size));
    await waitForFrame(marks.size, grownFrom(baseline), 'the custom marker at 150 %');
    marks.baseline = baseline;
  });

  await step('restart with the same data folder', async () => {
    const before = await profileDER();
    await saveStatusLog();
    await env.stopHost();
    await env.startHost();
    assert.ok((await profileDER()).equals(before), 'the restarted program offers another CA');
    const state = (await env.requestJSON(`${PC}/marker/state`, { from: 'server' })).json;
    assert.equal(state.custom, true);
    assert.equal(state.config.scale, 1.5);
    // No new enrolment: the same NSS database, the page reloads over verified HTTPS.
    const response = await phone.page.reload();
    assert.equal(response.status(), 200);
    assert.equal(await phone.page.evaluate(() => window.isSecureContext), true);
    marks.restart = await startCamera();
    await waitForText(viewer.page, '#connText', '接続中（1台）', 30000);
    await waitForFrame(marks.restart, grownFrom(marks.baseline), 'the kept custom marker at 150 %');
  });

  await step('reset brings the default emblem back', async () => {
    await waitForCounter(125, 165);
    marks.reset = Date.now();
    await viewer.page.click('#resetBtn');
    await waitForText(viewer.page, '#imageState', 'デフォルト', 10000);
    await waitForFrame(marks.reset, showsEmblem, 'the default emblem over a face');
    await saveStatusLog();
  });

  await collector.stop();
  const displayed = await viewer.page.evaluate(() => globalThis.__road.loads);
  viewerLog.painted = await viewer.page.evaluate(() => globalThis.__road.painted);
  const { looks: calibration, measure } = await worker.look({ video, step: 2 });
  const looked = await worker.look({ frames: collector.frames.map((f) => f.file), mirrored: true });
  const report = summarize({
    marks, collected: collector.frames, looked, calibration, measure, displayed, phoneLog, viewerLog, faces: FACES,
    segments: SEGMENTS, segmentOf, loopFrames: LOOP_FRAMES, measureMs: MEASURE_MS,
  });
  console.log(report.text);
  fs.writeFileSync(path.join(OUT, 'results.md'), report.text);
  fs.writeFileSync(path.join(OUT, 'run.json'), JSON.stringify(report.raw));
  if (WRITE_DOCS) fs.writeFileSync(path.join(REPO_ROOT, 'docs', 'e2e-results.md'), report.text);

  // The independent detector must see the faces in the unmasked video, or its verdict proves nothing.
  assert.ok(report.calibrationRate >= 0.9, `the cascade found fully visible faces in only ${report.calibrationRate} of raw frames`);
  // Until the detector runs, the page sends covers: no face at all may get through.
  assert.equal(report.beforeReady.leaked, 0, 'a face got through before the detector was ready');
  assert.deepEqual(report.stillLeaks, [], 'a face got through while standing still and tracked');
  // Once the detector runs, no face shows in a relayed frame, by either
  // measure, in any segment: entering at an edge, standing, crossing behind
  // the other face, moving fast, jumping, approaching and leaving.
  const leaked = report.raw.leakedFrames || [];
  for (const seg of report.leaks.bySegment) {
    assert.equal(seg.haar.leaked, 0, `segment "${seg.name}": a face the cascade finds ${JSON.stringify(leaked)}`);
    assert.equal(seg.pixels.leaked, 0, `segment "${seg.name}": a face whose eyes, nose or mouth show ${JSON.stringify(leaked)}`);
  }
  assert.ok(report.marker.upload !== null, 'the custom image never reached a relayed frame');
  assert.ok(report.marker.size !== null, 'the new size never reached a relayed frame');
  assert.ok(report.marker.kept, 'the custom marker was not drawn after the restart');
  assert.ok(report.marker.reset !== null, 'the default emblem never came back');
});
