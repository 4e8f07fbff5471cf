// Shared browser-test harness: the real program in one network namespace,
// Debian's Chromium (through playwright-core) in another, joined by a veth pair.
//
//   server namespace  lqs-<id>  veth 10.77.0.1/24  runs $LQ_BINARY
//   client namespace  lqc-<id>  veth 10.77.0.2/24  runs Chromium and a small
//                                                  request agent (the "phone")
//
// Neither namespace has a default route, so nothing the browser or the program
// tries can leave the machine. The program's ports are fixed, so each test
// file gets its own pair of namespaces and tests inside a file run one at a time.
//
// Chromium is put into the client namespace by a two-line wrapper script given
// to Playwright as executablePath ("exec ip netns exec <ns> /usr/bin/chromium");
// Playwright talks to it over its debugging pipe, which crosses namespaces.
// Requests that a test makes itself (posting frames, calling the marker API)
// go through a node process started inside a namespace, since the test process
// stays in the machine's own namespace and cannot reach 10.77.0.x.
//
// Usage:
//   const env = await createEnv();
//   fs.writeFileSync(path.join(env.dataDir, 'vendor-v9', ...));   // optional seeding
//   await env.startHost();
//   const { page } = await env.launchBrowser({ fakeVideo: '/abs/file.mjpeg' });
//   await page.goto(`${env.appURL}/`);
//   await env.request(`${env.appURL}/frame`, { method: 'POST', body, headers });
//   await env.close();
//
// Never use Playwright's own request paths (route.fetch(), context.request,
// the request fixture): they run in the test's process, in the machine's own
// namespace, where 10.77.0.1 is routed out through the default gateway. Use
// env.request() and route.continue()/route.fulfill() instead.
//
// Requires root, iproute2, /usr/bin/chromium, certutil (libnss3-tools).
// LQ_KEEP_SCRATCH=1 keeps the scratch folder for a look after the run.

import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { Agent, waitForExit } from './request-agent.mjs';

export const SERVER_IP = '10.77.0.1';
export const CLIENT_IP = '10.77.0.2';
export const SETUP_PORT = 8765;
export const APP_PORT = 8766;
export const CHROMIUM = '/usr/bin/chromium';
export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

// Flags from the proven recipe; Playwright adds --headless, --no-sandbox and a fresh profile.
export const CHROMIUM_FLAGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-default-apps',
  '--autoplay-policy=no-user-gesture-required',
];

const liveEnvs = new Set();

// Last-resort cleanup when a test file dies without calling close().
process.on('exit', () => {
  for (const env of liveEnvs) env.closeSync();
});
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    for (const env of liveEnvs) env.closeSync();
    process.exit(128 + os.constants.signals[signal]);
  });
}

const NS_NAME = /^lq[sc]-([0-9a-z]+)-[0-9a-f]{6}$/;

// Namespaces left behind by a run that was killed outright (its process is gone).
function removeStaleNamespaces() {
  let names = [];
  try {
    names = run('ip', ['netns', 'list']).split('\n').map((l) => l.split(' ')[0]);
  } catch {
    return;
  }
  for (const name of names) {
    const m = NS_NAME.exec(name);
    if (!m) continue;
    const pid = parseInt(m[1], 36);
    if (pid === process.pid) continue;
    try {
      process.kill(pid, 0);
      continue;  // its run is still going
    } catch (e) {
      if (e.code !== 'ESRCH') continue;
    }
    try {
      run('ip', ['netns', 'del', name]);
    } catch {}
  }
}

