// The PC viewer's marker editor: upload checks and states, clear and reset,
// the settings debounce, refreshes from the host and the pending-change guard.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { waitFor } from './lib/capture-env.mjs';
import { createEnv, screenshotDir, sleep, waitForText } from './lib/harness.mjs';
import { makePNG, makePatternPNG } from './lib/images.mjs';

const TYPE_ALERT = 'PNG / WebP / JPEG を選んでください。';
const SIZE_ALERT = '画像は8MB以下にしてください。';
const FAIL_ALERT = '画像の設定に失敗しました: ';
const MAX = 8 * 1024 * 1024;

let env;
let page;
let dialogs = [];
let acceptConfirm = false;  // answer "OK" to a confirmation instead of "Cancel"
let requests = [];
let finished = [];

const api = (p) => `${env.setupURL}${p}`;

async function hostState() {
  return (await env.requestJSON(api('/marker/state'))).json;
}

async function hostConfig(config) {
  const r = await env.request(api('/marker/config'), { method: 'POST', body: JSON.stringify(config) });
  assert.equal(r.status, 200);
}

async function controls() {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      values: [$('scale').value, $('offX').value, $('offY').value, $('flipH').checked],
      outputs: [$('scaleOut').textContent, $('offXOut').textContent, $('offYOut').textContent],
    };
  });
}

async function preview() {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const img = $('markerPreview');
    return {
      state: $('imageState').textContent,
      custom: img.style.display === 'block' && $('defaultPreview').style.display === 'none',
      deflt: img.style.display === 'none' && $('defaultPreview').style.display === 'grid',
      src: img.getAttribute('src'),
      natural: [img.naturalWidth, img.naturalHeight],
    };
  });
}

const markerImagePosts = () => requests.filter((r) => r.method === 'POST' && r.path === '/marker/image');
const configPosts = () => requests.filter((r) => r.method === 'POST' && r.path === '/marker/config');

// Chooses a file through the file input. The file is written to disk first:
// Chromium then reads it itself (and takes its type from the extension),
// which is much faster for megabytes than passing the bytes over the protocol.
let fileCount = 0;
// Polls `fn` until it returns true; fails after `timeoutMs`.
async function until(fn, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

async function choose(name, buffer) {
  const dir = path.join(env.scratch, `upload-${++fileCount}`);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, name), buffer);
  await page.setInputFiles('#fileInput', path.join(dir, name));
}

before(async () => {
  env = await createEnv();
  await env.startHost();
  ({ page } = await env.launchBrowser({ where: 'server', contextOptions: { viewport: { width: 1434, height: 960 } } }));
  page.on('request', (r) => {
    const u = new URL(r.url());
    requests.push({ at: Date.now(), method: r.method(), path: u.pathname, url: r.url(), body: r.postData(), type: r.headers()['content-type'] });
  });
  page.on('requestfinished', (r) => finished.push(new URL(r.url()).pathname));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    (d.type() === 'confirm' && acceptConfirm ? d.accept() : d.dismiss()).catch(() => {});
  });
  await page.goto(`${env.setupURL}/viewer`);
});

after(async () => {
  await env?.close();
});

beforeEach(() => {
  dialogs = [];
  requests = [];
  finished = [];
});

