// Capture page with the real face detector runtime and model, and a fake
// camera showing real faces. The program starts with an empty vision cache and
// no way out to the internet, as on a first start in a LAN without internet:
// the detector comes from the copies built into the program. The GPU delegate
// is refused by a wrapper module, so the page takes its fallback path.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { FACE_CENTRES, faceVideo } from './capture/face-videos.mjs';
import {
  cameraPicture, decodeJPEG, isCover, latestFrame, lumaCorrelation, nextFrame, openPage, regionOf, setMarkerImage,
  shareOf, startCaptureHost, textsSeen, waitFor, waitForStatus,
} from './lib/capture-env.mjs';
import { screenshotDir } from './lib/harness.mjs';
import { makePNG } from './lib/images.mjs';
import { isMagenta } from './lib/relayed-frames.mjs';
import { GPU_REFUSING_WRAPPER } from './lib/vision-route.mjs';

let env;

before(async () => {
  env = await startCaptureHost({ seed: () => {} });
  // A marker colour that no portrait has, so marker pixels are unambiguous.
  await setMarkerImage(env, makePNG(64, 64, [255, 0, 255, 255]));
});

after(async () => {
  if (env) await env.close();
});

async function openWithRealDetector(kind) {
  const p = await openPage(env, {
    video: faceVideo(kind),
    viewport: { width: 844, height: 390 },
    routes: [[/\/vendor\/vision_bundle\.mjs$/, (route) => route.fulfill({ contentType: 'text/javascript', body: GPU_REFUSING_WRAPPER })]],
  });
  await p.page.click('#startBtn');
  await waitFor(async () => (await textsSeen(p.page)).some((t) => t === '顔を探しています' || /追跡中$/.test(t)),
    { timeout: 90000, what: `${kind}: the face detector running` });
  assert.deepEqual(await p.page.evaluate(() => { const v = globalThis.__lqVision; return { gpuRefused: v.gpuRefused, created: v.created }; }),
    { gpuRefused: 1, created: ['default'] });
  assert.ok(!(await p.page.isVisible('#details')), `${kind}: ${await p.page.textContent('#details')}`);
  // Nothing was in the cache and nothing could be downloaded.
  await env.waitForOutput(/^AI built-in: wasm\/vision_wasm_internal\.wasm is served from the copy built into the program and now cached$/);
  await env.waitForOutput(/^AI built-in: blaze_face_short_range\.tflite is served from the copy built into the program and now cached$/);
  // The page's content policy admits the detector (WebAssembly, its worker
  // and model): nothing was blocked on the way.
  assert.deepEqual(p.logs.filter((l) => /Content.Security.Policy/i.test(l.text)), []);
  return p;
}

// Magenta blobs of a frame, split at the frame's vertical centre line.
function blobs(f) {
  const half = (x0) => regionOf(cropX(f, x0, f.width / 2), isMagenta);
  return [half(0), half(f.width / 2)].map((b, i) => b && { ...b, x: b.x + (i * f.width) / 2, cx: b.cx + (i * f.width) / 2 });
}

function cropX(img, x0, w) {
  const data = Buffer.alloc(w * img.height * 3);
  for (let y = 0; y < img.height; y++) img.data.copy(data, y * w * 3, (y * img.width + x0) * 3, (y * img.width + x0 + w) * 3);
  return { width: w, height: img.height, data };
}

