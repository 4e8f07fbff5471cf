// Box geometry of the capture page: mapping camera boxes onto a canvas, the
// stream canvas size, where a marker lands, and whether the marker as drawn
// hides the part of a face that must never show. No DOM here, so all of it
// runs under node's test runner.

// Boxes are {x, y, w, h}: top-left corner and size.

export const MARKER_SCALE_MIN = 0.4;
export const MARKER_SCALE_MAX = 2.5;
// The marker's side is this many times the face box's larger side (at scale 1).
export const MARKER_SIDE = 1.5;
// How far the hidden part of a face reaches beyond its box, as a share of
// the box's larger side. At 0.21 the ellipse of the grown box holds the whole
// detection box, corners included (0.5 + 0.21 > 0.707), and the default
// emblem (a disc of 0.75 side) still hides it without a floor.
export const FACE_MARGIN = 0.21;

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

// The part of a face that must never show in a relayed frame: the ellipse
// inscribed in the face box grown by `margin`. (A face's eyes, nose and mouth
// lie inside the ellipse of its box; the box's corners are hair and
// background.)
export function faceEllipse(box, margin) {
  const g = growBox(box, margin);
  return { cx: g.x + g.w / 2, cy: g.y + g.h / 2, rx: g.w / 2, ry: g.h / 2 };
}

// Points spread over an ellipse: its outline and a grid inside it.
function ellipsePoints(e, steps) {
  const points = [];
  for (let i = 0; i < steps * 4; i++) {
    const a = (i / (steps * 4)) * Math.PI * 2;
    points.push([e.cx + e.rx * Math.cos(a), e.cy + e.ry * Math.sin(a)]);
  }
  for (let i = 0; i <= steps; i++) {
    for (let j = 0; j <= steps; j++) {
      const u = (i / steps) * 2 - 1;
      const v = (j / steps) * 2 - 1;
      if (u * u + v * v <= 1) {
        points.push([e.cx + u * e.rx, e.cy + v * e.ry]);
      }
    }
  }
  return points;
}

// Whether the marker as placed hides every point of the ellipse. The emblem's
// disc is opaque throughout. A custom image hides a point when the point lies
// on it and the image's alpha there is opaque: `mask` is the image's opacity
// on a grid ({width, height, opaque(ix, iy) -> boolean}), sampled in the
// image's own orientation (the drawing mirrors it when flip is set); without
// a mask the image counts as opaque.
export function markerHides(place, ellipse, mask) {
  const points = ellipsePoints(ellipse, 16);
  // A hair's tolerance so that an exactly fitting marker still counts.
  const eps = 1e-6 * Math.max(1, place.S);
  for (const [px, py] of points) {
    const dx = px - place.cx;
    const dy = py - place.cy;
    if (place.kind === "emblem") {
      if (dx * dx + dy * dy > (place.S / 2 + eps) * (place.S / 2 + eps)) {
        return false;
      }
      continue;
    }
    if (Math.abs(dx) > place.w / 2 + eps || Math.abs(dy) > place.h / 2 + eps) {
      return false;
    }
    if (mask) {
      let u = (dx + place.w / 2) / place.w;
      const v = (dy + place.h / 2) / place.h;
      if (place.flip) {
        u = 1 - u;
      }
      const ix = Math.min(mask.width - 1, Math.max(0, Math.floor(u * mask.width)));
      const iy = Math.min(mask.height - 1, Math.max(0, Math.floor(v * mask.height)));
      if (!mask.opaque(ix, iy)) {
        return false;
      }
    }
  }
  return true;
}
