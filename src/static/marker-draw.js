// Drawing one marker over one face box, into any 2D canvas context: the
// phone's overlay (faded as tracks age) and the relayed frame (always opaque,
// over an opaque floor wherever the marker would leave the face showing).
import { clearShare, faceRegion, markerHides, markerPlacement } from "./geometry.js";

// Opacity at or above which a custom image's pixel hides what is under it.
const OPAQUE_ALPHA = 250;
// Longer side of the grid on which a custom image's opacity is sampled.
const MASK_SIDE = 64;
// Cover frames, and the floor under a marker that leaves a face showing: no
// camera pixel under either. (The floor is lighter than the emblem's black,
// so the two stay apart in a picture.)
export const COVER_FILL = "#3d4249";
export const FLOOR_FILL = "#5a5f66";
// An image whose opacity is not known counts as see-through.
const SEE_THROUGH = { width: 1, height: 1, opaque: () => false };

function roundedRect(g, x, y, w, h, r) {
  g.beginPath();
  if (typeof g.roundRect === "function") {
    g.roundRect(x, y, w, h, r);
  } else {
    g.rect(x, y, w, h);
  }
}

// The built-in emblem, centred on the origin, size S.
function drawEmblem(g, S) {
  const r = S / 2;
  const FULL = Math.PI * 2;

  g.beginPath();
  g.arc(0, 0, r, 0, FULL);
  g.fillStyle = "#000"; // opaque: nothing of the face may show through
  g.fill();

  g.beginPath();
  g.arc(0, 0, 0.84 * r, 0, FULL);
  g.strokeStyle = "rgba(255,255,255,.96)";
  g.lineWidth = Math.max(3, 0.025 * S);
  g.stroke();

  g.fillStyle = "#fff";
  for (let i = 0; i < 8; i++) {
    g.save();
    g.rotate((i * Math.PI) / 4);
    roundedRect(g, -0.027 * S, -0.91 * r, 0.054 * S, 0.16 * S, 0.025 * S);
    g.fill();
    g.restore();
  }

  g.beginPath();
  g.ellipse(0, -0.035 * S, 0.18 * S, 0.095 * S, 0, 0, FULL);
  g.strokeStyle = "#fff";
  g.lineWidth = Math.max(4, 0.035 * S);
  g.stroke();

  g.beginPath();
  g.arc(0, -0.035 * S, 0.045 * S, 0, FULL);
  g.fillStyle = "#fff";
  g.fill();

  g.fillStyle = "#fff";
  g.font = "900 " + Math.max(10, 0.075 * S) + "px -apple-system,sans-serif";
  g.textAlign = "center";
  g.textBaseline = "middle";
  g.fillText("NO FACE", 0, 0.27 * S);
}

// An image's size: an <img>'s natural size, or a bitmap's or canvas's own.
function sizeOf(img) {
  return { w: img.naturalWidth || img.width || 0, h: img.naturalHeight || img.height || 0 };
}

// The custom image to draw, or null for the emblem: `marker` is {state,
// image, mask} as the page holds it.
function customImage(marker) {
  const img = marker.image;
  return marker.state && marker.state.custom && img && sizeOf(img).w > 0 ? img : null;
}

function drawPlaced(g, place, img, alpha) {
  g.save();
  g.globalAlpha = alpha;
  g.translate(place.cx, place.cy);
  if (place.flip) {
    g.scale(-1, 1);
  }
  if (img) {
    g.drawImage(img, -place.w / 2, -place.h / 2, place.w, place.h);
  } else {
    drawEmblem(g, place.S);
  }
  g.restore();
}

function placementFor(box, marker) {
  const img = customImage(marker);
  const config = (marker.state && marker.state.config) || {};
  const size = img ? sizeOf(img) : null;
  return { img, place: markerPlacement(box, config, size ? size.w / size.h : null) };
}

// One marker on the phone's overlay at opacity `alpha`.
export function drawMark(g, box, alpha, marker) {
  const { img, place } = placementFor(box, marker);
  drawPlaced(g, place, img, alpha);
}

// Whether the marker for this face box, as the settings place it, leaves
// part of the face region uncovered.
export function needsFloor(box, marker) {
  const { img, place } = placementFor(box, marker);
  return !markerHides(place, faceRegion(box), img ? marker.mask || SEE_THROUGH : null);
}

// The share of the face region under see-through parts of the custom image.
export function seeThroughShare(box, marker) {
  const { img, place } = placementFor(box, marker);
  return img ? clearShare(place, faceRegion(box), marker.mask || SEE_THROUGH) : 0;
}

// One marker in a relayed frame: opaque, and when the marker as placed would
// leave part of the face region visible, an opaque floor over it first.
export function drawRelayMark(g, box, marker) {
  const { img, place } = placementFor(box, marker);
  const q = faceRegion(box);
  if (!markerHides(place, q, img ? marker.mask || SEE_THROUGH : null)) {
    g.save();
    g.globalAlpha = 1;
    g.fillStyle = FLOOR_FILL;
    g.beginPath();
    g.moveTo(q.x + q.r, q.y);
    g.arcTo(q.x + q.w, q.y, q.x + q.w, q.y + q.h, q.r);
    g.arcTo(q.x + q.w, q.y + q.h, q.x, q.y + q.h, q.r);
    g.arcTo(q.x, q.y + q.h, q.x, q.y, q.r);
    g.arcTo(q.x, q.y, q.x + q.w, q.y, q.r);
    g.closePath();
    g.fill();
    g.restore();
  }
  drawPlaced(g, place, img, 1);
}

// The custom image's opacity on a small grid of its own aspect, for the
// floor decision. See-through when the pixels cannot be read.
export function imageMask(img) {
  try {
    const { w: iw, h: ih } = sizeOf(img);
    const fit = MASK_SIDE / Math.max(iw, ih);
    const w = Math.max(1, Math.round(iw * fit));
    const h = Math.max(1, Math.round(ih * fit));
    const canvas = document.createElement("canvas");
    canvas.width = w;
    canvas.height = h;
    const g = canvas.getContext("2d", { willReadFrequently: true });
    g.drawImage(img, 0, 0, w, h);
    const data = g.getImageData(0, 0, w, h).data;
    return { width: w, height: h, opaque: (ix, iy) => data[(iy * w + ix) * 4 + 3] >= OPAQUE_ALPHA };
  } catch (err) {
    console.warn("marker image opacity", err);
    return SEE_THROUGH;
  }
}
