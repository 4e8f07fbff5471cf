// Makes the capture page's GPU face-detector delegate fail, as on a phone
// whose GPU delegate cannot be created, so the page takes its fallback to the
// default (CPU) delegate. The real detector module still does all the work:
// the page's request for it is answered with a small module that re-exports
// it and refuses only the GPU delegate.
//
// Why: Chromium here has no GPU, so its "GPU" is WebGL on SwiftShader, which
// makes each detection 4-8x slower than on the CPU and holds up the page's
// canvas read-backs (a 960x540 JPEG takes 1.5-2 s instead of tens of ms).
export const GPU_REFUSING_WRAPPER = `
import * as real from '/vendor/vision_bundle.mjs?real=1';
const log = (globalThis.__lqVision ||= { gpuRefused: 0, created: [] });
export const FilesetResolver = real.FilesetResolver;
export const FaceDetector = {
  async createFromOptions(fileset, options) {
    const delegate = (options && options.baseOptions && options.baseOptions.delegate) || 'default';
    if (delegate === 'GPU') {
      log.gpuRefused++;
      throw new Error('GPU delegate refused by the test');
    }
    const detector = await real.FaceDetector.createFromOptions(fileset, options);
    log.created.push(delegate);
    // Each detection's end time and duration, for the end-to-end figures.
    const detect = detector.detectForVideo.bind(detector);
    detector.detectForVideo = (source, ts) => {
      const t0 = performance.now();
      try {
        return detect(source, ts);
      } finally {
        (globalThis.__lqDetections ||= []).push([Date.now(), performance.now() - t0]);
      }
    };
    return detector;
  },
};
`;

// Routes the page's (or context's) request for the detector module to the wrapper.
export function refuseGpuDelegate(pageOrContext) {
  return pageOrContext.route(/\/vendor\/vision_bundle\.mjs$/,
    (route) => route.fulfill({ contentType: 'text/javascript', body: GPU_REFUSING_WRAPPER }));
}
