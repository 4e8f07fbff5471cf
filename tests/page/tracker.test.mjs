// Face tracks: matching, hold, the overlay's easing and fade, and what the
// relayed frame covers.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createTracker, distanceScore, edgesOf } from '../../src/static/tracker.js';

const box = (x, y, s = 100, h = s) => ({ x, y, w: s, h });

test('distance score over the mean side, with a floor of 30 (table)', () => {
  const cases = [
    [box(0, 0), box(70, 0), 0.70],
    [box(0, 0), box(75, 0), 0.75],
    [box(0, 0, 10), box(22, 0, 10), 22 / 30],
    [box(0, 0, 100, 50), { x: 25, y: -25, w: 50, h: 100 }, 0],
  ];
  for (const [a, b, want] of cases) assert.ok(Math.abs(distanceScore(a, b) - want) < 1e-9, `${JSON.stringify([a, b])}`);
});

test('matching: below 0.75 matches, older tracks choose first, equal scores go to the earlier box (table)', () => {
  const cases = [
    // [what, first detection, second detection, track targets after]
    ['70 px apart: one track follows', [box(0, 0)], [box(70, 0)], [[70, 0]]],
    ['75 px apart: old held, new track', [box(0, 0)], [box(75, 0)], [[0, 0], [75, 0]]],
    ['small boxes use the floor', [box(0, 0, 10)], [box(22, 0, 10)], [[22, 0]]],
    ['older track takes the shared nearest box', [box(0, 0), box(60, 0)], [box(40, 0)], [[40, 0], [60, 0]]],
    ['younger takes the next one if close', [box(0, 0), box(60, 0)], [box(40, 0), box(100, 0)], [[40, 0], [100, 0]]],
    ['equal scores: the first listed', [box(100, 0)], [box(50, 0), box(150, 0)], [[50, 0], [150, 0]]],
  ];
  for (const [what, first, second, want] of cases) {
    const t = createTracker();
    t.update(first, 1000);
    t.update(second, 1075);
    assert.deepEqual(t.tracks.map((k) => [k.target.x, k.target.y]), want, what);
  }
});

test('hold: shown and counted up to 420 ms unseen, covered in relayed frames up to 1000 ms; ids keep rising', () => {
  const t = createTracker();
  t.update([box(0, 0)], 1000);
  t.update([], 1420);
  assert.deepEqual([t.tracks.length, t.visible(1420).length, t.visible(1421).length], [1, 1, 0]);
  t.update([], 2000);
  assert.equal(t.tracks.length, 1);
  t.update([], 2001);
  assert.equal(t.tracks.length, 0);
  t.update([box(0, 0)], 2100);
  assert.equal(t.tracks[0].id, 2);
  t.clear();
  assert.equal(t.tracks.length, 0);
});

test('the overlay: new tracks start on their box, then ease 32 % a frame and fade from 260 to 420 ms', () => {
  const t = createTracker();
  t.update([box(0, 0)], 1000);
  t.animate();
  assert.deepEqual(t.tracks[0].current, box(0, 0));
  t.update([box(50, 0)], 1075);
  t.animate();
  assert.ok(Math.abs(t.tracks[0].current.x - 16) < 1e-9);
  const track = t.tracks[0];
  const fades = [[1075 + 259, 1], [1075 + 300, 0.75], [1075 + 340, 0.5], [1075 + 420, 0], [1075 + 500, 0]];
  for (const [now, want] of fades) assert.ok(Math.abs(t.alpha(track, now) - want) < 1e-9, `age ${now - 1075}`);
});

