// Motion at the side edges: what is covered while something walks in, and
// what is not (still pictures, motion in the middle, a small strip).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createEdgeWatch, edgeMotion, greyCells, thumbSize } from '../../src/static/edge-watch.js';

const COLS = 64;
const ROWS = 36;

// A grey thumbnail with a textured background and bright blocks at
// [col0, col1) x [row0, row1).
function picture(blocks = []) {
  const g = new Float32Array(COLS * ROWS);
  for (let r = 0; r < ROWS; r++) {
    for (let c = 0; c < COLS; c++) g[r * COLS + c] = 60 + ((r * 7 + c * 13) % 9);
  }
  for (const [c0, c1, r0, r1, level = 220] of blocks) {
    for (let r = r0; r < r1; r++) for (let c = Math.max(0, c0); c < Math.min(COLS, c1); c++) g[r * COLS + c] = level;
  }
  return g;
}

test('thumbnail size keeps the picture square-celled; grey cells are block means', () => {
  assert.deepEqual(thumbSize(1280, 720), { cols: 64, rows: 36 });
  assert.deepEqual(thumbSize(720, 1280), { cols: 36, rows: 64 });
  const grey = greyCells(new Uint8ClampedArray([255, 255, 255, 255, 0, 0, 0, 255, 255, 0, 0, 255]), 3, 1);
  assert.deepEqual([...grey].map((v) => Math.round(v)), [255, 0, 76]);
  // 2x2 blocks: white, black / black, red averaged into one cell, and a second cell of black.
  const px = [[255, 255, 255], [0, 0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0], [255, 0, 0], [0, 0, 0], [0, 0, 0]];
  const cells = greyCells(new Uint8ClampedArray(px.flatMap((p) => [...p, 255])), 2, 1, 2);
  assert.deepEqual([...cells].map((v) => Math.round(v * 100) / 100), [Math.round((255 + 76.245) / 4 * 100) / 100, 0]);
});

test('which changes count as something walking in at a side (table)', () => {
  const cases = [
    ['nothing moves', [], [], []],
    ['a face-sized block enters at the left', [], [[0, 6, 5, 20]], [{ x0: 0, y0: 4, x1: 7, y1: 21 }]],
    ['one enters at the right', [], [[58, 64, 10, 30]], [{ x0: 57, y0: 9, x1: 64, y1: 31 }]],
    ['deeper motion joined to the band is covered up to the reach', [], [[0, 30, 5, 20]], [{ x0: 0, y0: 4, x1: 24, y1: 21 }]],
    ['motion in the middle only', [], [[20, 40, 5, 20]], []],
    ['a strip too short for a face (the bottom three rows)', [], [[0, 64, 33, 36]], []],
    ['a change smaller than the noise level', [[0, 6, 5, 20, 70]], [[0, 6, 5, 20, 80]], []],
  ];
  for (const [what, before, after, want] of cases) {
    assert.deepEqual(edgeMotion(picture(before), picture(after), COLS, ROWS), want, what);
  }
});

// The same picture as a fresh camera frame: a camera's noise never repeats
// a frame cell for cell.
function fresh(g, k) {
  const out = Float32Array.from(g);
  out[(k * 37) % out.length] += 0.5;
  return out;
}

test('the watch: a run\'s first frame cannot be judged, then motion against a thumbnail 150 ms older (or the oldest there is), each region held 1 s', () => {
  const w = createEdgeWatch();
  const still = picture();
  const entered = picture([[0, 6, 5, 20]]);
  // The first frame: nothing to compare with.
  assert.equal(w.update(still, COLS, ROWS, 1000), false);
  assert.deepEqual(w.boxes(1280, 720, 1000), []);
  // 100 ms later: compared with the oldest there is.
  assert.equal(w.update(entered, COLS, ROWS, 1100), true);
  assert.deepEqual(w.boxes(1280, 720, 1100), [{ x: 0, y: 80, w: 140, h: 340 }]);
  // 200 ms after the still picture, still against it, not against the 1100 one.
  w.update(fresh(entered, 1), COLS, ROWS, 1200);
  assert.equal(w.boxes(1280, 720, 1200).length, 2);
  // Still since: each region goes 1 s after its motion.
  w.update(fresh(entered, 2), COLS, ROWS, 2001);
  assert.deepEqual(w.boxes(1280, 720, 2001), [{ x: 0, y: 80, w: 140, h: 340 }, { x: 0, y: 80, w: 140, h: 340 }]);
  w.update(fresh(entered, 3), COLS, ROWS, 2201);
  assert.deepEqual(w.boxes(1280, 720, 2201), []);
  // A new picture size starts over.
  assert.equal(w.update(picture([[0, 6, 5, 20]]), 36, 64, 3000), false);
  w.clear();
  assert.deepEqual(w.boxes(1280, 720, 3000), []);
});

test('a camera that repeats its last frame (stalled, or starved on a busy phone) never lets a side cover run out', () => {
  const w = createEdgeWatch();
  const still = picture();
  const entering = picture([[0, 3, 5, 20]]);
  assert.equal(w.update(still, COLS, ROWS, 0), false);
  // A run's first picture repeated: not judged until it has stood still for
  // the comparison age (a still test video, or a camera that starts stalled).
  assert.equal(w.update(still, COLS, ROWS, 100), false);
  assert.equal(w.update(still, COLS, ROWS, 150), true);
  assert.equal(w.update(still, COLS, ROWS, 500), true);
  assert.equal(w.update(entering, COLS, ROWS, 1000), true);
  assert.equal(w.boxes(1280, 720, 1000).length, 1);
  // The same frame analysed again and again, for longer than the hold.
  for (const t of [1500, 2500, 4000]) {
    assert.equal(w.update(entering, COLS, ROWS, t), true);
    assert.equal(w.boxes(1280, 720, t).length, 1, `at ${t} ms`);
  }
  // Fresh frames of a still picture: the hold runs from the last analysis of the repeated frame.
  w.update(fresh(entering, 1), COLS, ROWS, 4500);
  assert.equal(w.boxes(1280, 720, 4500).length, 1);
  w.update(fresh(entering, 2), COLS, ROWS, 5100);
  assert.deepEqual(w.boxes(1280, 720, 5100), []);
});
