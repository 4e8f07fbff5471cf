// The capture page's box geometry: where faces land on a canvas, the stream
// size, where the marker goes, and whether it hides the face.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  clearShare, faceRegion, growBox, inRegion, uncoveredShare, mapSourceBox, markerHides, markerPlacement, streamSize, unionBox,
} from '../../src/static/geometry.js';

const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-6, `${what}: ${a} != ${b}`);
const nearBox = (got, want, what) => ['x', 'y', 'w', 'h'].forEach((k) => near(got[k], want[k], `${what} ${k}`));

test('camera boxes mapped like CSS object-fit, mirrored for the front camera', () => {
  const face = { x: 100, y: 200, w: 300, h: 300 };
  const cases = [
    // [what, source, destination, fit, mirror, expected]
    ['same size', [1280, 720], [1280, 720], 'contain', false, { x: 100, y: 200, w: 300, h: 300 }],
    ['stream scale', [1280, 720], [960, 540], 'contain', false, { x: 75, y: 150, w: 225, h: 225 }],
    ['contain letterboxes', [1280, 720], [640, 640], 'contain', false, { x: 50, y: 240, w: 150, h: 150 }],
    ['cover crops', [1280, 720], [640, 640], 'cover', false, { x: -160, y: 1600 / 9, w: 2400 / 9, h: 2400 / 9 }],
    ['mirror: left becomes right', [1280, 720], [1280, 720], 'contain', true, { x: 880, y: 200, w: 300, h: 300 }],
  ];
  for (const [what, [sw, sh], [W, H], fit, mirror, want] of cases) {
    nearBox(mapSourceBox(face, sw, sh, W, H, fit, mirror), want, what);
  }
  assert.equal(mapSourceBox(face, 0, 720, 960, 540, 'contain', false), null);
  assert.equal(mapSourceBox(face, 1280, 0, 960, 540, 'contain', false), null);
});

test('stream size: at most 960 a side, never enlarged', () => {
  const cases = [[1280, 720, 960, 540], [1920, 1080, 960, 540], [720, 1280, 540, 960], [640, 480, 640, 480],
    [0, 0, 960, 540], [1, 1, 2, 2], [4000, 3, 960, 2]];
  for (const [w, h, ew, eh] of cases) assert.deepEqual(streamSize(w, h, 960), { width: ew, height: eh }, `${w}x${h}`);
});

test('union and margin', () => {
  assert.equal(unionBox([]), null);
  assert.deepEqual(unionBox([{ x: 10, y: 20, w: 100, h: 100 }, { x: 60, y: 0, w: 100, h: 50 }]), { x: 10, y: 0, w: 150, h: 120 });
  assert.deepEqual(growBox({ x: 100, y: 100, w: 200, h: 100 }, 0.1), { x: 80, y: 80, w: 240, h: 140 });
  assert.deepEqual(faceRegion({ x: 0, y: 0, w: 100, h: 100 }), { x: -10, y: -10, w: 120, h: 120, r: 25 });
  // The hidden region holds the whole detection box, corners included, with room to spare.
  for (const [w, h] of [[100, 100], [100, 60], [60, 100]]) {
    const q = faceRegion({ x: 0, y: 0, w, h });
    for (const [x, y] of [[0, 0], [w, 0], [0, h], [w, h]]) {
      assert.ok(inRegion(q, x, y), `${w}x${h} corner ${x},${y}`);
      assert.ok(inRegion(q, x + (x ? 2 : -2), y + (y ? 2 : -2)), `${w}x${h} beyond corner ${x},${y}`);
    }
    assert.ok(!inRegion(q, w / 2, -0.11 * Math.max(w, h)), `${w}x${h} above the margin`);
  }
});

