// The camera: opening it, playing it inline, zoom and the view mode.
import { TEXTS } from "./texts.js";

const METADATA_TIMEOUT_MS = 6000;
const MAX_ZOOM = 8;

function byId(id) {
  return document.getElementById(id);
}

export const video = byId("camera");
const fitBtn = byId("fitBtn");
const zoomWrap = byId("zoomWrap");
const zoomLabel = byId("zoomLabel");
const zoomSlider = byId("zoomSlider");

// Resolves when `name` fires on `el`, rejects on "error" or after timeoutMs.
function waitEvent(el, name, timeoutMs) {
  return new Promise((resolve, reject) => {
    if (name === "loadedmetadata" && el.readyState >= 1) {
      resolve();
      return;
    }
    let timer = null;
    function cleanup() {
      el.removeEventListener(name, onEvent);
      el.removeEventListener("error", onError);
      clearTimeout(timer);
    }
    function onEvent() {
      cleanup();
      resolve();
    }
    function onError() {
      cleanup();
      reject(new Error("media error while waiting for " + name));
    }
    el.addEventListener(name, onEvent);
    el.addEventListener("error", onError);
    timer = setTimeout(() => {
      cleanup();
      reject(new Error("timed out waiting for " + name));
    }, timeoutMs);
  });
}

// play() returns undefined in old browsers; this always gives a promise.
export function playVideo() {
  return Promise.resolve().then(() => video.play());
}

// Opens the camera facing `facingMode` and plays it in the video element.
// `onPlayError(err)` hears of a first play that failed (a second is tried
// muted). Gives the stream.
export async function openCamera(facingMode, onPlayError) {
  if (!window.isSecureContext) {
    throw new Error(TEXTS.insecure);
  }
  if (!navigator.mediaDevices || typeof navigator.mediaDevices.getUserMedia !== "function") {
    throw new Error(TEXTS.noCameraApi);
  }
  const stream = await navigator.mediaDevices.getUserMedia({
    audio: false,
    video: {
      facingMode: { ideal: facingMode },
      width: { ideal: 1280 },
      height: { ideal: 720 },
      frameRate: { ideal: 30, max: 30 }
    }
  });
  video.autoplay = true;
  video.muted = true;
  video.playsInline = true;
  video.setAttribute("playsinline", "");
  video.setAttribute("webkit-playsinline", "");
  video.srcObject = stream;
  try {
    await waitEvent(video, "loadedmetadata", METADATA_TIMEOUT_MS);
  } catch {
    // Late metadata is not fatal: playback below may still bring it.
  }
  try {
    await playVideo();
  } catch (err) {
    onPlayError(err);
  }
  if (video.paused) {
    video.muted = true;
    await playVideo();
  }
  return stream;
}

function isFiniteNumber(v) {
  return typeof v === "number" && isFinite(v);
}

let zoomTrack = null;

export function hideZoom() {
  zoomTrack = null;
  zoomWrap.classList.add("hidden");
}

// Shows the zoom row when the camera track offers a zoom range.
export function configureZoom(track) {
  hideZoom();
  if (!track || typeof track.getCapabilities !== "function") {
    return;
  }
  try {
    const caps = track.getCapabilities() || {};
    const zoom = caps.zoom;
    if (!zoom || !isFiniteNumber(zoom.min) || !isFiniteNumber(zoom.max) || !(zoom.max > zoom.min)) {
      return;
    }
    let current = zoom.min;
    if (typeof track.getSettings === "function") {
      const settings = track.getSettings() || {};
      if (isFiniteNumber(settings.zoom)) {
        current = settings.zoom;
      }
    }
    zoomSlider.min = String(zoom.min);
    zoomSlider.max = String(Math.min(zoom.max, MAX_ZOOM));
    zoomSlider.step = String(zoom.step || 0.1);
    zoomSlider.value = String(current);
    zoomLabel.textContent = "カメラ " + current.toFixed(1) + "x";
    zoomTrack = track;
    zoomWrap.classList.remove("hidden");
  } catch (err) {
    console.warn("zoom capabilities", err);
    hideZoom();
  }
}

// Applies the slider's zoom; `onError(err)` hears of a refusal.
export async function applyZoom(onError) {
  if (!zoomTrack) {
    return;
  }
  const value = Number(zoomSlider.value);
  zoomLabel.textContent = "カメラ " + value.toFixed(1) + "x";
  try {
    await zoomTrack.applyConstraints({ advanced: [{ zoom: value }] });
  } catch (err) {
    onError(err);
  }
}

export function showViewMode(viewFit, facingMode) {
  video.style.objectFit = viewFit;
  video.style.transform = facingMode === "user" ? "scaleX(-1)" : "none";
  fitBtn.textContent = viewFit === "contain" ? "表示: 全体" : "表示: 画面いっぱい";
}
