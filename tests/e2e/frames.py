#!/usr/bin/python3
"""Looks at pictures the way an outsider would: OpenCV's frontal-face Haar
cascade (not the capture page's detector), the frame number from the bar code
along the bottom edge, the marker's pixels where the faces are, and a measure
that needs no detector: the share of each face's eyes, nose and mouth whose
pixels still match the camera's frame of that number (cascades miss faces
that are half covered; this does not).

Reads JSON jobs from standard input, one per line, and answers each with one
line of JSON (a list, one entry per picture), so one process serves a run:

  {"layout": {...}, "video": "raw.mjpeg", "step": 2}        the unmasked video
                                   (also kept as the reference of the measure)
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


def face_pos(keys, n):
    """(x, y, side) of a face tile at frame n: straight lines between keys."""
    for (n0, x0, y0, s0), (n1, x1, y1, s1) in zip(keys, keys[1:]):
        if n < n1:
            f = (n - n0) / (n1 - n0)
            return x0 + f * (x1 - x0), y0 + f * (y1 - y0), s0 + f * (s1 - s0)
    return tuple(keys[-1][1:])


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
# The detector-free measure: a 4x4 block of the relayed frame still shows
# the camera when its mean colour is within this distance of the camera's
# frame (JPEG at the page's quality and the browser's scaling stay well below).
MATCH_DIFF = 24
BLOCK = 4

# Reference crops of the camera's own frames: REF[n][name] = (box, pixels),
# the face's eyes-nose-mouth region at the work scale.
REF = {}


def tiles(layout, counter):
    """Each face's tile (name, x, y, side) at a frame, in drawing order."""
    return [(f["name"],) + face_pos(f["keys"], counter) for f in layout["faces"]]


def enm_box(face, x, y, side, tile):
    ex, ey, ew, eh = face["enm"]
    k = side / tile
    return x + ex * k, y + ey * k, ew * k, eh * k


def shows_camera(img, layout, counter, s):
    """Per face: the share of its eyes-nose-mouth region (the whole region,
    in or out of the picture) whose pixels match the camera frame, or None
    without a reference. Parts under a later face's tile are not this face's
    pixels and do not count."""
    ref = REF.get(counter)
    out = {}
    placed = tiles(layout, counter)
    for i, (face, (name, x, y, side)) in enumerate(zip(layout["faces"], placed)):
        box = enm_box(face, x, y, side, layout["tile"])
        full = box[2] * box[3] * s * s
        if ref is None or name not in ref or full <= 0:
            out[name] = None if ref is None else 0.0
            continue
        (x0, y0, x1, y1), pixels = ref[name]
        got = img[y0:y1, x0:x1].astype(np.int16)
        diff = np.abs(got - pixels.astype(np.int16)).mean(axis=2).astype(np.float32)
        hidden = np.zeros(diff.shape, bool)
        for _, x2, y2, s2 in placed[i + 1:]:
            hx0, hy0 = max(0, int(x2 * s) - x0), max(0, int(y2 * s) - y0)
            hx1, hy1 = min(x1 - x0, int((x2 + s2) * s) - x0), min(y1 - y0, int((y2 + s2) * s) - y0)
            if hx1 > hx0 and hy1 > hy0:
                hidden[hy0:hy1, hx0:hx1] = True
        h, w = diff.shape
        bh, bw = h // BLOCK, w // BLOCK
        if bh == 0 or bw == 0:
            out[name] = 0.0
            continue
        blocks = diff[:bh * BLOCK, :bw * BLOCK].reshape(bh, BLOCK, bw, BLOCK).mean(axis=(1, 3))
        hid = hidden[:bh * BLOCK, :bw * BLOCK].reshape(bh, BLOCK, bw, BLOCK).any(axis=(1, 3))
        matched = float(((blocks < MATCH_DIFF) & ~hid).sum()) * BLOCK * BLOCK
        out[name] = round(min(1.0, matched / full), 3)
    return out


