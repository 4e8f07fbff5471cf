// Helpers of the end-to-end test: the PC-side frame collector, a small
// property-list reader, and the figures made from what the run recorded.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { sleep } from '../browser/lib/harness.mjs';
import { arrivals, haarLeak, leakLines, leakTable, pixelLeak, timesToCover } from './leaks.mjs';

// Polls the relay from the PC's side (the server namespace, loopback) and
// keeps every new frame as <dir>/<n>.jpg with its seq and receive time. A seq
// lower than the last one means the program restarted: a new epoch.
export function collectFrames(env, dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const frames = [];
  let stopped = false;
  let last = 0;
  let epoch = 0;
  const base = 'http://127.0.0.1:8765';
  const loop = (async () => {
    while (!stopped) {
      try {
        const st = (await env.requestJSON(`${base}/frame/status?ts=${Date.now()}`, { from: 'server', timeout: 3000 })).json;
        if (st.seq > 0 && st.seq !== last) {
          const r = await env.request(`${base}/frame.jpg?seq=${st.seq}&ts=${Date.now()}`, { from: 'server', timeout: 3000 });
          const seq = Number(r.headers['x-frame-seq']);
          if (r.status === 200 && seq !== last) {
            if (seq < last) epoch++;
            const file = path.join(dir, `${frames.length}.jpg`);
            fs.writeFileSync(file, r.body);
            frames.push({ file, seq, epoch, t: Date.now() });
            last = seq;
          }
        }
      } catch {
        // the program is down during the restart
      }
      await sleep(40);
    }
  })();
  return {
    frames,
    async stop() {
      stopped = true;
      await loop;
    },
  };
}

// One frames.py process for the run: look(job) resolves to its answer.
// Jobs are answered in order.
export function framesWorker(layout) {
  const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'frames.py');
  const child = spawn('/usr/bin/python3', [script], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  readline.createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', (l) => waiting.shift()?.resolve(JSON.parse(l)));
  child.on('exit', (code) => {
    for (const w of waiting.splice(0)) w.reject(new Error(`frames.py ended (${code})`));
  });
  return {
    look(job) {
      return new Promise((resolve, reject) => {
        waiting.push({ resolve, reject });
        child.stdin.write(JSON.stringify({ layout, ...job }) + '\n');
      });
    },
    close() {
      child.stdin.end();
    },
  };
}

