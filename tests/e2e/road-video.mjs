// The fake camera of the end-to-end test: two real faces (public-domain
// portraits from Debian packages) that enter, stand still, cross each other,
// stand still again and leave, on a 20 s loop at 30 fps, 1280x720 MJPEG.
//
// Every frame carries its number as a bar code along the bottom edge: 13
// blocks of 80x48 px, a white guard, ten bits (most significant first), an
// even-parity bit and a black end block. Blocks this large survive JPEG at
// any quality the page uses and read back exactly, where burned-in digits
// would need OCR and a font; the parity bit rejects a torn or covered code.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PORTRAITS } from '../browser/capture/face-videos.mjs';

const CACHE_ROOT = process.env.LQ_TEST_CACHE || '/var/cache/lanternquill-test';

export const FPS = 30;
export const LOOP_FRAMES = 600;
export const WIDTH = 1280;
export const HEIGHT = 720;
export const TILE = 400;
export const CODE = { y: 668, h: 48, block: 80, bits: 10 };

// Where each face tile's top-left corner is, as (frame, x) key points with
// straight lines between them; y stays fixed. Tiles are 400 px: at 300 px the
// page's detector (short-range model) misses the astronaut's face entirely.
// The faces sit high enough that a marker at 150 % stays clear of the code.
export const FACES = [
  { name: 'astronaut', src: PORTRAITS.astronaut, crop: '240:240:103:33', y: 50,
    keys: [[0, -440], [60, -440], [120, 40], [300, 40], [420, 840], [540, 840], [600, 1320]] },
  { name: 'hopper', src: PORTRAITS.hopper, crop: '260:260:125:90', y: 70,
    keys: [[0, 1320], [60, 1320], [120, 840], [300, 840], [420, 40], [540, 40], [600, -440]] },
];

// The loop's parts, by frame: [first, end) and what the faces do.
export const SEGMENTS = [
  { name: 'empty', from: 0, to: 60, still: false },
  { name: 'entering', from: 60, to: 120, still: false },
  { name: 'still', from: 120, to: 300, still: true },
  { name: 'crossing', from: 300, to: 420, still: false },
  { name: 'still again', from: 420, to: 540, still: true },
  { name: 'leaving', from: 540, to: 600, still: false },
];

export function segmentOf(counter) {
  return SEGMENTS.find((s) => counter >= s.from && counter < s.to);
}

// Tile x of a face at frame n (same straight lines as the ffmpeg expression).
export function faceX(face, n) {
  const k = face.keys;
  for (let i = 1; i < k.length; i++) {
    if (n < k[i][0]) return k[i - 1][1] + ((n - k[i - 1][0]) * (k[i][1] - k[i - 1][1])) / (k[i][0] - k[i - 1][0]);
  }
  return k[k.length - 1][1];
}

function xExpression(face) {
  const k = face.keys;
  let expr = String(k[k.length - 1][1]);
  for (let i = k.length - 1; i >= 1; i--) {
    const [n0, x0] = k[i - 1];
    const [n1, x1] = k[i];
    expr = `if(lt(n\\,${n1})\\,${x0}+(n-${n0})*${(x1 - x0) / (n1 - n0)}\\,${expr})`;
  }
  return expr;
}

function bit(b) {
  return `mod(floor(n/${2 ** b})\\,2)`;
}

function codeFilters() {
  const { y, h, block, bits } = CODE;
  const out = [`drawbox=x=0:y=${y - 4}:w=${WIDTH}:h=${HEIGHT - y + 4}:color=black:t=fill`,
    `drawbox=x=0:y=${y}:w=${block}:h=${h}:color=white:t=fill`];
  for (let i = 0; i < bits; i++) {
    const b = bits - 1 - i;
    out.push(`drawbox=x=${(i + 1) * block}:y=${y}:w=${block}:h=${h}:color=white:t=fill:enable='eq(${bit(b)}\\,1)'`);
  }
  const sum = Array.from({ length: bits }, (_, b) => bit(b)).join('+');
  out.push(`drawbox=x=${(bits + 1) * block}:y=${y}:w=${block}:h=${h}:color=white:t=fill:enable='eq(mod(${sum}\\,2)\\,1)'`);
  return out;
}

// The video file, made on first use and cached by its recipe version.
export function roadVideo() {
  for (const f of FACES) {
    if (!fs.existsSync(f.src)) throw new Error(`${f.src} missing: install python3-skimage and python-matplotlib-data`);
  }
  const dir = path.join(CACHE_ROOT, 'videos');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'road-v2.mjpeg');
  if (fs.existsSync(file)) return file;
  const seconds = LOOP_FRAMES / FPS;
  const args = ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=0x808080:s=${WIDTH}x${HEIGHT}:r=${FPS}:d=${seconds}`];
  for (const f of FACES) args.push('-loop', '1', '-framerate', String(FPS), '-t', String(seconds), '-i', f.src);
  const graph = [
    ...FACES.map((f, i) => `[${i + 1}]crop=${f.crop},scale=${TILE}:${TILE},setsar=1[f${i}]`),
    `[0][f0]overlay=x='${xExpression(FACES[0])}':y=${FACES[0].y}:eval=frame[m0]`,
    `[m0][f1]overlay=x='${xExpression(FACES[1])}':y=${FACES[1].y}:eval=frame,${codeFilters().join(',')}[v]`,
  ].join(';');
  const tmp = `${file}.${process.pid}.tmp`;
  execFileSync('ffmpeg', [...args, '-filter_complex', graph, '-map', '[v]', '-frames:v', String(LOOP_FRAMES),
    '-pix_fmt', 'yuvj420p', '-c:v', 'mjpeg', '-q:v', '4', '-f', 'mjpeg', tmp]);
  fs.renameSync(tmp, file);
  return file;
}

if (process.argv[1] && import.meta.url === new URL(`file://${process.argv[1]}`).href) {
  console.log(roadVideo());
}
