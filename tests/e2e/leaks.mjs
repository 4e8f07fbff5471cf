// Face leaks in the relayed frames by two measures: OpenCV's cascade (a
// detector the page does not use) and the share of each face's eyes, nose
// and mouth whose pixels still match the camera's frame (no detector at all).
import { facePos, WIDTH } from './road-video.mjs';

// A face whose eyes-nose-mouth region still shows more than this share of
// the camera's pixels counts as leaked.
export const SHOWS_LIMIT = 0.2;

export const haarLeak = (f) => (f.faces || []).some((x) => x.haar) || (f.counter === null && (f.haar || []).length > 0);
export const pixelLeak = (f) => (f.faces || []).some((x) => x.shows !== null && x.shows > SHOWS_LIMIT);

function row(frames, leaked) {
  let longest = 0;
  let run = 0;
  for (const f of frames) {
    run = leaked(f) ? run + 1 : 0;
    longest = Math.max(longest, run);
  }
  return { frames: frames.length, leaked: frames.filter(leaked).length, longest };
}

// Per segment (after the detector was ready), both measures.
export function leakTable(afterReady, segments, segmentOf) {
  const bySegment = segments.map((s) => {
    const fs = afterReady.filter((f) => f.counter !== null && segmentOf(f.counter) === s);
    return { name: s.name, haar: row(fs, haarLeak), pixels: row(fs, pixelLeak) };
  });
  const covers = afterReady.filter((f) => f.counter === null);
  return {
    all: { haar: row(afterReady, haarLeak), pixels: row(afterReady, pixelLeak) },
    bySegment,
    covers: { haar: row(covers, haarLeak), pixels: row(covers, pixelLeak) },
  };
}

// Frame numbers at which a face comes fully into the picture.
export function arrivals(faces, loopFrames) {
  const out = [];
  for (const face of faces) {
    let was = false;
    for (let n = 0; n < loopFrames; n++) {
      const p = facePos(face, n);
      const full = p.x >= 0 && p.x + p.size <= WIDTH;
      if (full && !was) out.push({ face: face.name, n });
      was = full;
    }
  }
  return out;
}

// For each arrival that the phone's camera showed: the time from the camera
// showing it to the first relayed frame of that face in full view (and
// whether that frame covered it).
export function timesToCover(frames, shown, arrivalsList, loopFrames) {
  const out = [];
  for (const a of arrivalsList) {
    // Every pass of the loop: the first time the camera showed the arrival.
    for (let i = 0; i < shown.length; i++) {
      const [t, n] = shown[i];
      if (n === null || n < a.n || n > a.n + 5) continue;
      const prev = shown.slice(Math.max(0, i - 3), i).some(([, m]) => m !== null && m >= a.n && m <= a.n + 5);
      if (prev) continue;
      const first = frames.find((f) => f.t >= t && f.counter !== null
        && (f.counter - a.n + loopFrames) % loopFrames < 30
        && (f.faces || []).some((x) => x.name === a.face && x.seen >= 0.9));
      if (first) {
        const x = first.faces.find((y) => y.name === a.face);
        out.push({ ...a, ms: first.t - t, covered: x.shows !== null && x.shows <= SHOWS_LIMIT && !x.haar });
      }
    }
  }
  return out;
}

const pct = (a, b) => (b ? `${((100 * a) / b).toFixed(1)} %` : 'n/a');

export function leakLines(table, measure, cover) {
  const sorted = (v) => [...v].sort((a, b) => a - b);
  const q = (v, p) => (v.length ? sorted(v)[Math.min(v.length - 1, Math.floor(p * v.length))] : null);
  const line = (name, r) => `| ${name} | ${r.haar.frames} | ${r.haar.leaked} (${pct(r.haar.leaked, r.haar.frames)}), longest ${r.haar.longest} | ${r.pixels.leaked} (${pct(r.pixels.leaked, r.pixels.frames)}), longest ${r.pixels.longest} |`;
  const coveredTimes = cover.filter((c) => c.covered).map((c) => c.ms);
  return [
    '## Face leaks after the detector was ready, by two measures',
    '',
    `A relayed frame leaks by the cascade when OpenCV's frontal-face cascade finds a face where the frame number says one is; by the pixels when more than ${SHOWS_LIMIT * 100} % of a face's eyes, nose and mouth still match the camera's own frame (4x4 blocks within 24 levels). Calibration of the pixel measure on the camera's frames at the page's JPEG quality: a face in full view scores ${q(measure.open, 0.5)} (median; 5th percentile ${q(measure.open, 0.05)}); painted over, at most ${Math.max(0, ...measure.covered)}.`,
    '',
    '| Frames | Received | Leaked by the cascade | Leaked by the pixels |',
    '|---|---|---|---|',
    line('all', table.all),
    ...table.bySegment.map((s) => line(`video segment "${s.name}"`, s)),
    line('covers (no frame number)', table.covers),
    '',
    `A face coming fully into the picture (${cover.length} arrivals seen): to the first relayed frame showing it, median ${q(cover.map((c) => c.ms), 0.5) ?? '–'} ms, longest ${cover.length ? Math.max(...cover.map((c) => c.ms)) : '–'} ms; covered in that frame: ${coveredTimes.length} of ${cover.length}.`,
    '',
  ];
}