// Reads an XML property list (dict, array, key, string, data, integer, true,
// false) into plain values; data elements become Buffers.
export function parsePlist(xml) {
  const tokens = [...xml.replace(/<\?xml[^>]*\?>|<!DOCTYPE[^>]*>/g, '').matchAll(/<(\/?)(\w+)(?:\s[^>]*)?(\/?)>|([^<]+)/g)];
  let i = 0;
  const text = () => (tokens[i] && tokens[i][4] !== undefined ? tokens[i++][4] : '');
  const close = (name) => {
    const tk = tokens[i++];
    if (!tk || tk[1] !== '/' || tk[2] !== name) throw new Error(`plist: expected </${name}>`);
  };
  const value = () => {
    while (tokens[i] && tokens[i][4] !== undefined && !tokens[i][4].trim()) i++;
    const tk = tokens[i++];
    if (!tk || tk[1]) throw new Error('plist: expected a value');
    const name = tk[2];
    if (tk[3]) return name === 'true' ? true : name === 'false' ? false : null;
    switch (name) {
      case 'plist': { const v = value(); skipBlank(); close('plist'); return v; }
      case 'dict': {
        const d = {};
        for (;;) {
          skipBlank();
          if (tokens[i][1] === '/') { close('dict'); return d; }
          const k = tokens[i++];
          if (k[2] !== 'key') throw new Error('plist: expected a key');
          const key = text();
          close('key');
          d[key] = value();
        }
      }
      case 'array': {
        const a = [];
        for (;;) {
          skipBlank();
          if (tokens[i][1] === '/') { close('array'); return a; }
          a.push(value());
        }
      }
      case 'string': { const v = text(); close('string'); return v.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&'); }
      case 'integer': { const v = Number(text()); close('integer'); return v; }
      case 'data': { const v = Buffer.from(text().replace(/\s+/g, ''), 'base64'); close('data'); return v; }
      default: throw new Error(`plist: unknown element ${name}`);
    }
  };
  const skipBlank = () => {
    while (tokens[i] && tokens[i][4] !== undefined && !tokens[i][4].trim()) i++;
  };
  return value();
}

const median = (xs) => quantile(xs, 0.5);
function quantile(xs, q) {
  if (!xs.length) return null;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
}
const ms = (v) => (v === null || v === undefined ? 'n/a' : `${Math.round(v)} ms`);
const rate = (n, d) => (d ? `${((100 * n) / d).toFixed(1)} %` : 'n/a');

// Last entry of a time-ordered [[t, value]] list at or before t.
function at(list, t) {
  let v = null;
  for (const [ts, x] of list) {
    if (ts > t) break;
    v = x;
  }
  return v;
}

const TRACKING = /^(\d+)人 追跡中$/;
const READY = (s) => s === '顔を探しています' || TRACKING.test(s);
const markerOn = (f) => f.seen >= 0.5 && (f.dark > 0.6 || f.magenta > 0.5);
const SETTLE_FRAMES = 30;   // a face counts as standing still 1 s after it stopped

// What a looked-at frame (frames.py) shows of the marker.
const facesOf = (f) => f.faces || [];
export const showsCustom = (f) => facesOf(f).some((x) => x.seen >= 0.9 && x.magenta > 0.5);
export const showsEmblem = (f) => facesOf(f).some((x) => x.seen >= 0.9 && x.dark > 0.6)
  && facesOf(f).every((x) => x.seen < 0.5 || x.magenta < 0.05);
// Marker sizes are compared only where the two faces' markers cannot meet.
const apart = (f) => facesOf(f).length < 2 || Math.abs(f.faces[0].x - f.faces[1].x) >= 700;
const measurable = (f) => apart(f) ? facesOf(f).filter((x) => x.seen >= 0.9 && x.magenta > 0.5 && x.magentaBox) : [];

// Median custom-marker height per face over frames.
export function markerHeights(frames) {
  const out = {};
  for (const f of frames) for (const x of measurable(f)) (out[x.name] ||= []).push(x.magentaBox.h);
  return Object.fromEntries(Object.entries(out).map(([k, v]) => [k, median(v)]));
}

export const grownFrom = (baseline) => (f) => measurable(f).some((x) => baseline[x.name] && x.magentaBox.h >= 1.25 * baseline[x.name]);

// Last entry of a sorted list of times (or of [time, ...] entries) at or before t.
function lastAtOrBefore(list, t, key = (x) => x) {
  let v = null;
  for (const x of list) {
    if (key(x) > t) break;
    v = x;
  }
  return v;
}

// Where the time of each displayed frame went, from the camera element
// presenting it to the viewer painting it: one row per stage with its median
// and p95 over the frames that could be followed through every stage.
export function frameStages({ displayed, painted, firstRun, posts, run, fetches, inWindow, loopFrames }) {
  const counterOf = new Map(firstRun.map((f) => [f.seq, f.counter]));
  const postOf = new Map(posts.filter((p) => p.epoch === 0).map((p) => [p.seq, p]));
  const fetchOf = new Map();
  for (const f of fetches || []) if (!fetchOf.has(f.seq)) fetchOf.set(f.seq, f);
  const paintOf = new Map();
  for (const [t, seq] of painted || []) if (!paintOf.has(seq)) paintOf.set(seq, t);
  const shown = run?.shown || [];
  const grabs = run?.grabs || [];
  const comps = run?.comps || [];
  const encodes = run?.encodes || [];
  const detections = run?.detections || [];
  const rows = [];
  for (const [loadT, seq] of displayed) {
    if (!inWindow(loadT)) continue;
    const c = counterOf.get(seq);
    const post = postOf.get(seq);
    const fetch = fetchOf.get(seq);
    if (c === null || c === undefined || !post || !fetch) continue;
    const enc = lastAtOrBefore(encodes, (post.began ?? post.sent) + 1, (e) => e[1]);
    if (!enc) continue;
    const comp = lastAtOrBefore(comps, enc[0]);
    const grab = comp !== null ? lastAtOrBefore(grabs, comp) : null;
    // When the camera element first presented the frame's number.
    const hit = shown.find(([ts, n]) => ts > loadT - 8000 && ts <= loadT && n !== null && (n - c + loopFrames) % loopFrames < loopFrames / 2);
    if (comp === null || grab === null || !hit) continue;
    const det = detections.find(([t]) => t >= grab);
    const paintT = paintOf.get(seq) ?? loadT;
    rows.push({
      capture: grab - hit[0],
      detect: det ? Math.min(det[1], comp - grab) : comp - grab,
      track: det ? Math.max(0, comp - grab - det[1]) : 0,
      'composite, wait to send': enc[0] - comp,
      encode: enc[1] - enc[0],
      post: post.answered - enc[1],
      relay: fetch.responseStart - post.answered,
      fetch: fetch.responseEnd - fetch.responseStart,
      decode: loadT - fetch.responseEnd,
      paint: paintT - loadT,
      total: paintT - hit[0],
    });
  }
  const names = rows.length ? Object.keys(rows[0]) : [];
  return { count: rows.length, stages: names.map((n) => ({ name: n, median: median(rows.map((r) => r[n])), p95: quantile(rows.map((r) => r[n]), 0.95) })) };
}

// Where the time of a marker change went, up to the relayed frame `f` that
// first showed it: the change reaching the phone (its marker wait answered),
// the new image downloaded (unless the answer carried it) and then decoded
// there (as the page notes it), the next composite drawn after that, that frame's encode until its post
// began, and from then until the test's collector had the frame (the post,
// the relay and the collector's poll: the phone's reply times come late on a
// busy page, so the post is not split off). `replies`: [time, path] of the phone's /marker/ replies.
export function markerRoad(t0, f, run, posts, replies, custom) {
  if (!f || !run) return null;
  const answered = replies.find(([t, p]) => p === '/marker/state' && t >= t0);
  if (!answered) return null;
  const fetched = custom ? replies.find(([t, p]) => p === '/marker/image' && t >= answered[0]) : null;
  const image = custom ? (run.markerLog || []).find(([what, t]) => what === 'image' && t >= answered[0]) : null;
  const ready = image ? image[1] : fetched ? fetched[0] : answered[0];
  const comp = (run.comps || []).find((t) => t >= ready);
  const post = posts.find((p) => p.epoch === f.epoch && p.seq === f.seq);
  const began = post ? (post.began ?? post.sent) : null;
  const d = (a, b) => (a !== null && a !== undefined && b !== null && b !== undefined ? Math.round(b - a) : null);
  return {
    'to the phone': d(t0, answered[0]),
    'image downloaded': fetched ? d(answered[0], fetched[0]) : null,
    // Carried in the state's answer, the image is decoded from there.
    'image decoded': image ? d(fetched ? fetched[0] : answered[0], image[1]) : null,
    'until the next composite': d(ready, comp),
    'composite to its post': d(comp, began),
    'post began to the frame at the test': d(began, f.t),
  };
}

// Requests per second by what they ask for, within the window.
function requestRates(requests, inWindow, secs) {
  const by = {};
  let all = 0;
  for (const [t, method, p] of requests || []) {
    if (!inWindow(t)) continue;
    all++;
    const k = `${method} ${p}`;
    by[k] = (by[k] || 0) + 1;
  }
  return { all: all / secs, by: Object.entries(by).sort((a, b) => b[1] - a[1]).map(([k, n]) => [k, n / secs]) };
}

export function summarize({ marks, collected, looked, calibration, measure, displayed, phoneLog, viewerLog = {}, faces: layoutFaces, segments, segmentOf, loopFrames }) {
  const posts = new Map(phoneLog.posts.map((p) => [`${p.epoch}:${p.seq}`, p.sent]));
  const runs = phoneLog.statusLogs;
  const readyAt = runs.map((r) => (r.status || []).find(([t, s]) => t >= r.start && READY(s))?.[0] ?? Infinity);
  const frames = collected.map((c, i) => {
    const l = looked[i];
    const sent = posts.get(`${c.epoch}:${c.seq}`) ?? c.t;
    const status = at(runs[c.epoch]?.status || [], sent);
    const faces = l.faces || [];
    const leaked = haarLeak(l) || pixelLeak(l);
    return { ...c, ...l, faces, sent, status, leaked, ready: sent >= readyAt[c.epoch] };
  });

  // Face leaks.
  const leakRow = (fs_) => {
    let longest = 0;
    let runLen = 0;
    for (const f of fs_) {
      runLen = f.leaked ? runLen + 1 : 0;
      longest = Math.max(longest, runLen);
    }
    return { frames: fs_.length, leaked: fs_.filter((f) => f.leaked).length, longest };
  };
  const before = leakRow(frames.filter((f) => !f.ready));
  const afterReady = frames.filter((f) => f.ready);
  const after = leakRow(afterReady);
  const bySegment = segments.map((s) => ({ name: s.name, ...leakRow(afterReady.filter((f) => f.counter !== null && segmentOf(f.counter) === s)) }));
  const covers = leakRow(afterReady.filter((f) => f.counter === null));
  const leakStatus = {};
  for (const f of afterReady) if (f.leaked) leakStatus[f.status ?? '(none)'] = (leakStatus[f.status ?? '(none)'] || 0) + 1;
  const stillLeaks = afterReady.filter((f) => {
    if (f.counter === null || !f.leaked) return false;
    const seg = segmentOf(f.counter);
    const inView = f.faces.filter((x) => x.seen >= 0.5).length;
    const m = TRACKING.exec(f.status || '');
    return seg.still && f.counter >= seg.from + SETTLE_FRAMES && m && Number(m[1]) >= inView;
  }).map((f) => ({ seq: f.seq, epoch: f.epoch, counter: f.counter, status: f.status }));

  const leaks = leakTable(afterReady, segments, segmentOf);
  const cover = timesToCover(frames.filter((f) => f.epoch === 0), runs[0]?.shown || [], arrivals(layoutFaces, loopFrames), loopFrames);
  const detections = (runs[0]?.detections || []).filter(([t]) => t >= marks.measureFrom && t < marks.measureTo);

  // Start-up.
  const firstRun = frames.filter((f) => f.epoch === 0);
  const shownAt = new Map(displayed.filter(([t]) => t < (marks.restart ?? Infinity)).map(([t, seq]) => [seq, t]));
  const firstDisplayed = displayed.find(([t]) => t >= marks.start);
  const firstMarker = firstRun.find((f) => f.faces.some(markerOn));
  const firstMarkerAt = firstMarker ? (shownAt.get(firstMarker.seq) ?? firstMarker.t) : null;
  // The video starts empty: when the phone's camera element first showed the faces coming in.
  const entering = segments.find((s) => s.name === 'entering');
  const faceInView = (runs[0]?.shown || []).find(([t, n]) => t >= marks.start && n !== null && n >= entering.from && n < entering.to)?.[0] ?? null;

  // Frame rates over the measuring window.
  const inWindow = (t) => t >= marks.measureFrom && t < marks.measureTo;
  const secs = (marks.measureTo - marks.measureFrom) / 1000;
  const win = firstRun.filter((f) => inWindow(f.t));
  const postedFps = phoneLog.posts.filter((p) => p.epoch === 0 && inWindow(p.sent)).length / secs;
  const relayedFps = win.length > 1 ? (win[win.length - 1].seq - win[0].seq) / ((win[win.length - 1].t - win[0].t) / 1000) : 0;
  const displayedFps = displayed.filter(([t]) => inWindow(t)).length / secs;
  const cameraFps = (runs[0]?.shown || []).filter(([t]) => inWindow(t)).length / secs;
  const collectedFps = win.length / secs;

  // Glass to glass: the viewer showed seq at t; when did the phone's camera
  // element first show that frame number (or a later one)?
  const counterOf = new Map(firstRun.map((f) => [f.seq, f.counter]));
  const shown = runs[0]?.shown || [];
  const delays = [];
  for (const [t, seq] of displayed) {
    if (!inWindow(t)) continue;
    const c = counterOf.get(seq);
    if (c === null || c === undefined) continue;
    const hit = shown.find(([ts, n]) => ts > t - 8000 && ts <= t && n !== null && (n - c + loopFrames) % loopFrames < loopFrames / 2);
    if (hit) delays.push(t - hit[0]);
  }

  const stages = frameStages({ displayed, painted: viewerLog.painted, firstRun, posts: phoneLog.posts, run: runs[0],
    fetches: viewerLog.fetches, inWindow, loopFrames });
  const phoneRates = requestRates(phoneLog.requests, inWindow, secs);
  const viewerRates = requestRates(viewerLog.requests, inWindow, secs);
  const rateList = (r) => r.by.map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', ') || 'none';

  // Marker changes, timed to the first relayed frame that shows them.
  const firstAfter = (t0, pred, until = Infinity) => frames.find((f) => f.t >= t0 && f.t < until && pred(f));
  const uploaded = firstAfter(marks.upload, showsCustom, marks.size);
  const baseline = uploaded ? markerHeights(frames.filter((f) => f.t >= uploaded.t && f.t < marks.size)) : {};
  const grown = grownFrom(baseline);
  const resized = firstAfter(marks.size, grown, marks.restart);
  const enlarged = markerHeights(frames.filter((f) => f.t >= marks.size && f.t < marks.restart && grown(f)));
  const keptFrames = frames.filter((f) => f.epoch === 1 && f.t < marks.reset && showsCustom(f));
  const kept = keptFrames.some(grown);
  const reset = firstAfter(marks.reset, showsEmblem);

  // Calibration of the independent detector on the unmasked video.
  const full = calibration.flatMap((r) => r.faces.filter((f) => f.seen >= 0.9));
  const calibrationRate = full.length ? full.filter((f) => f.haar).length / full.length : 0;
  const calBySegment = segments.map((s) => {
    const fs_ = calibration.filter((r) => segmentOf(r.counter) === s).flatMap((r) => r.faces.filter((f) => f.seen >= 0.9));
    return [s.name, fs_.length ? rate(fs_.filter((f) => f.haar).length, fs_.length) : '–'];
  });
  const rawFalse = calibration.filter((r) => r.haar.length > r.faces.filter((f) => f.haar).length).length;

  const roads = [
    ['custom PNG uploaded', markerRoad(marks.upload, uploaded, runs[0], phoneLog.posts, phoneLog.markerReplies, true)],
    ['size 100 % to 150 %', markerRoad(marks.size, resized, runs[0], phoneLog.posts, phoneLog.markerReplies, false)],
    ['reset', markerRoad(marks.reset, reset, runs[1], phoneLog.posts, phoneLog.markerReplies, false)],
  ].filter(([, r]) => r);
  const roadStages = roads.length ? Object.keys(roads[0][1]) : [];
  const marker = {
    upload: uploaded ? uploaded.t - marks.upload : null,
    size: resized ? resized.t - marks.size : null,
    kept,
    reset: reset ? reset.t - marks.reset : null,
  };
  const lines = [
    '# End-to-end figures',
    '',
    `One run of \`ctest -L e2e\` (tests/e2e/road.test.mjs), ${new Date().toISOString().slice(0, 16)} UTC, load average ${os.loadavg().map((v) => v.toFixed(1)).join(' / ')} on ${os.cpus().length} cores shared with other work. Timings are what this shared machine gave, not targets.`,
    '',
    '## The road of one frame',
    '',
    '| Figure | Value |',
    '|---|---|',
    `| camera start to the first frame displayed in the viewer | ${ms(firstDisplayed ? firstDisplayed[0] - marks.start : null)} |`,
    `| camera start to the detector ready (page status) | ${ms(Number.isFinite(readyAt[0]) ? readyAt[0] - marks.start : null)} |`,
    `| camera start to the first displayed frame with a marker | ${ms(firstMarkerAt !== null ? firstMarkerAt - marks.start : null)} |`,
    `| the first face entering the phone's picture to that frame | ${ms(firstMarkerAt !== null && faceInView !== null ? firstMarkerAt - faceInView : null)} |`,
    `| frames per second the phone page's camera element presented | ${cameraFps.toFixed(1)} |`,
    `| frames per second posted by the phone (${secs.toFixed(0)} s) | ${postedFps.toFixed(1)} |`,
    `| frames per second relayed (seq rate) | ${relayedFps.toFixed(1)} |`,
    `| detections per second on the phone, and their median time | ${(detections.length / secs).toFixed(1)}, ${ms(median(detections.map(([, d]) => Math.round(d))))} |`,
    `| frames per second displayed by the viewer | ${displayedFps.toFixed(1)} |`,
    `| frames per second collected for the leak check | ${collectedFps.toFixed(1)} |`,
    `| glass to glass, median (${delays.length} displayed frames) | ${ms(median(delays))} |`,
    `| glass to glass, p95 | ${ms(quantile(delays, 0.95))} |`,
    `| requests per second to the program: phone + viewer | ${(phoneRates.all + viewerRates.all).toFixed(1)} (${phoneRates.all.toFixed(1)} + ${viewerRates.all.toFixed(1)}) |`,
    `| the viewer browser's CPU per second (all its processes) | ${marks.viewerCPU !== undefined ? `${Math.round((1000 * marks.viewerCPU) / secs)} ms` : 'n/a'} |`,
    '',
    `Requests per second by kind: phone ${rateList(phoneRates)}; viewer ${rateList(viewerRates)}.`,
    '',
    '## Where a frame\'s time goes',
    '',
    `From the phone's camera element presenting a frame to the viewer painting it, for the ${stages.count} displayed frames of the window that could be followed through every stage (median and p95 of each stage on its own, so the medians need not add up to the total): capture is the wait until the page grabs the camera frame for the detector, detect the detector's own time, track the rest until the composite, then the wait for the sender's next turn, the JPEG encode, the post until its reply, the relay until the viewer's request for that frame is answered, the download, the decode (to the picture's load event) and the paint (the next animation frame).`,
    '',
    '| Stage | median | p95 |',
    '|---|---|---|',
    ...stages.stages.map((x) => `| ${x.name} | ${ms(x.median)} | ${ms(x.p95)} |`),
    '',
    '## Face leaks, all frames (either measure)',
    '',
    `Calibration on the unmasked video (every 2nd frame, 960x540 like the relay): the cascade finds a fully visible face in ${rate(full.filter((f) => f.haar).length, full.length)} of cases (${calBySegment.map(([n, r]) => `${n} ${r}`).join(', ')}); frames with a detection away from the faces: ${rawFalse}.`,
    '',
    '| Frames | Received | Face leaked | Rate | Longest run |',
    '|---|---|---|---|---|',
    `| before the detector was ready | ${before.frames} | ${before.leaked} | ${rate(before.leaked, before.frames)} | ${before.longest} |`,
    `| after the detector was ready | ${after.frames} | ${after.leaked} | ${rate(after.leaked, after.frames)} | ${after.longest} |`,
    ...bySegment.map((s) => `| after, video segment "${s.name}" | ${s.frames} | ${s.leaked} | ${rate(s.leaked, s.frames)} | ${s.longest} |`),
    `| after, frames without a readable frame number (covers) | ${covers.frames} | ${covers.leaked} | ${rate(covers.leaked, covers.frames)} | ${covers.longest} |`,
    '',
    `Leaked frames after the detector was ready, by the page's status when the frame was posted: ${Object.entries(leakStatus).map(([k, v]) => `"${k}" ${v}`).join(', ') || 'none'}.`,
    '',
    `Frames relayed while the faces stood still (${SETTLE_FRAMES / 30} s after stopping) and the page reported them tracked, with a face detectable: ${stillLeaks.length}.`,
    '',
    ...leakLines(leaks, measure, cover),
    '## The road of one marker change (to the first relayed frame showing it)',
    '',
    '| Change | Time |',
    '|---|---|',
    `| custom PNG uploaded in the viewer | ${ms(marker.upload)} |`,
    `| size slider 100 % to 150 % | ${ms(marker.size)} (marker height ${Object.entries(baseline).map(([k, v]) => `${k} ${v}→${enlarged[k] ?? '?'} px`).join(', ')}) |`,
    `| reset to the default emblem | ${ms(marker.reset)} |`,
    `| after the restart: custom image at the new size | ${kept ? 'yes' : 'no'} (${keptFrames.length} frames) |`,
    '',
    'Where the time of each change went (the relayed frame that first showed it, followed back through the phone; the composite is the first drawn after the change reached the page, and the frame shown may be a later one when the collector missed frames):',
    '',
    `| Stage | ${roads.map(([n]) => n).join(' | ')} |`,
    `|---|${roads.map(() => '---|').join('')}`,
    ...roadStages.map((k) => `| ${k} | ${roads.map(([, r]) => ms(r[k])).join(' | ')} |`),
    '',
    '## How these are measured',
    '',
    '- The phone is Chromium in one network namespace with a fake camera: a 26 s loop, 1280x720 at 30 fps, of two public-domain portraits that enter from the sides (2-4 s), stand still (4-10 s), cross each other (10-14 s), stand still (14-18 s) and leave (18-20 s); then one crosses the whole picture in 2 s (20-22 s), is in view at the left and at once at the right (22-23 s), and the other walks up to the camera from 200 to 600 px (23-26 s). A bar code along the bottom edge carries the frame number. The capture page runs unchanged with the real detector files, except that its GPU delegate is refused so that it takes its CPU fallback: this machine\'s "GPU" is software WebGL, which makes a JPEG of the stream take 1.5-2 s.',
    '- The PC is Chromium in the other namespace on http://127.0.0.1:8765/viewer. Display times are the viewer picture\'s load events; posting times are the phone\'s POST /frame requests; relayed frames are fetched by the test from /frame.jpg whenever /frame/status shows a new seq.',
    '- Glass to glass: for each frame the viewer displayed, the frame number read from the relayed JPEG, against the time the phone page\'s camera element first presented that number (read from the element through a canvas on every presented frame). Both sides read the same machine clock.',
    '- Face leaks: OpenCV\'s frontal-face Haar cascade, on each relayed frame flipped back from the mirror; a leak is a detection whose centre lies on a face that the frame number says is there. Frames without a readable number (covers) count as leaks on any detection. Beside it, the pixel measure above, which needs no detector. "Before ready" means posted before the page first reported its detector running.',
    '- Marker changes: from the action in the viewer to the first relayed frame whose pixels show it (magenta over a face for the custom image, its height at least 1.25x the 100 % height for the size, the dark default emblem with no magenta for the reset).',
    '',
  ];
  // The leaked frames in short, for a failing assertion's message.
  const leakedFrames = afterReady.filter((f) => haarLeak(f) || pixelLeak(f)).map((f) => ({
    counter: f.counter, faces: (f.faces || []).map(({ name, seen, shows, haar }) => ({ name, seen, shows, haar })),
  }));
  const raw = { marks, frames, displayed, posts: phoneLog.posts, runs: runs.map(({ start, status }) => ({ start, status })), leakedFrames,
    stages, markerRoads: roads, requests: { phone: phoneRates, viewer: viewerRates } };
  return { text: lines.join('\n'), calibrationRate, stillLeaks, beforeReady: before, marker, leaks, raw, stages };
}
