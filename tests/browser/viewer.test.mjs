// The PC viewer's stream display: page delivery, the frame poll and its
// status texts, picture layout and the narrow-window panel.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { APP_PORT, createEnv, screenshotDir, sleep, waitForText } from './lib/harness.mjs';
import { makeJPEG } from './lib/images.mjs';
import { pairingCookie } from './lib/pairing.mjs';
import { waitFor } from './lib/capture-env.mjs';

const WAITING = ['iPhoneの映像待ち…', 'iPhone待機中'];
// Live: the rate measured once two frames were shown, before that none.
const LIVE_PILL = /^映像受信中( · \d+(\.\d)? fps)?$/;
const LIVE_CONN = '接続中（1台）';
const DOWN_CONN = '本体プログラムに接続できません';

let env;
let page;
let cookie;
let acceptDialogs = false;
const requests = [];
const dialogs = [];
// Everything the page's content policy blocked, over the whole run.
const violations = [];

async function postFrame(jpeg) {
  // As the paired phone (the pairing of a restarted program stays).
  cookie ??= await pairingCookie(env);
  const r = await env.request(`${env.appURL}/frame`, {
    method: 'POST',
    headers: { 'Content-Type': 'image/jpeg', Cookie: cookie },
    body: jpeg,
  });
  assert.equal(r.status, 200, `frame post: ${r.status} ${r.body}`);
  return JSON.parse(r.body).seq;
}

function postFrameAs(withCookie) {
  return env.request(`${env.appURL}/frame`, { method: 'POST', body: makeJPEG(320, 180),
    headers: { 'Content-Type': 'image/jpeg', Cookie: withCookie } });
}

async function texts() {
  return [await page.textContent('#status'), await page.textContent('#connText')];
}

async function assertLive() {
  const [pill, conn] = await texts();
  assert.match(pill, LIVE_PILL);
  assert.equal(conn, LIVE_CONN);
  assert.equal(await dotColour(), 'green');
}

// The connection dot's colour as shown.
async function dotColour() {
  const rgb = await page.evaluate(() => getComputedStyle(document.getElementById('connDot')).backgroundColor);
  const names = { 'rgb(23, 201, 100)': 'green', 'rgb(107, 116, 128)': 'grey', 'rgb(229, 72, 77)': 'red' };
  return names[rgb] || rgb;
}

async function picture() {
  return page.evaluate(() => {
    const img = document.getElementById('remote');
    return { src: img.getAttribute('src'), natural: [img.naturalWidth, img.naturalHeight], shown: [img.offsetWidth, img.offsetHeight] };
  });
}

// Resizes the window so that the stage's inner box is exactly w x h.
async function sizeStage(w, h) {
  for (let i = 0; i < 3; i++) {
    const vp = page.viewportSize();
    const inner = await page.evaluate(() => {
      const s = document.getElementById('stage');
      return [s.clientWidth, s.clientHeight];
    });
    if (inner[0] === w && inner[1] === h) return;
    await page.setViewportSize({ width: vp.width + w - inner[0], height: vp.height + h - inner[1] });
  }
  throw new Error(`stage could not be sized to ${w}x${h}`);
}

before(async () => {
  env = await createEnv();
  await env.startHost();
  ({ page } = await env.launchBrowser({ where: 'server', contextOptions: { viewport: { width: 1434, height: 860 } } }));
  page.on('request', (r) => requests.push({ url: r.url(), method: r.method(), at: Date.now() }));
  page.on('console', (m) => {
    if (/Content.Security.Policy/i.test(m.text())) violations.push(m.text());
  });
  await page.exposeFunction('reportViolation', (v) => violations.push(v));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      window.reportViolation(`${e.violatedDirective} blocked ${e.blockedURI}`));
  });
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    (acceptDialogs ? d.accept() : d.dismiss()).catch(() => {});
  });
});

after(async () => {
  await env?.close();
});

