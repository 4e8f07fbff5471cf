// The markers in the frames the capture page relays, with a scripted face
// detector: the default emblem and the settings that place it, custom images,
// and how the page waits for marker changes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { FACE_CENTRES, faceVideo } from './capture/face-videos.mjs';
import {
  cameraPicture, isDark, isGreen, lumaCorrelation, nextFrame, regionOf, setMarkerConfig, setMarkerImage, sleep, startCaptureHost, twoColourPNG, waitFor,
  startedPage as startedPageOf, resetMarker as resetMarkerOf,
} from './lib/capture-env.mjs';
import { makePNG } from './lib/images.mjs';
import { assertCovered, cropTo, frameBox, isCoverFrame, isMagenta, near, pixelAt, waitForRelayed, currentSeq as currentSeqOf } from './lib/relayed-frames.mjs';

let env;

before(async () => {
  env = await startCaptureHost();
});

after(async () => {
  if (env) await env.close();
});

const resetMarker = () => resetMarkerOf(env);
const startedPage = (opts) => startedPageOf(env, opts);
const waitForFrame = (check, afterSeq, opts) => waitForRelayed(env, check, afterSeq, opts);
const currentSeq = () => currentSeqOf(env);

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
