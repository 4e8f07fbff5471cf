// Encodes frames of the stream canvas as JPEG off the page's main thread.
// There a canvas's toBlob waits for an idle moment, which a page that runs
// the face detector on every few animation frames seldom has: about a second
// per frame on a busy machine, against some 10 to 20 ms of encoding here.
// Each message: {id, bitmap, quality}; each answer: {id, blob} or {id, error}.
"use strict";

let canvas = null;
let ctx = null;

self.onmessage = async (event) => {
  const { id, bitmap, quality } = event.data;
  try {
    if (!canvas || canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
      canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      ctx = canvas.getContext("2d");
    }
    ctx.drawImage(bitmap, 0, 0);
    bitmap.close();
    const blob = await canvas.convertToBlob({ type: "image/jpeg", quality });
    if (blob.type !== "image/jpeg") {
      throw new Error("no JPEG encoder (" + (blob.type || "no type") + ")");
    }
    self.postMessage({ id, blob });
  } catch (err) {
    try {
      bitmap.close();
    } catch {
      // closed already
    }
    self.postMessage({ id, error: String((err && err.message) || err) });
  }
};
