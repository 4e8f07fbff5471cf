// Adds TFLite model metadata (input normalisation) to a BlazeFace short-range
// model that ships without it, so that the vision runtime's face detector
// accepts it: input tensor "image", RGB 128x128, pixels normalised with mean
// 127.5 and std 127.5 (to -1..1).
//
// How: a TFLite file is a flatbuffer whose offsets are relative and point
// forward. A new root Model table, new `buffers` and `metadata` vectors and the
// metadata buffer are written in front of the untouched original file, which
// follows at a 16-byte-aligned shift, so every old offset stays valid. The
// output is the same bytes on every run.
//
// Usage: node add-tflite-metadata.mjs IN.tflite OUT.tflite

import fs from 'node:fs';

// Field ids of the tables used (TFLite schema and its metadata schema).
const MODEL = { version: 0, operatorCodes: 1, subgraphs: 2, description: 3, buffers: 4, metadataBuffer: 5, metadata: 6, signatureDefs: 7 };
const KNOWN_MODEL_FIELDS = 8;

// --- reading the original file ------------------------------------------------

function readTable(buf, pos) {
  const vt = pos - buf.readInt32LE(pos);
  const vtSize = buf.readUInt16LE(vt);
  const slots = (vtSize - 4) / 2;
  const field = (id) => (id < slots ? buf.readUInt16LE(vt + 4 + 2 * id) : 0);
  return {
    slots,
    has: (id) => field(id) !== 0,
    u32: (id) => (field(id) ? buf.readUInt32LE(pos + field(id)) : 0),
    ref: (id) => {
      const at = pos + field(id);
      return field(id) ? at + buf.readUInt32LE(at) : 0;
    },
  };
}

function tableVector(buf, vec) {
  const n = buf.readUInt32LE(vec);
  return Array.from({ length: n }, (_, i) => {
    const at = vec + 4 + 4 * i;
    return at + buf.readUInt32LE(at);
  });
}

function stringAt(buf, pos) {
  return buf.toString('utf8', pos + 4, pos + 4 + buf.readUInt32LE(pos));
}

// --- writing, front to back -------------------------------------------------------
// A table is a list of [id, kind, value]. Kinds: u8, u32, f32 (scalars); str;
// table; tables (vector of tables); f32s (vector of floats); bytes (vector of
// bytes, value { data, align }); old (position in the original file); olds
// (vector of tables, each a position in the original file or a new table).

class Writer {
  constructor() {
    this.buf = Buffer.alloc(1 << 16);
    this.len = 0;
    this.oldRefs = []; // [slot, position in the original file]
  }

  grow(n) {
    if (this.len + n <= this.buf.length) return;
    const next = Buffer.alloc(Math.max(this.buf.length * 2, this.len + n));
    this.buf.copy(next, 0, 0, this.len);
    this.buf = next;
  }

  align(a) {
    while (this.len % a) this.u8(0);
  }

  u8(v) {
    this.grow(1);
    this.buf.writeUInt8(v, this.len);
    this.len += 1;
  }

  u16(v) {
    this.grow(2);
    this.buf.writeUInt16LE(v, this.len);
    this.len += 2;
  }

  u32(v) {
    this.grow(4);
    this.buf.writeUInt32LE(v >>> 0, this.len);
    this.len += 4;
  }

  i32(v) {
    this.grow(4);
    this.buf.writeInt32LE(v, this.len);
    this.len += 4;
  }

  f32(v) {
    this.grow(4);
    this.buf.writeFloatLE(v, this.len);
    this.len += 4;
  }

  bytes(b) {
    this.grow(b.length);
    b.copy(this.buf, this.len);
    this.len += b.length;
  }

  slot() {
    this.align(4);
    const at = this.len;
    this.u32(0);
    return at;
  }

  point(slot, target) {
    if (target <= slot) throw new Error('flatbuffer offsets must point forward');
    this.buf.writeUInt32LE(target - slot, slot);
  }

  table(fields) {
    const slots = fields.reduce((m, [id]) => Math.max(m, id + 1), 0);
    // Inline layout: the vtable offset, then each field at its natural alignment.
    const size = (kind) => (kind === 'u8' ? 1 : 4);
    const layout = [];
    let off = 4;
    for (const [id, kind, value] of fields) {
      const n = size(kind);
      off = Math.ceil(off / n) * n;
      layout.push({ id, kind, value, off });
      off += n;
    }
    const tableSize = Math.ceil(off / 4) * 4;
    this.align(2);
    const vt = this.len;
    this.u16(4 + 2 * slots);
    this.u16(tableSize);
    for (let id = 0; id < slots; id++) this.u16(layout.find((f) => f.id === id)?.off || 0);
    this.align(4);
    const start = this.len;
    this.i32(start - vt);
    while (this.len < start + tableSize) this.u8(0);
    const later = [];
    for (const f of layout) {
      const at = start + f.off;
      if (f.kind === 'u8') this.buf.writeUInt8(f.value, at);
      else if (f.kind === 'u32') this.buf.writeUInt32LE(f.value, at);
      else if (f.kind === 'f32') this.buf.writeFloatLE(f.value, at);
      else if (f.kind === 'old') this.oldRefs.push([at, f.value]);
      else later.push([at, f]);
    }
    for (const [at, f] of later) this.point(at, this.child(f.kind, f.value));
    return start;
  }

