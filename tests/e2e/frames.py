#!/usr/bin/python3
"""Looks at pictures the way an outsider would: OpenCV's frontal-face Haar
cascade (not the capture page's detector), the frame number from the bar code
along the bottom edge, and the marker's pixels where the faces are.

Reads JSON jobs from standard input, one per line, and answers each with one
line of JSON (a list, one entry per picture), so one process serves a run:

  {"layout": {...}, "video": "raw.mjpeg", "step": 2}        the unmasked video
  {"layout": {...}, "frames": ["dir/1.jpg", ...], "mirrored": true, "haar": true}

("haar": false skips the cascade, for a quick look at the marker.)

Relayed frames are mirrored (front camera); they are flipped back first, so
every position is in the camera's own 1280x720 space.
"""
import json
import subprocess
import sys

import cv2
import numpy as np

CASCADE = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"


def face_x(keys, n):
    for (n0, x0), (n1, x1) in zip(keys, keys[1:]):
        if n < n1:
            return x0 + (n - n0) * (x1 - x0) / (n1 - n0)
    return keys[-1][1]


def decode_counter(img, s, code):
    grey = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    yc = int((code["y"] + code["h"] / 2) * s)
    half = max(2, int(code["h"] * s / 4))
    levels = []
    for b in range(code["bits"] + 3):
        xc = int((b * code["block"] + code["block"] / 2) * s)
        levels.append(float(grey[yc - half:yc + half, xc - half:xc + half].mean()))
    if levels[0] < 160 or levels[-1] > 90:
        return None
    bits = [1 if v >= 128 else 0 for v in levels[1:-1]]
    if any(90 < v < 160 for v in levels[1:-1]) or sum(bits) % 2:
        return None
    n = 0
    for b in bits[:-1]:
        n = n * 2 + b
    return n


def clip_box(x, y, w, h):
    x0, y0 = max(0, x), max(0, y)
    x1, y1 = min(1280, x + w), min(720, y + h)
    return (x0, y0, x1 - x0, y1 - y0) if x1 > x0 and y1 > y0 else None


def frac(mask, box, s):
    x, y, w, h = [int(round(v * s)) for v in box]
    part = mask[y:y + h, x:x + w]
    return float(part.mean()) if part.size else 0.0


def bbox(mask, box, s):
    x, y, w, h = [int(round(v * s)) for v in box]
    ys, xs = np.nonzero(mask[y:y + h, x:x + w])
    if len(xs) < 30:
        return None
    return {"w": round(float(xs.max() - xs.min() + 1) / s), "h": round(float(ys.max() - ys.min() + 1) / s)}


# Pictures are looked at as the relay carries them, 960 px wide (at 640 px
# the cascade already misses one of the two faces in a third of the frames).
WORK_WIDTH = 960


def look(img, layout, cascade, with_haar=True):
    if img.shape[1] != WORK_WIDTH:
        img = cv2.resize(img, (WORK_WIDTH, img.shape[0] * WORK_WIDTH // img.shape[1]), interpolation=cv2.INTER_AREA)
    s = img.shape[1] / 1280.0
    counter = decode_counter(img, s, layout["code"])
    grey = cv2.equalizeHist(cv2.cvtColor(img, cv2.COLOR_BGR2GRAY))
    found = cascade.detectMultiScale(grey, scaleFactor=1.1, minNeighbors=5,
                                     minSize=(int(120 * s), int(120 * s))) if with_haar else []
    haar = [[round(float(v) / s) for v in f] for f in found]
    b, g, r = [img[:, :, i].astype(np.int16) for i in range(3)]
    dark = (np.maximum(np.maximum(r, g), b) < 60).astype(np.float32)
    magenta = ((r > 170) & (b > 170) & (g < 100)).astype(np.uint8)
    faces = []
    if counter is not None:
        tile = layout["tile"]
        boxes = []
        for f in layout["faces"]:
            boxes.append((f["name"], face_x(f["keys"], counter), f["y"]))
        for i, (name, x, y) in enumerate(boxes):
            visible = clip_box(int(x), y, tile, tile)
            if not visible:
                continue
            # Share of this tile that lies in the picture and is not under a later tile.
            seen = visible[2] * visible[3] / (tile * tile)
            for _, x2, y2 in boxes[i + 1:]:
                ox = max(0, min(x + tile, x2 + tile) - max(x, x2))
                oy = max(0, min(y + tile, y2 + tile) - max(y, y2))
                seen -= ox * oy / (tile * tile)
            inner = clip_box(int(x + tile / 4), y + tile // 4, tile // 2, tile // 2)
            hits = [h for h in haar if visible[0] <= h[0] + h[2] / 2 < visible[0] + visible[2]
                    and visible[1] <= h[1] + h[3] / 2 < visible[1] + visible[3]]
            around = clip_box(int(x) - 200, y - 200, tile + 400, tile + 400)
            faces.append({
                "name": name, "x": round(x), "seen": round(max(0.0, seen), 3), "haar": len(hits) > 0,
                "dark": round(frac(dark, inner, s), 3) if inner else 0.0,
                "magenta": round(frac(magenta, inner, s), 3) if inner else 0.0,
                "magentaBox": bbox(magenta, around, s) if around else None,
            })
    return {"counter": counter, "haar": haar, "faces": faces}


def run(job, cascade):
    layout = job["layout"]
    out = []
    if "video" in job:
        w, h = 960, 540
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", job["video"], "-vf", f"scale={w}:{h}",
                              "-f", "rawvideo", "-pix_fmt", "bgr24", "-"], check=True, capture_output=True).stdout
        frames = np.frombuffer(raw, np.uint8).reshape(-1, h, w, 3)
        for i in range(0, len(frames), job.get("step", 1)):
            r = look(frames[i], layout, cascade)
            r["index"] = i
            out.append(r)
    else:
        for name in job["frames"]:
            img = cv2.imread(name, cv2.IMREAD_COLOR)
            if img is None:
                out.append({"file": name, "error": "unreadable"})
                continue
            if job.get("mirrored"):
                img = cv2.flip(img, 1)
            r = look(img, layout, cascade, job.get("haar", True))
            r["file"] = name
            out.append(r)
    return out


def main():
    cascade = cv2.CascadeClassifier(CASCADE)
    if cascade.empty():
        raise SystemExit(f"cannot load {CASCADE}")
    # One job per line in, one result per line out, until the input ends.
    for line in sys.stdin:
        if line.strip():
            sys.stdout.write(json.dumps(run(json.loads(line), cascade)) + "\n")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
