// Face tracks: detections of successive frames matched into tracks, held for
// a while when the detector misses a face, eased for the phone's own overlay.
// No DOM here.
import { copyBox, unionBox } from "./geometry.js";

export const TRACKER_DEFAULTS = {
  holdMs: 420,          // a track unseen for longer is dropped
  fullOpacityMs: 260,   // the phone's overlay draws a track opaque up to this age
  smooth: 0.32,         // share of the way eased per animation frame (overlay)
  matchDistance: 0.75,  // a detection matches a track below this score
  minMatchSide: 30,     // floor of the distance score's divisor
  history: 2            // detection boxes a track keeps for the relayed cover
};

// Distance of two boxes' centres over their mean side (at least minSide).
export function distanceScore(a, b, minSide = TRACKER_DEFAULTS.minMatchSide) {
  const dx = (a.x + a.w / 2) - (b.x + b.w / 2);
  const dy = (a.y + a.h / 2) - (b.y + b.h / 2);
  const side = Math.max(minSide, (a.w + a.h + b.w + b.h) / 4);
  return Math.sqrt(dx * dx + dy * dy) / side;
}

function lerp(a, b, t) {
  return a + (b - a) * t;
}

export function createTracker(options = {}) {
  const o = { ...TRACKER_DEFAULTS, ...options };
  let tracks = [];
  let nextId = 1;

  // Greedy matching: older tracks choose first among the boxes still free;
  // unmatched boxes start new tracks; tracks unseen for longer than the hold
  // are dropped (one exactly holdMs old is kept).
  function update(boxes, now) {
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
        track.recent = [...track.recent, copyBox(boxes[best])].slice(-o.history);
      }
    }
    boxes.forEach((box, i) => {
      if (!taken[i]) {
        tracks.push({ id: nextId++, current: copyBox(box), target: copyBox(box), lastSeen: now, recent: [copyBox(box)] });
      }
    });
    tracks = tracks.filter((track) => now - track.lastSeen <= o.holdMs);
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

  // What the relayed frame must cover, one box per held track: where the face
  // is in this frame and where it was at the track's previous detections, so
  // a face that moved or was missed is covered at both places. Never faded.
  function relayBoxes() {
    return tracks.map((track) => unionBox(track.recent));
  }

  return {
    update,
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