  child(kind, value) {
    if (kind === 'table') return this.table(value);
    this.align(4);
    if (kind === 'str') {
      const b = Buffer.from(value, 'utf8');
      const at = this.len;
      this.u32(b.length);
      this.bytes(b);
      this.u8(0);
      return at;
    }
    if (kind === 'f32s') {
      const at = this.len;
      this.u32(value.length);
      for (const v of value) this.f32(v);
      return at;
    }
    if (kind === 'bytes') {
      while ((this.len + 4) % value.align) this.u8(0);
      const at = this.len;
      this.u32(value.data.length);
      this.bytes(value.data);
      return at;
    }
    if (kind === 'tables' || kind === 'olds') {
      const at = this.len;
      this.u32(value.length);
      const slots = value.map(() => this.slot());
      value.forEach((v, i) => {
        if (typeof v === 'number') this.oldRefs.push([slots[i], v]);
        else this.point(slots[i], this.table(v));
      });
      return at;
    }
    throw new Error(`unknown field kind ${kind}`);
  }
}

function modelMetadata() {
  const w = new Writer();
  const root = w.slot();
  w.bytes(Buffer.from('M001'));
  const image = [
    [0, 'str', 'image'],
    [1, 'str', 'Input image, RGB 128x128, normalised to -1..1.'],
    [3, 'table', [ // Content
      [0, 'u8', 2], // ContentProperties: ImageProperties
      [1, 'table', [[0, 'u8', 1] /* RGB */, [1, 'table', [[0, 'u32', 128], [1, 'u32', 128]]]]],
    ]],
    [4, 'tables', [[ // ProcessUnit
      [0, 'u8', 1], // ProcessUnitOptions: NormalizationOptions
      [1, 'table', [[0, 'f32s', [127.5]], [1, 'f32s', [127.5]]]],
    ]]],
    [5, 'table', [[0, 'f32s', [1]], [1, 'f32s', [-1]]]], // Stats: max, min
  ];
  const model = [
    [0, 'str', 'BlazeFace short-range'],
    [3, 'tables', [[[2, 'tables', [image]]]]], // one subgraph with one input tensor
  ];
  w.point(root, w.table(model));
  return w.buf.subarray(0, w.len);
}

export function addMetadata(original) {
  if (original.toString('latin1', 4, 8) !== 'TFL3') throw new Error('not a TFLite model');
  const old = readTable(original, original.readUInt32LE(0));
  if (old.slots > KNOWN_MODEL_FIELDS) throw new Error('model has fields this tool does not know');
  const oldBuffers = old.has(MODEL.buffers) ? tableVector(original, old.ref(MODEL.buffers)) : [];
  const oldMetadata = old.has(MODEL.metadata) ? tableVector(original, old.ref(MODEL.metadata)) : [];
  for (const m of oldMetadata) {
    if (stringAt(original, readTable(original, m).ref(0)) === 'TFLITE_METADATA') throw new Error('model already has metadata');
  }

  const w = new Writer();
  const root = w.slot();
  w.bytes(Buffer.from('TFL3'));
  const fields = [[MODEL.version, 'u32', old.u32(MODEL.version)]];
  for (const id of [MODEL.operatorCodes, MODEL.subgraphs, MODEL.description, MODEL.metadataBuffer, MODEL.signatureDefs]) {
    if (old.has(id)) fields.push([id, 'old', old.ref(id)]);
  }
  fields.push([MODEL.buffers, 'olds', [...oldBuffers, [[0, 'bytes', { data: modelMetadata(), align: 16 }]]]]);
  fields.push([MODEL.metadata, 'olds', [...oldMetadata, [[0, 'str', 'TFLITE_METADATA'], [1, 'u32', oldBuffers.length]]]]);
  fields.sort((a, b) => a[0] - b[0]);
  w.point(root, w.table(fields));

  w.align(16);
  const shift = w.len;
  for (const [slot, pos] of w.oldRefs) w.point(slot, shift + pos);
  return Buffer.concat([w.buf.subarray(0, shift), original]);
}

if (process.argv[1] && import.meta.url === new URL(`file://${process.argv[1]}`).href) {
  const [input, output] = process.argv.slice(2);
  if (!input || !output) {
    console.error('usage: node add-tflite-metadata.mjs IN.tflite OUT.tflite');
    process.exit(2);
  }
  fs.writeFileSync(output, addMetadata(fs.readFileSync(input)));
}
