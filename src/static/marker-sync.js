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

async function decodeBitmap(src) {
  const res = await fetch(src, { cache: "no-store" });
  if (!res.ok) {
    throw new Error("marker image: HTTP " + res.status);
  }
  return createImageBitmap(await res.blob());
}

function decodeElement(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.decoding = "async";
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error("marker image: not loaded"));
    img.src = src;
  });
}

// The end-to-end test's record of when a new marker image was ready on the
// page ([what, ms since the epoch, version]), when it asks for one by setting
// globalThis.__lqMarkerLog to an array.
function noteMarker(what, version) {
  const log = globalThis.__lqMarkerLog;
  if (Array.isArray(log) && log.length < 20000) {
    log.push([what, Date.now(), version]);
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

  // The new image replaces the old one only once it is decoded, so a
  // relayed frame is never without a marker during a change. Where the
  // browser can, the image is fetched and decoded off the main thread
  // (createImageBitmap), else by an <img>.
  function loadImage(version) {
    const seq = ++imageSeq;
    const src = "/marker/image?v=" + encodeURIComponent(String(version)) + "&ts=" + Date.now();
    const apply = (img) => {
      if (seq > imageAppliedSeq) {
        imageAppliedSeq = seq;
        // Image and opacity change together, so a relayed frame never judges
        // one image by another's opacity.
        marker.mask = img ? imageMask(img) : null;
        marker.image = img;
        noteMarker("image", version);
      } else if (img && typeof img.close === "function") {
        img.close();
      }
    };
    const decoded = typeof createImageBitmap === "function" ? decodeBitmap(src) : decodeElement(src);
    decoded.then(apply, (err) => {
      console.warn("marker image", err);
      apply(null);
    });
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
      const res = await fetch("/marker/state?" + wait + "ts=" + askedAt, {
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
      const next = await res.json();
      if (!next || typeof next !== "object") {
        throw new Error("marker state is not an object");
      }
      if (seq < appliedSeq) {
        return 0;
      }
      appliedSeq = seq;
      const changed = next.version !== marker.state.version || next.custom !== marker.state.custom;
      marker.state = next;
      if (next.custom && changed) {
        loadImage(next.version);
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
