// The page's copy of the marker state and the decoded custom image, kept in
// step with the program by polling.
import { imageMask } from "./marker-draw.js";

const MARKER_POLL_MS = 850;

// `onRefused(status)` is told about a refused poll (403: not paired).
export function createMarkerSync(onRefused) {
  const marker = {
    state: { custom: false, version: 0, config: { scale: 1, offsetX: 0, offsetY: 0, flipH: false } },
    image: null,
    mask: null
  };
  let timer = null;
  // Replies and image loads can finish out of order on a slow network. Each
  // request is numbered, and a result older than one already applied is
  // dropped. (Versions restart with the program, so they cannot order
  // replies by themselves.)
  let requestSeq = 0;
  let appliedSeq = 0;
  let imageSeq = 0;
  let imageAppliedSeq = 0;

  function loadImage(version) {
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
      }
    };
    img.onerror = () => {
      if (seq > imageAppliedSeq) {
        imageAppliedSeq = seq;
        marker.image = null;
        marker.mask = null;
      }
    };
    img.src = "/marker/image?v=" + encodeURIComponent(String(version)) + "&ts=" + Date.now();
  }

  async function refresh() {
    const seq = ++requestSeq;
    try {
      const res = await fetch("/marker/state?ts=" + Date.now(), { cache: "no-store" });
      if (!res.ok) {
        if (onRefused) {
          onRefused(res.status);
        }
        return;
      }
      const next = await res.json();
      if (!next || typeof next !== "object") {
        throw new Error("marker state is not an object");
      }
      if (seq < appliedSeq) {
        return;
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
    } catch (err) {
      console.warn("marker sync", err);
    }
  }

  return {
    marker,
    start() {
      refresh();
      timer = setInterval(refresh, MARKER_POLL_MS);
    },
    stop() {
      if (timer !== null) {
        clearInterval(timer);
        timer = null;
      }
    }
  };
}
