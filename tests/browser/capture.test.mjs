// Capture page against the real program, with a scripted face detector seeded
// into its vision cache: camera control, tracking, markers in the relayed
// frames, and the frame sender.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { FACE_CENTRES, faceVideo } from './capture/face-videos.mjs';
import {
  boxGrid, cameraPicture, decodeJPEG, isBlue, isCover, isDark, isGreen, isRed, lumaCorrelation, nextFrame, openPage, pcStatusText,
  regionOf, setMarkerConfig, setMarkerImage, shareOf, sleep, splitVideo, startCaptureHost, statusText,
  textsSeen, twoColourPNG, waitFor, waitForStatus,
  resetMarker as resetMarkerOf,
} from './lib/capture-env.mjs';
import { makePNG } from './lib/harness.mjs';

let env;

before(async () => {
  env = await startCaptureHost();
});

after(async () => {
  if (env) await env.close();
});

const resetMarker = () => resetMarkerOf(env);

// Opens a page, starts the camera and waits for the detector and a frame.
async function startedPage(opts = {}) {
  const p = await openPage(env, opts);
  await p.page.click('#startBtn');
  await waitFor(async () => (await textsSeen(p.page)).some((t) => t === '顔を探しています' || /追跡中$/.test(t)),
    { what: 'a running detector' });
  return p;
}

// Detector boxes are in pixels of the 1280x720 camera picture; the relayed
// frame is 960x540 (scale 0.75) and mirrored for the front camera.
function frameBox(b, mirror = true) {
  const s = 0.75;
  const x = b.x * s;
  return { x: mirror ? 960 - x - b.w * s : x, y: b.y * s, w: b.w * s, h: b.h * s };
}

function near(actual, expected, tol, what) {
  assert.ok(Math.abs(actual - expected) <= tol, `${what}: ${actual} is not within ${tol} of ${expected}`);
}

describe('page shell and camera control', () => {
  test('initial page, start, fit toggle and camera switch with mirroring of the relayed frame', async () => {
    const { page, close } = await openPage(env);
    try {
      assert.equal(await page.title(), 'Lanternquill v13');
      const head = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        viewport: document.querySelector('meta[name=viewport]').content,
        theme: document.querySelector('meta[name=theme-color]').content,
        capable: document.querySelector('meta[name=apple-mobile-web-app-capable]').content,
        bar: document.querySelector('meta[name=apple-mobile-web-app-status-bar-style]').content,
        css: document.querySelector('link[rel=stylesheet]').getAttribute('href'),
        script: document.body.lastElementChild.getAttribute('src'),
        moduleScript: document.body.lastElementChild.type,
        video: ['autoplay', 'muted', 'playsinline', 'webkit-playsinline']
          .map((a) => document.getElementById('camera').hasAttribute(a)),
      }));
      assert.deepEqual(head, {
        lang: 'ja',
        viewport: 'width=device-width,initial-scale=1,viewport-fit=cover,user-scalable=no',
        theme: '#000000', capable: 'yes', bar: 'black-translucent', css: '/style.css', script: '/app.js',
        moduleScript: 'module', video: [true, true, true, true],
      });
      assert.equal(await statusText(page), 'カメラ開始を押してください');
      assert.equal(await pcStatusText(page), 'PC映像: 未接続');
      assert.equal(await page.textContent('#startBtn'), 'カメラ開始');
      assert.equal(await page.textContent('#fitBtn'), '表示: 全体');
      assert.ok(await page.isDisabled('#fitBtn'));
      assert.ok(await page.isDisabled('#switchBtn'));
      assert.ok(!(await page.isVisible('#zoomWrap')));
      assert.ok(!(await page.isVisible('#details')));

      const before = (await env.requestJSON(`${env.setupURL}/frame/status`)).json.seq;
      await page.click('#startBtn');
      await waitForStatus(page, '顔を探しています');
      assert.equal(await page.textContent('#startBtn'), '再起動');
      assert.ok(!(await page.isDisabled('#fitBtn')));
      assert.ok(!(await page.isDisabled('#switchBtn')));
      const style = () => page.evaluate(() => {
        const v = document.getElementById('camera');
        return [v.style.objectFit, v.style.transform];
      });
      assert.deepEqual(await style(), ['contain', 'scaleX(-1)']);

      // Front camera: the left (red) half of the camera picture is on the right.
      // (A run's first analysed frame goes out as a cover.)
      let frame = await waitForFrame((fr) => !isCoverFrame(fr), before);
      assert.deepEqual([frame.width, frame.height], [960, 540]);
      assert.ok(isBlue(...pixelAt(frame, 100, 270)) && isRed(...pixelAt(frame, 860, 270)), 'front camera frame mirrored');

      await page.click('#fitBtn');
      assert.equal(await page.textContent('#fitBtn'), '表示: 画面いっぱい');
      assert.deepEqual(await style(), ['cover', 'scaleX(-1)']);

      await page.click('#switchBtn');
      await waitFor(async () => (await style())[1] === 'none', { what: 'back camera view' });
      await waitForStatus(page, '顔を探しています');
      assert.equal(await page.textContent('#fitBtn'), '表示: 画面いっぱい', 'a switch keeps the view fit');
      assert.equal((await style())[0], 'cover');
      // Back camera: not mirrored; the frame shows the whole picture whatever the view fit.
      frame = await waitForFrame((f) => isRed(...pixelAt(f, 100, 270)), frame.seq);
      assert.ok(isBlue(...pixelAt(frame, 860, 270)));

      await page.click('#switchBtn');
      await waitFor(async () => (await style())[1] === 'scaleX(-1)', { what: 'front camera view' });
      await page.click('#fitBtn');
      assert.deepEqual(await style(), ['contain', 'scaleX(-1)']);
      assert.equal(await page.textContent('#fitBtn'), '表示: 全体');
    } finally {
      await close();
    }
  });

  test('camera start failures: insecure page, refused camera', async () => {
    // The real page, delivered over plain HTTP: not a secure context. Its
    // files (page, modules, style, detector) come from the app server.
    const insecure = await openPage(env, {
      url: `http://${env.serverIP}:8765/insecure/`,
      routes: [[/:8765\/(insecure\/|[\w-]+\.(js|css)|vendor\/)/, async (route) => {
        const u = new URL(route.request().url());
        const r = await env.request(`${env.appURL}${u.pathname.startsWith('/insecure/') ? '/' : u.pathname}`);
        route.fulfill({ status: r.status, contentType: r.headers['content-type'], body: r.body }).catch(() => {});
      }]],
    });
    try {
      assert.equal(await insecure.page.evaluate(() => window.isSecureContext), false);
      await insecure.page.click('#startBtn');
      await waitForStatus(insecure.page, 'カメラ起動エラー');
      assert.match(await insecure.page.textContent('#details'), /HTTPSではありません。SafariのカメラはHTTPSで開いてください。/);
      assert.ok(await insecure.page.isVisible('#details'));
      assert.equal(await insecure.page.textContent('#startBtn'), 'カメラ開始');
      assert.ok(await insecure.page.isDisabled('#switchBtn'));
    } finally {
      await insecure.close();
    }

    // A camera that works once, then refuses: the failed restart keeps the controls.
    const refused = await openPage(env, {
      initScripts: [() => {
        const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
        globalThis.__refuse = false;
        navigator.mediaDevices.getUserMedia = async (c) => {
          if (globalThis.__refuse) throw new DOMException('Permission denied by the test', 'NotAllowedError');
          return real(c);
        };
      }],
    });
    try {
      await refused.page.click('#startBtn');
      await waitForStatus(refused.page, '顔を探しています');
      await refused.page.evaluate(() => {
        globalThis.__refuse = true;
        globalThis.__lqTexts.status = [];
      });
      await refused.page.click('#startBtn');
      await waitForStatus(refused.page, 'カメラ起動エラー');
      // (Detections may set the status until the click.)
      assert.deepEqual((await textsSeen(refused.page)).slice(-2), ['カメラ許可を確認中…', 'カメラ起動エラー']);
      assert.match(await refused.page.textContent('#details'), /Permission denied by the test/);
      assert.equal(await refused.page.textContent('#startBtn'), '再起動');
      assert.ok(!(await refused.page.isDisabled('#fitBtn')) && !(await refused.page.isDisabled('#switchBtn')));
      // The stop before the failed request ended the old stream.
      assert.equal(await refused.page.evaluate(() => document.getElementById('camera').srcObject), null);
    } finally {
      await refused.close();
    }
  });

  test('presses of start or switch while a start is under way are ignored', async () => {
    const { page, close } = await openPage(env, {
      initScripts: [() => {
        const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
        globalThis.__gum = [];
        navigator.mediaDevices.getUserMedia = async (c) => {
          globalThis.__gum.push(c.video.facingMode.ideal);
          await new Promise((r) => setTimeout(r, 600));
          return real(c);
        };
      }],
    });
    try {
      await page.click('#startBtn');
      await page.evaluate(() => {
        document.getElementById('startBtn').click();
        document.getElementById('switchBtn').disabled = false; // reach the handler directly
        document.getElementById('switchBtn').click();
      });
      await waitForStatus(page, '顔を探しています');
      await sleep(700);
      assert.deepEqual(await page.evaluate(() => globalThis.__gum), ['user']);
      assert.equal(await page.evaluate(() => document.getElementById('camera').style.transform), 'scaleX(-1)');
      // A restart stops the old stream's tracks before asking for a new stream.
      await page.evaluate(() => {
        const v = document.getElementById('camera');
        globalThis.__oldTrack = v.srcObject.getVideoTracks()[0];
      });
      await page.click('#startBtn');
      await waitFor(() => page.evaluate(() => globalThis.__gum.length === 2), { what: 'second camera request' });
      assert.equal(await page.evaluate(() => globalThis.__oldTrack.readyState), 'ended');
    } finally {
      await close();
    }
  });
});

