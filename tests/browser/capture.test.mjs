// Capture page against the real program, with a scripted face detector seeded
// into its vision cache: the page shell and camera control, the relayed
// frame's size, tracking and zoom. Markers are in capture_markers, the frame
// sender and the detector's loading in capture_sender.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  isBlue, isRed, openPage, pcStatusText, sleep, splitVideo, startCaptureHost, statusText, textsSeen, waitFor, waitForStatus,
  startedPage as startedPageOf,
} from './lib/capture-env.mjs';
import { isCoverFrame, near, waitForRelayed, currentSeq as currentSeqOf, pixelAt } from './lib/relayed-frames.mjs';

let env;

before(async () => {
  env = await startCaptureHost();
});

after(async () => {
  if (env) await env.close();
});

const startedPage = (opts) => startedPageOf(env, opts);
const waitForFrame = (check, afterSeq, opts) => waitForRelayed(env, check, afterSeq, opts);
const currentSeq = () => currentSeqOf(env);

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
