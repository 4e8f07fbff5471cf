// Pictures for the tests: JPEGs and PNGs of a given size, solid, patterned
// or drawn pixel by pixel (PNGs written here, JPEGs by ffmpeg).
import { execFileSync } from 'node:child_process';
import zlib from 'node:zlib';

// A JPEG of the given size, made with ffmpeg: a solid colour, or one of
// ffmpeg's test patterns (`pattern: 'testsrc2'`, 'smptehdbars', ...).
export function makeJPEG(width, height, color = '0x3366cc', { pattern } = {}) {
  const source = pattern ? `${pattern}=s=${width}x${height}` : `color=c=${color}:s=${width}x${height}`;
  return execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', source,
    '-frames:v', '1', '-f', 'mjpeg', '-q:v', '5', '-'], { maxBuffer: 64 << 20 });
}

// A PNG of one of ffmpeg's test patterns (for pictures a person looks at).
export function makePatternPNG(width, height, pattern = 'testsrc2') {
  return execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `${pattern}=s=${width}x${height}`,
    '-frames:v', '1', '-f', 'image2pipe', '-c:v', 'png', '-'], { maxBuffer: 64 << 20 });
}

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An RGBA PNG, solid or with `rgba` a function (x, y) -> [r, g, b, a];
// `padTo` appends an ancillary chunk so the file is exactly that many bytes
// (still a valid PNG).
export function makePNG(width, height, rgba = [255, 0, 0, 255], { padTo } = {}) {
  const pixel = typeof rgba === 'function' ? rgba : () => rgba;
  const raw = Buffer.concat(Array.from({ length: height }, (_, y) => {
    const row = Buffer.alloc(1 + width * 4);
    for (let x = 0; x < width; x++) row.set(pixel(x, y), 1 + x * 4);
    return row;
  }));
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const sig = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const parts = [sig, pngChunk('IHDR', ihdr), pngChunk('IDAT', zlib.deflateSync(raw))];
  const iend = pngChunk('IEND', Buffer.alloc(0));
  let size = parts.reduce((n, p) => n + p.length, 0) + iend.length;
  if (padTo !== undefined) {
    const extra = padTo - size - 12;
    if (extra < 0) throw new Error(`PNG already ${size} bytes, cannot pad to ${padTo}`);
    parts.push(pngChunk('lqPd', Buffer.alloc(extra, 0x61)));
  }
  return Buffer.concat([...parts, iend]);
}