function pixelAt(img, x, y) {
  const i = (Math.round(y) * img.width + Math.round(x)) * 3;
  return [img.data[i], img.data[i + 1], img.data[i + 2]];
}

// Waits for a relayed frame newer than afterSeq for which check(frame) holds.
// (Headless Chromium encodes a canvas only about once a second while the page
// animates, so frames are waited for, never counted on.)
async function waitForFrame(check, afterSeq = 0, { timeout = 20000, explain = () => '' } = {}) {
  let seq = afterSeq;
  let last;
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    last = await nextFrame(env, seq, Math.max(1000, end - Date.now()));
    if (check(last)) return last;
    seq = last.seq;
  }
  throw new Error(`no matching frame within ${timeout} ms; last: seq ${last && last.seq} ${last ? explain(last) : ''}`);
}

async function currentSeq() {
  return (await env.requestJSON(`${env.setupURL}/frame/status`)).json.seq;
}

function portraitCamera() {
  const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
  navigator.mediaDevices.getUserMedia = (c) =>
    real({ ...c, video: { ...c.video, width: { ideal: 720 }, height: { ideal: 1280 } } });
}

describe('relayed frame size', () => {
  for (const [w, h, ew, eh] of [[1280, 720, 960, 540], [720, 1280, 540, 960], [640, 480, 640, 480]]) {
    test(`a ${w}x${h} camera gives ${ew}x${eh} frames`, async () => {
      // The fake camera fits its file to the requested size; ask a portrait file for its own.
      const initScripts = h > w ? [portraitCamera] : [];
      const { close } = await startedPage({ video: splitVideo(w, h), initScripts });
      try {
        // (A cover posted before the detector ran may still be in flight.)
        const f = await waitForFrame((fr) => !isCoverFrame(fr), await currentSeq());
        assert.deepEqual([f.width, f.height], [ew, eh]);
        // Mirrored: the right edge shows the picture's left (red) half.
        assert.ok(isRed(...pixelAt(f, ew - 5, eh / 2)) && isBlue(...pixelAt(f, 5, eh / 2)));
      } finally {
        await close();
      }
    });
  }
});

