// The page's copy of the marker state and the decoded custom image, kept in
// step with the program: each request waits until the marker version moves
// past the one held (or some 25 s), so a change arrives as it is made.
import { imageMask } from "./marker-draw.js";

// After a failed or refused request, the next one waits this long; a 503
// (too many waiting) says how long in Retry-After.
const RETRY_MS = 850;
// An answer that came back sooner than this without a change did not wait
// (a program that does not know "after"): the next request waits RETRY_MS.
const NO_WAIT_MS = 200;

// The end-to-end test's record of when a new image was ready to draw (ms
// since the epoch), when it asks for one by setting globalThis.__lqMarkerLog
// to an array.
function noteImage() {
  const log = globalThis.__lqMarkerLog;
  if (Array.isArray(log) && log.length < 1000) {
    log.push(["image", Date.now()]);
  }
}

// `onRefused(status)` is told about a refused poll (403: not paired).
export function createMarkerSync(onRefused) {
  const marker = {
    state: { custom: false, version: 0, config: { scale: 1, offsetX: 0, offsetY: 0, flipH: false } },
    image: null,
    mask: null
  };
  let running = false;
  let aborter = null;
  let retryTimer = null;
  let lastFailed = false;  // the last request failed (no answer, or no JSON)
  // Replies and image loads can finish out of order on a slow network. Each
  // request is numbered, and a result older than one already applied is
  // dropped. (Versions restart with the program, so they cannot order
  // replies by themselves.)
  let requestSeq = 0;
  let appliedSeq = 0;
  let imageSeq = 0;
  let imageAppliedSeq = 0;

  // `data`: the image as the state's answer carried it (a data: URL), so
  // no second request stands between a new image and the next frame.
  function loadImage(version, data) {
    const seq = ++imageSeq;
    const img = new Image();
    img.decoding = "async";
    img.onload = () => {
      if (seq > imageAppliedSeq) {
        imageAppliedSeq = seq;
        // Image and opacity change together, so a relayed frame never judges
        // one image by another's opacity.
        marker.mask = imageMask(img);
        marker.image = img;
        noteImage();
      }
    };
    img.onerror = () => {
      if (seq > imageAppliedSeq) {
        imageAppliedSeq = seq;
        marker.image = null;
        marker.mask = null;
      }
    };
    img.src =
      typeof data === "string" && data.startsWith("data:image/")
        ? data
        : "/marker/image?v=" + encodeURIComponent(String(version)) + "&ts=" + Date.now();
  }

  // One request: `after` (a version) makes it wait for a change. Resolves
  // to how long to pause before the next one (0: ask again at once).
  async function refresh(after) {
    const seq = ++requestSeq;
    const askedAt = Date.now();
    lastFailed = false;
    try {
      const wait = after === undefined ? "" : "after=" + encodeURIComponent(String(after)) + "&";
      aborter = typeof AbortController === "function" ? new AbortController() : null;
      const res = await fetch("/marker/state?" + wait + "image=inline&ts=" + askedAt, {
        cache: "no-store",
        signal: aborter ? aborter.signal : undefined
      });
      if (!res.ok) {
        if (onRefused) {
          onRefused(res.status);
        }
        const retryAfter = Number(res.headers.get("Retry-After"));
        return retryAfter > 0 ? retryAfter * 1000 : RETRY_MS;
      }
      const answer = await res.json();
      if (!answer || typeof answer !== "object") {
        throw new Error("marker state is not an object");
      }
      const { imageData, ...next } = answer;
      if (seq < appliedSeq) {
        return 0;
      }
      appliedSeq = seq;
      const changed = next.version !== marker.state.version || next.custom !== marker.state.custom;
      marker.state = next;
      if (next.custom && changed) {
        loadImage(next.version, imageData);
      } else if (!next.custom) {
        imageAppliedSeq = imageSeq; // loads still under way are stale
        marker.image = null;
        marker.mask = null;
      }
      return !changed && Date.now() - askedAt < NO_WAIT_MS && after !== undefined ? RETRY_MS : 0;
    } catch (err) {
      if (running) {
        console.warn("marker sync", err);
      }
      lastFailed = true;
      return RETRY_MS;
    } finally {
      aborter = null;
    }
  }

  // The first request answers at once; each next one waits on the version held.
  async function follow() {
    let pause = await refresh();
    while (running) {
      if (pause > 0) {
        await new Promise((resolve) => {
          retryTimer = setTimeout(resolve, pause);
        });
        retryTimer = null;
        if (!running) {
          return;
        }
      }
      // After a failure the state is read whole again: the program may have
      // restarted, and its versions with it.
      pause = await refresh(lastFailed ? undefined : marker.state.version);
    }
  }

  return {
    marker,
    start() {
      if (running) {
        return;
      }
      running = true;
      follow();
    },
    stop() {
      running = false;
      if (retryTimer !== null) {
        clearTimeout(retryTimer);
        retryTimer = null;
      }
      if (aborter) {
        aborter.abort();
      }
    }
  };
}