describe('marker editor', () => {
  test('first refresh shows the host default', async () => {
    await waitForText(page, '#scaleOut', '100%');
    assert.deepEqual(await controls(), { values: ['100', '0', '0', false], outputs: ['100%', '0 px', '0 px'] });
    const p = await preview();
    assert.equal(p.state, 'デフォルト');
    assert.ok(p.deflt);
  });

  test('files the page refuses: alert, nothing sent', async () => {
    const cases = [
      { name: 'anim.gif', body: Buffer.from('GIF89a........'), alert: TYPE_ALERT },
      // No extension: the browser gives the file no type, even though it is a PNG.
      { name: 'no-extension', body: makePNG(2, 2), alert: TYPE_ALERT },
      { name: 'big.png', body: makePNG(4, 4, undefined, { padTo: MAX + 1 }), alert: SIZE_ALERT },
    ];
    for (const c of cases) {
      dialogs = [];
      await choose(c.name, c.body);
      await sleep(200);
      assert.deepEqual(dialogs, [c.alert], c.name);
    }
    assert.deepEqual(markerImagePosts(), []);
    assert.equal((await hostState()).custom, false);
  });

  test('a PNG of exactly 8 MiB is uploaded', async () => {
    const png = makePNG(8, 6, [0, 0, 255, 255], { padTo: MAX });
    await choose('exact.png', png);
    await waitForText(page, '#imageState', 'カスタム画像');
    assert.deepEqual(dialogs, []);
    const st = await hostState();
    assert.equal(st.custom, true);
    assert.equal(st.mime, 'image/png');
    const img = await env.request(api('/marker/image'));
    assert.equal(img.body.length, MAX);
  });

  test('upload: button busy while under way, then custom image and its preview', async () => {
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/marker/image', async (route) => {
      if (route.request().method() === 'POST') await held;
      await route.continue();
    });
    try {
      const png = makePatternPNG(96, 64);
      await choose('marker.png', png);
      await waitForText(page, '#chooseBtn', 'アップロード中…');
      assert.equal(await page.isDisabled('#chooseBtn'), true);
      // Other controls stay usable meanwhile.
      assert.equal(await page.isDisabled('#resetBtn'), false);
      release();
      await waitForText(page, '#chooseBtn', '画像を選択…');
      assert.equal(await page.isDisabled('#chooseBtn'), false);
      await page.waitForFunction(() => document.getElementById('markerPreview').naturalWidth === 96, null, { timeout: 5000 });
      const st = await hostState();
      const p = await preview();
      assert.equal(p.state, 'カスタム画像');
      assert.ok(p.custom);
      assert.deepEqual(p.natural, [96, 64]);
      assert.match(p.src, new RegExp(`^/marker/image\\?v=${st.version}&ts=\\d{13}$`));
      assert.equal(markerImagePosts()[0].type, 'image/png');
      assert.deepEqual((await env.request(api('/marker/image'))).body, png);
      assert.deepEqual(dialogs, []);
      await page.screenshot({ path: path.join(screenshotDir(), 'viewer-panel.png') });
    } finally {
      await page.unroute('**/marker/image');
    }
  });

  test('an image that would leave part of the face to the floor is warned about; the user decides', async () => {
    const SEE_THROUGH = /この画像は今の設定では顔の(\d+)%に透明・半透明の部分が重なります。透けて見えないよう、その部分は下地で覆われます。/;
    // The image as drawn at the current settings (100 %): 1.5 times the face,
    // its aspect kept, over the face box grown by a tenth with rounded corners.
    const disc = makePNG(64, 64, (x, y) => [0, 0, 255, Math.hypot(x + 0.5 - 32, y + 0.5 - 32) <= 0.52 * 64 ? 255 : 0]);
    const cases = [
      { name: 'fully clear', png: makePNG(40, 40, [0, 255, 0, 0]), percent: 100 },
      { name: '78 % opaque', png: makePNG(40, 40, [0, 255, 0, 200]), percent: 100 },
      { name: 'clear left third', png: makePNG(60, 60, (x) => [0, 255, 0, x < 20 ? 0 : 255]), percent: 32 },
      { name: 'clear only outside the face', png: disc, percent: null },
    ];
    for (const c of cases) {
      for (const accept of c.percent === null ? [false] : [false, true]) {
        dialogs = [];
        requests = [];
        acceptConfirm = accept;
        await choose(`${c.name}.png`, c.png);
        await sleep(400);
        await page.waitForFunction(() => !document.getElementById('chooseBtn').disabled);
        const label = `${c.name}${accept ? ', accepted' : ''}`;
        if (c.percent === null) {
          assert.deepEqual(dialogs, [], label);
        } else {
          assert.equal(dialogs.length, 1, label);
          const m = SEE_THROUGH.exec(dialogs[0]);
          assert.ok(m, `${label}: ${dialogs[0]}`);
          assert.ok(Math.abs(Number(m[1]) - c.percent) <= 3, `${label}: ${m[1]} %`);
        }
        const uploaded = accept || c.percent === null;
        assert.equal(markerImagePosts().length, uploaded ? 1 : 0, label);
        if (uploaded) assert.deepEqual((await env.request(api('/marker/image'))).body, c.png, label);
      }
    }
    acceptConfirm = false;
  });

  test('upload failures: alert with the reason, button restored', async () => {
    const cases = [
      { name: 'refused by the host', fake: (route) => route.fulfill({ status: 400, contentType: 'text/plain; charset=utf-8', body: 'bad image or over 8MB\n' }), alert: `${FAIL_ALERT}bad image or over 8MB` },
      { name: 'request failed', fake: (route) => route.abort('connectionrefused'), alert: `${FAIL_ALERT}Failed to fetch` },
    ];
    for (const c of cases) {
      dialogs = [];
      await page.route('**/marker/image', (route) => (route.request().method() === 'POST' ? c.fake(route) : route.continue()));
      try {
        await choose('m.png', makePNG(4, 4));
        await page.waitForFunction(() => document.getElementById('chooseBtn').textContent === '画像を選択…' && !document.getElementById('chooseBtn').disabled);
        await sleep(200);
        assert.deepEqual(dialogs, [c.alert], c.name);
      } finally {
        await page.unroute('**/marker/image');
      }
    }
  });

  test('drop zone: drag class, a dropped GIF is refused, a dropped PNG uploaded', async () => {
    const dispatch = (type, file) => page.evaluate(([t, f]) => {
      const dt = new DataTransfer();
      if (f) dt.items.add(new File([new Uint8Array(f.bytes)], f.name, { type: f.type }));
      const ev = new DragEvent(t, { dataTransfer: dt, bubbles: true, cancelable: true });
      document.getElementById('drop').dispatchEvent(ev);
      return { prevented: ev.defaultPrevented, drag: document.getElementById('drop').classList.contains('drag') };
    }, [type, file]);

    assert.deepEqual(await dispatch('dragenter'), { prevented: true, drag: true });
    assert.deepEqual(await dispatch('dragleave'), { prevented: true, drag: false });
    assert.deepEqual(await dispatch('dragover'), { prevented: true, drag: true });
    assert.deepEqual(await dispatch('drop', { name: 'a.gif', type: 'image/gif', bytes: [...Buffer.from('GIF89a')] }), { prevented: true, drag: false });
    await sleep(200);
    assert.deepEqual(dialogs, [TYPE_ALERT]);
    assert.deepEqual(markerImagePosts(), []);

    const png = makePNG(10, 20, [0, 200, 0, 255]);
    const versionBefore = (await hostState()).version;
    await dispatch('drop', { name: 'g.png', type: 'image/png', bytes: [...png] });
    await page.waitForFunction(() => document.getElementById('markerPreview').naturalWidth === 10, null, { timeout: 5000 });
    const st = await hostState();
    assert.equal(st.version, versionBefore + 1);
    assert.deepEqual((await env.request(api('/marker/image'))).body, png);
  });

  test('clear shows the default mark; reset also puts the settings back', async () => {
    await hostConfig({ scale: 2, offsetX: 40, offsetY: -20, flipH: true });
    await waitForText(page, '#scaleOut', '200%', 5000);

    await page.click('#clearBtn');
    await waitForText(page, '#imageState', 'デフォルト');
    let p = await preview();
    assert.ok(p.deflt);
    assert.equal(p.src, null);
    assert.equal((await hostState()).custom, false);
    assert.deepEqual((await controls()).values, ['200', '40', '-20', true]);

    await choose('m.png', makePNG(4, 4));
    await waitForText(page, '#imageState', 'カスタム画像');
    await page.click('#resetBtn');
    await waitForText(page, '#imageState', 'デフォルト');
    await waitForText(page, '#scaleOut', '100%');
    assert.deepEqual(await controls(), { values: ['100', '0', '0', false], outputs: ['100%', '0 px', '0 px'] });
    p = await preview();
    assert.ok(p.deflt);
    const st = await hostState();
    assert.deepEqual(st.config, { scale: 1, offsetX: 0, offsetY: 0, flipH: false });
    assert.equal(st.custom, false);
  });

  test('saves that fail: the note stops promising persistence until one works; reset and clear say a refusal', async () => {
    const kept = '※ 画像と設定はPCに自動保存され、次回起動時も維持されます。';
    assert.equal(await page.textContent('#saveNote'), kept);
    // A file where the marker folder belongs: every save fails, even for root.
    const folder = path.join(env.dataDir, 'marker');
    fs.rmSync(folder, { recursive: true, force: true });
    fs.writeFileSync(folder, 'in the way');
    try {
      await choose('m.png', makePNG(4, 4));
      await waitForText(page, '#imageState', 'カスタム画像');
      const note = await page.textContent('#saveNote');
      assert.match(note, /^⚠ PCに保存できませんでした（mkdir .*marker: not a directory）。変更はこの起動中だけ有効で、終了すると失われます。$/);
      assert.deepEqual(dialogs, []);
      // A freshly opened viewer learns it from the state.
      const other = await page.context().newPage();
      await other.goto(`${env.setupURL}/viewer`);
      await other.waitForFunction(() => document.getElementById('saveNote').classList.contains('failed'));
      await other.close();
    } finally {
      fs.rmSync(folder, { force: true });
    }
    await hostConfig({ scale: 1, offsetX: 0, offsetY: 0, flipH: false });
    await waitForText(page, '#saveNote', kept, 5000);

    for (const [button, method, alert] of [['#clearBtn', 'DELETE', '画像をクリアできませんでした: busy'], ['#resetBtn', 'POST', 'デフォルトに戻せませんでした: busy']]) {
      dialogs = [];
      const pattern = method === 'DELETE' ? '**/marker/image' : '**/marker/reset';
      await page.route(pattern, (route) => (route.request().method() === method
        ? route.fulfill({ status: 500, contentType: 'text/plain; charset=utf-8', body: 'busy\n' }) : route.continue()));
      try {
        await page.click(button);
        await until(async () => dialogs.length > 0, `the ${button} alert`);
        assert.deepEqual(dialogs, [alert]);
      } finally {
        await page.unroute(pattern);
      }
    }
  });

  test('the editor says when the settings leave part of a face to the floor under the marker', async () => {
    // A 150 px face in the relayed picture: the default emblem hides it; a
    // smaller one, or one moved off it, leaves part of it to the floor.
    const cases = [
      [{ scale: '100', offX: '0', offY: '0' }, false],
      [{ scale: '40' }, true],
      [{ scale: '100', offX: '40' }, true],
      [{ scale: '250' }, false],
      [{ offY: '-200' }, true],
    ];
    for (const [set, shown] of cases) {
      await page.evaluate((set) => {
        for (const [id, value] of Object.entries(set)) {
          const input = document.getElementById(id);
          input.value = value;
          input.dispatchEvent(new Event('input', { bubbles: true }));
        }
      }, set);
      await waitFor(async () => (await page.isVisible('#floorNote')) === shown, { what: `${JSON.stringify(set)}: note ${shown}` });
    }
    assert.equal(await page.textContent('#floorNote'), 'この設定では顔の一部が隠れないため、下地で覆います');
    // The last change saved, then a reset from outside puts the default back.
    await waitFor(async () => (await hostState()).config.offsetY === -200, { what: 'the last change saved' });
    assert.equal((await env.request(api('/marker/reset'), { method: 'POST' })).status, 200);
    await waitFor(async () => !(await page.isVisible('#floorNote')), { what: 'the note gone after the reset' });
  });

  test('a slider is saved as it moves: a post every 100 ms at most, one at a time, the last with the last values', async () => {
    const outputs = await page.evaluate(async () => {
      const scale = document.getElementById('scale');
      const seen = [];
      for (let i = 1; i <= 10; i++) {
        scale.value = String(100 + i * 5);
        scale.dispatchEvent(new Event('input', { bubbles: true }));
        seen.push(document.getElementById('scaleOut').textContent);
        await new Promise((r) => setTimeout(r, 30));
      }
      const offX = document.getElementById('offX');
      offX.value = '-14';
      offX.dispatchEvent(new Event('input', { bubbles: true }));
      seen.push(document.getElementById('offXOut').textContent);
      return seen;
    });
    assert.deepEqual(outputs, [...Array.from({ length: 10 }, (_, i) => `${100 + (i + 1) * 5}%`), '-14 px']);
    await sleep(800);
    const posts = configPosts();
    // Some 330 ms of movement: saved while it moved, not once after it.
    assert.ok(posts.length >= 2 && posts.length <= 5, `config posts: ${JSON.stringify(posts.map((p) => p.body))}`);
    for (let i = 1; i < posts.length; i++) assert.ok(posts[i].at - posts[i - 1].at >= 50, `posts ${posts.map((p) => p.at)}`);
    assert.equal(posts[0].body.startsWith('{"scale":1.'), true);
    assert.equal(posts.at(-1).body, '{"scale":1.5,"offsetX":-14,"offsetY":0,"flipH":false}');
    assert.deepEqual((await hostState()).config, { scale: 1.5, offsetX: -14, offsetY: 0, flipH: false });

    await page.click('#flipH');
    await sleep(500);
    assert.equal(configPosts().length, posts.length + 1);
    assert.equal(configPosts().at(-1).body, '{"scale":1.5,"offsetX":-14,"offsetY":0,"flipH":true}');
  });

  test('a change made through the API shows within about 1.2 s; refreshes never save', async () => {
    await hostConfig({ scale: 1.23, offsetX: 9.6, offsetY: -30.4, flipH: true });
    const changed = Date.now();
    await waitForText(page, '#scaleOut', '125%', 4000);
    const took = Date.now() - changed;
    assert.ok(took < 3000, `took ${took} ms`);
    assert.deepEqual(await controls(), { values: ['125', '10', '-30', true], outputs: ['125%', '10 px', '-30 px'] });
    await sleep(1500);  // at least one more refresh
    assert.deepEqual(configPosts(), []);
    assert.deepEqual((await hostState()).config, { scale: 1.23, offsetX: 9.6, offsetY: -30.4, flipH: true });
  });

  test('a change whose save is pending or under way is not overwritten by a refresh', async () => {
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/marker/config', async (route) => {
      await held;
      await route.continue();
    });
    try {
      await page.locator('#scale').fill('200');
      await page.waitForTimeout(300);
      assert.equal(configPosts().length, 1, 'the save is under way');
      // Another window changes the settings meanwhile: the waiting refresh
      // answers with that change while the save is held.
      const refreshes = () => finished.filter((p) => p === '/marker/state').length;
      const seen = refreshes();
      await hostConfig({ scale: 0.5, offsetX: 0, offsetY: 0, flipH: false });
      await until(() => refreshes() >= seen + 1, 'a refresh with the other change');
      await sleep(100);
      assert.deepEqual((await controls()).values.slice(0, 1), ['200']);
      assert.equal(await page.textContent('#scaleOut'), '200%');
      release();
      await sleep(300);
    } finally {
      await page.unroute('**/marker/config');
    }
    // The save answered: the host has this window's values and the next refresh brings them back.
    const st = await hostState();
    assert.equal(st.config.scale, 2);
    await sleep(1500);
    assert.equal(await page.inputValue('#scale'), '200');
  });
});

