// What the capture page relays, judged by the frames it posts: only frames
// the detector ran on, every held face covered opaquely until its track is
// dropped, a floor under markers that would leave a face showing, covers
// once the camera stops, and nothing at all when the phone is not paired.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  boxGrid, decodeJPEG, isBlue, isCover, isFloor, isGreen, isRed, movingSquareVideo, openPage, pcStatusText, regionOf, setMarkerConfig,
  setMarkerImage, shareOf, sleep, startCaptureHost, waitFor, waitForStatus,
  resetMarker as resetMarkerOf,
} from './lib/capture-env.mjs';
import { makePNG } from './lib/images.mjs';
import { pixelAt } from './lib/relayed-frames.mjs';

let env;

before(async () => {
  env = await startCaptureHost();
});

after(async () => {
  if (env) await env.close();
});

const resetMarker = () => resetMarkerOf(env);

// Opens the page with every posted frame kept (decoded lazily), in order.
async function pageWithPosts(opts = {}) {
  const posted = [];
  const p = await openPage(env, {
    ...opts,
    routes: [...(opts.routes || []), ['**/frame', (route) => {
      posted.push({ t: Date.now(), body: route.request().postDataBuffer() });
      route.continue().catch(() => {});
    }]],
  });
  return { ...p, posted };
}

const isCoverFrame = (f) => shareOf(f, isCover) > 0.85;

// Finds the green square in the picture the page hands the detector, as a
// detector would find a face: in the picture's own pixels. With `wholeOnly`
// set, like a real detector with a face coming in at a side: not until all
// of it is in the picture.
function findGreenSquare(ts, n, source) {
  const W = 320;
  const H = 180;
  const c = (globalThis.__finder ||= Object.assign(document.createElement('canvas'), { width: W, height: H }));
  const g = c.getContext('2d', { willReadFrequently: true });
  g.drawImage(source, 0, 0, W, H);
  const d = g.getImageData(0, 0, W, H).data;
  let x0 = W;
  let y0 = H;
  let x1 = -1;
  let y1 = -1;
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const i = (y * W + x) * 4;
      if (d[i + 1] > 150 && d[i] < 100 && d[i + 2] < 100) {
        x0 = Math.min(x0, x);
        y0 = Math.min(y0, y);
        x1 = Math.max(x1, x);
        y1 = Math.max(y1, y);
      }
    }
  }
  if (x1 < 0 || (globalThis.__lqDetector.wholeOnly && (x0 === 0 || x1 === W - 1))) return [];
  const s = (source.videoWidth || source.width) / W;
  return [{ x: x0 * s, y: y0 * s, w: (x1 - x0 + 1) * s, h: (y1 - y0 + 1) * s }];
}

test('a face moving faster than the detection interval never shows: the relayed frame is the analysed one', async () => {
  await resetMarker();
  const { page, posted, close } = await pageWithPosts({ video: movingSquareVideo(), detector: { script: findGreenSquare } });
  try {
    await page.click('#startBtn');
    await waitForStatus(page, '1人 追跡中', 30000);
    const from = posted.length;
    await waitFor(() => posted.length >= from + 30, { what: '30 frames', timeout: 60000 });
    const frames = posted.slice(from, from + 30).map((p) => decodeJPEG(p.body));
    const masked = frames.filter((f) => !isCoverFrame(f));
    assert.ok(masked.length >= 20, `only ${masked.length} of 30 frames were masked camera frames`);
    frames.forEach((f, i) => {
      const green = regionOf(f, isGreen);
      assert.ok(!green || green.count < 30, `frame ${i}: the square shows (${JSON.stringify(green)})`);
    });
  } finally {
    await close();
  }
});

test('a face coming in at a side edge never shows, though the detector finds it only once all of it is in', async () => {
  await resetMarker();
  const video = movingSquareVideo(160, 16, { entering: true });
  const { page, posted, close } = await pageWithPosts({ video, detector: { script: findGreenSquare, wholeOnly: true } });
  try {
    await page.click('#startBtn');
    await waitForStatus(page, '1人 追跡中', 30000);
    const from = posted.length;
    // Two passes of the 4 s loop, each coming in over the left edge.
    await waitFor(() => posted.length >= from + 40, { what: '40 frames', timeout: 90000 });
    const frames = posted.slice(from, from + 40).map((p) => decodeJPEG(p.body));
    let shaded = 0;
    frames.forEach((f, i) => {
      const green = regionOf(f, isGreen);
      assert.ok(!green || green.count < 30, `frame ${i}: the square shows (${JSON.stringify(green)})`);
      // The motion cover, reaching in from a side edge of the 960 px frame.
      const floor = regionOf(f, isFloor);
      if (floor && (floor.x <= 2 || floor.x + floor.w >= f.width - 2) && floor.count > 2000) shaded++;
    });
    assert.ok(shaded > 0, 'no frame had the side edge covered: the test did not catch the square coming in');
  } finally {
    await close();
  }
});

