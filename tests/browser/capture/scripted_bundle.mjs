// Scripted stand-in for the vision runtime module, seeded into the program's
// vision cache by the capture tests. It offers the two calls the capture page
// makes and answers from `globalThis.__lqDetector`, which a test sets through
// an init script or page.evaluate:
//   boxes          [{x, y, w, h}] returned by every detectForVideo call
//   script(ts, n, source)  or a function giving the boxes for call n at
//                  timestamp ts (null/undefined result: no `detections` list
//                  at all); `source` is the picture the page passed in
//   refuseGPU      createFromOptions rejects when the GPU delegate is asked for
//   failCreate     every createFromOptions rejects with this message
//   holdCreate     createFromOptions waits until release() is called
//   throwDetect    detectForVideo throws with this message
// and records what the page did:
//   bases, creates (delegate of each attempt), calls ([{ts, n}]).
const state = (globalThis.__lqDetector ||= {});
state.bases ||= [];
state.creates ||= [];
state.calls ||= [];

export const FilesetResolver = {
  async forVisionTasks(base) {
    state.bases.push(base);
    return { wasmBase: base };
  },
};

export const FaceDetector = {
  async createFromOptions(fileset, options) {
    const delegate = (options && options.baseOptions && options.baseOptions.delegate) || 'default';
    state.creates.push({ delegate, options: JSON.parse(JSON.stringify(options)), fileset });
    if (state.holdCreate) {
      await new Promise((resolve) => {
        state.release = () => {
          state.holdCreate = false;
          resolve();
        };
      });
    }
    if (state.failCreate) throw new Error(state.failCreate);
    if (state.refuseGPU && delegate === 'GPU') throw new Error('GPU delegate refused by the test');
    return {
      detectForVideo(source, ts) {
        const n = state.calls.length;
        state.calls.push({ ts, n });
        if (state.throwDetect) throw new Error(state.throwDetect);
        const boxes = state.script ? state.script(ts, n, source) : state.boxes || [];
        if (boxes == null) return {};
        return {
          detections: boxes.map((b) => (b ? { boundingBox: { originX: b.x, originY: b.y, width: b.w, height: b.h } } : {})),
        };
      },
    };
  },
};

// (The program serves a cache file only from 1000 bytes on; this file is larger.)
