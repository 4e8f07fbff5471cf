// Fake-camera videos (1280x720 MJPEG, 30 fps) made with ffmpeg from the
// public-domain portraits in Debian's python3-skimage and
// python-matplotlib-data packages, cached outside the checkout.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const CACHE_ROOT = process.env.LQ_TEST_CACHE || '/var/cache/lanternquill-test';
const SKIMAGE = '/usr/lib/python3/dist-packages/skimage/data';
export const PORTRAITS = {
  astronaut: `${SKIMAGE}/astronaut.png`, // 512x512, one face
  hopper: '/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg', // 512x600, one face
  coffee: `${SKIMAGE}/coffee.png`, // 600x400, no face
};

const GREY = 'color=c=0x808080:s=1280x720:r=30';

// Each recipe: ffmpeg inputs and filter graph ending in [v]; faces: where
// the faces are in the 1280x720 picture (centre x, y), for still videos.
const RECIPES = {
  // Close-ups of the two portraits side by side, 640x720 each.
  faces2: {
    seconds: 1,
    inputs: [PORTRAITS.astronaut, PORTRAITS.hopper],
    graph: '[0]crop=300:338:80:0,scale=640:720,setsar=1[a];[1]crop=400:450:56:10,scale=640:720,setsar=1[b];[a][b]hstack[v]',
    faces: [[305, 260], [975, 350]],
  },
  // One close-up sliding left to right and back over 4 s.
  moving: {
    seconds: 4,
    inputs: [PORTRAITS.astronaut],
    graph: `${GREY}:d=4[bg];[0]crop=240:240:103:33,scale=440:440,setsar=1[f];[bg][f]overlay=x='(W-w)*(1-abs(1-2*t/4))':y=140:shortest=1[v]`,
  },
  noface: {
    seconds: 1,
    inputs: [PORTRAITS.coffee],
    graph: '[0]scale=-2:720,pad=1280:720:(ow-iw)/2:0:color=0x808080,setsar=1[v]',
  },
};

export const FACE_CENTRES = Object.fromEntries(Object.entries(RECIPES).map(([k, r]) => [k, r.faces || []]));

export function faceVideo(kind) {
  const r = RECIPES[kind];
  if (!r) throw new Error(`no video recipe ${kind}`);
  for (const f of r.inputs) {
    if (!fs.existsSync(f)) throw new Error(`${f} missing: install python3-skimage and python-matplotlib-data`);
  }
  const dir = path.join(CACHE_ROOT, 'videos');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${kind}-v1.mjpeg`);
  if (fs.existsSync(file)) return file;
  const tmp = `${file}.${process.pid}.tmp`;
  const args = ['-v', 'error', '-y'];
  for (const f of r.inputs) args.push('-loop', '1', '-framerate', '30', '-t', String(r.seconds), '-i', f);
  args.push('-filter_complex', r.graph, '-map', '[v]', '-t', String(r.seconds), '-r', '30',
    '-pix_fmt', 'yuvj420p', '-c:v', 'mjpeg', '-q:v', '3', '-f', 'mjpeg', tmp);
  execFileSync('ffmpeg', args);
  fs.renameSync(tmp, file);
  return file;
}

if (process.argv[1] && import.meta.url === new URL(`file://${process.argv[1]}`).href) {
  for (const k of Object.keys(RECIPES)) console.log(faceVideo(k));
}
