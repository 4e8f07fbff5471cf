// Capture page: camera, face detection on exactly the frames that are sent,
// face markers, and the frame sender. The PC receives either a cover frame
// or a camera frame the detector ran on, with every face it found or still
// holds covered by an opaque marker (over an opaque floor where the marker
// settings would leave part of the face showing).
import { applyZoom, configureZoom, hideZoom, openCamera, playVideo, showViewMode, video } from "./camera.js";
import { createDetectorLoader, detectBoxes } from "./detector.js";
import { createEdgeWatch, greyCells, thumbSize } from "./edge-watch.js";
import { coverReason, sendDecision } from "./gate.js";
import { mapSourceBox, streamSize } from "./geometry.js";
import { COVER_FILL, FLOOR_FILL, drawMark, drawRelayMark } from "./marker-draw.js";
import { createMarkerSync } from "./marker-sync.js";
import { canvasToJPEG, postFrame } from "./sender.js";
import { TEXTS } from "./texts.js";
import { createTracker } from "./tracker.js";
import { diagnostic, hideDiagnostic, setPCStatus, setStatus } from "./ui.js";

const DETECT_INTERVAL = 75;       // ms between the starts of two detections
const FRAME_INTERVAL_MS = 100;
const FIRST_FRAME_DELAY_MS = 150;
const STREAM_MAX_SIDE = 960;
// A masked frame older than this is not sent: the analysis has stopped (a
// hidden page, a frozen camera), and a cover says so instead.
const STALE_MS = 500;


const overlay = document.getElementById("overlay");
const overlayCtx = overlay.getContext("2d");
const startBtn = document.getElementById("startBtn");
const switchBtn = document.getElementById("switchBtn");
const fitBtn = document.getElementById("fitBtn");
const zoomSlider = document.getElementById("zoomSlider");

let stream = null;
let cameraTrack = null;
let cameraLive = false;
let facingMode = "user";
let viewFit = "contain";
let loopStarted = false;
// A press of start or switch while a start is under way is ignored, so two
// starts never race for the camera.
let cameraStarting = false;
let cameraStarted = false;
// Counts camera runs: a composite of an earlier run is never sent in a later one.
let cameraRun = 0;
let notPaired = false;

const tracker = createTracker();
const edgeWatch = createEdgeWatch();
// Each thumbnail cell is the mean of THUMB_SAMPLE x THUMB_SAMPLE pixels read here.
const THUMB_SAMPLE = 5;
const thumbCanvas = document.createElement("canvas");
const thumbCtx = thumbCanvas.getContext("2d", { willReadFrequently: true });
const markerSync = createMarkerSync(onRefused);
const loader = createDetectorLoader(onDetectorChange);
let lastDetect = 0;

// The camera frame the detector runs on, at the camera's own size, and the
// stream canvas, which holds what the next post sends.
const frameCanvas = document.createElement("canvas");
const frameCtx = frameCanvas.getContext("2d");
const streamCanvas = document.createElement("canvas");
const streamCtx = streamCanvas.getContext("2d");
// What the stream canvas holds: null before the first composite of a run.
let composed = null;

function gateState() {
  return { detector: loader.state, cameraLive, notPaired };
}

function detectorStatusText() {
  switch (loader.state) {
    case "ready":
      return TEXTS.searching;
    case "failed":
      return TEXTS.detectorFailed;
    case "timedout":
      return TEXTS.detectorTimedOut;
    default:
      return TEXTS.detectorLoading;
  }
}

function onDetectorChange() {
  if (stream) {
    setStatus(detectorStatusText());
  }
  if (loader.problem) {
    diagnostic("detector", ...loader.problem);
  } else {
    hideDiagnostic("detector");
  }
}

function onRefused(status) {
  if (status === 403 && !notPaired) {
    notPaired = true;
    stopFrameRelay();
    setPCStatus(TEXTS.pcNotPaired);
    diagnostic("pairing", new Error(TEXTS.notPaired));
  }
}

function stopCamera() {
  stopFrameRelay();
  if (stream) {
    stream.getTracks().forEach((t) => t.stop());
  }
  stream = null;
  cameraTrack = null;
  cameraLive = false;
  hideZoom();
  video.srcObject = null;
  tracker.clear();
  edgeWatch.clear();
  composed = null;
  lastDetect = 0;
}