describe('tracking', () => {
  // Each case: the first detection, then the same next boxes on every later call.
  // `most` is the largest track count the status may show, `seen` one it must show.
  const B = (x, y, w = 100, h = 100) => ({ x, y, w, h });
  const cases = [
    { name: '100 px faces 70 px apart are one track', first: [B(400, 300)], next: [B(470, 300)], most: 1 },
    { name: '100 px faces 75 px apart start a new track', first: [B(400, 300)], next: [B(475, 300)], seen: 2 },
    { name: '10 px faces 22 px apart match through the floor of 30', first: [B(400, 300, 10, 10)], next: [B(422, 300, 10, 10)], most: 1 },
    { name: '10 px faces 23 px apart do not match', first: [B(400, 300, 10, 10)], next: [B(423, 300, 10, 10)], seen: 2 },
    // Older track first: A (x 400) takes the box at 470 although B (x 480) is
    // closer; B then takes the box at 550. Closest-first would make 3 tracks.
    { name: 'greedy matching, oldest track first', first: [B(400, 300), B(480, 300)], next: [B(470, 300), B(550, 300)], most: 2 },
  ];

  test('matching by distance score (table)', async () => {
    const { page, close } = await openPage(env, {
      detector: { idle: true, script: (ts, n) => {
        const d = globalThis.__lqDetector;
        return d.idle ? [] : n < 1 ? d.first : d.next;
      } },
    });
    try {
      for (const c of cases) {
        // A restart empties the tracks; the detector finds nothing until the case begins.
        await page.evaluate(() => {
          globalThis.__lqDetector.idle = true;
          globalThis.__lqTexts.status = [];
        });
        await page.click('#startBtn');
        await waitFor(async () => (await textsSeen(page)).join('|').includes('カメラ許可を確認中…|顔を探しています'),
          { what: 'camera restart' });
        await page.evaluate((c) => {
          Object.assign(globalThis.__lqDetector, { first: c.first, next: c.next, calls: [], idle: false });
          globalThis.__lqTexts.status = [];
        }, c);
        // Well past the 420 ms hold, so a wrongly new track would have shown.
        await waitFor(() => page.evaluate(() => globalThis.__lqDetector.calls.length >= 9), { what: `${c.name}: detections` });
        const counts = (await textsSeen(page)).map((t) => /^(\d+)人 追跡中$/.exec(t)).filter(Boolean).map((m) => Number(m[1]));
        assert.ok(counts.length > 0, `${c.name}: no tracking status`);
        if (c.most) assert.ok(Math.max(...counts) <= c.most, `${c.name}: counts ${counts}`);
        if (c.seen) {
          assert.ok(counts.includes(c.seen), `${c.name}: counts ${counts}`);
          // The unmatched old track is dropped after 420 ms.
          assert.equal(counts.at(-1), c.next.length, `${c.name}: counts ${counts}`);
        }
      }
    } finally {
      await close();
    }
  });

  test('easing, equal scores and fading, frame by frame on a paused clock', async () => {
    // Overlay: 800x450 view of the 1280x720 camera, scale 0.625, mirrored.
    // Marker scale 0.4 keeps the discs of neighbouring tracks apart.
    const { page, close } = await openPage(env, {
      clock: true,
      routes: [['**/marker/state*', (r) => r.fulfill({
        contentType: 'application/json', body: JSON.stringify({ config: { scale: 0.4, offsetX: 0, offsetY: 0, flipH: false }, custom: false, mime: '', version: 7 }),
      })]],
      detector: {
        // One face (centre x 700), then two boxes at equal scores (0.7) from
        // it (centres 560 and 840), then nothing.
        script: (ts, n) => (n < 3 ? [{ x: 600, y: 300, w: 200, h: 200 }]
          : n === 3 ? [{ x: 460, y: 300, w: 200, h: 200 }, { x: 740, y: 300, w: 200, h: 200 }] : []),
      },
    });
    const screenX = (videoX) => 800 - videoX * 0.625;
    const rowY = 400 * 0.625;
    try {
      await page.clock.pauseAt(Date.now() + 1000);
      await page.click('#startBtn');
      await waitForStatus(page, '顔を探しています');
      // One animation frame; returns the disc centres on the faces' row, the
      // opacity of a disc-only pixel of the marker at video x 840, and more.
      const step = async () => {
        await page.clock.runFor(16);
        return page.evaluate(({ rowY, probeX, probeY }) => {
          const c = document.getElementById('overlay');
          const g = c.getContext('2d');
          const row = g.getImageData(0, Math.round(rowY), c.width, 1).data;
          const runs = [];
          let start = -1;
          for (let x = 0; x <= c.width; x++) {
            const on = x < c.width && row[x * 4 + 3] > 150;
            if (on && start < 0) start = x;
            if (!on && start >= 0) {
              runs.push((start + x) / 2);
              start = -1;
            }
          }
          const calls = globalThis.__lqDetector.calls;
          return { now: performance.now(), calls: calls.length, lastTs: calls.at(-1)?.ts, runs,
            alpha: g.getImageData(Math.round(probeX), Math.round(probeY), 1, 1).data[3],
            status: document.getElementById('status').textContent };
        }, { rowY, probeX: screenX(840) + 7.65, probeY: rowY - 18.5 });
      };
      let s = await step();
      for (let i = 0; i < 200 && s.calls < 1; i++) s = await step();
      // A new track is drawn exactly on its detection, no easing in.
      assert.equal(s.runs.length, 1);
      near(s.runs[0], screenX(700), 1, 'new track position');
      for (let i = 0; i < 200 && s.calls < 4; i++) s = await step();
      assert.equal(s.calls, 4);
      const tieTs = s.lastTs;
      // The tie goes to the box listed first (centre 560): the old track eases
      // 32 % of the way there; the other box starts a new track on the spot.
      assert.equal(s.runs.length, 2, `runs ${s.runs}`);
      near(s.runs[0], screenX(840), 1.5, 'new track on the second box');
      near(s.runs[1], screenX(700 - 140 * 0.32), 1.5, 'old track after one frame');
      s = await step();
      near(s.runs[1], screenX(700 - 140 * (1 - 0.68 * 0.68)), 1.5, 'old track after two frames');
      assert.equal(s.status, '2人 追跡中');

      // Nothing found from here on. Opacity of the (opaque) disc fill by
      // age; frames fall on a 16 ms grid from the last detection.
      const want = { 256: 255, 272: 236, 304: 185, 336: 134, 416: 6, 432: 0 };
      const seen = {};
      let statusAt400;
      while (s.now - tieTs < 500) {
        s = await step();
        const age = (s.now - tieTs) - ((s.now - tieTs) % 16);
        seen[age] = s.alpha;
        if (age < 260) assert.ok(Math.abs(s.alpha - 255) <= 2, `opacity at ${age} ms: ${s.alpha}`);
        if (age === 400) statusAt400 = s.status;
      }
      for (const [age, alpha] of Object.entries(want)) {
        assert.ok(Math.abs(seen[age] - alpha) <= 2, `opacity at ${age} ms: ${seen[age]} (want ${alpha})`);
      }
      // Held while 420 ms old or less; gone at the first detection after that.
      assert.equal(statusAt400, '2人 追跡中');
      assert.equal(s.status, '顔を探しています');
    } finally {
      await close();
    }
  });
});