test('marker placement: size from the larger side, scale clamped, offsets after mapping, image aspect kept', () => {
  const box = { x: 100, y: 100, w: 200, h: 100 };
  const S = (config, aspect = null) => markerPlacement(box, config, aspect).S;
  assert.equal(S({}), 300);
  const scales = [[2.5, 750], [3, 750], [0.1, 120], [0.4, 120], [0, 300], [undefined, 300], ['x', 300], ['1.5', 450]];
  for (const [scale, want] of scales) near(S({ scale }), want, `scale ${scale}`);
  const p = markerPlacement(box, { offsetX: 20, offsetY: -5, flipH: true }, null);
  assert.deepEqual([p.kind, p.cx, p.cy, p.flip], ['emblem', 220, 145, true]);
  assert.deepEqual([markerPlacement(box, { offsetX: 'a' }, null).cx], [200]);
  const wide = markerPlacement(box, {}, 2);
  assert.deepEqual([wide.kind, wide.w, wide.h], ['image', 300, 150]);
  const tall = markerPlacement(box, {}, 0.5);
  assert.deepEqual([tall.w, tall.h], [150, 300]);
});

// An opacity grid for a custom image: opaque where `f(u, v)` holds (u, v in 0..1).
function mask(f, n = 48) {
  return { width: n, height: n, opaque: (ix, iy) => f((ix + 0.5) / n, (iy + 0.5) / n) };
}

test('the marker as drawn hides the face, or a floor is needed (table)', () => {
  const face = { x: 400, y: 200, w: 200, h: 200 };
  const e = faceRegion(face);
  const hides = (config, aspect = null, m = null) => markerHides(markerPlacement(face, config, aspect), e, m);
  const cases = [
    ['default emblem', hides({}), true],
    ['emblem at the smallest size', hides({ scale: 0.4 }), false],
    ['emblem at 95 %', hides({ scale: 0.95 }), false],
    ['emblem moved off the face', hides({ offsetX: 200 }), false],
    ['emblem moved half a pixel', hides({ offsetX: 0.5 }), true],
    ['emblem moved 10 px', hides({ offsetX: 10 }), false],
    ['opaque square image', hides({}, 1, mask(() => true)), true],
    ['wide image covers a band only', hides({}, 3, mask(() => true)), false],
    ['tall image covers a band only', hides({}, 1 / 3, mask(() => true)), false],
    ['square image with a see-through centre', hides({}, 1, mask((u, v) => Math.hypot(u - 0.5, v - 0.5) > 0.1)), false],
    ['square image with see-through corners only', hides({}, 1, mask((u, v) => Math.hypot(u - 0.5, v - 0.5) < 0.52)), true],
    ['left half opaque, drawn unmirrored, moved left', hides({ offsetX: 170 }, 1, mask((u) => u < 0.5)), false],
  ];
  for (const [what, got, want] of cases) assert.equal(got, want, what);
  // How much shows: none, most for a marker moved off by the face's width, all when far away.
  const share = (config) => uncoveredShare(markerPlacement(face, config, null), e, null);
  assert.equal(share({}), 0);
  assert.ok(share({ offsetX: 200 }) > 0.6 && share({ offsetX: 200 }) < 0.9, `${share({ offsetX: 200 })}`);
  assert.equal(share({ scale: 0.4, offsetX: 1000 }), 1);
  // See-through parts are told apart from the face beyond the image's edge.
  const wide = markerPlacement(face, {}, 3);
  assert.ok(uncoveredShare(wide, e, mask(() => true)) > 0.5);
  assert.equal(clearShare(wide, e, mask(() => true)), 0);
  const leftClear = markerPlacement(face, {}, 1);
  const c = clearShare(leftClear, e, mask((u) => u >= 1 / 3));
  assert.ok(c > 0.25 && c < 0.35, `left third clear: ${c}`);
  // A mirrored image is sampled mirrored: opaque on its left half only, the
  // face lies under its right half when drawn, and under its left when flipped.
  const half = mask((u) => u < 0.5);
  const place = (flipH) => markerPlacement(face, { offsetX: 150, scale: 2.5, flipH }, 1);
  const eRight = faceRegion(face);
  assert.equal(markerHides(place(false), eRight, half), true, 'face under the opaque left half');
  assert.equal(markerHides(place(true), eRight, half), false, 'flipped: face under the see-through half');
});