function run(cmd, args, opts = {}) {
  return execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts }).toString();
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export class TestEnv {
  constructor() {
    const tag = crypto.randomBytes(3).toString('hex');
    this.id = tag;
    // The creator's PID is part of the name so a later run can tell leftovers.
    this.serverNs = `lqs-${process.pid.toString(36)}-${tag}`;
    this.clientNs = `lqc-${process.pid.toString(36)}-${tag}`;
    this.serverIP = SERVER_IP;
    this.clientIP = CLIENT_IP;
    // The setup server as the PC uses it: through loopback, so only from the
    // server namespace (its PC routes refuse LAN peers). lanSetupURL is the
    // phone's view of it: the setup page and the trust profile.
    this.setupURL = `http://127.0.0.1:${SETUP_PORT}`;
    this.lanSetupURL = `http://${SERVER_IP}:${SETUP_PORT}`;
    this.appURL = `https://${SERVER_IP}:${APP_PORT}`;
    this.scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'lq-browser-'));
    this.localAppData = path.join(this.scratch, 'appdata');
    this.dataDir = path.join(this.localAppData, 'Lanternquill');
    this.tmpDir = path.join(this.scratch, 'tmp');
    this.hostHome = path.join(this.scratch, 'host-home');
    this.browserHome = path.join(this.scratch, 'browser-home');
    this.binDir = path.join(this.scratch, 'bin');
    this.openedFile = path.join(this.scratch, 'opened-urls.txt');
    for (const d of [this.dataDir, this.tmpDir, this.hostHome, this.browserHome, this.binDir])
      fs.mkdirSync(d, { recursive: true });
    this.host = null;
    this.lines = [];
    this.stderrText = '';
    this.browsers = new Set();
    this.agents = {};
    this.nsUp = false;
  }

  // Creates both namespaces and the veth pair between them.
  setupNetwork() {
    // Both ends are created directly inside their namespaces, so these short
    // names never meet the machine's own interfaces.
    const vs = `lqs${this.id}`;
    const vc = `lqc${this.id}`;
    run('ip', ['netns', 'add', this.serverNs]);
    this.nsUp = true;
    run('ip', ['netns', 'add', this.clientNs]);
    run('ip', ['link', 'add', vs, 'netns', this.serverNs, 'type', 'veth', 'peer', 'name', vc, 'netns', this.clientNs]);
    for (const [ns, dev, addr] of [
      [this.serverNs, vs, `${SERVER_IP}/24`],
      [this.clientNs, vc, `${CLIENT_IP}/24`],
    ]) {
      run('ip', ['-n', ns, 'link', 'set', 'lo', 'up']);
      run('ip', ['-n', ns, 'addr', 'add', addr, 'dev', dev]);
      // No IPv6 link-local address on the veth: its duplicate-address check
      // ends a second or two after the link comes up, and Chromium takes that
      // address change for a network change and aborts the page loads under
      // way (net::ERR_NETWORK_CHANGED).
      run('ip', ['-n', ns, 'link', 'set', dev, 'addrgenmode', 'none']);
      run('ip', ['-n', ns, 'link', 'set', dev, 'up']);
    }
    // Stand-ins for the browser launcher so the program opens nothing real.
    const opener = `#!/bin/sh\nprintf '%s\\n' "$*" >> '${this.openedFile}'\n`;
    for (const name of ['xdg-open', 'open']) {
      fs.writeFileSync(path.join(this.binDir, name), opener, { mode: 0o755 });
    }
  }

  // Starts the program in the server namespace and waits until its servers are up.
  async startHost({ env = {}, timeoutMs = 30000 } = {}) {
    if (this.host) throw new Error('host already running');
    const binary = process.env.LQ_BINARY;
    if (!binary) throw new Error('LQ_BINARY is not set');
    this.lines = [];
    this.stderrText = '';
    const childEnv = {
      PATH: `${this.binDir}:/usr/sbin:/usr/bin:/sbin:/bin`,
      HOME: this.hostHome,
      LOCALAPPDATA: this.localAppData,
      TMPDIR: this.tmpDir,
      // A closed port in the server namespace: no download can ever leave.
      HTTPS_PROXY: 'http://127.0.0.1:9',
      HTTP_PROXY: 'http://127.0.0.1:9',
      https_proxy: 'http://127.0.0.1:9',
      http_proxy: 'http://127.0.0.1:9',
      LANG: 'C.UTF-8',
      ...env,
    };
    const child = spawn('ip', ['netns', 'exec', this.serverNs, binary], {
      env: childEnv,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.host = child;
    let buf = '';
    const waiters = (this.lineWaiters = []);
    child.stdout.on('data', (d) => {
      buf += d.toString();
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const l = buf.slice(0, i);
        buf = buf.slice(i + 1);
        this.lines.push(l);
        for (const w of [...waiters]) w();
      }
    });
    child.stderr.on('data', (d) => {
      this.stderrText += d.toString();
    });
    child.on('exit', () => {
      for (const w of [...waiters]) w();
    });
    try {
      await this.waitForOutput(/^\[3\/5\] Servers OK$/, timeoutMs);
    } catch (e) {
      await this.stopHost();
      throw e;
    }
  }

  // Waits for a console line matching `re`; fails early if the program ends.
  waitForOutput(re, timeoutMs = 10000) {
    const child = this.host;
    return new Promise((resolve, reject) => {
      const check = () => {
        const hit = this.lines.find((l) => re.test(l));
        if (hit !== undefined) return done(null, hit);
        if (!child || child.exitCode !== null || child.signalCode !== null)
          return done(new Error(`program ended before ${re}\n${this.outputText()}`));
      };
      const timer = setTimeout(() => done(new Error(`no line ${re} within ${timeoutMs} ms\n${this.outputText()}`)), timeoutMs);
      const done = (err, value) => {
        clearTimeout(timer);
        const i = this.lineWaiters.indexOf(check);
        if (i >= 0) this.lineWaiters.splice(i, 1);
        if (err) reject(err);
        else resolve(value);
      };
      this.lineWaiters.push(check);
      check();
    });
  }

  outputText() {
    return `--- stdout ---\n${this.lines.join('\n')}\n--- stderr ---\n${this.stderrText}`;
  }

  // URLs the program asked the desktop to open, in order.
  openedURLs() {
    if (!fs.existsSync(this.openedFile)) return [];
    return fs.readFileSync(this.openedFile, 'utf8').split('\n').filter(Boolean);
  }

  // Ends the program the way a user does (Enter, here: end of input), then by force.
  async stopHost() {
    const child = this.host;
    if (!child) return;
    this.host = null;
    try {
      child.stdin.end();
    } catch {}
    if (!(await waitForExit(child, 3000))) {
      try {
        process.kill(child.pid, 'SIGKILL');
      } catch {}
      await waitForExit(child, 3000);
    }
  }

  caCertPath() {
    return path.join(this.dataDir, 'lan-cert', 'ca-cert.pem');
  }

  // NSS database in the browser's HOME trusting the program's CA.
  trustCA() {
    trustCertificate(this.browserHome, this.caCertPath());
  }

  // Launches headless Chromium inside a namespace ("client", the default, or "server").
  // Options: fakeVideo (absolute path of an .mjpeg/.y4m file; enables the fake camera),
  // trustCA (default: true when the program has written its CA), args (extra flags),
  // contextOptions (Playwright context options, e.g. viewport), launchOptions.
  // Returns { browser, context, page }.
  // home: the browser's HOME (its NSS database lives there), default the shared one.
  async launchBrowser({ where = 'client', fakeVideo, trustCA, args = [], contextOptions = {}, launchOptions = {},
    home = this.browserHome } = {}) {
    const ns = where === 'server' ? this.serverNs : this.clientNs;
    const wrapper = path.join(this.binDir, `chromium-${where}`);
    fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec '${ns}' ${CHROMIUM} "$@"\n`, { mode: 0o755 });
    if (trustCA ?? fs.existsSync(this.caCertPath())) this.trustCA();
    const flags = [...CHROMIUM_FLAGS];
    const permissions = [];
    if (fakeVideo) {
      flags.push('--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
        `--use-file-for-fake-video-capture=${fakeVideo}`);
      permissions.push('camera');
    }
    const browser = await chromium.launch({
      executablePath: wrapper,
      headless: true,
      args: [...flags, ...args],
      env: { PATH: '/usr/sbin:/usr/bin:/sbin:/bin', HOME: home, LANG: 'C.UTF-8', TZ: 'UTC' },
      ...launchOptions,
    });
    this.browsers.add(browser);
    browser.on('disconnected', () => this.browsers.delete(browser));
    const context = await browser.newContext({ permissions, ...contextOptions });
    const page = await context.newPage();
    return { browser, context, page };
  }

  // An HTTP(S) request made from inside a namespace: "server" for a loopback
  // URL (the PC), else "client" (the phone). body: Buffer or string. HTTPS is
  // checked against the program's CA. Resolves to { status, headers, body: Buffer }.
  async request(url, { method = 'GET', headers = {}, body, from, timeout, insecure = false } = {}) {
    from ??= ['127.0.0.1', 'localhost', '[::1]'].includes(new URL(url).hostname) ? 'server' : 'client';
    const ns = from === 'server' ? this.serverNs : this.clientNs;
    if (!this.agents[from]) this.agents[from] = new Agent(ns);
    const msg = { url, method, headers, timeout };
    if (body != null) msg.body = Buffer.from(body).toString('base64');
    if (url.startsWith('https:') && !insecure) msg.caFile = this.caCertPath();
    return this.agents[from].send(msg);
  }

  // Same as request(), body parsed as JSON.
  async requestJSON(url, opts) {
    const r = await this.request(url, opts);
    return { ...r, json: JSON.parse(r.body.toString('utf8')) };
  }

  async close() {
    for (const b of [...this.browsers]) {
      try {
        await b.close();
      } catch {}
    }
    for (const a of Object.values(this.agents)) await a.close();
    this.agents = {};
    await this.stopHost();
    this.closeSync();
  }

  // Synchronous part of the teardown, also used from the process's exit hook.
  closeSync() {
    for (const a of Object.values(this.agents)) a.killSync();
    if (this.host) {
      try {
        process.kill(this.host.pid, 'SIGKILL');
      } catch {}
      this.host = null;
    }
    if (this.nsUp) {
      for (const ns of [this.serverNs, this.clientNs]) {
        try {
          run('ip', ['netns', 'del', ns]);
        } catch {}
      }
      this.nsUp = false;
    }
    if (this.scratch && !process.env.LQ_KEEP_SCRATCH) fs.rmSync(this.scratch, { recursive: true, force: true });
    liveEnvs.delete(this);
  }
}

// Creates the namespaces and scratch folders; the program is not started yet.
export async function createEnv() {
  removeStaleNamespaces();
  const env = new TestEnv();
  liveEnvs.add(env);
  try {
    env.setupNetwork();
  } catch (e) {
    env.closeSync();
    throw e;
  }
  return env;
}

// Trusts a CA certificate (PEM or DER file) for web sites in the NSS database
// under `home` (where Chromium on Linux looks), creating the database if needed.
// A certificate already stored under the same nickname is replaced.
export function trustCertificate(home, certFile, nickname = 'lanternquill-test-ca') {
  const db = path.join(home, '.pki', 'nssdb');
  if (fs.existsSync(path.join(db, 'cert9.db'))) {
    try {
      run('certutil', ['-D', '-d', `sql:${db}`, '-n', nickname]);
    } catch {}
  } else {
    fs.mkdirSync(db, { recursive: true });
    run('certutil', ['-N', '-d', `sql:${db}`, '--empty-password']);
  }
  run('certutil', ['-A', '-d', `sql:${db}`, '-n', nickname, '-t', 'C,,', '-i', certFile]);
}

// Folder for screenshots written by test runs (ignored by git).
export function screenshotDir() {
  const dir = process.env.LQ_SCREENSHOT_DIR || path.join(REPO_ROOT, 'tmp', 'browser-screens');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export { sleep };

// How much slower than an idle machine this one runs now: the load average
// over the cores, from 1 to 6. Waits for a condition last that much longer,
// so a machine shared with builds fails a test on what it sees, not on time.
export function busyFactor() {
  return Math.min(6, Math.max(1, os.loadavg()[0] / os.cpus().length));
}

// Waits until the element's text is exactly `expected` (or matches it, for a
// RegExp), for the time given stretched on a busy machine.
export async function waitForText(page, selector, expected, timeoutMs = 10000) {
  const isRe = expected instanceof RegExp;
  timeoutMs *= busyFactor();
  try {
    await page.waitForFunction(
      ([sel, want, re]) => {
        const el = document.querySelector(sel);
        if (!el) return false;
        return re ? new RegExp(want[0], want[1]).test(el.textContent) : el.textContent === want;
      },
      [selector, isRe ? [expected.source, expected.flags] : expected, isRe],
      { timeout: timeoutMs, polling: 20 },
    );
  } catch {
    const actual = await page.locator(selector).textContent().catch(() => '(no element)');
    throw new Error(`${selector}: wanted ${expected}, have ${JSON.stringify(actual)} after ${timeoutMs} ms`);
  }
}