// A custom image that neither the camera nor the default emblem shows.
const isMagenta = (r, g, b) => r > 190 && b > 190 && g < 80;
// Camera pixels (red or blue) show through; marker pixels do not.
const isCamera = (r, g, b) => isRed(r, g, b) || isBlue(r, g, b);

// A cover frame: the relay size, the cover fill nearly everywhere (the rest
// is its notice) and not one camera pixel.
const isCoverFrame = (f) => shareOf(f, isCover) > 0.85 && regionOf(f, isCamera) === null;

function assertCoverFrame(f, what) {
  assert.deepEqual([f.width, f.height], [960, 540], what);
  assert.equal(regionOf(f, isCamera), null, `${what}: camera pixels in the frame`);
  const share = shareOf(f, isCover);
  assert.ok(share > 0.85, `${what}: only ${share} of the frame is cover fill`);
}

function assertCovered(frame, box, what) {
  for (const [x, y] of boxGrid(box)) {
    assert.ok(!isCamera(...pixelAt(frame, x, y)), `${what}: camera visible at ${x},${y} of face ${JSON.stringify(box)}`);
  }
}

describe('markers in the relayed frames', () => {
  test('default emblem over every face, and the settings that place it', async () => {
    await resetMarker();
    const faces = [{ x: 200, y: 200, w: 200, h: 200 }, { x: 820, y: 300, w: 160, h: 120 }];
    let state = null;
    // Frames of this page only: the relay may still hold the previous test's last one.
    const since = await currentSeq();
    const { page, close } = await startedPage({
      detector: { boxes: faces },
      routes: [['**/marker/state*', async (route) => {
        // The program would hold a request that waits for a change it does
        // not know of: until the table starts, ask it without waiting.
        if (!state) return route.continue({ url: route.request().url().replace(/after=\d+&/, '') });
        return route.fulfill({ contentType: 'application/json', body: JSON.stringify(state) });
      }]],
    });
    try {
      let f = await waitForFrame((fr) => !isCoverFrame(fr) && regionOf(fr, isDark) !== null, since);
      for (const face of faces) assertCovered(f, frameBox(face), 'default emblem');
      // The first face: 150 px in the frame, disc 225 px (1.5x) centred on it.
      const fb = frameBox(faces[0]);
      const disc = regionOf(cropTo(f, fb.x + fb.w / 2 - 160, fb.y + fb.h / 2 - 160, 320, 320), isDark);
      near(disc.w, 225, 4, 'disc width');
      near(disc.h, 225, 4, 'disc height');
      near(disc.cx, 160, 2, 'disc centre x');
      near(disc.cy, 160, 2, 'disc centre y');
      // White pupil a little above the centre; white label below it.
      const white = (p) => p[0] > 200 && p[1] > 200 && p[2] > 200;
      assert.ok(white(pixelAt(f, fb.x + fb.w / 2, fb.y + fb.h / 2 - 0.035 * 225)), 'pupil');
      const label = regionOf(cropTo(f, fb.x + fb.w / 2 - 100, fb.y + fb.h / 2 + 0.2 * 225, 200, 0.14 * 225),
        (r, g, b) => r > 200 && g > 200 && b > 200);
      assert.ok(label && label.w > 40, 'label "NO FACE"');

      // Settings as the page receives them: scale clamped to 0.4..2.5, 0 and
      // non-numbers taken as 1; offsets in frame pixels, not mirrored.
      let version = 100;
      const table = [
        [{ scale: 2.5 }, 2.5, 0, 0],
        [{ scale: 3 }, 2.5, 0, 0],
        [{ scale: 0.1 }, 0.4, 0, 0],
        [{ scale: 0 }, 1, 0, 0],
        [{ scale: 'big' }, 1, 0, 0],
        [{}, 1, 0, 0],
        [{ scale: 1, offsetX: 20, offsetY: -10 }, 1, 20, -10],
        [{ scale: 1, offsetX: 'x', offsetY: null }, 1, 0, 0],
      ];
      const small = frameBox({ x: 560, y: 300, w: 80, h: 80 }); // 60 px in the frame
      await page.evaluate(() => {
        globalThis.__lqDetector.boxes = [{ x: 560, y: 300, w: 80, h: 80 }];
      });
      for (const [config, scale, dx, dy] of table) {
        state = { config, custom: false, mime: '', version: ++version };
        const S = 60 * 1.5 * scale;
        f = await waitForFrame((fr) => {
          const m = regionOf(fr, isDark);
          return m && Math.abs(m.w - S) <= 4 && Math.abs(m.h - S) <= 4
            && Math.abs(m.cx - (small.x + 30 + dx)) <= 2 && Math.abs(m.cy - (small.y + 30 + dy)) <= 2;
        }, f.seq, { explain: (fr) => `config ${JSON.stringify(config)}: want S ${S}, marker ${JSON.stringify(regionOf(fr, isDark))}` });
        // Where the emblem as placed leaves the face, the floor under it hides it.
        assertCovered(f, small, `config ${JSON.stringify(config)}`);
      }
    } finally {
      await close();
    }
  });

  test('under the default emblem\'s disc nothing of the face is left', async () => {
    await resetMarker();
    const [cx, cy] = FACE_CENTRES.faces2[0];
    const face = { x: cx - 120, y: cy - 120, w: 240, h: 240 }; // disc: S = 270 in the frame
    const video = faceVideo('faces2');
    const camera = cameraPicture(video, 960, 540);
    const { page, close } = await startedPage({ video, detector: { boxes: [] } });
    try {
      const plain = await waitForFrame((fr) => lumaCorrelation(fr, camera) > 0.9);
      await page.evaluate((b) => { globalThis.__lqDetector.boxes = [b]; }, face);
      const fb = frameBox(face);
      const [dx, dy, r] = [fb.x + fb.w / 2, fb.y + fb.h / 2, 135];
      const inDisc = (x, y) => (x - dx) ** 2 + (y - dy) ** 2 < (0.8 * r) ** 2;
      const masked = await waitForFrame((fr) => regionOf(cropTo(fr, dx - 20, dy + 30, 40, 20), (...p) => !isDark(...p)) === null,
        plain.seq);
      // The disc's black parts, compared with the unmasked face at the same
      // pixels: a see-through fill keeps the face's pattern there.
      const luma = (img, x, y) => {
        const i = (y * img.width + x) * 3;
        return 0.299 * img.data[i] + 0.587 * img.data[i + 1] + 0.114 * img.data[i + 2];
      };
      const black = (x, y) => inDisc(x, y) && luma(masked, x, y) < 60;
      const faceLuma = [];
      for (let y = Math.round(dy - r); y < dy + r; y++) for (let x = Math.round(dx - r); x < dx + r; x++) if (black(x, y)) faceLuma.push(luma(plain, x, y));
      const mean = faceLuma.reduce((a, b) => a + b, 0) / faceLuma.length;
      const spread = Math.sqrt(faceLuma.reduce((a, b) => a + (b - mean) ** 2, 0) / faceLuma.length);
      assert.ok(faceLuma.length > 20000 && spread > 15, `the face under the disc has detail (${faceLuma.length} px, spread ${spread})`);
      const corr = lumaCorrelation(masked, plain, black);
      assert.ok(Math.abs(corr) < 0.15, `correlation ${corr} with the face under the disc`);
    } finally {
      await close();
    }
  });

  test('custom image: aspect kept, mirrored by flipH, dropped when cleared', async () => {
    await resetMarker();
    const face = { x: 520, y: 240, w: 240, h: 240 }; // 180 px in the frame: S = 270
    const fb = frameBox(face);
    const { close } = await startedPage({ detector: { boxes: [face] } });
    try {
      let f = await nextFrame(env, 0);
      for (const [w, h, ew, eh] of [[200, 100, 270, 135], [100, 200, 135, 270]]) {
        await setMarkerImage(env, makePNG(w, h, [0, 255, 0, 255]));
        f = await waitForFrame((fr) => {
          const g = regionOf(fr, isGreen);
          return g && Math.abs(g.w - ew) <= 4 && Math.abs(g.h - eh) <= 4;
        }, f.seq, { explain: (fr) => `${w}x${h}: green ${JSON.stringify(regionOf(fr, isGreen))}, dark ${JSON.stringify(regionOf(fr, isDark))}` });
        const g = regionOf(f, isGreen);
        near(g.cx, fb.x + 90, 2, `${w}x${h} centre x`);
        near(g.cy, fb.y + 90, 2, `${w}x${h} centre y`);
        assert.equal(regionOf(f, isDark), null, 'no emblem under a custom image');
      }
      // Green left, yellow right; flipH shows it the other way round.
      await setMarkerImage(env, twoColourPNG(200, 200, '0x00ff00', '0xffff00'));
      const isYellow = (r, g, b) => r > 200 && g > 200 && b < 90;
      const greenLeft = (fr) => {
        const g = regionOf(fr, isGreen);
        const y = regionOf(fr, isYellow);
        return g && y && g.w > 100 && y.w > 100 ? g.cx < y.cx : null;
      };
      f = await waitForFrame((fr) => greenLeft(fr) === true, f.seq);
      await setMarkerConfig(env, { scale: 1, flipH: true });
      f = await waitForFrame((fr) => greenLeft(fr) === false, f.seq);
      assertCovered(f, fb, 'flipped custom image');

      // Clearing the image brings back the default emblem.
      const r = await env.request(`${env.setupURL}/marker/image`, { method: 'DELETE' });
      assert.equal(r.status, 200);
      f = await waitForFrame((fr) => regionOf(fr, isDark) !== null && regionOf(fr, isGreen) === null, f.seq);
      assertCovered(f, fb, 'emblem after clearing');
    } finally {
      await close();
      await resetMarker();
    }
  });

  test('the marker waits for changes: one request at a time, each after the version it holds', async () => {
    const urls = [];
    const imageURLs = [];
    let open = 0;
    let most = 0;
    let release;
    let release2;
    const hold = new Promise((r) => { release = r; });
    const hold2 = new Promise((r) => { release2 = r; });
    const magenta = `data:image/png;base64,${makePNG(64, 64, [255, 0, 255, 255]).toString('base64')}`;
    const reply = (custom, version, imageData) => ({ contentType: 'application/json', body: JSON.stringify({
      config: { scale: 1, offsetX: 0, offsetY: 0, flipH: false }, custom, mime: custom ? 'image/png' : '', version, imageData }) });
    const since = await currentSeq();
    const { close } = await startedPage({
      detector: { boxes: [{ x: 520, y: 240, w: 240, h: 240 }] },
      routes: [
        ['**/marker/state*', async (route) => {
          const mine = urls.push(route.request().url());
          most = Math.max(most, ++open);
          try {
            if (mine === 1) {
              await route.fulfill(reply(false, 51));
            } else if (mine === 2) {
              // The program holds a wait until the marker changes: each
              // answers when the test says, later ones never.
              await hold;
              await route.fulfill(reply(true, 52, magenta));
            } else if (mine === 3) {
              await hold2;
              // An image too large to carry: the page fetches it.
              await route.fulfill(reply(true, 53));
            } else {
              await hold2;
              await route.abort();
            }
          } catch {
            // the page may be gone by then
          } finally {
            open--;
          }
        }],
        ['**/marker/image*', (route) => {
          imageURLs.push(route.request().url());
          return route.fulfill({ contentType: 'image/png', body: makePNG(64, 64, [0, 255, 0, 255]) });
        }],
      ],
    });
    try {
      await waitFor(() => urls.length >= 2, { what: 'the marker wait', timeout: 20000 });
      await sleep(2000);
      assert.equal(urls.length, 2, `no polling while the wait is held: ${urls}`);
      assert.match(urls[0], /\/marker\/state\?image=inline&ts=\d{13}$/);
      assert.match(urls[1], /\/marker\/state\?after=51&image=inline&ts=\d{13}$/);
      let f = await nextFrame(env, (await currentSeq()) + 1);
      assert.equal(regionOf(f, isMagenta), null, 'custom image before the change');
      assert.ok(regionOf(f, isDark), 'default emblem');
      // The change arrives with its image: drawn without a further request.
      release();
      await waitForFrame((fr) => regionOf(fr, isMagenta) !== null, since);
      assert.deepEqual(imageURLs, [], 'an image carried in the answer was fetched again');
      await waitFor(() => urls.length >= 3, { what: 'the next wait' });
      assert.match(urls[2], /\/marker\/state\?after=52&image=inline&ts=\d{13}$/);
      // A change without the image in its answer: fetched by its version.
      release2();
      await waitForFrame((fr) => regionOf(fr, isGreen) !== null, since);
      assert.equal(imageURLs.length, 1, `${imageURLs}`);
      assert.match(imageURLs[0], /\/marker\/image\?v=53&ts=\d{13}$/);
      assert.equal(most, 1, 'requests overlapped');
    } finally {
      release();
      release2();
      await close();
    }
  });
});

