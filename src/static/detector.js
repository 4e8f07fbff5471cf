// Loading the face detector from the program's vision cache, with a watchdog
// and a readable reason when it fails, and running it on one frame.
import { TEXTS } from "./texts.js";

const VISION_MODULE = "/vendor/vision_bundle.mjs";
const VISION_WASM_BASE = "/vendor/wasm";
const FACE_MODEL = "/vendor/blaze_face_short_range.tflite";
const WATCHDOG_MS = 60000;
const MIN_CONFIDENCE = 0.5;

// A failed import or model load says little about why ("Failed to fetch
// dynamically imported module"); the program's /vendor/ error reply carries
// the reason. Gives the first such reason among `paths`, or null.
async function vendorFailure(paths) {
  for (const path of paths) {
    try {
      const res = await fetch(path, { cache: "no-store" });
      if (!res.ok) {
        const reason = (await res.text()).trim();
        return (reason || "HTTP " + res.status) + " (" + path + ")";
      }
      if (res.body && typeof res.body.cancel === "function") {
        res.body.cancel().catch(() => {});
      }
    } catch {
      return null; // unreachable: the load error itself says so
    }
  }
  return null;
}

// `onChange()` is called whenever `state` or `problem` changes. State:
// "loading", "ready", "failed" (final for this attempt) or "timedout" (the
// watchdog fired; a late success still makes it ready). `problem` holds the
// arguments for the page's diagnostic, or null.
export function createDetectorLoader(onChange) {
  const loader = { state: "loading", detector: null, problem: null, load };
  let attempts = 0;
  let watchdog = null;

  function disarm() {
    if (watchdog !== null) {
      clearTimeout(watchdog);
      watchdog = null;
    }
  }

  async function load() {
    const attempt = ++attempts;
    loader.state = "loading";
    loader.problem = null;
    disarm();
    watchdog = setTimeout(() => {
      watchdog = null;
      if (loader.detector || attempt !== attempts) {
        return;
      }
      loader.state = "timedout";
      loader.problem = [new Error(TEXTS.detectorWatchdog)];
      onChange();
    }, WATCHDOG_MS);

    // A browser may keep a failed module import for its URL: a retry asks anew.
    const moduleURL = attempt === 1 ? VISION_MODULE : VISION_MODULE + "?retry=" + attempt;
    let probes = [moduleURL];
    try {
      const vision = await import(moduleURL);
      probes = [VISION_WASM_BASE + "/vision_wasm_internal.js", VISION_WASM_BASE + "/vision_wasm_internal.wasm", FACE_MODEL];
      const fileset = await vision.FilesetResolver.forVisionTasks(VISION_WASM_BASE);
      const options = {
        baseOptions: { modelAssetPath: FACE_MODEL },
        runningMode: "VIDEO",
        minDetectionConfidence: MIN_CONFIDENCE,
        minSuppressionThreshold: 0.3
      };
      const gpuOptions = { ...options, baseOptions: { ...options.baseOptions, delegate: "GPU" } };
      let created;
      try {
        created = await vision.FaceDetector.createFromOptions(fileset, gpuOptions);
      } catch (gpuErr) {
        console.info("GPU face detector unavailable, using the default delegate", gpuErr);
        created = await vision.FaceDetector.createFromOptions(fileset, options);
      }
      if (loader.detector) {
        return; // an earlier attempt came in late and won
      }
      // Any attempt that succeeds is taken, also one the watchdog gave up on.
      disarm();
      loader.detector = created;
      loader.state = "ready";
      loader.problem = null;
      onChange();
    } catch (err) {
      if (attempt !== attempts || loader.detector) {
        return;
      }
      disarm();
      const cause = await vendorFailure(probes);
      if (attempt !== attempts || loader.detector) {
        return;
      }
      loader.state = "failed";
      loader.problem = [err, TEXTS.cannotLoadDetector, cause, TEXTS.detectorAdvice];
      onChange();
    }
  }

  return loader;
}

// Faces the detector finds in one frame, as boxes in the frame's pixels.
// Detections without a box are dropped; a missing list counts as empty.
export function detectBoxes(detector, source, now) {
  const result = detector.detectForVideo(source, now);
  const detections = (result && result.detections) || [];
  const boxes = [];
  for (const d of detections) {
    const bb = d && d.boundingBox;
    if (bb) {
      boxes.push({ x: bb.originX, y: bb.originY, w: bb.width, h: bb.height });
    }
  }
  return boxes;
}