test('real detector: a marker over every face and none without faces', async () => {
  // Two faces. The front camera is mirrored, so each face's frame position is
  // mirrored too (frame = 0.75 x camera).
  let p = await openWithRealDetector('faces2');
  try {
    const want = FACE_CENTRES.faces2.map(([x, y]) => [(1280 - x) * 0.75, y * 0.75]);
    const covers = (b, [x, y]) => b && x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h;
    const f = await waitForFrame((fr) => {
      const [l, r] = blobs(fr);
      return covers(l, want[1]) && covers(r, want[0]);
    }, 'both faces covered');
    assert.deepEqual([f.width, f.height], [960, 540]);
    assert.ok((await textsSeen(p.page)).includes('2人 追跡中'));
    fs.writeFileSync(path.join(screenshotDir(), 'capture-faces2-frame.jpg'), (await latestFrame(env)).jpeg);
    // With the default emblem, for the README.
    await env.request(`${env.setupURL}/marker/image`, { method: 'DELETE' });
    await waitForFrame((fr) => !blobs(fr).some(Boolean), 'default emblem');
    await p.page.screenshot({ path: path.join(screenshotDir(), 'capture-markers.png') });
    await setMarkerImage(env, makePNG(64, 64, [255, 0, 255, 255]));
  } finally {
    await p.close();
  }

  // One face moving across the picture: one marker, and it follows.
  p = await openWithRealDetector('moving');
  try {
    const first = await waitForFrame((fr) => blobs(fr).filter(Boolean).length >= 1, 'a marker on the moving face');
    const one = (fr) => regionOf(fr, isMagenta);
    const firstX = one(first).cx;
    // A frame with one marker (not two) away from where it started. On a
    // slow machine detections are sparse, so the face can jump beyond the
    // matching distance and the old track is held briefly beside the new one:
    // that transient is the tracker working as designed, so only a settled
    // frame is required here.
    const moved = await waitForFrame(
      (fr) => one(fr) && one(fr).w < 480 && Math.abs(one(fr).cx - firstX) > 100,
      'one marker following the face');
    assert.ok(one(moved).w < 480, 'one marker, not two');
  } finally {
    await p.close();
  }

  // No face: frames without markers.
  p = await openWithRealDetector('noface');
  try {
    let seq = (await latestFrame(env))?.seq || 0;
    for (let i = 0; i < 3; i++) {
      const f = await nextFrame(env, seq, 30000);
      assert.equal(regionOf(f, isMagenta), null, 'a marker without a face');
      seq = f.seq;
    }
    assert.ok(!(await textsSeen(p.page)).some((t) => /追跡中$/.test(t)), 'a face tracked in a picture without faces');
  } finally {
    await p.close();
  }
});

test('detector unavailable: only cover frames and the reason; a restart once it loads masks', async () => {
  const video = faceVideo('faces2');
  const camera = cameraPicture(video, 960, 540);
  const posted = [];
  const p = await openPage(env, {
    video,
    viewport: { width: 844, height: 390 },
    routes: [
      ['**/frame', (route) => {
        posted.push(route.request().postDataBuffer());
        route.continue().catch(() => {});
      }],
      [/\/vendor\/vision_bundle\.mjs(\?retry=\d+)?$/,
        (route) => route.fulfill({ status: 502, contentType: 'text/plain; charset=utf-8', body: 'detector file unavailable: test\n' })],
    ],
  });
  try {
    await p.page.click('#startBtn');
    await waitForStatus(p.page, 'カメラ起動OK / 顔AI読込失敗', 60000);
    const details = (await p.page.textContent('#details')).split('\n');
    assert.equal(details[0], '顔AIを読み込めません: detector file unavailable: test (/vendor/vision_bundle.mjs)');
    const failedAt = posted.length;
    await waitFor(() => posted.length >= failedAt + 3, { timeout: 30000, what: 'frames after the failure' });
    posted.forEach((body, i) => {
      const f = decodeJPEG(body);
      const what = `frame ${i + 1} of ${posted.length}`;
      assert.ok(shareOf(f, isCover) > 0.85, `${what}: not a cover frame`);
      const corr = lumaCorrelation(f, camera);
      assert.ok(Math.abs(corr) < 0.2, `${what}: correlation ${corr} with the camera picture`);
    });

    // The detector can be loaded again; the restart loads it.
    await p.page.unroute(/\/vendor\/vision_bundle\.mjs(\?retry=\d+)?$/);
    await p.page.route(/\/vendor\/vision_bundle\.mjs(\?retry=\d+)?$/,
      (route) => route.fulfill({ contentType: 'text/javascript', body: GPU_REFUSING_WRAPPER }));
    await p.page.click('#startBtn');
    const want = FACE_CENTRES.faces2.map(([x, y]) => [(1280 - x) * 0.75, y * 0.75]);
    const covers = (b, [x, y]) => b && x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h;
    await waitForFrame((fr) => {
      const [l, r] = blobs(fr);
      return covers(l, want[1]) && covers(r, want[0]);
    }, 'both faces covered after the restart', 90000);
  } finally {
    await p.close();
  }
});

async function waitForFrame(check, what, timeout = 60000, host = env) {
  let seq = (await latestFrame(host))?.seq || 0;
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    const f = await nextFrame(host, seq, Math.max(1000, end - Date.now()));
    if (check(f)) return f;
    seq = f.seq;
  }
  throw new Error(`no frame with ${what} within ${timeout} ms`);
}
