// The capture page's JPEG encode and frame rate while its main thread is as
// busy as a detector on a CPU keeps it: a scripted detector that finds one
// face and spins BUSY ms per detection (default 60, about the real model's
// CPU time here). Prints the frames posted per second and the encode time
// (call to blob) over SECONDS. Runs the program ($LQ_BINARY) and Chromium in
// the test harness's network namespaces.
// Usage: LQ_BINARY=<program> node bench/capture/encode.mjs [SECONDS] [BUSY]
import { openPage, startCaptureHost, textsSeen, waitFor } from '../../tests/browser/lib/capture-env.mjs';
import { sleep } from '../../tests/browser/lib/harness.mjs';

const seconds = Number(process.argv[2] || 20);
const busy = Number(process.argv[3] || 60);
process.env.LQ_BINARY ||= new URL('../../build/release/lanternquill', import.meta.url).pathname;

const env = await startCaptureHost();
try {
  const script = `(ts, n) => { const t = performance.now(); while (performance.now() - t < ${busy}) {} return [{ x: 520, y: 240, w: 240, h: 240 }]; }`;
  const { page } = await openPage(env, { detector: { script }, initScripts: [() => { globalThis.__lqEncodes = []; }] });
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/frame')) posts.push(Date.now()); });
  await page.click('#startBtn');
  await waitFor(async () => (await textsSeen(page)).some((t) => /追跡中$/.test(t)), { what: 'tracking', timeout: 60000 });
  await sleep(3000);
  const from = Date.now();
  await sleep(seconds * 1000);
  const to = Date.now();
  const enc = (await page.evaluate(() => globalThis.__lqEncodes)).filter(([s, e]) => s >= from && e <= to).map(([s, e]) => e - s).sort((a, b) => a - b);
  const q = (p) => enc[Math.min(enc.length - 1, Math.ceil(p * enc.length) - 1)];
  console.log(JSON.stringify({ binary: process.env.LQ_BINARY, busyMs: busy, seconds,
    postsPerSecond: +(posts.filter((t) => t >= from && t < to).length / seconds).toFixed(2),
    encodes: enc.length, encodeMedianMs: q(0.5), encodeP95Ms: q(0.95) }));
} finally {
  await env.close();
}
