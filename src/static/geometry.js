// Box geometry of the capture page: mapping camera boxes onto a canvas, the
// stream canvas size, where a marker lands, and whether the marker as drawn
// hides the part of a face that must never show. No DOM here, so all of it
// runs under node's test runner.

// Boxes are {x, y, w, h}: top-left corner and size.

export const MARKER_SCALE_MIN = 0.4;
export const MARKER_SCALE_MAX = 2.5;
// The marker's side is this many times the face box's larger side (at scale 1).
export const MARKER_SIDE = 1.5;
// The part of a face that must never show is its box grown by FACE_MARGIN
// of the box's larger side on every side, with corners rounded by
// FACE_CORNER of that side: the rounding keeps the default emblem (a disc of
// 0.75 side around the centre) hiding all of it without a floor (its
// farthest point lies 0.745 side out), while the box's own corners stay
// 0.038 side inside it.
export const FACE_MARGIN = 0.1;
export const FACE_CORNER = 0.25;

export function copyBox(b) {
  return { x: b.x, y: b.y, w: b.w, h: b.h };
}

// The smallest box holding every box of the list; null for an empty list.
export function unionBox(boxes) {
  if (!boxes.length) {
    return null;
  }
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const b of boxes) {
    x0 = Math.min(x0, b.x);
    y0 = Math.min(y0, b.y);
    x1 = Math.max(x1, b.x + b.w);
    y1 = Math.max(y1, b.y + b.h);
  }
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}

// The box grown on every side by `margin` times its larger side.
export function growBox(b, margin) {
  const d = Math.max(b.w, b.h) * margin;
  return { x: b.x - d, y: b.y - d, w: b.w + 2 * d, h: b.h + 2 * d };
}

// Maps a box in pixels of a source picture (srcW x srcH) onto a destination
// of W x H laid out like CSS object-fit ("contain" or "cover", centred),
// optionally mirrored left to right. Null while the source has no size.
export function mapSourceBox(box, srcW, srcH, W, H, fit, mirror) {
  if (!srcW || !srcH) {
    return null;
  }
  const scale = fit === "contain" ? Math.min(W / srcW, H / srcH) : Math.max(W / srcW, H / srcH);
  const left = (W - srcW * scale) / 2;
  const top = (H - srcH * scale) / 2;
  const mapped = { x: left + box.x * scale, y: top + box.y * scale, w: box.w * scale, h: box.h * scale };
  if (mirror) {
    mapped.x = W - mapped.x - mapped.w;
  }
  return mapped;
}

// The relayed picture's size for a camera picture: at most maxSide on either
// side, never enlarged, 2 px at least. A camera without a size yet counts as
// 1280 x 720.
export function streamSize(srcW, srcH, maxSide) {
  const w = srcW || 1280;
  const h = srcH || 720;
  const scale = Math.min(1, maxSide / w, maxSide / h);
  return { width: Math.max(2, Math.round(w * scale)), height: Math.max(2, Math.round(h * scale)) };
}

function numberOr(value, fallback) {
  const n = Number(value);
  return Number.isFinite(n) ? n : fallback;
}

// The marker's scale setting as drawn: 1 for 0 or anything not a number,
// else clamped to the allowed range.
export function markerScale(config) {
  let scale = Number(config && config.scale);
  if (!scale || Number.isNaN(scale)) {
    scale = 1;
  }
  return Math.min(MARKER_SCALE_MAX, Math.max(MARKER_SCALE_MIN, scale));
}

// Where the marker for a face box lands: its centre, its side S, and the
// rectangle it fills (a custom image keeps its aspect inside S x S; the
// emblem is a disc of diameter S). `aspect` is the custom image's width over
// height, or null for the emblem.
export function markerPlacement(box, config, aspect) {
  const cfg = config || {};
  const S = Math.max(box.w, box.h) * MARKER_SIDE * markerScale(cfg);
  const cx = box.x + box.w / 2 + numberOr(cfg.offsetX, 0);
  const cy = box.y + box.h / 2 + numberOr(cfg.offsetY, 0);
  if (aspect === null || aspect === undefined || !(aspect > 0)) {
    return { kind: "emblem", cx, cy, S, w: S, h: S, flip: cfg.flipH === true };
  }
  const w = aspect >= 1 ? S : S * aspect;
  const h = aspect >= 1 ? S / aspect : S;
  return { kind: "image", cx, cy, S, w, h, flip: cfg.flipH === true };
}

