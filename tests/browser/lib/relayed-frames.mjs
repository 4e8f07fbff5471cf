// Reading the frames the program relays, for the capture page's tests: where
// a detector box lands in a frame, waiting for a frame that fits, and what
// counts as a camera pixel, a cover frame or a covered face.
import assert from 'node:assert/strict';
import { boxGrid, isBlue, isCover, isRed, nextFrame, regionOf, shareOf } from './capture-env.mjs';

// Detector boxes are in pixels of the 1280x720 camera picture; the relayed
// frame is 960x540 (scale 0.75) and mirrored for the front camera.
export function frameBox(b, mirror = true) {
  const s = 0.75;
  const x = b.x * s;
  return { x: mirror ? 960 - x - b.w * s : x, y: b.y * s, w: b.w * s, h: b.h * s };
}

export function near(actual, expected, tol, what) {
  assert.ok(Math.abs(actual - expected) <= tol, `${what}: ${actual} is not within ${tol} of ${expected}`);
}

export function pixelAt(img, x, y) {
  const i = (Math.round(y) * img.width + Math.round(x)) * 3;
  return [img.data[i], img.data[i + 1], img.data[i + 2]];
}

// Waits for a relayed frame newer than afterSeq for which check(frame) holds.
// (Headless Chromium encodes a canvas only about once a second while the page
// animates, so frames are waited for, never counted on.)
export async function waitForRelayed(env, check, afterSeq = 0, { timeout = 20000, explain = () => '' } = {}) {
  let seq = afterSeq;
  let last;
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    last = await nextFrame(env, seq, Math.max(1000, end - Date.now()));
    if (check(last)) return last;
    seq = last.seq;
  }
  throw new Error(`no matching frame within ${timeout} ms; last: seq ${last && last.seq} ${last ? explain(last) : ''}`);
}

// The sequence number of the frame the program holds now.
export async function currentSeq(env) {
  return (await env.requestJSON(`${env.setupURL}/frame/status`)).json.seq;
}

// A custom image that neither the camera nor the default emblem shows.
export const isMagenta = (r, g, b) => r > 190 && b > 190 && g < 80;
// Camera pixels (red or blue) show through; marker pixels do not.
export const isCamera = (r, g, b) => isRed(r, g, b) || isBlue(r, g, b);

// A cover frame: the relay size, the cover fill nearly everywhere (the rest
// is its notice) and not one camera pixel.
export const isCoverFrame = (f) => shareOf(f, isCover) > 0.85 && regionOf(f, isCamera) === null;

export function assertCoverFrame(f, what) {
  assert.deepEqual([f.width, f.height], [960, 540], what);
  assert.equal(regionOf(f, isCamera), null, `${what}: camera pixels in the frame`);
  const share = shareOf(f, isCover);
  assert.ok(share > 0.85, `${what}: only ${share} of the frame is cover fill`);
}

export function assertCovered(frame, box, what) {
  for (const [x, y] of boxGrid(box)) {
    assert.ok(!isCamera(...pixelAt(frame, x, y)), `${what}: camera visible at ${x},${y} of face ${JSON.stringify(box)}`);
  }
}

export function cropTo(img, x, y, w, h) {
  x = Math.max(0, Math.round(x));
  y = Math.max(0, Math.round(y));
  w = Math.min(img.width - x, Math.round(w));
  h = Math.min(img.height - y, Math.round(h));
  const data = Buffer.alloc(w * h * 3);
  for (let j = 0; j < h; j++) img.data.copy(data, j * w * 3, ((y + j) * img.width + x) * 3, ((y + j) * img.width + x + w) * 3);
  return { width: w, height: h, data };
}
