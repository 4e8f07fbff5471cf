// The request agent: a node process inside a network namespace that makes
// the requests a test sends to the program (the test's own process cannot
// reach the namespaces' addresses), one JSON line in and out per request.
import { spawn } from 'node:child_process';

// Resolves true once `child` has exited, false when `ms` pass first.
export function waitForExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// The request agent: one JSON line in, one JSON line out per request.
const AGENT_SOURCE = `
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import readline from 'node:readline';
const out = (o) => process.stdout.write(JSON.stringify(o) + '\\n');
function send(m) {
  return new Promise((resolve, reject) => {
    const u = new URL(m.url);
    const body = m.body != null ? Buffer.from(m.body, 'base64') : null;
    const headers = { ...(m.headers || {}) };
    if (body && !Object.keys(headers).some((k) => k.toLowerCase() === 'content-length'))
      headers['Content-Length'] = String(body.length);
    const opts = { method: m.method || 'GET', headers, agent: false };
    if (u.protocol === 'https:') {
      if (m.caFile) opts.ca = fs.readFileSync(m.caFile);
      else opts.rejectUnauthorized = false;
    }
    const req = (u.protocol === 'https:' ? https : http).request(u, opts, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
                                     body: Buffer.concat(chunks).toString('base64') }));
      res.on('error', reject);
    });
    req.setTimeout(m.timeout || 10000, () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    req.end(body || undefined);
  });
}
readline.createInterface({ input: process.stdin }).on('line', (l) => {
  const m = JSON.parse(l);
  send(m).then((r) => out({ id: m.id, ...r }), (e) => out({ id: m.id, error: String((e && e.message) || e) }));
});
`;

export class Agent {
  constructor(ns) {
    this.pending = new Map();
    this.next = 1;
    this.child = spawn('ip', ['netns', 'exec', ns, process.execPath, '--input-type=module', '-e', AGENT_SOURCE], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    // Replies can be megabytes long: look for the line end in new data only.
    let parts = [];
    this.child.stdout.on('data', (d) => {
      let start = 0;
      let i;
      while ((i = d.indexOf(10, start)) >= 0) {
        parts.push(d.subarray(start, i));
        const lineText = Buffer.concat(parts).toString('utf8');
        parts = [];
        start = i + 1;
        const msg = JSON.parse(lineText);
        const p = this.pending.get(msg.id);
        if (!p) continue;
        this.pending.delete(msg.id);
        if (msg.error) p.reject(new Error(msg.error));
        else p.resolve({ status: msg.status, headers: msg.headers, body: Buffer.from(msg.body, 'base64') });
      }
      if (start < d.length) parts.push(d.subarray(start));
    });
    this.child.on('exit', () => {
      for (const p of this.pending.values()) p.reject(new Error('request agent exited'));
      this.pending.clear();
    });
  }

  send(message) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(JSON.stringify({ id, ...message }) + '\n');
    });
  }

  async close() {
    this.child.stdin.end();
    if (!(await waitForExit(this.child, 2000))) this.killSync();
  }

  killSync() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      try {
        process.kill(this.child.pid, 'SIGKILL');
      } catch {}
    }
  }
}
