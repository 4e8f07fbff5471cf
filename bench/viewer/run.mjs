// The PC viewer's own cost while it shows a phone's 10 frames a second: the
// viewer browser's CPU time per second (all its processes), its requests per
// second to the program, and the time from the start of each frame's post to
// the viewer's picture having it (load event). Runs the program ($LQ_BINARY)
// and Chromium in the test harness's network namespaces; the frames are
// posted from here, as the paired phone would.
// Usage: LQ_BINARY=<program> node bench/viewer/run.mjs [SECONDS] [FPS]
import { createEnv, makeJPEG, sleep } from '../../tests/browser/lib/harness.mjs';
import { pairingCookie } from '../../tests/browser/lib/pairing.mjs';

const seconds = Number(process.argv[2] || 20);
const fps = Number(process.argv[3] || 10);
process.env.LQ_BINARY ||= new URL('../../build/release/lanternquill', import.meta.url).pathname;

const env = await createEnv();
try {
  await env.startHost();
  const { browser, page } = await env.launchBrowser({ where: 'server', contextOptions: { viewport: { width: 1280, height: 760 } } });
  const requests = [];
  page.on('request', (r) => { if (/^https?:/.test(r.url())) requests.push(Date.now()); });
  await page.addInitScript(() => {
    const loads = (globalThis.__loads = []);
    document.addEventListener('load', (e) => {
      if (e.target && e.target.id === 'remote') {
        const m = /[?&]seq=(\d+)/.exec(e.target.src);
        loads.push([Date.now(), e.target.dataset.seq ? Number(e.target.dataset.seq) : m ? Number(m[1]) : null]);
      }
    }, true);
  });
  await page.goto(`${env.setupURL}/viewer`);
  const cdp = await browser.newBrowserCDPSession();
  const cpu = async () => (await cdp.send('SystemInfo.getProcessInfo')).processInfo.reduce((a, p) => a + p.cpuTime, 0);
  const cookie = await pairingCookie(env);
  const jpeg = makeJPEG(960, 540, undefined, { pattern: 'testsrc2' });
  const post = async () => {
    const t = Date.now();
    const r = await env.request(`${env.appURL}/frame`, { method: 'POST', headers: { 'Content-Type': 'image/jpeg', Cookie: cookie }, body: jpeg });
    return [JSON.parse(r.body).seq, t];
  };
  // A few frames first, so that the page is live and warm.
  for (let i = 0; i < 10; i++) {
    await post();
    await sleep(1000 / fps);
  }
  await sleep(500);
  const sent = new Map();
  const cpu0 = await cpu();
  const from = Date.now();
  const start = Date.now();
  for (let i = 0; Date.now() - start < seconds * 1000; i++) {
    await sleep(Math.max(0, start + (i * 1000) / fps - Date.now()));
    const [seq, t] = await post();
    sent.set(seq, t);
  }
  const to = Date.now();
  const used = (await cpu()) - cpu0;
  await sleep(500);
  const loads = await page.evaluate(() => globalThis.__loads);
  const delays = loads.filter(([t, seq]) => sent.has(seq) && t <= to + 500).map(([t, seq]) => t - sent.get(seq)).sort((a, b) => a - b);
  const q = (p) => delays[Math.min(delays.length - 1, Math.ceil(p * delays.length) - 1)];
  const secs = (to - from) / 1000;
  console.log(JSON.stringify({
    binary: process.env.LQ_BINARY, seconds: +secs.toFixed(1), posted: sent.size, postedPerSecond: +(sent.size / secs).toFixed(1),
    shown: delays.length, viewerCPUmsPerSecond: Math.round((used * 1000) / secs),
    viewerRequestsPerSecond: +(requests.filter((t) => t >= from && t < to).length / secs).toFixed(1),
    postToShownMedianMs: q(0.5), postToShownP95Ms: q(0.95),
  }));
} finally {
  await env.close();
}
