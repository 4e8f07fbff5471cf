// Face tracks: detections of successive frames matched into tracks, held for
// a while when the detector misses a face, eased for the phone's own overlay.
// No DOM here.
import { copyBox, unionBox } from "./geometry.js";

export const TRACKER_DEFAULTS = {
  holdMs: 420,          // a track unseen for longer leaves the overlay and the count
  relayHoldMs: 1000,    // ...and is dropped, no longer covered in relayed frames
  fullOpacityMs: 260,   // the phone's overlay draws a track opaque up to this age
  smooth: 0.32,         // share of the way eased per animation frame (overlay)
  matchDistance: 0.75,  // a detection matches a track below this score
  minMatchSide: 30,     // floor of the distance score's divisor
  history: 2,           // detection boxes a track keeps for the relayed cover
  minMisses: 2,         // ...and only after this many detections in a row missed it
  edgeBand: 0.12,       // a box this share of the picture from its edge is at the edge
  // A missed track whose face is where another face was just found is held
  // this long: one face crossing behind another is hidden for longer than
  // the hold above (on the test road, 1.4 s for two faces passing).
  occludedHoldMs: 3000
};

// Which edges of a picture of `frame` size ({width, height}) a box lies at.
export function edgesOf(box, frame, band = TRACKER_DEFAULTS.edgeBand) {
  if (!frame) {
    return { left: false, right: false, top: false, bottom: false };
  }
  const bx = frame.width * band;
  const by = frame.height * band;
  return {
    left: box.x < bx,
    right: box.x + box.w > frame.width - bx,
    top: box.y < by,
    bottom: box.y + box.h > frame.height - by
  };
}

// Distance of two boxes' centres over their mean side (at least minSide).
export function distanceScore(a, b, minSide = TRACKER_DEFAULTS.minMatchSide) {
  const dx = (a.x + a.w / 2) - (b.x + b.w / 2);
  const dy = (a.y + a.h / 2) - (b.y + b.h / 2);
  const side = Math.max(minSide, (a.w + a.h + b.w + b.h) / 4);
  return Math.sqrt(dx * dx + dy * dy) / side;
}

function overlaps(a, b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Where a missed track's face may be at `now`: from where it was seen last
// to where its last movement would have taken it by now.
function heldBox(track, now) {
  const boxes = track.recent.map((r) => r.box);
  if (now !== null && track.recent.length >= 2) {
    const [a, b] = track.recent.slice(-2);
    const k = b.t > a.t ? (now - b.t) / (b.t - a.t) : 0;
    boxes.push({ x: b.box.x + (b.box.x - a.box.x) * k, y: b.box.y + (b.box.y - a.box.y) * k,
      w: b.box.w + (b.box.w - a.box.w) * k, h: b.box.h + (b.box.h - a.box.h) * k });
  }
  return unionBox(boxes);
}

function lerp(a, b, t) {
  return a + (b - a) * t;
}

export function createTracker(options = {}) {
  const o = { ...TRACKER_DEFAULTS, ...options };
  let tracks = [];
  let nextId = 1;

  // Greedy matching: older tracks choose first among the boxes still free;
  // unmatched boxes start new tracks. A track is dropped once it has been
  // unseen for longer than the relay's hold (one exactly that old is kept)
  // and missed by at least minMisses detections, so a slow detector still
  // gets to look again: a face the detector loses (turned, half hidden by
  // another, at the edge) stays covered meanwhile. One whose face may be
  // behind a face just found is held up to occludedHoldMs. `frame` is the
  // picture's size, for the edges.
  function update(boxes, now, frame = null) {
    const taken = boxes.map(() => false);
    for (const track of tracks) {
      let best = -1;
      let bestScore = Infinity;
      for (let i = 0; i < boxes.length; i++) {
        if (taken[i]) {
          continue;
        }
        const score = distanceScore(track.target, boxes[i], o.minMatchSide);
        if (score < bestScore) {
          best = i;
          bestScore = score;
        }
      }
      if (best >= 0 && bestScore < o.matchDistance) {
        taken[best] = true;
        track.target = copyBox(boxes[best]);
        track.lastSeen = now;
        track.misses = 0;
        track.recent = [...track.recent, { box: copyBox(boxes[best]), t: now }].slice(-o.history);
        track.edges = edgesOf(track.target, frame, o.edgeBand);
      } else {
        track.misses += 1;
      }
    }
    boxes.forEach((box, i) => {
      if (!taken[i]) {
        tracks.push({ id: nextId++, current: copyBox(box), target: copyBox(box), lastSeen: now, recent: [{ box: copyBox(box), t: now }],
          misses: 0, edges: edgesOf(box, frame, o.edgeBand) });
      }
    });
    // A missed track's face may be behind the faces found where its way leads.
    const seen = tracks.filter((t) => t.misses === 0).map((t) => t.target);
    for (const t of tracks) {
      t.behind = t.misses > 0 && now - t.lastSeen <= o.occludedHoldMs
        ? seen.filter((b) => overlaps(heldBox(t, now), b)).map(copyBox) : [];
    }
    tracks = tracks.filter((t) => now - t.lastSeen <= o.relayHoldMs || t.misses < o.minMisses || t.behind.length > 0);
  }

  // The tracks the phone shows and counts: seen within the overlay's hold.
  function visible(now) {
    return tracks.filter((t) => now - t.lastSeen <= o.holdMs);
  }

  // One animation frame of easing of the overlay's boxes toward the targets.
  function animate() {
    for (const track of tracks) {
      const c = track.current;
      const t = track.target;
      track.current = { x: lerp(c.x, t.x, o.smooth), y: lerp(c.y, t.y, o.smooth), w: lerp(c.w, t.w, o.smooth), h: lerp(c.h, t.h, o.smooth) };
    }
  }

  // The overlay's opacity of a track: 1 while young, then down to 0 at the hold.
  function alpha(track, now) {
    const age = now - track.lastSeen;
    if (age < o.fullOpacityMs) {
      return 1;
    }
    return Math.max(0, 1 - (age - o.fullOpacityMs) / (o.holdMs - o.fullOpacityMs));
  }

  // What the relayed frame at `now` must cover, one box per held track:
  // where the face is in this frame and where it was at the track's previous
  // detection, so a face that moved is covered at both places. A track the
  // detector missed is covered from where it was seen last to where its
  // last movement would have taken it by now, and, at an edge, out to that
  // edge, where its face goes when it leaves. Never faded.
  function relayBoxes(frame = null, now = null) {
    return tracks.map((track) => {
      if (track.misses === 0) {
        return unionBox(track.recent.map((r) => r.box));
      }
      // Behind another face it comes out at either side of that face, a
      // whole face wide, wherever its speed (which the detector measured on
      // a half-hidden face) says it is.
      const side = track.recent[track.recent.length - 1].box;
      const u = unionBox([heldBox(track, now), ...track.behind.map((b) =>
        ({ x: b.x - side.w, y: b.y - side.h / 2, w: b.w + 2 * side.w, h: b.h + side.h }))]);
      if (!frame) {
        return u;
      }
      const e = track.edges;
      const x0 = e.left ? Math.min(u.x, 0) : u.x;
      const y0 = e.top ? Math.min(u.y, 0) : u.y;
      const x1 = e.right ? Math.max(u.x + u.w, frame.width) : u.x + u.w;
      const y1 = e.bottom ? Math.max(u.y + u.h, frame.height) : u.y + u.h;
      return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
    });
  }

  return {
    update,
    visible,
    animate,
    alpha,
    relayBoxes,
    clear() {
      tracks = [];
    },
    get tracks() {
      return tracks;
    }
  };
}