test('a face the detector stops finding stays covered opaquely, never faded, until its track is dropped', async () => {
  await setMarkerImage(env, makePNG(64, 64, [0, 255, 0, 255]));
  const face = { x: 200, y: 240, w: 240, h: 240 }; // in the red half; mirrored into the right of the frame
  const { page, posted, close } = await pageWithPosts({
    detector: { on: true, face, script: () => (globalThis.__lqDetector.on ? [globalThis.__lqDetector.face] : []) },
  });
  try {
    await page.click('#startBtn');
    await waitForStatus(page, '1人 追跡中');
    await waitFor(() => posted.length >= 3, { what: 'frames with the face' });
    const from = posted.length;
    await page.evaluate(() => { globalThis.__lqDetector.on = false; });
    await waitForStatus(page, '顔を探しています');
    // The relay keeps covering a lost face for up to 1 s: 15 posts (at most
    // 10 a second) reach past that.
    const until = posted.length;
    await waitFor(() => posted.length >= until + 15, { what: 'frames after the track was dropped', timeout: 60000 });
    const fb = { x: 960 - (face.x + face.w) * 0.75, y: face.y * 0.75, w: face.w * 0.75, h: face.h * 0.75 };
    const kinds = posted.slice(from - 2).map((p, i) => {
      const f = decodeJPEG(p.body);
      // A busy machine relays whole covers in between (a frame gone stale
      // before its post): they hide the face too.
      if (isCoverFrame(f)) return 'cover';
      const px = boxGrid(fb).map(([x, y]) => pixelAt(f, x, y));
      if (px.every((c) => isGreen(...c))) return 'covered';
      if (px.every((c) => isRed(...c))) return 'open';
      assert.fail(`frame ${i}: the face is neither covered nor open (a faded marker?): ${JSON.stringify(px)}`);
      return null;
    });
    // Covered while the track is held, open once it is dropped; never between.
    const firstOpen = kinds.indexOf('open');
    assert.ok(firstOpen > 2, `kinds ${kinds}`);
    assert.ok(kinds.slice(firstOpen).every((k) => k !== 'covered'), `kinds ${kinds}`);
  } finally {
    await close();
    await resetMarker();
  }
});

test('markers that would leave the face showing get an opaque floor (table)', async () => {
  const face = { x: 200, y: 240, w: 240, h: 240 };
  const fb = { x: 960 - (face.x + face.w) * 0.75, y: face.y * 0.75, w: face.w * 0.75, h: face.h * 0.75 };
  const { page, close } = await pageWithPosts({ detector: { boxes: [face] } });
  const cases = [
    // [what, marker image or null, config, what must show somewhere in the face box]
    ['emblem at 40 %', null, { scale: 0.4 }, isFloor],
    ['emblem moved 200 px right', null, { scale: 1, offsetX: 200 }, isFloor],
    ['wide custom image', makePNG(300, 100, [0, 255, 0, 255]), { scale: 1 }, isFloor],
  ];
  try {
    await page.click('#startBtn');
    await waitForStatus(page, '1人 追跡中');
    for (const [what, png, config, floorShows] of cases) {
      await resetMarker();
      if (png) await setMarkerImage(env, png);
      const version = await setMarkerConfig(env, config);
      // A frame composed after the page took the new state: its seq is later.
      const f = await waitFor(async () => {
        const r = await env.request(`${env.setupURL}/frame.jpg?ts=${Date.now()}`);
        if (r.status !== 200) return null;
        const img = decodeJPEG(r.body);
        const grid = boxGrid(fb).map(([x, y]) => pixelAt(img, x, y));
        return !isCoverFrame(img) && grid.some((c) => floorShows(...c)) ? { img, grid } : null;
      }, { what: `${what}: the floor (marker version ${version})`, timeout: 20000 });
      f.grid.forEach((c, i) => assert.ok(!isRed(...c) && !isBlue(...c), `${what}: camera at grid point ${i}: ${c}`));
    }
  } finally {
    await close();
    await resetMarker();
  }
});

test('a camera that stops: only covers from then on, and the page says so', async () => {
  const { page, posted, close } = await pageWithPosts({ detector: { boxes: [] } });
  try {
    await page.click('#startBtn');
    await waitForStatus(page, '顔を探しています');
    await waitFor(() => posted.length >= 3, { what: 'frames' });
    await page.evaluate(() => document.getElementById('camera').srcObject.getVideoTracks()[0].dispatchEvent(new Event('ended')));
    await waitForStatus(page, 'カメラが停止しました。「再起動」を押してください');
    const from = posted.length;
    await waitFor(() => posted.length >= from + 4, { what: 'frames after the camera stopped' });
    // The one post begun before the stop may still carry the camera.
    posted.slice(from + 1).forEach((p, i) => assert.ok(isCoverFrame(decodeJPEG(p.body)), `frame ${i} after the stop`));
    assert.equal(await pcStatusText(page), 'PC映像: PCには目隠し画面を送信中');
  } finally {
    await close();
  }
});

test('a phone that is not paired is told what to do and sends nothing more', async () => {
  let refused = 0;
  const { page, close } = await openPage(env, {
    detector: { boxes: [] },
    routes: [['**/frame', (route) => {
      refused++;
      route.fulfill({ status: 403, contentType: 'text/plain; charset=utf-8',
        body: "this phone is not paired: scan the QR code on the PC's screen\n" }).catch(() => {});
    }]],
  });
  try {
    await page.click('#startBtn');
    await waitFor(async () => (await pcStatusText(page)) === 'PC映像: 未ペアリング: PCの画面のQRコードを読み取ってください',
      { what: 'the pairing status' });
    assert.match(await page.textContent('#details'), /^このスマホはPCとペアリングされていません。PCの画面に表示されたQRコードを読み取って開き直してください。/);
    const seen = refused;
    await sleep(1500);
    assert.equal(refused, seen, 'posts after the refusal');
  } finally {
    await close();
  }
});