async function runCameraStart() {
  // A restart tries a failed detector load again; the first start keeps the
  // load error on screen.
  const retryDetector = cameraStarted && !loader.detector && loader.problem !== null;
  hideDiagnostic();
  if (retryDetector) {
    loader.load();
  }
  stopCamera();
  setStatus(TEXTS.askingCamera);
  stream = await openCamera(facingMode, (err) => diagnostic("camera", err, TEXTS.cannotPlay));
  cameraRun += 1;
  cameraTrack = stream.getVideoTracks()[0] || null;
  cameraLive = !!cameraTrack && cameraTrack.readyState === "live";
  if (cameraTrack) {
    const run = cameraRun;
    cameraTrack.addEventListener("ended", () => {
      if (run === cameraRun) {
        cameraLive = false;
        setStatus(TEXTS.cameraStopped);
      }
    });
  }
  configureZoom(cameraTrack);
  switchBtn.disabled = false;
  fitBtn.disabled = false;
  startBtn.textContent = "再起動";
  cameraStarted = true;
  showViewMode(viewFit, facingMode);
  setStatus(detectorStatusText());
  if (loader.problem) {
    diagnostic("detector", ...loader.problem);
  }
  fitCanvas();
  if (!loopStarted) {
    loopStarted = true;
    requestAnimationFrame(loop);
  }
  startFrameRelay();
}

async function startCamera() {
  if (cameraStarting) {
    return;
  }
  cameraStarting = true;
  try {
    await runCameraStart();
  } catch (err) {
    setStatus(TEXTS.cameraError);
    diagnostic("camera", err, TEXTS.cannotStartCamera);
  } finally {
    cameraStarting = false;
  }
}

function switchCamera() {
  if (cameraStarting) {
    return;
  }
  facingMode = facingMode === "user" ? "environment" : "user";
  startCamera();
}

// Sizes the overlay for the device pixel ratio (at most 2), clears it, and
// returns the viewport size in CSS pixels; drawing is in CSS pixels.
function fitCanvas() {
  const ratio = Math.min(window.devicePixelRatio || 1, 2);
  const width = window.innerWidth;
  const height = window.innerHeight;
  const pixelWidth = Math.round(width * ratio);
  const pixelHeight = Math.round(height * ratio);
  if (overlay.width !== pixelWidth || overlay.height !== pixelHeight) {
    overlay.width = pixelWidth;
    overlay.height = pixelHeight;
    overlay.style.width = width + "px";
    overlay.style.height = height + "px";
  }
  overlayCtx.setTransform(ratio, 0, 0, ratio, 0, 0);
  overlayCtx.clearRect(0, 0, width, height);
  return { width, height };
}

function fitStreamCanvas() {
  const size = streamSize(video.videoWidth, video.videoHeight, STREAM_MAX_SIDE);
  if (streamCanvas.width !== size.width || streamCanvas.height !== size.height) {
    streamCanvas.width = size.width;
    streamCanvas.height = size.height;
  }
  return size;
}

function loop(now) {
  if (!stream) {
    loopStarted = false;
    return;
  }
  const view = fitCanvas();
  analyse(now);
  renderScreen(now, view);
  requestAnimationFrame(loop);
}

// An opaque cover frame at the stream size with the reason, so the viewer
// still shows that the phone is connected and why there is no picture.
function drawCover(reason, now) {
  const size = fitStreamCanvas();
  if (composed && composed.kind === "cover" && composed.reason === reason && composed.run === cameraRun
      && composed.width === size.width && composed.height === size.height) {
    composed.at = now; // the same cover is on the canvas already
    return;
  }
  streamCtx.setTransform(1, 0, 0, 1, 0, 0);
  streamCtx.globalAlpha = 1;
  streamCtx.fillStyle = COVER_FILL;
  streamCtx.fillRect(0, 0, size.width, size.height);
  streamCtx.fillStyle = "#fff";
  streamCtx.font = "700 " + Math.max(14, Math.round(Math.min(size.width, size.height) * 0.045)) + "px -apple-system,sans-serif";
  streamCtx.textAlign = "center";
  streamCtx.textBaseline = "middle";
  streamCtx.fillText(reason, size.width / 2, size.height / 2, size.width * 0.92);
  composed = { kind: "cover", at: now, run: cameraRun, reason, width: size.width, height: size.height };
}

