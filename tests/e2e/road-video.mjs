// The fake camera of the end-to-end test: two real faces (public-domain
// portraits from Debian packages) that enter, stand still, cross each other,
// stand still again and leave; then one face crosses the picture fast, jumps
// between two places, and the other walks up to the camera. A 26 s loop at
// 30 fps, 1280x720 MJPEG.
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
export const LOOP_FRAMES = 780;
export const WIDTH = 1280;
export const HEIGHT = 720;
export const TILE = 400;
export const CODE = { y: 668, h: 48, block: 80, bits: 10 };

// Where each face tile is, as key points (frame, x, y, side) with straight
// lines between them; two keys one frame apart make a jump. Tiles are 400 px
// unless a face comes closer: at 300 px the page's detector (short-range
// model) misses the astronaut's face entirely. The faces sit high enough that
// a marker at 150 % stays clear of the code. `enm` is the face's eyes, nose
// and mouth in the 400 px tile (x, y, w, h): what must never show.
const OFF_LEFT = -440;
const OFF_RIGHT = 1320;
export const FACES = [
  { name: 'astronaut', src: PORTRAITS.astronaut, crop: '240:240:103:33', enm: [130, 90, 140, 130],
    keys: [[0, OFF_LEFT, 50, 400], [60, OFF_LEFT, 50, 400], [120, 40, 50, 400], [300, 40, 50, 400], [420, 840, 50, 400],
      [540, 840, 50, 400], [600, OFF_RIGHT, 50, 400],
      // fast: across the whole picture in 2 s (about 880 px/s)
      [601, OFF_LEFT, 50, 400], [660, OFF_RIGHT, 50, 400],
      // jumping: in view at the left, then at once at the right, then gone
      [661, 60, 60, 400], [675, 60, 60, 400], [676, 820, 60, 400], [689, 820, 60, 400], [690, OFF_RIGHT, 60, 400],
      [780, OFF_RIGHT, 60, 400]] },
  { name: 'hopper', src: PORTRAITS.hopper, crop: '260:260:125:90', enm: [90, 115, 240, 200],
    keys: [[0, OFF_RIGHT, 70, 400], [60, OFF_RIGHT, 70, 400], [120, 840, 70, 400], [300, 840, 70, 400], [420, 40, 70, 400],
      [540, 40, 70, 400], [600, OFF_LEFT, 70, 400], [690, OFF_LEFT, 70, 400],
      // approaching: from 200 px to 600 px, centred, walking up to the camera
      [691, 540, 230, 200], [780, 340, 40, 600]] },
];

// The loop's parts, by frame: [first, end) and what the faces do.
export const SEGMENTS = [
  { name: 'empty', from: 0, to: 60, still: false },
  { name: 'entering', from: 60, to: 120, still: false },
  { name: 'still', from: 120, to: 300, still: true },
  { name: 'crossing', from: 300, to: 420, still: false },
  { name: 'still again', from: 420, to: 540, still: true },
  { name: 'leaving', from: 540, to: 600, still: false },
  { name: 'fast', from: 600, to: 660, still: false },
  { name: 'jumping', from: 660, to: 690, still: false },
  { name: 'approaching', from: 690, to: 780, still: false },
];

export function segmentOf(counter) {
  return SEGMENTS.find((s) => counter >= s.from && counter < s.to);
}

// A face's tile at frame n: {x, y, size} (the same straight lines as the
// ffmpeg expressions).
export function facePos(face, n) {
  const k = face.keys;
  for (let i = 1; i < k.length; i++) {
    if (n < k[i][0]) {
      const f = (n - k[i - 1][0]) / (k[i][0] - k[i - 1][0]);
      const [, x0, y0, s0] = k[i - 1];
      const [, x1, y1, s1] = k[i];
      return { x: x0 + f * (x1 - x0), y: y0 + f * (y1 - y0), size: s0 + f * (s1 - s0) };
    }
  }
  const [, x, y, size] = k[k.length - 1];
  return { x, y, size };
}

// The ffmpeg expression of one coordinate (1: x, 2: y, 3: side) over n.
function expression(face, c, round = false) {
  const k = face.keys;
  let expr = String(k[k.length - 1][c]);
  for (let i = k.length - 1; i >= 1; i--) {
    const n0 = k[i - 1][0];
    const v0 = k[i - 1][c];
    const n1 = k[i][0];
    const v1 = k[i][c];
    const slope = (v1 - v0) / (n1 - n0);
    expr = `if(lt(n\\,${n1})\\,${v0}+(n-${n0})*${slope}\\,${expr})`;
  }
  return round ? `2*trunc((${expr})/2)` : expr;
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
  const file = path.join(dir, 'road-v3.mjpeg');
  if (fs.existsSync(file)) return file;
  const seconds = LOOP_FRAMES / FPS;
  const args = ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=0x808080:s=${WIDTH}x${HEIGHT}:r=${FPS}:d=${seconds}`];
  for (const f of FACES) args.push('-loop', '1', '-framerate', String(FPS), '-t', String(seconds), '-i', f.src);
  const graph = [
    ...FACES.map((f, i) => `[${i + 1}]crop=${f.crop},scale=${TILE}:${TILE},setsar=1,`
      + `scale=w='${expression(f, 3, true)}':h='${expression(f, 3, true)}':eval=frame[f${i}]`),
    `[0][f0]overlay=x='${expression(FACES[0], 1)}':y='${expression(FACES[0], 2)}':eval=frame[m0]`,
    `[m0][f1]overlay=x='${expression(FACES[1], 1)}':y='${expression(FACES[1], 2)}':eval=frame,${codeFilters().join(',')}[v]`,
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