function cropTo(img, x, y, w, h) {
  x = Math.max(0, Math.round(x));
  y = Math.max(0, Math.round(y));
  w = Math.min(img.width - x, Math.round(w));
  h = Math.min(img.height - y, Math.round(h));
  const data = Buffer.alloc(w * h * 3);
  for (let j = 0; j < h; j++) img.data.copy(data, j * w * 3, ((y + j) * img.width + x) * 3, ((y + j) * img.width + x + w) * 3);
  return { width: w, height: h, data };
}

// The PC line from a start: preparing, then starting (or, while the detector
// is not yet running, cover frames being sent), then connected.
function assertStartTexts(texts) {
  const connected = texts.indexOf('PC映像: 接続済み / 送信中');
  assert.equal(texts[0], 'PC映像: PCへ映像送信準備中…', JSON.stringify(texts));
  assert.ok(connected >= 2, JSON.stringify(texts));
  for (const t of texts.slice(1, connected)) {
    assert.ok(['PC映像: PCへ映像送信開始…', 'PC映像: PCには目隠し画面を送信中'].includes(t), JSON.stringify(texts));
  }
}

describe('frame sender', () => {
  test('PC status texts, one post at a time, the 415 error path and a restart', async () => {
    let mode = 'pass';
    const { page, close } = await openPage(env, {
      // Counts the page's frame posts and how many are under way at once.
      initScripts: [() => {
        const c = (globalThis.__posts = { total: 0, inflight: 0, max: 0 });
        const realFetch = window.fetch;
        window.fetch = function (url) {
          if (url !== '/frame') return realFetch.apply(this, arguments);
          c.total++;
          c.max = Math.max(c.max, ++c.inflight);
          return realFetch.apply(this, arguments).finally(() => { c.inflight--; });
        };
      }],
      routes: [['**/frame', async (route) => {
        try {
          if (mode === 'slow') await sleep(1500);
          if (mode === '415') {
            await route.fulfill({ status: 415, contentType: 'text/plain; charset=utf-8', body: 'jpeg required\n' });
          } else {
            await route.continue();
          }
        } catch {
          // the page is gone
        }
      }]],
    });
    const posts = () => page.evaluate(() => globalThis.__posts.total);
    const pcTexts = () => textsSeen(page, 'pcStatus');
    try {
      await page.click('#startBtn');
      await waitFor(async () => (await pcTexts()).length >= 5, { what: 'PC status texts', timeout: 30000 });
      assertStartTexts(await pcTexts());
      const relayed = await env.requestJSON(`${env.setupURL}/frame/status`);
      assert.ok(relayed.json.seq >= 3, 'frames reached the program');

      // Posts of 1.5 s: the ticks that find one under way are skipped.
      assert.equal(await page.evaluate(() => globalThis.__posts.max), 1, 'posts in flight at once');
      mode = 'slow';
      await sleep(300);
      const before = await posts();
      await sleep(4000);
      const slowPosts = (await posts()) - before;
      assert.equal(await page.evaluate(() => globalThis.__posts.max), 1, 'posts in flight at once');
      assert.ok(slowPosts <= 3, `${slowPosts} posts in 4 s at 1.5 s each`);

      mode = '415';
      await waitFor(async () => (await pcStatusText(page)) === 'PC映像: 映像送信エラー', { what: 'send error status' });
      // The message comes first, whatever the engine's stack format.
      assert.match(await page.textContent('#details'), /^PCへ映像を送れません: 映像送信 HTTP 415\n\s+at /);
      assert.ok(await page.isVisible('#details'));
      const failed = await posts();
      await waitFor(async () => (await posts()) >= failed + 2, { what: 'posts after a failure' });
      mode = 'pass';
      await waitFor(async () => (await pcStatusText(page)) === 'PC映像: 接続済み / 送信中', { what: 'recovery' });
      assert.ok(!(await page.isVisible('#details')), 'the send error stays shown after sending recovered');

      // A restart starts the counter again.
      // A post of the old run may still land between clearing the record and
      // the click, so the new run's texts are read from its first one on.
      await page.evaluate(() => { globalThis.__lqTexts.pcStatus = []; });
      await page.click('#startBtn');
      const sinceRestart = async () => {
        const t = await pcTexts();
        const i = t.indexOf('PC映像: PCへ映像送信準備中…');
        return i < 0 ? [] : t.slice(i);
      };
      await waitFor(async () => (await sinceRestart()).includes('PC映像: 接続済み / 送信中'), { what: 'PC status after restart' });
      assertStartTexts(await sinceRestart());
      assert.ok(!(await page.isVisible('#details')), 'a camera start hides the diagnostics');

      // pagehide stops the sender until the camera is started again.
      await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
      await sleep(300);
      const stopped = await posts();
      await sleep(3000);
      // (An encoding begun before pagehide may still post once.)
      assert.ok((await posts()) <= stopped + 1, 'posts after pagehide');
    } finally {
      await close();
    }
  });
});