// One analysis: the current camera frame is grabbed once, the detector runs
// on it, and that same frame is composited with the markers of this
// detection into the stream canvas. Before the camera has a frame nothing is
// drawn; while the detector cannot run, a cover.
function analyse(now) {
  const ready = video.readyState >= 2 && video.videoWidth > 0 && video.videoHeight > 0;
  const reason = coverReason(gateState());
  if (reason) {
    if (ready || composed) {
      drawCover(reason, now);
    }
    return;
  }
  if (!ready || now - lastDetect < DETECT_INTERVAL) {
    return;
  }
  lastDetect = now;
  const vw = video.videoWidth;
  const vh = video.videoHeight;
  if (frameCanvas.width !== vw || frameCanvas.height !== vh) {
    frameCanvas.width = vw;
    frameCanvas.height = vh;
  }
  frameCtx.drawImage(video, 0, 0, vw, vh);
  let boxes;
  try {
    boxes = detectBoxes(loader.detector, frameCanvas, now);
  } catch (err) {
    setStatus(TEXTS.detectError);
    diagnostic("detection", err, TEXTS.detectionFailed);
    drawCover(TEXTS.coverDetectError, now);
    return;
  }
  hideDiagnostic("detection");
  const frame = { width: vw, height: vh };
  tracker.update(boxes, now, frame);
  const count = tracker.visible(now).length;
  setStatus(count > 0 ? TEXTS.tracking(count) : TEXTS.searching);
  if (!watchEdges(vw, vh, now)) {
    // A camera run's first frame: the side edges cannot be judged yet.
    drawCover(TEXTS.coverStale, now);
    return;
  }
  composeMasked(vw, vh, now);
}

// A grey thumbnail of the analysed frame for the side edges' motion.
function watchEdges(vw, vh, now) {
  const { cols, rows } = thumbSize(vw, vh);
  const w = cols * THUMB_SAMPLE;
  const h = rows * THUMB_SAMPLE;
  if (thumbCanvas.width !== w || thumbCanvas.height !== h) {
    thumbCanvas.width = w;
    thumbCanvas.height = h;
  }
  thumbCtx.imageSmoothingQuality = "high";
  thumbCtx.drawImage(frameCanvas, 0, 0, w, h);
  return edgeWatch.update(greyCells(thumbCtx.getImageData(0, 0, w, h).data, cols, rows, THUMB_SAMPLE), cols, rows, now);
}

function composeMasked(vw, vh, now) {
  const size = fitStreamCanvas();
  const mirror = facingMode === "user";
  streamCtx.setTransform(1, 0, 0, 1, 0, 0);
  streamCtx.globalAlpha = 1;
  if (mirror) {
    streamCtx.translate(size.width, 0);
    streamCtx.scale(-1, 1);
  }
  streamCtx.drawImage(frameCanvas, 0, 0, size.width, size.height);
  streamCtx.setTransform(1, 0, 0, 1, 0, 0);
  // Motion at a side edge, under the markers: what may be a face walking in.
  streamCtx.fillStyle = FLOOR_FILL;
  for (const box of edgeWatch.boxes(vw, vh, now)) {
    const mapped = mapSourceBox(box, vw, vh, size.width, size.height, "contain", mirror);
    if (mapped) {
      streamCtx.fillRect(mapped.x, mapped.y, mapped.w, mapped.h);
    }
  }
  for (const box of tracker.relayBoxes({ width: vw, height: vh }, now)) {
    const mapped = mapSourceBox(box, vw, vh, size.width, size.height, "contain", mirror);
    if (mapped) {
      drawRelayMark(streamCtx, mapped, markerSync.marker);
    }
  }
  composed = { kind: "masked", at: now, run: cameraRun };
}

