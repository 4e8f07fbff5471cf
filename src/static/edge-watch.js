// Motion at the picture's left and right edges. A face that walks in from a
// side shows an eye and half a mouth well before the detector can find it
// (the short-range model needs about 60 % of a face; measured on the test
// road, 40 to 60 % of a face entering showed uncovered for a few frames).
// So whatever moves at a side edge is covered in the relayed frame, from the
// edge to as far as the motion reaches, until it has been still for a while;
// by then a face that came in is held by its own track. No DOM here: it
// works on small grey thumbnails of the analysed frames.

export const EDGE_WATCH_DEFAULTS = {
  cells: 64,          // thumbnail cells along the picture's longer side
  band: 0.15,         // share of the width watched at each side
  reach: 0.35,        // motion touching the band is covered up to this share of the width
  minLevel: 14,       // a cell moved when its mean grey level changed by more than this
  minFace: 0.1,       // motion spanning less than this share of the shorter side is no face
  compareMs: 150,     // the thumbnail compared with is at least this much older
  holdMs: 1000,       // a covered region stays covered this long after its last motion
  keep: 8             // thumbnails kept for the comparison
};

// The thumbnail size for a picture of vw x vh: about square cells.
export function thumbSize(vw, vh, cells = EDGE_WATCH_DEFAULTS.cells) {
  const cell = Math.max(vw, vh) / cells;
  return { cols: Math.max(1, Math.round(vw / cell)), rows: Math.max(1, Math.round(vh / cell)) };
}

// Grey levels, one per cell, from RGBA pixels of a picture of cols*k x
// rows*k: each the mean of its k x k pixels, so camera noise averages out
// (a browser's scaling down by large factors samples rather than averages).
export function greyCells(rgba, cols, rows, k = 1) {
  const out = new Float32Array(cols * rows);
  const width = cols * k;
  for (let y = 0; y < rows * k; y++) {
    const row = Math.floor(y / k) * cols;
    for (let x = 0; x < width; x++) {
      const i = 4 * (y * width + x);
      out[row + Math.floor(x / k)] += 0.299 * rgba[i] + 0.587 * rgba[i + 1] + 0.114 * rgba[i + 2];
    }
  }
  for (let i = 0; i < out.length; i++) {
    out[i] /= k * k;
  }
  return out;
}

// Runs of rows that are set, joining runs one row apart.
function rowRuns(active) {
  const runs = [];
  let start = -1;
  let last = -2;
  active.forEach((on, r) => {
    if (!on) {
      return;
    }
    if (start >= 0 && r - last <= 2) {
      last = r;
      return;
    }
    if (start >= 0) {
      runs.push([start, last]);
    }
    start = r;
    last = r;
  });
  if (start >= 0) {
    runs.push([start, last]);
  }
  return runs;
}

function bandCols(cols, o) {
  return Math.max(1, Math.ceil(cols * o.band));
}

// Regions (in cells: {x0, y0, x1, y1}, x1 and y1 exclusive) where the two
// thumbnails differ at a side edge, each reaching from its edge inward.
export function edgeMotion(a, b, cols, rows, o = EDGE_WATCH_DEFAULTS) {
  const band = bandCols(cols, o);
  const reachCols = Math.max(band, Math.ceil(cols * o.reach));
  const minRows = Math.max(2, Math.ceil(Math.min(cols, rows) * o.minFace));
  const moved = (r, c) => Math.abs(a[r * cols + c] - b[r * cols + c]) > o.minLevel;
  const out = [];
  for (const side of ["left", "right"]) {
    const col = (k) => (side === "left" ? k : cols - 1 - k);
    const active = [];
    for (let r = 0; r < rows; r++) {
      let on = false;
      for (let k = 0; k < band && !on; k++) {
        on = moved(r, col(k));
      }
      active.push(on);
    }
    for (const [r0, r1] of rowRuns(active)) {
      if (r1 - r0 + 1 < minRows) {
        continue;
      }
      let depth = 0;
      for (let r = r0; r <= r1; r++) {
        for (let k = 0; k < reachCols; k++) {
          if (moved(r, col(k))) {
            depth = Math.max(depth, k + 1);
          }
        }
      }
      depth = Math.min(cols, depth + 1);
      const y0 = Math.max(0, r0 - 1);
      const y1 = Math.min(rows, r1 + 2);
      out.push(side === "left" ? { x0: 0, y0, x1: depth, y1 } : { x0: cols - depth, y0, x1: cols, y1 });
    }
  }
  return out;
}

function sameCells(a, b) {
  if (a.length !== b.length) {
    return false;
  }
  for (let i = 0; i < a.length; i++) {
    if (a[i] !== b[i]) {
      return false;
    }
  }
  return true;
}

export function createEdgeWatch(options = {}) {
  const o = { ...EDGE_WATCH_DEFAULTS, ...options };
  let thumbs = [];   // {grey, cols, rows, t, judged}, oldest first
  let held = [];     // {region (shares of the picture), t}

  // Takes the thumbnail of the frame analysed at `now`; false when there was
  // nothing to compare it with.
  function update(grey, cols, rows, now) {
    thumbs = thumbs.filter((x) => x.cols === cols && x.rows === rows);
    const last = thumbs[thumbs.length - 1];
    if (last && sameCells(last.grey, grey)) {
      // The camera gave no new frame since the last analysis (a stalled or
      // starved camera repeats its last one): nothing held may run out. A
      // run's first picture, unchanged for the comparison age, is as still as
      // anything here can show, and is judged so.
      for (const h of held) {
        h.t = now;
      }
      if (!last.judged && now - last.t >= o.compareMs) {
        last.judged = true;
      }
      return last.judged;
    }
    let ref = null;
    for (const x of thumbs) {
      if (now - x.t >= o.compareMs) {
        ref = x;
      }
    }
    // Early in a run no thumbnail is that old yet: the oldest there is.
    ref = ref || thumbs[0] || null;
    if (ref) {
      for (const m of edgeMotion(ref.grey, grey, cols, rows, o)) {
        held.push({ region: { x: m.x0 / cols, y: m.y0 / rows, w: (m.x1 - m.x0) / cols, h: (m.y1 - m.y0) / rows }, t: now });
      }
    }
    held = held.filter((h) => now - h.t <= o.holdMs);
    thumbs.push({ grey, cols, rows, t: now, judged: ref !== null });
    thumbs = thumbs.slice(-o.keep);
    // The first frame of a run has nothing to compare with: whatever stands
    // at a side may be coming in, so it must not be relayed.
    return ref !== null;
  }

  // What the relayed frame at `now` covers, in pixels of a vw x vh picture.
  function boxes(vw, vh, now) {
    return held.filter((h) => now - h.t <= o.holdMs)
      .map(({ region: r }) => ({ x: r.x * vw, y: r.y * vh, w: r.w * vw, h: r.h * vh }));
  }

  return {
    update,
    boxes,
    clear() {
      thumbs = [];
      held = [];
    }
  };
}