describe('face detector loading', () => {
  test('GPU delegate first, then the default one; options and asset paths', async () => {
    const { page, close } = await startedPage({ detector: { refuseGPU: true } });
    try {
      const d = await page.evaluate(() => ({ bases: globalThis.__lqDetector.bases, creates: globalThis.__lqDetector.creates }));
      assert.deepEqual(d.bases, ['/vendor/wasm']);
      assert.deepEqual(d.creates.map((c) => c.delegate), ['GPU', 'default']);
      const expected = { baseOptions: { modelAssetPath: '/vendor/blaze_face_short_range.tflite' }, runningMode: 'VIDEO',
        minDetectionConfidence: 0.5, minSuppressionThreshold: 0.3 };
      assert.deepEqual(d.creates[1].options, expected);
      assert.deepEqual(d.creates[0].options, { ...expected, baseOptions: { ...expected.baseOptions, delegate: 'GPU' } });
      assert.equal(await statusText(page), '顔を探しています');
      assert.ok(!(await page.isVisible('#details')), 'a refused GPU delegate is not an error');
    } finally {
      await close();
    }
  });

  test('frames are covered while the detector loads and after it fails; a restart loads it again', async () => {
    const face = { x: 520, y: 240, w: 240, h: 240 };
    const posted = []; // every frame the page posts, in order
    const { page, close } = await openPage(env, {
      detector: { holdCreate: true, failCreate: 'model refused by the test', boxes: [face] },
      routes: [['**/frame', (route) => {
        posted.push(route.request().postDataBuffer());
        route.continue().catch(() => {});
      }]],
    });
    try {
      await page.click('#startBtn');
      await waitForStatus(page, 'カメラ起動OK / 顔AI準備中');
      await waitFor(() => posted.length >= 3, { what: 'frames while the detector loads' });
      await page.evaluate(() => globalThis.__lqDetector.release());
      await waitForStatus(page, 'カメラ起動OK / 顔AI読込失敗');
      // The message first in the page's words, the stack on the lines after it.
      const details = (await page.textContent('#details')).split('\n');
      assert.equal(details[0], '顔AIを読み込めません: model refused by the test');
      assert.equal(details[1], 'PCの画面で理由を確認し、問題を直してから「再起動」を押してください。');
      assert.match(details[2], /^\s*at .*vision_bundle\.mjs/);
      const failedAt = posted.length;
      await waitFor(() => posted.length >= failedAt + 3, { what: 'frames after the failure' });
      posted.forEach((body, i) => assertCoverFrame(decodeJPEG(body), `frame ${i + 1} of ${posted.length}`));
      // Nothing retries by itself.
      await sleep(300);
      assert.deepEqual(await page.evaluate(() => globalThis.__lqDetector.creates.map((c) => c.delegate)), ['GPU', 'default']);

      // The restart loads the detector again; the picture comes back masked.
      await page.evaluate(() => { globalThis.__lqDetector.failCreate = null; });
      await page.click('#startBtn');
      await waitForStatus(page, '1人 追跡中');
      assert.deepEqual(await page.evaluate(() => globalThis.__lqDetector.creates.map((c) => c.delegate)), ['GPU', 'default', 'GPU']);
      assert.ok(!(await page.isVisible('#details')));
      const f = await waitForFrame((fr) => !isCoverFrame(fr) && regionOf(fr, isDark) !== null);
      assertCovered(f, frameBox(face), 'after the reload');
    } finally {
      await close();
    }
  });

  test('a load that failed before the start stays shown, with the program\'s reason', async () => {
    // The program answers for a file it has nothing to serve with 502 and its
    // reason; the page shows that reason.
    const { page, close } = await openPage(env, {
      detector: { failCreate: 'no model' },
      routes: [[/\/vendor\/blaze_face_short_range\.tflite$/,
        (route) => route.fulfill({ status: 502, contentType: 'text/plain; charset=utf-8', body: 'detector file unavailable: test\n' })]],
    });
    try {
      await waitFor(() => page.isVisible('#details'), { what: 'the load error' });
      await page.click('#startBtn');
      await waitForStatus(page, 'カメラ起動OK / 顔AI読込失敗');
      assert.ok(!(await textsSeen(page)).includes('カメラ起動OK / 顔AI準備中'));
      assert.ok(await page.isVisible('#details'), 'the camera start hid the load error');
      const details = (await page.textContent('#details')).split('\n');
      assert.equal(details[0], '顔AIを読み込めません: detector file unavailable: test (/vendor/blaze_face_short_range.tflite)');
      assert.equal(details[2], 'no model');
      assertCoverFrame(await nextFrame(env, await currentSeq()), 'after the failed load');
    } finally {
      await close();
    }
  });

  test('watchdog after 60 s, then a late detector works', async () => {
    const { page, close } = await openPage(env, { clock: true, detector: { holdCreate: true, boxes: [{ x: 520, y: 240, w: 240, h: 240 }] } });
    try {
      await page.click('#startBtn');
      await waitForStatus(page, 'カメラ起動OK / 顔AI準備中');
      // The watchdog was armed when the script ran, a little after time 0.
      const now = await page.evaluate(() => performance.now());
      await page.clock.fastForward(Math.round(59500 - now));
      assert.equal(await statusText(page), 'カメラ起動OK / 顔AI準備中');
      await page.clock.fastForward(Math.round(now) + 6000);
      await waitForStatus(page, 'カメラ起動OK / 顔AIタイムアウト');
      assert.match(await page.textContent('#details'), /顔AIの読み込みが60秒以内に完了しませんでした。/);
      await page.evaluate(() => globalThis.__lqDetector.release());
      await waitForStatus(page, '1人 追跡中');
      const texts = await textsSeen(page);
      assert.deepEqual(texts.slice(texts.indexOf('カメラ起動OK / 顔AIタイムアウト')).slice(0, 3),
        ['カメラ起動OK / 顔AIタイムアウト', '顔を探しています', '1人 追跡中']);
    } finally {
      await close();
    }
  });

  test('a detection that throws: error status, the frames covered until detections work again', async () => {
    const face = { x: 520, y: 240, w: 240, h: 240 };
    const { page, close } = await startedPage({ detector: { boxes: [face] } });
    try {
      await waitForStatus(page, '1人 追跡中');
      await page.evaluate(() => { globalThis.__lqDetector.throwDetect = 'detector broke'; });
      await waitForStatus(page, 'カメラ起動OK / 顔検出エラー');
      assert.equal((await page.textContent('#details')).split('\n')[0], '顔検出エラー: detector broke');
      assertCoverFrame(await nextFrame(env, (await currentSeq()) + 1), 'while detection throws');
      await page.evaluate(() => { globalThis.__lqDetector.throwDetect = null; });
      const f = await waitForFrame((fr) => !isCoverFrame(fr));
      assertCovered(f, frameBox(face), 'detections working again');
    } finally {
      await close();
    }
  });
});

