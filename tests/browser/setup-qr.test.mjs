// The setup page's two QR codes, read back from a screenshot with a real
// decoder (zbarimg): the program draws them itself, and the page fetches
// nothing from any host but the program's two servers.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { APP_PORT, SERVER_IP, SETUP_PORT, createEnv, screenshotDir } from './lib/harness.mjs';
import { pairingURL } from './lib/pairing.mjs';

const PROFILE_URL = `http://${SERVER_IP}:${SETUP_PORT}/Lanternquill-CA.mobileconfig`;
const APP_URL = `https://${SERVER_IP}:${APP_PORT}/`;
const OWN_HOSTS = new Set([SERVER_IP, '127.0.0.1']);
const OWN_PORTS = new Set([String(SETUP_PORT), String(APP_PORT)]);

let env;

before(async () => {
  env = await createEnv();
  await env.startHost();
});

after(async () => {
  await env?.close();
});

function decodeQRCodes(file) {
  const r = spawnSync('zbarimg', ['--quiet', '--raw', '-Sdisable', '-Sqrcode.enable', file]);
  // Status 4: the picture holds no code it could read.
  assert.ok(r.status === 0 || r.status === 4, `zbarimg failed (${r.status}): ${r.stderr}`);
  return r.stdout.toString().split('\n').filter(Boolean).sort();
}

// The phone opens the page through the LAN address, the PC through 127.0.0.1;
// either way the codes must carry the LAN address. Only the PC's screen
// shows the capture page's address with the pairing key.
for (const [who, where, url] of [
  ['phone', 'client', `http://${SERVER_IP}:${SETUP_PORT}/`],
  ['PC', 'server', `http://127.0.0.1:${SETUP_PORT}/?local=1`],
]) {
  test(`the ${who}'s setup page shows two readable QR codes of the two links, all drawn by the program`, async () => {
    const { browser, context, page } = await env.launchBrowser({
      where,
      contextOptions: { viewport: { width: 1280, height: 1000 } },
    });
    try {
      const foreign = [];
      const qrRequests = [];
      await context.route('**/*', (route) => {
        const u = new URL(route.request().url());
        if (OWN_HOSTS.has(u.hostname) && OWN_PORTS.has(u.port)) {
          if (u.pathname === '/v1/create-qr-code/') qrRequests.push(`${u.host}${u.pathname}`);
          return route.continue();
        }
        foreign.push(u.href);
        return route.abort('blockedbyclient');
      });

      const violations = [];
      page.on('console', (m) => {
        if (/Content.Security.Policy/i.test(m.text())) violations.push(m.text());
      });
      await page.goto(url, { waitUntil: 'load' });
      const images = await page.$$eval('img.qr', (imgs) => imgs.map((i) => [i.complete, i.naturalWidth, i.naturalHeight]));
      assert.deepEqual(images, [[true, 360, 360], [true, 360, 360]]);

      const file = path.join(screenshotDir(), `setup-qr-${who}.png`);
      await page.screenshot({ path: file, fullPage: true });
      const appCode = who === 'PC' ? await pairingURL(env) : APP_URL;
      assert.match(appCode, who === 'PC' ? /^https:\/\/10\.77\.0\.1:8766\/\?pair=[0-9a-f]{32}$/ : /^[^?]+$/);
      assert.deepEqual(decodeQRCodes(file), [appCode, PROFILE_URL].sort());
      // Its style sheet is admitted by the page's policy; nothing was blocked.
      assert.equal(await page.$eval('h1', (h) => getComputedStyle(h).fontSize), '40px');
      assert.deepEqual(violations, []);

      const pageHost = new URL(url).host;
      assert.deepEqual(qrRequests, [`${pageHost}/v1/create-qr-code/`, `${pageHost}/v1/create-qr-code/`]);
      assert.deepEqual(foreign, []);
    } finally {
      await browser.close();
    }
  });
}