// The phone's own overlay: eased boxes, faded as tracks age, and a shade
// with its reason where the PC sees motion at a side edge covered.
function renderScreen(now, view) {
  tracker.animate();
  const mirror = facingMode === "user";
  const vw = video.videoWidth;
  const vh = video.videoHeight;
  for (const edge of edgeWatch.boxes(vw, vh, now)) {
    const box = mapSourceBox(edge, vw, vh, view.width, view.height, viewFit, mirror);
    if (box) {
      overlayCtx.globalAlpha = 0.55;
      overlayCtx.fillStyle = FLOOR_FILL;
      overlayCtx.fillRect(box.x, box.y, box.w, box.h);
      overlayCtx.globalAlpha = 1;
      overlayCtx.fillStyle = "#fff";
      overlayCtx.font = "600 12px -apple-system,sans-serif";
      overlayCtx.textAlign = "left";
      overlayCtx.textBaseline = "top";
      overlayCtx.fillText(TEXTS.edgeMotion, box.x + 4, box.y + 4, Math.max(20, box.w - 8));
    }
  }
  for (const track of tracker.tracks) {
    const box = mapSourceBox(track.current, video.videoWidth, video.videoHeight, view.width, view.height, viewFit, mirror);
    if (box) {
      drawMark(overlayCtx, box, tracker.alpha(track, now), markerSync.marker);
    }
  }
}

// ---------------------------------------------------------------------
// Frame sender

let frameTimer = null;
let frameSending = false;
let sentFrames = 0;
// Bumped by every start and stop, so that a post begun by an earlier run of
// the sender cannot clear the in-flight mark or count toward a later run.
let relayRun = 0;

async function sendCompositeFrame() {
  if (frameSending || !stream || notPaired) {
    return;
  }
  const now = performance.now();
  const decision = sendDecision(composed, now, cameraRun, STALE_MS);
  if (decision === "skip") {
    return;
  }
  if (decision === "stale") {
    drawCover(TEXTS.coverStale, now);
  }
  const kind = composed.kind;
  const run = relayRun;
  frameSending = true;
  try {
    await postFrame(await canvasToJPEG(streamCanvas));
    if (run === relayRun) {
      sentFrames += 1;
      hideDiagnostic("send");
      if (kind === "cover") {
        setPCStatus(TEXTS.pcSendingCover);
      } else {
        setPCStatus(sentFrames < 3 ? TEXTS.pcStarting : TEXTS.pcSending);
      }
    }
  } catch (err) {
    if (err && err.notPaired) {
      onRefused(403);
    } else if (run === relayRun) {
      setPCStatus(TEXTS.pcError);
      diagnostic("send", err, TEXTS.cannotSend);
    }
  } finally {
    if (run === relayRun) {
      frameSending = false;
    }
  }
}

function startFrameRelay() {
  if (frameTimer !== null) {
    clearInterval(frameTimer);
  }
  relayRun += 1;
  frameSending = false;
  sentFrames = 0;
  if (notPaired) {
    return;
  }
  setPCStatus(TEXTS.pcPreparing);
  frameTimer = setInterval(sendCompositeFrame, FRAME_INTERVAL_MS);
  setTimeout(sendCompositeFrame, FIRST_FRAME_DELAY_MS);
}

function stopFrameRelay() {
  if (frameTimer !== null) {
    clearInterval(frameTimer);
    frameTimer = null;
  }
  relayRun += 1;
  frameSending = false;
}

// ---------------------------------------------------------------------
// Start-up

markerSync.start();
startBtn.addEventListener("click", startCamera);
switchBtn.addEventListener("click", switchCamera);
fitBtn.addEventListener("click", () => {
  viewFit = viewFit === "contain" ? "cover" : "contain";
  showViewMode(viewFit, facingMode);
});
zoomSlider.addEventListener("input", () => applyZoom((err) => diagnostic("camera", err, TEXTS.cannotZoom)));
window.addEventListener("resize", fitCanvas);
window.addEventListener("pagehide", () => {
  stopFrameRelay();
  markerSync.stop();
});
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible" && stream && video.paused) {
    playVideo().catch((err) => diagnostic("camera", err, TEXTS.cannotPlay));
  }
});

loader.load();