describe('zoom', () => {
  // The fake camera has no zoom: an init script gives its track one.
  function fakeZoom(cam) {
    const P = MediaStreamTrack.prototype;
    globalThis.__applied = [];
    P.getCapabilities = function () { return cam.caps; };
    P.getSettings = function () { return cam.settings || {}; };
    P.applyConstraints = async function (c) {
      globalThis.__applied.push(c);
      if (cam.refuse) throw new Error('zoom refused by the test');
    };
  }

  const cases = [
    { name: 'no zoom capability', cam: { caps: {} }, hidden: true },
    { name: 'maximum equal to minimum', cam: { caps: { zoom: { min: 1, max: 1, step: 0.1 } } }, hidden: true },
    { name: 'capability 1..10 without step', cam: { caps: { zoom: { min: 1, max: 10 } } },
      slider: ['1', '8', '0.1', '1'], label: 'カメラ 1.0x' },
    { name: 'current zoom from the settings', cam: { caps: { zoom: { min: 0.5, max: 4, step: 0.5 } }, settings: { zoom: 2 }, refuse: true },
      slider: ['0.5', '4', '0.5', '2'], label: 'カメラ 2.0x' },
    { name: 'unreadable capabilities', cam: { caps: null, throws: true }, hidden: true },
  ];

  test('zoom row rules (table)', async () => {
    for (const c of cases) {
      const init = c.cam.throws
        ? () => { MediaStreamTrack.prototype.getCapabilities = () => { throw new Error('no caps'); }; }
        : [fakeZoom, c.cam];
      const { page, logs, close } = await openPage(env, { initScripts: [Array.isArray(init) ? { content: `(${init[0]})(${JSON.stringify(init[1])})` } : init] });
      try {
        await page.click('#startBtn');
        await waitForStatus(page, '顔を探しています');
        assert.equal(await page.isVisible('#zoomWrap'), !c.hidden, c.name);
        if (c.cam.throws) assert.ok(logs.some((l) => l.type === 'warning' && l.text.includes('zoom capabilities')), c.name);
        if (c.hidden) continue;
        const slider = await page.evaluate(() => {
          const s = document.getElementById('zoomSlider');
          return [s.min, s.max, s.step, s.value];
        });
        assert.deepEqual(slider, c.slider, c.name);
        assert.equal(await page.textContent('#zoomLabel'), c.label, c.name);
        await page.evaluate(() => {
          const s = document.getElementById('zoomSlider');
          s.value = '3';
          s.dispatchEvent(new Event('input'));
        });
        await waitFor(() => page.evaluate(() => globalThis.__applied.length === 1), { what: 'zoom applied' });
        assert.deepEqual(await page.evaluate(() => globalThis.__applied[0]), { advanced: [{ zoom: 3 }] });
        assert.equal(await page.textContent('#zoomLabel'), 'カメラ 3.0x', c.name);
        if (c.cam.refuse) {
          await waitFor(() => page.isVisible('#details'), { what: 'zoom refusal shown' });
          assert.match(await page.textContent('#details'), /zoom refused by the test/);
        }
      } finally {
        await close();
      }
    }
  });
});