test('the relayed cover: where the face is and where it was, held at full size until dropped', () => {
  const t = createTracker();
  t.update([box(0, 0)], 1000);
  assert.deepEqual(t.relayBoxes(), [box(0, 0)]);
  t.update([box(60, 10)], 1075);
  // A face that moved: covered at both places.
  assert.deepEqual(t.relayBoxes(), [{ x: 0, y: 0, w: 160, h: 110 }]);
  t.update([box(120, 10)], 1150);
  // Two detections back is not kept: the box follows the face.
  assert.deepEqual(t.relayBoxes(), [{ x: 60, y: 10, w: 160, h: 100 }]);
  // Missed: the last places stay covered, unfaded, until the hold ends, and
  // so does where the face's last movement would have taken it.
  t.update([], 1500);
  assert.deepEqual(t.relayBoxes(), [{ x: 60, y: 10, w: 160, h: 100 }]);
  assert.deepEqual(t.relayBoxes(null, 1300), [{ x: 60, y: 10, w: 280, h: 100 }]);
  t.update([], 2151);
  assert.deepEqual(t.relayBoxes(), []);
});

const FRAME = { width: 1280, height: 720 };

test('a slow detector looks twice before a track goes; a missed track at an edge is covered to the edge', () => {
  assert.deepEqual(edgesOf(box(1200, 300), FRAME), { left: false, right: true, top: false, bottom: false });
  // One miss 600 ms later is not enough to drop a track; the second is.
  const slow = createTracker();
  slow.update([box(600, 300)], 1000, FRAME);
  slow.update([], 2100, FRAME);
  assert.equal(slow.tracks.length, 1);
  slow.update([], 2400, FRAME);
  assert.equal(slow.tracks.length, 0);
  // Leaving at the right: covered out to the right edge once missed.
  const t = createTracker();
  t.update([box(1150, 300)], 1000, FRAME);
  assert.deepEqual(t.relayBoxes(FRAME), [box(1150, 300)]);
  t.update([], 1100, FRAME);
  t.update([], 1800, FRAME);
  assert.deepEqual(t.relayBoxes(FRAME), [{ x: 1150, y: 300, w: 130, h: 100 }]);
  t.update([], 2001, FRAME);
  assert.equal(t.tracks.length, 0);
});

test('a face passing behind another is held while its way leads behind the face found, and only then', () => {
  // Two faces crossing: A moves right, B stands where A is headed. A is lost
  // after 1100 and B keeps being found on A's way.
  const crossing = createTracker();
  crossing.update([box(100, 300), box(400, 300)], 1000, FRAME);
  crossing.update([box(160, 300), box(400, 300)], 1100, FRAME);
  for (const now of [1500, 2000, 2500, 3100]) crossing.update([box(400, 300)], now, FRAME);
  assert.equal(crossing.tracks.length, 2, 'A is held at 3.1 s, behind B');
  // Held covers its way: from where it was to where it would be.
  // Held covers its way, and B's face grown by A's size on every side, where A comes out.
  assert.deepEqual(crossing.relayBoxes(FRAME, 3100)[0], { x: 100, y: 250, w: 1360, h: 200 });
  crossing.update([box(400, 300)], 4101, FRAME);
  assert.equal(crossing.tracks.length, 1, 'dropped after the longer hold');
  // Its speed measured on a half-hidden face may be nothing: it still comes
  // out at either side of B covered.
  const stalled = createTracker();
  stalled.update([box(400, 300)], 900, FRAME);
  stalled.update([box(400, 300), box(350, 300)], 1000, FRAME);
  stalled.update([box(400, 300), box(350, 300)], 1100, FRAME);
  stalled.update([box(400, 300)], 1500, FRAME);
  assert.deepEqual(stalled.relayBoxes(FRAME, 1500)[1], { x: 300, y: 250, w: 300, h: 200 });
  // A lost face whose way leads away from the other face goes after 1 s.
  const apart = createTracker();
  apart.update([box(100, 300), box(800, 300)], 1000, FRAME);
  apart.update([box(40, 300), box(800, 300)], 1100, FRAME);
  apart.update([box(800, 300)], 1500, FRAME);
  apart.update([box(800, 300)], 2101, FRAME);
  assert.equal(apart.tracks.length, 1);
});