def keep_reference(img, layout, counter, s):
    crops = {}
    for face, (name, x, y, side) in zip(layout["faces"], tiles(layout, counter)):
        bx, by, bw, bh = enm_box(face, x, y, side, layout["tile"])
        x0, y0 = max(0, int(bx * s)), max(0, int(by * s))
        x1, y1 = min(img.shape[1], int((bx + bw) * s)), min(img.shape[0], int((by + bh) * s))
        if x1 > x0 and y1 > y0:
            crops[name] = ((x0, y0, x1, y1), img[y0:y1, x0:x1].copy())
    REF[counter] = crops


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
        shown = shows_camera(img, layout, counter, s)
        boxes = tiles(layout, counter)
        for i, (name, x, y, tile) in enumerate(boxes):
            visible = clip_box(int(x), int(y), int(tile), int(tile))
            if not visible:
                continue
            # Share of this tile that lies in the picture and is not under a later tile.
            seen = visible[2] * visible[3] / (tile * tile)
            for _, x2, y2, t2 in boxes[i + 1:]:
                ox = max(0, min(x + tile, x2 + t2) - max(x, x2))
                oy = max(0, min(y + tile, y2 + t2) - max(y, y2))
                seen -= ox * oy / (tile * tile)
            inner = clip_box(int(x + tile / 4), int(y + tile / 4), int(tile / 2), int(tile / 2))
            hits = [h for h in haar if visible[0] <= h[0] + h[2] / 2 < visible[0] + visible[2]
                    and visible[1] <= h[1] + h[3] / 2 < visible[1] + visible[3]]
            around = clip_box(int(x) - 200, int(y) - 200, int(tile) + 400, int(tile) + 400)
            faces.append({
                "name": name, "x": round(x), "seen": round(max(0.0, seen), 3), "haar": len(hits) > 0,
                "shows": shown.get(name),
                "dark": round(frac(dark, inner, s), 3) if inner else 0.0,
                "magenta": round(frac(magenta, inner, s), 3) if inner else 0.0,
                "magentaBox": bbox(magenta, around, s) if around else None,
            })
    return {"counter": counter, "haar": haar, "faces": faces}


def calibrate(frames, layout, step):
    """The measure on the camera's own frames after the page's JPEG quality:
    what a face in full view scores unmasked (near 1), and with its region
    painted over (0)."""
    open_, covered = [], []
    for n in range(0, len(frames), step):
        s = frames[n].shape[1] / 1280.0
        ok, enc = cv2.imencode(".jpg", frames[n], [cv2.IMWRITE_JPEG_QUALITY, 72])
        jpeg = cv2.imdecode(enc, cv2.IMREAD_COLOR)
        painted = jpeg.copy()
        for (x0, y0, x1, y1), _ in REF.get(n, {}).values():
            painted[y0:y1, x0:x1] = (0x49, 0x42, 0x3d)
        in_view = [t[0] for t, f in zip(tiles(layout, n), layout["faces"])
                   if clip_box(*[int(v) for v in enm_box(f, *t[1:], layout["tile"])]) is not None
                   and all(0 <= v for v in enm_box(f, *t[1:], layout["tile"])[:2])
                   and enm_box(f, *t[1:], layout["tile"])[0] + enm_box(f, *t[1:], layout["tile"])[2] <= 1280]
        opened = shows_camera(jpeg, layout, n, s)
        closed = shows_camera(painted, layout, n, s)
        open_ += [opened[name] for name in in_view if opened.get(name) is not None]
        covered += [closed[name] for name in in_view if closed.get(name) is not None]
    return {"open": open_, "covered": covered}


def run(job, cascade):
    layout = job["layout"]
    out = []
    if "video" in job:
        w, h = 960, 540
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", job["video"], "-vf", f"scale={w}:{h}",
                              "-f", "rawvideo", "-pix_fmt", "bgr24", "-"], check=True, capture_output=True).stdout
        frames = np.frombuffer(raw, np.uint8).reshape(-1, h, w, 3)
        for n, img in enumerate(frames):
            keep_reference(img, layout, n, w / 1280.0)
        for i in range(0, len(frames), job.get("step", 1)):
            r = look(frames[i], layout, cascade)
            r["index"] = i
            out.append(r)
        return {"looks": out, "measure": calibrate(frames, layout, job.get("step", 1) * 3)}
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
