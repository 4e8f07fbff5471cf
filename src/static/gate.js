// What the relayed picture may show. The PC gets either an opaque cover
// frame with its reason, or a camera frame that the detector ran on with
// every face it found (or still holds) covered. No DOM here.
import { TEXTS } from "./texts.js";

// Why the relayed frame must be a cover, or null when a detection may run
// and its frame be relayed masked. `s`: {detector: "loading" | "ready" |
// "failed" | "timedout", cameraLive, notPaired}. (A detection that throws
// covers its own frame; the next one is tried.)
export function coverReason(s) {
  if (s.notPaired) {
    return TEXTS.coverNotPaired;
  }
  if (!s.cameraLive) {
    return TEXTS.coverCameraStopped;
  }
  if (s.detector === "failed") {
    return TEXTS.coverDetectorFailed;
  }
  if (s.detector === "timedout") {
    return TEXTS.coverDetectorSlow;
  }
  if (s.detector !== "ready") {
    return TEXTS.coverDetectorLoading;
  }
  return null;
}

// Whether the stream canvas may be posted now. `composed` says what the
// canvas holds: null before the first composite, else {kind: "cover" |
// "masked", at: time it was composed, run: the camera run it belongs to}.
// Gives "send", "skip" (nothing to send: no composite of this camera run yet)
// or "stale" (a masked frame older than maxAgeMs: the analysis stopped, so it
// no longer shows the camera as it is, and a cover must be drawn first).
export function sendDecision(composed, now, run, maxAgeMs) {
  if (!composed || composed.run !== run) {
    return "skip";
  }
  if (composed.kind === "masked" && now - composed.at > maxAgeMs) {
    return "stale";
  }
  return "send";
}
