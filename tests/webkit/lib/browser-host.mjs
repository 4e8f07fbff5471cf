// Runs inside the client network namespace, in a mount namespace of its own
// (started as `ip netns exec NS unshare -m --propagation private node browser-host.mjs CONFIG`):
//
//  - trust: WebKitGTK checks server certificates through GnuTLS, which reads
//    only the system bundle file. The bundle is replaced, in this mount
//    namespace only, by a file holding just the program's CA, so the page is
//    trusted the way the engine trusts a CA and nothing else is.
//  - Xvfb on a free display (MiniBrowser has no headless mode).
//  - WebKitWebDriver on 127.0.0.1 of the namespace, which the test process
//    (in the machine's own namespace) cannot reach; a Unix socket in the
//    scratch folder is forwarded to it.
//
// Prints one JSON line ({"display": N}) once everything is up, and takes the
// whole group down when its standard input ends or on SIGTERM.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const { ca, socket, home, driverPort = 4444 } = JSON.parse(process.argv[2]);
const SYSTEM_BUNDLE = '/etc/ssl/certs/ca-certificates.crt';

const children = [];
let ending = false;

function end(code) {
  if (ending) return;
  ending = true;
  // Each child leads its own process group, and the browser processes the
  // driver started stay in its group, even after the driver has gone.
  const signalGroups = (signal) => {
    for (const c of children) {
      try {
        process.kill(-c.pid, signal);
      } catch {}
    }
  };
  signalGroups('SIGTERM');
  const deadline = Date.now() + 1500;
  const finish = () => {
    const running = children.some((c) => c.exitCode === null && c.signalCode === null);
    if (running && Date.now() < deadline) {
      setTimeout(finish, 50);
      return;
    }
    signalGroups('SIGKILL');
    process.exit(code);
  };
  finish();
}

function fail(message) {
  process.stderr.write(`browser-host: ${message}\n`);
  end(1);
}

process.stdin.on('end', () => end(0));
process.stdin.resume();
process.on('SIGTERM', () => end(0));

function start(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { detached: true, ...opts });
  children.push(child);
  child.on('error', (e) => fail(`${cmd}: ${e.message}`));
  return child;
}

// Resolves with the display number Xvfb chose.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = start('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let err = '';
    x.stderr.on('data', (d) => (err += d));
    let text = '';
    x.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(Number(text.trim()));
    });
    x.on('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${err.trim()}`)));
  });
}

function waitForPort(port, ms) {
  const end = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => {
        s.destroy();
        resolve();
      });
      s.once('error', () => {
        s.destroy();
        if (Date.now() > end) reject(new Error(`nothing listens on 127.0.0.1:${port} after ${ms} ms`));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

try {
  execFileSync('mount', ['--bind', ca, SYSTEM_BUNDLE], { stdio: ['ignore', 'ignore', 'pipe'] });
  const display = await startXvfb();
  const runtime = path.join(home, 'runtime');
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  // The browser's own warnings go to a log in its home folder
  // (LQ_KEEP_SCRATCH=1 keeps it).
  const log = fs.openSync(path.join(home, 'webkit.log'), 'a');
  const driver = start('WebKitWebDriver', [`--port=${driverPort}`], {
    stdio: ['ignore', log, log],
    env: {
      PATH: '/usr/sbin:/usr/bin:/sbin:/bin',
      HOME: home,
      XDG_RUNTIME_DIR: runtime,
      DISPLAY: `:${display}`,
      LANG: 'C.UTF-8',
      TZ: 'UTC',
      NO_AT_BRIDGE: '1',
      ...(process.env.GST_REGISTRY ? { GST_REGISTRY: process.env.GST_REGISTRY } : {}),
    },
  });
  driver.on('exit', (code, signal) => {
    if (!ending) fail(`WebKitWebDriver ended (${code ?? signal})`);
  });
  await waitForPort(driverPort, 10000);
  const server = net.createServer((client) => {
    const upstream = net.connect(driverPort, '127.0.0.1');
    client.pipe(upstream);
    upstream.pipe(client);
    const close = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on('error', close);
    upstream.on('error', close);
    client.on('close', close);
    upstream.on('close', close);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(socket, resolve);
  });
  process.stdout.write(`${JSON.stringify({ display })}\n`);
} catch (e) {
  fail(e.message);
}