describe('page delivery', () => {
  test('GET and POST on /viewer return the same uncached page', async () => {
    const get = await env.request(`${env.setupURL}/viewer`);
    const post = await env.request(`${env.setupURL}/viewer`, { method: 'POST', body: 'x=1' });
    for (const r of [get, post]) {
      assert.equal(r.status, 200);
      assert.equal(r.headers['content-type'], 'text/html; charset=utf-8');
      assert.equal(r.headers['cache-control'], 'no-store, no-cache, must-revalidate, max-age=0');
    }
    assert.ok(get.body.length > 1000);
    assert.deepEqual(post.body, get.body);
    assert.match(get.body.toString(), /<title>Lanternquill v13 PC Viewer<\/title>/);
  });

  test('the page runs nothing inline: its own files under a policy of this server alone, never framed', async () => {
    const reply = await env.request(`${env.setupURL}/viewer`);
    assert.equal(reply.headers['content-security-policy'],
      "default-src 'self'; img-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    assert.equal(reply.headers['x-frame-options'], 'DENY');
    const html = reply.body.toString();
    assert.doesNotMatch(html, /<style|<script>|\sstyle=|\son[a-z]+=/i);
    for (const [file, type] of [['viewer.css', 'text/css; charset=utf-8'], ['viewer.js', 'text/javascript; charset=utf-8']]) {
      assert.match(html, new RegExp(`"/${file.replace('.', '\\.')}"`));
      const r = await env.request(`${env.setupURL}/${file}`);
      assert.equal(r.status, 200, file);
      assert.equal(r.headers['content-type'], type);
      assert.equal(r.headers['cache-control'], 'no-store, no-cache, must-revalidate, max-age=0');
      assert.ok(r.body.length > 1000, file);
      // The PC's alone, like the page.
      const lan = await env.request(`${env.lanSetupURL}/${file}`);
      assert.equal(lan.status, 403, `${file} from the LAN`);
    }
  });
});

describe('stream', () => {
  test('before any frame: waiting texts, no picture, zoom text untouched', async () => {
    await page.goto(`${env.setupURL}/viewer`);
    assert.equal(await page.getAttribute('html', 'lang'), 'ja');
    assert.equal(await page.title(), 'Lanternquill v13 PC Viewer');
    await sleep(1500);
    assert.deepEqual(await texts(), WAITING);
    assert.equal(await dotColour(), 'grey');
    const pic = await picture();
    assert.equal(pic.src, null);
    assert.deepEqual(pic.shown, [0, 0]);
    // No polling: one request waits for the first frame (the program holds it
    // until one comes), carrying a time stamp.
    assert.ok(!requests.some((r) => r.url.includes('/frame/status')), 'no status polls');
    const waits = requests.filter((r) => r.url.includes('/frame.jpg'));
    assert.equal(waits.length, 1, `frame requests in 1.5 s: ${waits.map((r) => r.url)}`);
    assert.match(waits[0].url, /\/frame\.jpg\?after=0&ts=\d{13}$/);

    // Without a picture the slider does not touch the percentage text.
    await page.locator('#zoom').fill('150');
    assert.equal(await page.textContent('#zoomText'), '100%');
    await page.locator('#zoom').fill('100');
  });

  test('posted frames show live, a new size replaces the picture', async () => {
    const seq = await postFrame(makeJPEG(640, 360));
    await waitForText(page, '#status', LIVE_PILL);
    await assertLive();
    assert.deepEqual((await picture()).natural, [640, 360]);
    assert.equal(await page.getAttribute('#remote', 'data-seq'), String(seq));
    // The next request waits for a frame after this one.
    await waitFor(() => requests.some((r) => new RegExp(`/frame\\.jpg\\?after=${seq}&ts=\\d{13}$`).test(r.url)),
      { what: `a wait after frame ${seq}` });

    const big = makeJPEG(960, 540, '0x22aa44');
    for (let i = 0; i < 5; i++) {
      await postFrame(big);
      await sleep(100);
    }
    await page.waitForFunction(() => document.getElementById('remote').naturalWidth === 960, null, { timeout: 5000 });
    await assertLive();
  });

  test('the pill shows the frame rate measured over the last seconds; a slow phone stays live', async () => {
    for (const { fps, frames } of [{ fps: 5, frames: 16 }, { fps: 0.8, frames: 5 }]) {
      // A fresh page, so that no earlier frame counts.
      await page.goto(`${env.setupURL}/viewer`);
      await page.evaluate(() => {
        const el = document.getElementById('status');
        window.pills = [];
        new MutationObserver(() => window.pills.push({ text: el.textContent, at: Date.now() })).observe(el, { childList: true, characterData: true, subtree: true });
      });
      const jpeg = makeJPEG(320, 180);
      const start = Date.now();
      const posted = [];
      for (let i = 0; i < frames; i++) {
        await sleep(Math.max(0, start + (i * 1000) / fps - Date.now()));
        await postFrame(jpeg);
        posted.push(Date.now());
      }
      await sleep(300);
      const readAt = Date.now();
      const pill = await page.textContent('#status');
      // The rate the posts really had (a busy machine posts late), over the
      // posts that the page's 5 s window still holds: counted frames over
      // their time, as the page counts them.
      const inWindow = posted.filter((t) => t >= readAt - 4800);
      const sent = ((inWindow.length - 1) * 1000) / (inWindow[inWindow.length - 1] - inWindow[0]);
      const m = /^映像受信中 · ([\d.]+) fps$/.exec(pill);
      assert.ok(m, `${fps} fps: pill ${pill}`);
      assert.ok(Math.abs(Number(m[1]) - sent) <= sent * 0.2, `${fps} fps (${sent.toFixed(2)} as posted) measured as ${m[1]}`);
      // Once live on this run's frames, never "waiting" while they kept
      // coming. The page may first show the frame an earlier test left on the
      // program, and rightly fall back to waiting when a busy machine makes
      // the first post here late: only what it shows after that post counts.
      const pills = (await page.evaluate(() => window.pills)).filter((p) => p.at >= posted[0]).map((p) => p.text);
      const firstLive = pills.findIndex((t) => LIVE_PILL.test(t));
      assert.ok(firstLive >= 0 && !pills.slice(firstLive).includes(WAITING[0]), `${fps} fps: pills ${[...new Set(pills)]}`);
    }
  });

  test('texts fall back to waiting about 1.5 s after the last frame; the picture stays', async () => {
    await postFrame(makeJPEG(960, 540, '0xaa2244'));
    const sent = Date.now();
    await waitForText(page, '#status', LIVE_PILL);
    await waitForText(page, '#status', WAITING[0], 15000);
    const waited = Date.now() - sent;
    assert.ok(waited >= 1400, `went back to waiting after only ${waited} ms`);
    assert.deepEqual(await texts(), WAITING);
    assert.equal(await dotColour(), 'grey');
    const pic = await picture();
    assert.deepEqual(pic.natural, [960, 540]);
    assert.ok(pic.shown[0] > 0 && pic.shown[1] > 0);
  });

  test('host stopped: "接続待ち…", red dot and connection text, picture kept, no message', async () => {
    await postFrame(makeJPEG(960, 540));
    await waitForText(page, '#connText', LIVE_CONN);
    const before = await picture();
    const scaleBefore = await page.inputValue('#scale');
    await env.stopHost();
    await waitForText(page, '#status', '接続待ち…');
    await sleep(2000);  // well past the live window and a marker refresh
    assert.equal(await page.textContent('#status'), '接続待ち…');
    assert.equal(await page.textContent('#connText'), DOWN_CONN);
    assert.equal(await dotColour(), 'red');
    assert.deepEqual(await picture(), before);
    assert.equal(await page.inputValue('#scale'), scaleBefore);
    assert.deepEqual(dialogs, []);
  });

  test('after a host restart the smaller sequence number still loads the new frame', async () => {
    await env.startHost();
    const seq = await postFrame(makeJPEG(320, 240, '0xffcc00'));
    assert.equal(seq, 1);
    await waitForText(page, '#status', LIVE_PILL);
    assert.deepEqual((await picture()).natural, [320, 240]);
    await assertLive();
  });

  test('a frame that does not decode keeps the layout and the poll going', async () => {
    const shown = (await picture()).shown;
    // A JPEG start that is not followed by a picture.
    const bad = await postFrame(Buffer.concat([Buffer.from([0xff, 0xd8]), Buffer.alloc(98, 0x41)]));
    await page.waitForFunction((s) => document.getElementById('remote').dataset.seq === String(s), bad, { timeout: 5000 });
    await sleep(300);
    const pic = await picture();
    assert.equal(pic.natural[0], 0, 'the broken frame is the current source');
    assert.deepEqual(pic.shown, shown);
    await assertLive();
    await postFrame(makeJPEG(480, 270));
    await page.waitForFunction(() => document.getElementById('remote').naturalWidth === 480, null, { timeout: 5000 });
  });
});

describe('who sends', () => {
  test('the sender\'s address, a warning for a second sender, and forgetting every paired phone', async () => {
    await page.goto(`${env.setupURL}/viewer`);
    await postFrame(makeJPEG(320, 180));
    await waitForText(page, '#sender', `送信元: ${env.clientIP}`);
    assert.equal(await page.isVisible('#senderWarn'), false);
    // A second device within seconds (here the PC itself) is named in a warning.
    const pc = await env.request(`https://127.0.0.1:${APP_PORT}/frame`, { method: 'POST', insecure: true,
      headers: { 'Content-Type': 'image/jpeg' }, body: makeJPEG(320, 180) });
    assert.equal(pc.status, 200);
    await waitForText(page, '#sender', '送信元: 127.0.0.1');
    await waitForText(page, '#senderWarn', /^複数の端末から映像が届いています: 127\.0\.0\.1, 10\.77\.0\.2。/);
    assert.equal(await page.isVisible('#senderWarn'), true);

    // Forgetting asks first; dismissed, nothing changes.
    const before = dialogs.length;
    await page.click('#forgetBtn');
    for (let i = 0; i < 250 && dialogs.length === before; i++) await sleep(20);
    assert.equal(dialogs.length, before + 1);
    assert.equal(await page.isVisible('#forgetNote'), false);
    assert.equal((await postFrameAs(cookie)).status, 200);
    acceptDialogs = true;
    try {
      await page.click('#forgetBtn');
      await waitForText(page, '#forgetNote', /^ペアリングを解除しました。/);
    } finally {
      acceptDialogs = false;
    }
    const refused = await postFrameAs(cookie);
    assert.equal(refused.status, 403);
    assert.equal(refused.body.toString(), "this phone is not paired: scan the QR code on the PC's screen\n");
    cookie = undefined;  // the next post pairs again, with the new code
    await postFrame(makeJPEG(320, 180));
  });
});

describe('picture layout', () => {
  test('960x540 in a 1000x500 stage: fit, fill and zoom', async () => {
    await sizeStage(1000, 500);
    await postFrame(makeJPEG(960, 540, undefined, { pattern: 'testsrc2' }));
    await page.waitForFunction(() => document.getElementById('remote').naturalWidth === 960, null, { timeout: 5000 });

    const cases = [
      { mode: '#fitBtn', zoom: '100', size: [889, 500] },
      { mode: '#fillBtn', zoom: '100', size: [1000, 563] },
      { mode: '#fitBtn', zoom: '150', size: [1333, 750] },
      { mode: '#fitBtn', zoom: '50', size: [444, 250] },
      { mode: '#fillBtn', zoom: '200', size: [2000, 1125] },
    ];
    for (const c of cases) {
      await page.click(c.mode);
      await page.locator('#zoom').fill(c.zoom);
      const shown = (await picture()).shown;
      assert.deepEqual(shown, c.size, `${c.mode} at ${c.zoom}%`);
      assert.equal(await page.textContent('#zoomText'), `${c.zoom}%`);
    }

    // The stage clips what exceeds it and keeps the picture centred.
    const boxes = await page.evaluate(() => {
      const s = document.getElementById('stage').getBoundingClientRect();
      const r = document.getElementById('remote').getBoundingClientRect();
      return { stage: [s.left + s.width / 2, s.top + s.height / 2], pic: [r.left + r.width / 2, r.top + r.height / 2],
        overflow: getComputedStyle(document.getElementById('stage')).overflow };
    });
    assert.equal(boxes.overflow, 'hidden');
    assert.ok(Math.abs(boxes.stage[0] - boxes.pic[0]) < 1 && Math.abs(boxes.stage[1] - boxes.pic[1]) < 1);
  });

  test('a mode button resets the zoom to 100 and marks itself active', async () => {
    await page.click('#fitBtn');
    await page.locator('#zoom').fill('200');
    await page.click('#fillBtn');
    assert.equal(await page.inputValue('#zoom'), '100');
    assert.equal(await page.textContent('#zoomText'), '100%');
    assert.deepEqual((await picture()).shown, [1000, 563]);
    assert.deepEqual(
      await page.evaluate(() => ['fitBtn', 'fillBtn'].map((id) => document.getElementById(id).classList.contains('active'))),
      [false, true],
    );
    await page.click('#fitBtn');
    assert.deepEqual((await picture()).shown, [889, 500]);
  });

  test('a window resize lays the picture out again', async () => {
    // The resize event comes with the next rendering step, so wait for it.
    const shownAs = (w, h) => page.waitForFunction(([w, h]) => {
      const img = document.getElementById('remote');
      return img.offsetWidth === w && img.offsetHeight === h;
    }, [w, h], { timeout: 3000 });
    await sizeStage(800, 450);
    await shownAs(800, 450);
    await sizeStage(1000, 500);
    await shownAs(889, 500);

    // A picture of the live viewer in a common window size, for the docs.
    await page.setViewportSize({ width: 1440, height: 900 });
    await postFrame(makeJPEG(960, 540, undefined, { pattern: 'testsrc2' }));
    await waitForText(page, '#status', LIVE_PILL);
    await page.screenshot({ path: path.join(screenshotDir(), 'viewer-live.png') });
  });
});

describe('window widths', () => {
  const layoutOf = () => page.evaluate(() => {
    const panel = document.getElementById('panel');
    const cs = getComputedStyle(panel);
    const visible = (el) => getComputedStyle(el).display !== 'none';
    return {
      panelPosition: cs.position,
      panelWidth: Math.round(panel.getBoundingClientRect().width),
      panelLeft: Math.round(panel.getBoundingClientRect().left),
      stageRight: Math.round(document.getElementById('stage').getBoundingClientRect().right),
      collapse: visible(document.getElementById('collapse')),
      title: visible(document.querySelector('.rightTitle')),
      preview: Math.round(document.querySelector('.preview').getBoundingClientRect().width),
    };
  });

  test('wide, medium and narrow windows', async () => {
    const cases = [
      { width: 1400, panelWidth: 390, preview: 128, floating: false },
      { width: 1000, panelWidth: 330, preview: 100, floating: false },
      { width: 800, panelWidth: 390, preview: 100, floating: true },
      { width: 400, panelWidth: 372, preview: 100, floating: true },
    ];
    for (const c of cases) {
      await page.setViewportSize({ width: c.width, height: 800 });
      const l = await layoutOf();
      const label = `window ${c.width} px`;
      assert.equal(l.panelWidth, c.panelWidth, label);
      assert.equal(l.preview, c.preview, label);
      assert.equal(l.panelPosition, c.floating ? 'fixed' : 'static', label);
      assert.equal(l.collapse, c.floating, label);
      assert.equal(l.title, !c.floating, label);
      if (c.floating) assert.ok(l.panelLeft < l.stageRight, `${label}: the panel covers the stage`);
      else assert.ok(l.panelLeft > l.stageRight, `${label}: the panel sits beside the stage`);
    }
  });

  test('"設定" slides the floating panel out and back', async () => {
    await page.setViewportSize({ width: 800, height: 800 });
    assert.equal(await page.textContent('#collapse'), '設定');
    await page.click('#collapse');
    assert.equal(await page.evaluate(() => document.getElementById('panel').classList.contains('closed')), true);
    await sleep(400);  // the slide takes 0.2 s
    const closedLeft = await page.evaluate(() => document.getElementById('panel').getBoundingClientRect().left);
    assert.ok(closedLeft >= 800, `closed panel still at x=${closedLeft}`);
    await page.click('#collapse');
    await sleep(400);
    const l = await layoutOf();
    assert.equal(l.panelLeft, 800 - 14 - 390);
  });
});

describe('content policy', () => {
  test('whatever the tests above made the page do, its policy blocked nothing', () => {
    assert.deepEqual(violations, []);
  });
});