// The part of a face that must never show in a relayed frame: the face box
// grown by the margin, corners rounded (see FACE_MARGIN).
export function faceRegion(box, margin = FACE_MARGIN, corner = FACE_CORNER) {
  const g = growBox(box, margin);
  const r = Math.min(Math.max(box.w, box.h) * corner, g.w / 2, g.h / 2);
  return { x: g.x, y: g.y, w: g.w, h: g.h, r };
}

// Whether a point lies in a rounded rectangle.
export function inRegion(q, px, py) {
  const cx = Math.min(Math.max(px, q.x + q.r), q.x + q.w - q.r);
  const cy = Math.min(Math.max(py, q.y + q.r), q.y + q.h - q.r);
  const dx = px - cx;
  const dy = py - cy;
  return px >= q.x && px <= q.x + q.w && py >= q.y && py <= q.y + q.h && dx * dx + dy * dy <= q.r * q.r + 1e-9;
}

// Points spread over a rounded rectangle: its outline and a grid inside.
function regionPoints(q, steps) {
  const points = [];
  const corners = [
    [q.x + q.w - q.r, q.y + q.h - q.r, 0],
    [q.x + q.r, q.y + q.h - q.r, Math.PI / 2],
    [q.x + q.r, q.y + q.r, Math.PI],
    [q.x + q.w - q.r, q.y + q.r, (3 * Math.PI) / 2]
  ];
  for (const [cx, cy, a0] of corners) {
    for (let i = 0; i <= steps; i++) {
      const a = a0 + (i / steps) * (Math.PI / 2);
      points.push([cx + q.r * Math.cos(a), cy + q.r * Math.sin(a)]);
    }
  }
  for (let i = 0; i <= steps; i++) {
    for (let j = 0; j <= steps; j++) {
      const px = q.x + (i / steps) * q.w;
      const py = q.y + (j / steps) * q.h;
      if (inRegion(q, px, py)) {
        points.push([px, py]);
      }
    }
  }
  return points;
}

// How the marker as placed treats each point of the face region: counts of
// points it hides, of points on a see-through part of a custom image, and of
// points beyond the marker's edge. The emblem's disc is opaque throughout. A
// custom image hides a point when its alpha there is opaque: `mask` is the
// image's opacity on a grid ({width, height, opaque(ix, iy) -> boolean}),
// sampled in the image's own orientation (the drawing mirrors it when flip is
// set); without a mask the image counts as opaque.
function coverage(place, region, mask) {
  // A hair's tolerance so that an exactly fitting marker still counts.
  const eps = 1e-6 * Math.max(1, place.S);
  const counts = { hidden: 0, clear: 0, outside: 0, all: 0 };
  for (const [px, py] of regionPoints(region, 24)) {
    counts.all++;
    counts[pointState(place, mask, px - place.cx, py - place.cy, eps)]++;
  }
  return counts;
}

function pointState(place, mask, dx, dy, eps) {
  if (place.kind === "emblem") {
    return dx * dx + dy * dy <= (place.S / 2 + eps) * (place.S / 2 + eps) ? "hidden" : "outside";
  }
  if (Math.abs(dx) > place.w / 2 + eps || Math.abs(dy) > place.h / 2 + eps) {
    return "outside";
  }
  if (!mask) {
    return "hidden";
  }
  let u = (dx + place.w / 2) / place.w;
  const v = (dy + place.h / 2) / place.h;
  if (place.flip) {
    u = 1 - u;
  }
  const ix = Math.min(mask.width - 1, Math.max(0, Math.floor(u * mask.width)));
  const iy = Math.min(mask.height - 1, Math.max(0, Math.floor(v * mask.height)));
  return mask.opaque(ix, iy) ? "hidden" : "clear";
}

// The share of the face region that the marker as placed leaves showing
// (0: it hides all of it).
export function uncoveredShare(place, region, mask) {
  const c = coverage(place, region, mask);
  return c.all ? (c.clear + c.outside) / c.all : 0;
}

// The share of the face region under see-through parts of a custom image.
export function clearShare(place, region, mask) {
  const c = coverage(place, region, mask);
  return c.all ? c.clear / c.all : 0;
}

// Whether the marker as placed hides every point of the face region.
export function markerHides(place, region, mask) {
  return uncoveredShare(place, region, mask) === 0;
}
