// A stand-in for the program, used only while developing the capture page's
// tests before the real servers exist: it serves the capture page's files, the
// vision cache, the frame relay and the marker endpoints closely enough for the
// page. Start it as LQ_BINARY through standin-host.sh. The real tests run
// against the real binary.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const staticDir = path.resolve(here, '../../../src/static');
const dataDir = path.join(process.env.LOCALAPPDATA || os.tmpdir(), 'Lanternquill');
const certDir = path.join(dataDir, 'lan-cert');
const vendorDir = path.join(dataDir, 'vendor-v9');

const lanIP = Object.values(os.networkInterfaces()).flat()
  .find((a) => a && a.family === 'IPv4' && !a.internal)?.address;
if (!lanIP) {
  console.log('[ERROR] LAN IPv4 address not found. Connect the PC to Wi-Fi/LAN first');
  process.exit(0);
}

fs.mkdirSync(certDir, { recursive: true });
const f = (n) => path.join(certDir, n);
const ssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', f('ca-key.pem'), '-out', f('ca-cert.pem'),
  '-days', '30', '-subj', '/O=Standin/CN=Standin CA', '-addext', 'basicConstraints=critical,CA:TRUE',
  '-addext', 'keyUsage=critical,keyCertSign,cRLSign,digitalSignature');
ssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', f('server-key.pem'), '-out', f('server.csr'),
  '-subj', `/O=Standin/CN=${lanIP}`);
fs.writeFileSync(f('ext.cnf'), `subjectAltName=IP:${lanIP}\nextendedKeyUsage=serverAuth\n`);
ssl('x509', '-req', '-in', f('server.csr'), '-CA', f('ca-cert.pem'), '-CAkey', f('ca-key.pem'),
  '-CAcreateserial', '-out', f('server-cert.pem'), '-days', '30', '-extfile', f('ext.cnf'));

let frame = null;
let frameSeq = 0;
let marker = { config: { scale: 1, offsetX: 0, offsetY: 0, flipH: false }, image: null, mime: '', version: 2 };

const types = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8', '.wasm': 'application/wasm', '.tflite': 'application/octet-stream' };

function body(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

function json(res, value) {
  res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(JSON.stringify(value) + '\n');
}

function change(res) {
  marker.version += 1;
  json(res, { ok: true, version: marker.version });
}

function sendFile(res, file) {
  if (!fs.existsSync(file)) {
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('404 page not found\n');
    return;
  }
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
  res.end(fs.readFileSync(file));
}

async function handle(req, res, app) {
  const p = new URL(req.url, 'http://x').pathname;
  if (p === '/frame' && app) {
    if (!String(req.headers['content-type'] || '').startsWith('image/jpeg')) {
      res.writeHead(415);
      res.end('jpeg required\n');
      return;
    }
    frame = await body(req);
    frameSeq += 1;
    json(res, { ok: true, seq: frameSeq });
  } else if (p === '/frame.jpg' && !app) {
    if (!frame) {
      res.writeHead(204);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'image/jpeg', 'X-Frame-Seq': String(frameSeq) });
    res.end(frame);
  } else if (p === '/frame/status') {
    json(res, { ageMs: frame ? 0 : -1, fps: 0, seq: frameSeq });
  } else if (p === '/marker/state') {
    json(res, { config: marker.config, custom: !!marker.image, mime: marker.mime, version: marker.version });
  } else if (p === '/marker/image') {
    if (req.method === 'GET') {
      if (!marker.image) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'Content-Type': marker.mime, 'Cache-Control': 'no-store', 'X-Marker-Version': String(marker.version) });
      res.end(marker.image);
    } else if (req.method === 'POST') {
      marker.image = await body(req);
      marker.mime = String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
      change(res);
    } else {
      marker.image = null;
      marker.mime = '';
      change(res);
    }
  } else if (p === '/marker/config') {
    const c = JSON.parse((await body(req)).toString() || 'null') || {};
    const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
    marker.config = { scale: clamp(c.scale ?? 0, 0.4, 2.5), offsetX: clamp(c.offsetX ?? 0, -200, 200),
      offsetY: clamp(c.offsetY ?? 0, -200, 200), flipH: !!c.flipH };
    change(res);
  } else if (p === '/marker/reset') {
    marker = { ...marker, config: { scale: 1, offsetX: 0, offsetY: 0, flipH: false }, image: null, mime: '' };
    change(res);
  } else if (app && p.startsWith('/vendor/')) {
    sendFile(res, path.join(vendorDir, p.slice('/vendor/'.length)));
  } else if (app) {
    sendFile(res, path.join(staticDir, p === '/' ? 'index.html' : path.basename(p)));
  } else {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>setup</title>');
  }
}

const wrap = (app) => (req, res) => handle(req, res, app).catch((e) => {
  res.writeHead(500);
  res.end(String(e) + '\n');
});
http.createServer(wrap(false)).listen(8765);
https.createServer({ cert: fs.readFileSync(f('server-cert.pem')), key: fs.readFileSync(f('server-key.pem')) }, wrap(true))
  .listen(8766, () => console.log('[3/5] Servers OK'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
