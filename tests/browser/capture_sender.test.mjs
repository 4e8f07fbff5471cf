// The capture page's frame sender (PC status texts, one post at a time,
// errors, restarts) and the face detector's loading, with a scripted detector.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  decodeJPEG, isDark, nextFrame, openPage, pcStatusText, regionOf, sleep, startCaptureHost, statusText, textsSeen, waitFor, waitForStatus,
  startedPage as startedPageOf,
} from './lib/capture-env.mjs';
import { assertCoverFrame, assertCovered, frameBox, isCoverFrame, waitForRelayed, currentSeq as currentSeqOf } from './lib/relayed-frames.mjs';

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
