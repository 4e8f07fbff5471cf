// Encoding the stream canvas as JPEG and posting it to the program.
import { TEXTS } from "./texts.js";

export const JPEG_QUALITY = 0.72;

// The canvas's picture as a JPEG blob, encoded in a worker where the browser
// can (OffscreenCanvas), else with the canvas's own toBlob. Either way the
// canvas's pixels are taken when this is called, so later drawing does not
// change the frame sent.
export function canvasToJPEG(canvas, quality = JPEG_QUALITY) {
  const startedAt = Date.now();
  const worker = encoder();
  const encoded = worker ? encodeInWorker(worker, canvas, quality) : encodeOnPage(canvas, quality);
  return encoded.then((blob) => {
    noteEncode(startedAt);
    return blob;
  });
}

function encodeOnPage(canvas, quality) {
  return new Promise((resolve, reject) => {
    try {
      canvas.toBlob((blob) => {
        if (blob) {
          resolve(blob);
        } else {
          reject(new Error(TEXTS.jpegFailed));
        }
      }, "image/jpeg", quality);
    } catch (err) {
      reject(err);
    }
  });
}

// The encoding worker, started on first use; null where there is none (no
// OffscreenCanvas, or it failed once: the page's own encoder from then on).
const WORKER_PATIENCE_MS = 3000;
let worker = null;
let workerFailed = false;
let nextJob = 0;
const jobs = new Map();

function encoder() {
  if (worker || workerFailed) {
    return worker;
  }
  if (typeof Worker !== "function" || typeof OffscreenCanvas !== "function" || typeof createImageBitmap !== "function") {
    workerFailed = true;
    return null;
  }
  try {
    worker = new Worker(new URL("./jpeg-worker.js", import.meta.url));
  } catch {
    workerFailed = true;
    return null;
  }
  worker.onmessage = (event) => {
    const { id, blob } = event.data;
    const job = jobs.get(id);
    if (!job) {
      return;
    }
    jobs.delete(id);
    if (blob) {
      job.resolve(blob);
    } else {
      // This browser's worker cannot encode: the page's encoder takes over.
      dropWorker();
      encodeOnPage(job.canvas, job.quality).then(job.resolve, job.reject);
    }
  };
  worker.onerror = (event) => {
    event.preventDefault();
    const waiting = [...jobs.values()];
    jobs.clear();
    dropWorker();
    for (const job of waiting) {
      encodeOnPage(job.canvas, job.quality).then(job.resolve, job.reject);
    }
  };
  return worker;
}

function dropWorker() {
  workerFailed = true;
  if (worker) {
    worker.terminate();
    worker = null;
  }
}

async function encodeInWorker(w, canvas, quality) {
  // The bitmap is a copy of the canvas as it is now.
  const bitmapPromise = createImageBitmap(canvas);
  let bitmap;
  try {
    bitmap = await bitmapPromise;
  } catch {
    return encodeOnPage(canvas, quality);
  }
  return new Promise((resolve, reject) => {
    const id = ++nextJob;
    // A worker that does not answer must not stop the stream: after a while
    // this frame is encoded on the page (from the canvas as it is then, a
    // later composite) and a late answer is dropped.
    const timer = setTimeout(() => {
      if (jobs.delete(id)) {
        encodeOnPage(canvas, quality).then(resolve, reject);
      }
    }, WORKER_PATIENCE_MS);
    const done = (fn) => (value) => {
      clearTimeout(timer);
      fn(value);
    };
    jobs.set(id, { resolve: done(resolve), reject: done(reject), canvas, quality });
    try {
      w.postMessage({ id, bitmap, quality }, [bitmap]);
    } catch {
      jobs.delete(id);
      clearTimeout(timer);
      dropWorker();
      encodeOnPage(canvas, quality).then(resolve, reject);
    }
  });
}

// The end-to-end test's record of encode times (start and end, ms since the
// epoch), when it asks for one by setting globalThis.__lqEncodes to an array.
function noteEncode(startedAt) {
  const log = globalThis.__lqEncodes;
  if (Array.isArray(log) && log.length < 20000) {
    log.push([startedAt, Date.now()]);
  }
}

// Posts one frame; throws on a refused or failed post. A refusal because the
// phone is not paired is marked `notPaired`, so the page can stop and say so.
export async function postFrame(blob) {
  const res = await fetch("/frame", {
    method: "POST",
    headers: { "Content-Type": "image/jpeg" },
    body: blob,
    cache: "no-store"
  });
  if (!res.ok) {
    const err = new Error(TEXTS.httpFailed(res.status));
    err.status = res.status;
    if (res.status === 403) {
      const body = await res.text().catch(() => "");
      err.notPaired = /not paired/.test(body);
    }
    throw err;
  }
}