describe('marker editor, stale refresh', () => {
  test('a refresh answered after a change and its save does not undo the change', async () => {
    // Hold the next refresh and answer it later with the state from before the
    // change; refuse the ones after it, so none can put the right values back.
    const stale = await hostState();
    let route;
    await page.route('**/marker/state*', (r) => {
      if (route === undefined) route = r;
      else r.abort();
    });
    try {
      // A change elsewhere answers the waiting refresh; the next one is held here.
      await hostConfig(stale.config);
      await until(() => route !== undefined, 'a refresh');

      await page.locator('#scale').fill('80');
      // (While a route is held Playwright reports no finished requests, so watch the host.)
      await until(async () => (await hostState()).config.scale === 0.8, 'the settings save');
      await sleep(300);  // its answer reaches the page
      assert.notEqual(stale.config.scale, 0.8);

      await route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body: `${JSON.stringify(stale)}\n` });
      await sleep(300);
      assert.equal(await page.inputValue('#scale'), '80');
      assert.equal(await page.textContent('#scaleOut'), '80%');
    } finally {
      await page.unroute('**/marker/state*');
    }
  });
});

describe('clean view', () => {
  test('?view=clean shows the picture alone, over the whole window', async () => {
    const other = await page.context().newPage();
    try {
      await other.goto(`${env.setupURL}/viewer?view=clean`);
      for (const sel of ['#panel', '#top', '.viewControls', '#collapse']) assert.ok(!(await other.isVisible(sel)), sel);
      const box = await other.locator('#stage').boundingBox();
      const view = other.viewportSize();
      assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, view.width, view.height]);
    } finally {
      await other.close();
    }
  });
});
