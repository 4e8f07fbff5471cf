// WebKit (Debian's WebKitGTK MiniBrowser) for the browser test harness of
// tests/browser/lib: the program runs in the harness's server namespace, and
// WebKitWebDriver, Xvfb and MiniBrowser run in its client namespace (no route
// out), started by browser-host.mjs. The test talks WebDriver to it through a
// Unix socket in the scratch folder, with selenium-webdriver's HTTP client.
//
//   const wk = await launchWebKit(env, { features: ['+AllowWebGLInWorkers'] });
//   await wk.driver.get(`${env.appURL}/`);
//   await wk.close();
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import webdriver from 'selenium-webdriver';
import wdhttp from 'selenium-webdriver/http/index.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const CACHE_ROOT = process.env.LQ_TEST_CACHE || '/var/cache/lanternquill-test';
// Longer than the session's script and page load timeouts (30 s).
const COMMAND_TIMEOUT_MS = 45000;

// Mock capture devices stand in for the phone's cameras ("Mock video device 1"
// faces the user, 2 the environment).
export const CAMERA_ARGS = ['--enable-media-stream=true', '--enable-mock-capture-devices=true'];

class SocketAgent extends http.Agent {
  constructor(socketPath) {
    super({ keepAlive: false });
    this.socketPath = socketPath;
  }

  // A browser that hangs leaves its command unanswered: fail the command
  // instead of waiting for the test's own time limit.
  createConnection() {
    const socket = net.connect(this.socketPath);
    socket.setTimeout(COMMAND_TIMEOUT_MS, () =>
      socket.destroy(new Error(`WebDriver command unanswered after ${COMMAND_TIMEOUT_MS} ms: the browser hangs`)));
    return socket;
  }
}

function waitForLine(child, ms) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error(`browser host not up within ${ms} ms`)), ms);
    child.stdout.on('data', (d) => {
      buf += d;
      const i = buf.indexOf('\n');
      if (i >= 0) {
        clearTimeout(timer);
        resolve(JSON.parse(buf.slice(0, i)));
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`browser host ended (${code}) before it was up`));
    });
  });
}

function waitForExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
  });
}

// Starts the browser host in the client namespace, trusting the program's CA
// (the program must have written it), and opens a WebDriver session.
// features: WebKit feature switches ("+Name" / "-Name"); args: more
// MiniBrowser options (WebKit settings as --name=value).
export async function launchWebKit(env, { features = [], args = [] } = {}) {
  const ca = env.caCertPath();
  if (!fs.existsSync(ca)) throw new Error(`no CA at ${ca}: start the program first`);
  const home = fs.mkdtempSync(path.join(env.scratch, 'webkit-home-'));
  const socket = path.join(home, 'wd.sock');
  // Each browser in a namespace gets its own driver port.
  env.webkitCount = (env.webkitCount || 0) + 1;
  const driverPort = 4443 + env.webkitCount;
  const config = { ca, socket, home, driverPort };
  fs.mkdirSync(CACHE_ROOT, { recursive: true });
  const host = spawn('ip', ['netns', 'exec', env.clientNs, 'unshare', '-m', '--propagation', 'private',
    process.execPath, path.join(HERE, 'browser-host.mjs'), JSON.stringify(config)], {
    stdio: ['pipe', 'pipe', 'inherit'],
    // GStreamer's plugin registry survives between runs, so each browser
    // start does not rescan the plugins.
    env: { ...process.env, GST_REGISTRY: path.join(CACHE_ROOT, 'gst-registry.bin') },
  });
  const stopHost = async () => {
    try {
      host.stdin.end();
    } catch {}
    await waitForExit(host, 4000);
    if (host.exitCode === null && host.signalCode === null) {
      try {
        process.kill(host.pid, 'SIGKILL');
      } catch {}
    }
  };
  let driver;
  try {
    await waitForLine(host, 20000);
    const client = new wdhttp.HttpClient(`http://127.0.0.1:${driverPort}/`, new SocketAgent(socket));
    const caps = new webdriver.Capabilities({
      browserName: 'MiniBrowser',
      'webkitgtk:browserOptions': {
        binary: MINIBROWSER,
        args: ['--automation', ...CAMERA_ARGS, ...(features.length ? [`--features=${features.join(',')}`] : []), ...args],
      },
    });
    driver = await webdriver.WebDriver.createSession(new wdhttp.Executor(client), caps);
    await driver.manage().setTimeouts({ script: 30000, pageLoad: 30000 });
  } catch (e) {
    await stopHost();
    throw e;
  }
  return {
    driver,
    // The end of the browser's own log, for failure messages.
    logTail(lines = 15) {
      try {
        return fs.readFileSync(path.join(home, 'webkit.log'), 'utf8').trim().split('\n').slice(-lines).join('\n');
      } catch (e) {
        return String(e.message);
      }
    },
    async close() {
      try {
        await driver.quit();
      } catch {}
      await stopHost();
    },
  };
}

// A browser that stopped answering: a command timed out, or the driver
// reports the page crashed or hung.
export function isBrowserHang(e) {
  return /the browser hangs|page crash or hang/.test(String(e && e.message));
}

// Runs `fn` (a function, sent as source text) in the page with `args`.
export function run(driver, fn, ...args) {
  return driver.executeScript(`return (${fn}).apply(null, arguments)`, ...args);
}

// Same for an async function: resolves with what its promise gives.
export function runAsync(driver, fn, ...args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     Promise.resolve().then(() => (${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
       .then((v) => done({ ok: v }), (e) => done({ error: String(e && e.stack || e) }));`, ...args)
    .then((r) => {
      if (r && 'error' in r) throw new Error(`in page: ${r.error}`);
      return r.ok;
    });
}
