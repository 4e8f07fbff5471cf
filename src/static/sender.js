// Encoding the stream canvas as JPEG and posting it to the program.
import { TEXTS } from "./texts.js";

export const JPEG_QUALITY = 0.72;

// The canvas's picture as a JPEG blob. The browser takes the canvas's pixels
// when this is called, so later drawing does not change the frame sent.
export function canvasToJPEG(canvas, quality = JPEG_QUALITY) {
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
