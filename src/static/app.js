// Capture page: camera, face detection and tracking, face markers, and the
// composite frame sender. Everything lives inside this one function so that
// none of the page's state is global.
(function () {
  "use strict";

  // Tuning constants.
  var DETECT_INTERVAL = 75;        // ms between the starts of two detections
  var HOLD_MS = 420;               // a track unseen for longer is dropped
  var FULL_OPACITY_MS = 260;       // a track is drawn opaque up to this age
  var SMOOTH = 0.32;               // share of the way eased per animation frame
  var MATCH_DISTANCE = 0.75;       // a detection matches a track below this score
  var MIN_MATCH_SIDE = 30;         // floor of the distance score's divisor
  var METADATA_TIMEOUT_MS = 6000;
  var DETECTOR_WATCHDOG_MS = 60000;
  var MAX_ZOOM = 8;
  var MARKER_POLL_MS = 850;
  var MARKER_SCALE_MIN = 0.4;
  var MARKER_SCALE_MAX = 2.5;
  var FRAME_INTERVAL_MS = 100;
  var FIRST_FRAME_DELAY_MS = 150;
  var STREAM_MAX_SIDE = 960;
  var JPEG_QUALITY = 0.72;
  var COVER_FILL = "#3d4249";      // cover frame background: no camera pixel in it

  var VISION_MODULE = "/vendor/vision_bundle.mjs";
  var VISION_WASM_BASE = "/vendor/wasm";
  var FACE_MODEL = "/vendor/blaze_face_short_range.tflite";

  function byId(id) {
    return document.getElementById(id);
  }

  var video = byId("camera");
  var overlay = byId("overlay");
  var overlayCtx = overlay.getContext("2d");
  var statusEl = byId("status");
  var pcStatusEl = byId("pcStatus");
  var detailsEl = byId("details");
  var fitBtn = byId("fitBtn");
  var zoomWrap = byId("zoomWrap");
  var zoomLabel = byId("zoomLabel");
  var zoomSlider = byId("zoomSlider");
  var startBtn = byId("startBtn");
  var switchBtn = byId("switchBtn");

  // ---------------------------------------------------------------------
  // Camera and page state

  var stream = null;
  var cameraTrack = null;
  var facingMode = "user";
  var viewFit = "contain";
  var zoomCap = null;
  var loopStarted = false;
  // A press of start or switch while a start is under way is ignored, so two
  // starts never race for the camera.
  var cameraStarting = false;
  // A camera start has succeeded once: the start button reads "再起動".
  var cameraStarted = false;

  function setStatus(text) {
    statusEl.textContent = text;
  }

  function setPCStatus(text) {
    pcStatusEl.textContent = "PC映像: " + text;
  }

  // The diagnostics text: what failed in the page's words and the error's
  // message (or the cause, when the page knows a better one) on the first
  // line, the browser's message next if the cause replaced it, the stack
  // last. Chromium's stack repeats "Name: message" as its first line, which
  // is dropped; Safari's holds only the frames.
  function errorText(err, what, cause) {
    var message = err && err.message ? String(err.message) : String(err);
    var first = cause || message;
    var lines = [what ? what + ": " + first : first];
    if (cause) {
      lines.push(message);
    }
    var stack = err && err.stack ? String(err.stack) : "";
    var head = String(err);
    if (stack.indexOf(head) === 0) {
      stack = stack.slice(head.length).replace(/^\n/, "");
    }
    if (stack) {
      lines.push(stack);
    }
    return lines.join("\n");
  }

  function diagnostic(err, what, cause) {
    detailsEl.textContent = errorText(err, what, cause);
    detailsEl.style.display = "block";
    console.error(err);
  }

  function hideDiagnostic() {
    detailsEl.style.display = "none";
  }

  // Resolves when `name` fires on `el`, rejects on "error" or after timeoutMs.
  function waitEvent(el, name, timeoutMs) {
    return new Promise(function (resolve, reject) {
      if (name === "loadedmetadata" && el.readyState >= 1) {
        resolve();
        return;
      }
      var timer = null;
      function cleanup() {
        el.removeEventListener(name, onEvent);
        el.removeEventListener("error", onError);
        clearTimeout(timer);
      }
      function onEvent() {
        cleanup();
        resolve();
      }
      function onError() {
        cleanup();
        reject(new Error("media error while waiting for " + name));
      }
      el.addEventListener(name, onEvent);
      el.addEventListener("error", onError);
      timer = setTimeout(function () {
        cleanup();
        reject(new Error("timed out waiting for " + name));
      }, timeoutMs);
    });
  }

  // play() returns undefined in old browsers; this always gives a promise.
  function playVideo() {
    return Promise.resolve().then(function () {
      return video.play();
    });
  }

  function stopCamera() {
    stopFrameRelay();
    if (stream) {
      stream.getTracks().forEach(function (t) {
        t.stop();
      });
    }
    stream = null;
    cameraTrack = null;
    zoomCap = null;
    zoomWrap.classList.add("hidden");
    video.srcObject = null;
    tracks = [];
    // Detections of the old stream license no frame of the next one, and
    // the new one is examined at its first frame.
    lastDetectOk = 0;
    lastDetect = 0;
  }

  async function runCameraStart() {
    // A restart tries a failed detector load again; the first start keeps
    // the load error on screen.
    var retryDetector = cameraStarted && !detector && (detectorProblem !== null);
    hideDiagnostic();
    if (retryDetector) {
      loadDetector();
    }
    if (!window.isSecureContext) {
      throw new Error("HTTPSではありません。SafariのカメラはHTTPSで開いてください。");
    }
    if (!navigator.mediaDevices || typeof navigator.mediaDevices.getUserMedia !== "function") {
      throw new Error("このSafariではカメラAPIを利用できません。");
    }
    await stopCamera();
    setStatus("カメラ許可を確認中…");

    stream = await navigator.mediaDevices.getUserMedia({
      audio: false,
      video: {
        facingMode: { ideal: facingMode },
        width: { ideal: 1280 },
        height: { ideal: 720 },
        frameRate: { ideal: 30, max: 30 }
      }
    });
    cameraTrack = stream.getVideoTracks()[0] || null;

    video.autoplay = true;
    video.muted = true;
    video.playsInline = true;
    video.setAttribute("playsinline", "");
    video.setAttribute("webkit-playsinline", "");
    video.srcObject = stream;

    try {
      await waitEvent(video, "loadedmetadata", METADATA_TIMEOUT_MS);
    } catch (ignored) {
      // Late metadata is not fatal: playback below may still bring it.
    }
    try {
      await playVideo();
    } catch (err) {
      diagnostic(err, "映像を再生できません");
    }
    if (video.paused) {
      video.muted = true;
      await playVideo();
    }

    configureZoom();
    switchBtn.disabled = false;
    fitBtn.disabled = false;
    startBtn.textContent = "再起動";
    cameraStarted = true;
    updateViewMode();
    setStatus(detectorStatusText());
    if (!detector && detectorProblem) {
      diagnostic.apply(null, detectorProblem);
    }
    fitCanvas();
    fitStreamCanvas();
    if (!loopStarted) {
      loopStarted = true;
      requestAnimationFrame(loop);
    }
    startFrameRelay();
  }

  async function startCamera() {
    if (cameraStarting) {
      return;
    }
    cameraStarting = true;
    try {
      await runCameraStart();
    } catch (err) {
      setStatus("カメラ起動エラー");
      diagnostic(err, "カメラを起動できません");
    } finally {
      cameraStarting = false;
    }
  }

  function switchCamera() {
    if (cameraStarting) {
      return;
    }
    facingMode = facingMode === "user" ? "environment" : "user";
    startCamera();
  }

  function isFiniteNumber(v) {
    return typeof v === "number" && isFinite(v);
  }

  function hideZoom() {
    zoomCap = null;
    zoomWrap.classList.add("hidden");
  }

  function configureZoom() {
    hideZoom();
    if (!cameraTrack || typeof cameraTrack.getCapabilities !== "function") {
      return;
    }
    try {
      var caps = cameraTrack.getCapabilities() || {};
      var zoom = caps.zoom;
      if (!zoom || !isFiniteNumber(zoom.min) || !isFiniteNumber(zoom.max) || !(zoom.max > zoom.min)) {
        return;
      }
      var current = zoom.min;
      if (typeof cameraTrack.getSettings === "function") {
        var settings = cameraTrack.getSettings() || {};
        if (isFiniteNumber(settings.zoom)) {
          current = settings.zoom;
        }
      }
      zoomSlider.min = String(zoom.min);
      zoomSlider.max = String(Math.min(zoom.max, MAX_ZOOM));
      zoomSlider.step = String(zoom.step || 0.1);
      zoomSlider.value = String(current);
      zoomLabel.textContent = "カメラ " + current.toFixed(1) + "x";
      zoomCap = { min: zoom.min, max: zoom.max, step: zoom.step };
      zoomWrap.classList.remove("hidden");
    } catch (err) {
      console.warn("zoom capabilities", err);
      hideZoom();
    }
  }

  async function applyZoom() {
    if (!cameraTrack || !zoomCap) {
      return;
    }
    var value = Number(zoomSlider.value);
    zoomLabel.textContent = "カメラ " + value.toFixed(1) + "x";
    try {
      await cameraTrack.applyConstraints({ advanced: [{ zoom: value }] });
    } catch (err) {
      diagnostic(err, "ズームを変更できません");
    }
  }

  function updateViewMode() {
    video.style.objectFit = viewFit;
    video.style.transform = facingMode === "user" ? "scaleX(-1)" : "none";
    fitBtn.textContent = viewFit === "contain" ? "表示: 全体" : "表示: 画面いっぱい";
  }

  // Sizes the overlay for the device pixel ratio (at most 2), clears it, and
  // returns the viewport size in CSS pixels; drawing is in CSS pixels.
  function fitCanvas() {
    var ratio = Math.min(window.devicePixelRatio || 1, 2);
    var width = window.innerWidth;
    var height = window.innerHeight;
    var pixelWidth = Math.round(width * ratio);
    var pixelHeight = Math.round(height * ratio);
    if (overlay.width !== pixelWidth || overlay.height !== pixelHeight) {
      overlay.width = pixelWidth;
      overlay.height = pixelHeight;
      overlay.style.width = width + "px";
      overlay.style.height = height + "px";
    }
    overlayCtx.setTransform(ratio, 0, 0, ratio, 0, 0);
    overlayCtx.clearRect(0, 0, width, height);
    return { width: width, height: height };
  }

  function loop(now) {
    if (!stream) {
      loopStarted = false;
      return;
    }
    var view = fitCanvas();
    runDetection(now);
    renderScreen(now, view);
    drawComposite(now);
    requestAnimationFrame(loop);
  }

  // ---------------------------------------------------------------------
  // Face detection and tracking

  var detector = null;
  var aiTimer = null;
  var detecting = false;
  var lastDetect = 0;
  var tracks = [];
  var nextTrackId = 1;
  // Load attempts are numbered; only the latest may report a failure.
  var detectorLoads = 0;
  var detectorFailed = false;      // the latest attempt failed
  var detectorTimedOut = false;    // the latest attempt outlasted the watchdog
  // Arguments for `diagnostic` that show the latest attempt's problem, or null.
  var detectorProblem = null;
  // Time stamp of the latest detection that completed without error (0: none
  // since the camera started) and whether the latest one threw.
  var lastDetectOk = 0;
  var detectErrored = false;

  function disarmWatchdog() {
    if (aiTimer !== null) {
      clearTimeout(aiTimer);
      aiTimer = null;
    }
  }

  function detectorStatusText() {
    if (detector) {
      return "顔を探しています";
    }
    if (detectorFailed) {
      return "カメラ起動OK / 顔AI読込失敗";
    }
    if (detectorTimedOut) {
      return "カメラ起動OK / 顔AIタイムアウト";
    }
    return "カメラ起動OK / 顔AI準備中";
  }

  // A failed import or model load says little about why ("Failed to fetch
  // dynamically imported module"); the program's /vendor/ error reply carries
  // the reason (for example "AI download failed: ..."). Gives the first
  // such reason among `paths`, or null.
  async function vendorFailure(paths) {
    for (var i = 0; i < paths.length; i++) {
      try {
        var res = await fetch(paths[i], { cache: "no-store" });
        if (!res.ok) {
          var reason = (await res.text()).trim();
          return (reason || "HTTP " + res.status) + " (" + paths[i] + ")";
        }
        if (res.body && typeof res.body.cancel === "function") {
          res.body.cancel().catch(function () {});
        }
      } catch (probeErr) {
        return null; // unreachable: the load error itself says so
      }
    }
    return null;
  }

  async function loadDetector() {
    var attempt = ++detectorLoads;
    detectorFailed = false;
    detectorTimedOut = false;
    detectorProblem = null;
    disarmWatchdog();
    aiTimer = setTimeout(function () {
      aiTimer = null;
      if (detector || attempt !== detectorLoads) {
        return;
      }
      detectorTimedOut = true;
      detectorProblem = [new Error("顔AIの読み込みが60秒以内に完了しませんでした。")];
      if (stream) {
        setStatus(detectorStatusText());
      }
      diagnostic.apply(null, detectorProblem);
    }, DETECTOR_WATCHDOG_MS);

    // A browser may keep a failed module import for its URL: a retry asks anew.
    var moduleURL = attempt === 1 ? VISION_MODULE : VISION_MODULE + "?retry=" + attempt;
    var probes = [moduleURL];
    try {
      var vision = await import(moduleURL);
      probes = [VISION_WASM_BASE + "/vision_wasm_internal.js", VISION_WASM_BASE + "/vision_wasm_internal.wasm", FACE_MODEL];
      var fileset = await vision.FilesetResolver.forVisionTasks(VISION_WASM_BASE);
      var options = {
        baseOptions: { modelAssetPath: FACE_MODEL },
        runningMode: "VIDEO",
        minDetectionConfidence: 0.5,
        minSuppressionThreshold: 0.3
      };
      var gpuOptions = Object.assign({}, options, {
        baseOptions: Object.assign({}, options.baseOptions, { delegate: "GPU" })
      });
      var created;
      try {
        created = await vision.FaceDetector.createFromOptions(fileset, gpuOptions);
      } catch (gpuErr) {
        console.info("GPU face detector unavailable, using the default delegate", gpuErr);
        created = await vision.FaceDetector.createFromOptions(fileset, options);
      }
      if (detector) {
        return; // an earlier attempt came in late and won
      }
      // Any attempt that succeeds is taken, also one the watchdog gave up on.
      disarmWatchdog();
      detector = created;
      detectorFailed = false;
      detectorTimedOut = false;
      detectorProblem = null;
      if (stream) {
        setStatus(detectorStatusText());
      }
    } catch (err) {
      if (attempt !== detectorLoads || detector) {
        return;
      }
      disarmWatchdog();
      var cause = await vendorFailure(probes);
      if (attempt !== detectorLoads || detector) {
        return;
      }
      detectorFailed = true;
      detectorProblem = [err, "顔AIを読み込めません", cause];
      if (stream) {
        setStatus(detectorStatusText());
      }
      diagnostic.apply(null, detectorProblem);
    }
  }

  function runDetection(now) {
    if (!detector || detecting || video.readyState < 2 || now - lastDetect < DETECT_INTERVAL) {
      return;
    }
    detecting = true;
    lastDetect = now;
    try {
      var result = detector.detectForVideo(video, now);
      var detections = (result && result.detections) || [];
      var boxes = [];
      for (var i = 0; i < detections.length; i++) {
        var bb = detections[i] && detections[i].boundingBox;
        if (bb) {
          boxes.push({ x: bb.originX, y: bb.originY, w: bb.width, h: bb.height });
        }
      }
      updateTracks(boxes, now);
      lastDetectOk = now;
      detectErrored = false;
      setStatus(tracks.length > 0 ? tracks.length + "人 追跡中" : "顔を探しています");
    } catch (err) {
      detectErrored = true;
      setStatus("カメラ起動OK / 顔検出エラー");
      diagnostic(err, "顔検出エラー");
    } finally {
      detecting = false;
    }
  }

  function distanceScore(a, b) {
    var dx = (a.x + a.w / 2) - (b.x + b.w / 2);
    var dy = (a.y + a.h / 2) - (b.y + b.h / 2);
    var side = Math.max(MIN_MATCH_SIDE, (a.w + a.h + b.w + b.h) / 4);
    return Math.sqrt(dx * dx + dy * dy) / side;
  }

  function copyBox(b) {
    return { x: b.x, y: b.y, w: b.w, h: b.h };
  }

  // Greedy matching: older tracks choose first among the boxes still free;
  // unmatched boxes start new tracks; tracks unseen for too long are dropped.
  function updateTracks(boxes, now) {
    var taken = boxes.map(function () {
      return false;
    });
    tracks.forEach(function (track) {
      var best = -1;
      var bestScore = Infinity;
      for (var i = 0; i < boxes.length; i++) {
        if (taken[i]) {
          continue;
        }
        var score = distanceScore(track.target, boxes[i]);
        if (score < bestScore) {
          best = i;
          bestScore = score;
        }
      }
      if (best >= 0 && bestScore < MATCH_DISTANCE) {
        taken[best] = true;
        track.target = copyBox(boxes[best]);
        track.lastSeen = now;
      }
    });
    boxes.forEach(function (box, i) {
      if (!taken[i]) {
        tracks.push({ id: nextTrackId++, current: copyBox(box), target: copyBox(box), lastSeen: now });
      }
    });
    tracks = tracks.filter(function (track) {
      return now - track.lastSeen <= HOLD_MS;
    });
  }

  function lerp(a, b, t) {
    return a + (b - a) * t;
  }

  function animateTracks() {
    tracks.forEach(function (track) {
      var c = track.current;
      var t = track.target;
      track.current = {
        x: lerp(c.x, t.x, SMOOTH),
        y: lerp(c.y, t.y, SMOOTH),
        w: lerp(c.w, t.w, SMOOTH),
        h: lerp(c.h, t.h, SMOOTH)
      };
    });
  }

  function alphaForTrack(track, now) {
    var age = now - track.lastSeen;
    if (age < FULL_OPACITY_MS) {
      return 1;
    }
    return Math.max(0, 1 - (age - FULL_OPACITY_MS) / (HOLD_MS - FULL_OPACITY_MS));
  }

  // Maps a box in video pixels onto a destination laid out like CSS
  // object-fit (centred), optionally mirrored left to right.
  function mapSourceBox(box, width, height, fit, mirror) {
    var vw = video.videoWidth;
    var vh = video.videoHeight;
    if (!vw || !vh) {
      return null;
    }
    var scale = fit === "contain" ? Math.min(width / vw, height / vh) : Math.max(width / vw, height / vh);
    var left = (width - vw * scale) / 2;
    var top = (height - vh * scale) / 2;
    var mapped = {
      x: left + box.x * scale,
      y: top + box.y * scale,
      w: box.w * scale,
      h: box.h * scale
    };
    if (mirror) {
      mapped.x = width - mapped.x - mapped.w;
    }
    return mapped;
  }

  function renderScreen(now, view) {
    animateTracks();
    var mirror = facingMode === "user";
    tracks.forEach(function (track) {
      var box = mapSourceBox(track.current, view.width, view.height, viewFit, mirror);
      if (box) {
        drawMark(overlayCtx, box, alphaForTrack(track, now));
      }
    });
  }

  // ---------------------------------------------------------------------
  // Marker state and drawing

  var markerState = {
    custom: false,
    version: 0,
    config: { scale: 1, offsetX: 0, offsetY: 0, flipH: false }
  };
  var markerImage = null;
  var markerPollTimer = null;
  // Replies and image loads can finish out of order on a slow network. Each
  // request is numbered, and a result older than one already applied is
  // dropped. (Versions restart with the host program, so they cannot order
  // replies by themselves.)
  var markerRequestSeq = 0;
  var markerAppliedSeq = 0;
  var markerImageSeq = 0;
  var markerImageAppliedSeq = 0;

  function loadMarkerImage(version) {
    var seq = ++markerImageSeq;
    var img = new Image();
    img.decoding = "async";
    img.onload = function () {
      if (seq > markerImageAppliedSeq) {
        markerImageAppliedSeq = seq;
        markerImage = img;
      }
    };
    img.onerror = function () {
      if (seq > markerImageAppliedSeq) {
        markerImageAppliedSeq = seq;
        markerImage = null;
      }
    };
    img.src = "/marker/image?v=" + encodeURIComponent(String(version)) + "&ts=" + Date.now();
  }

  async function refreshMarkerState() {
    var seq = ++markerRequestSeq;
    try {
      var res = await fetch("/marker/state?ts=" + Date.now(), { cache: "no-store" });
      if (!res.ok) {
        return;
      }
      var next = await res.json();
      if (!next || typeof next !== "object") {
        throw new Error("marker state is not an object");
      }
      if (seq < markerAppliedSeq) {
        return;
      }
      markerAppliedSeq = seq;
      var changed = next.version !== markerState.version || next.custom !== markerState.custom;
      markerState = next;
      if (next.custom && changed) {
        loadMarkerImage(next.version);
      } else if (!next.custom) {
        markerImageAppliedSeq = markerImageSeq; // loads still under way are stale
        markerImage = null;
      }
    } catch (err) {
      console.warn("marker sync", err);
    }
  }

  function roundedRect(g, x, y, w, h, r) {
    g.beginPath();
    if (typeof g.roundRect === "function") {
      g.roundRect(x, y, w, h, r);
    } else {
      g.rect(x, y, w, h);
    }
  }

  // The built-in emblem, centred on the origin, size S.
  function drawEmblem(g, S) {
    var r = S / 2;
    var FULL = Math.PI * 2;

    g.beginPath();
    g.arc(0, 0, r, 0, FULL);
    g.fillStyle = "#000"; // opaque: nothing of the face may show through
    g.fill();

    g.beginPath();
    g.arc(0, 0, 0.84 * r, 0, FULL);
    g.strokeStyle = "rgba(255,255,255,.96)";
    g.lineWidth = Math.max(3, 0.025 * S);
    g.stroke();

    g.fillStyle = "#fff";
    for (var i = 0; i < 8; i++) {
      g.save();
      g.rotate(i * Math.PI / 4);
      roundedRect(g, -0.027 * S, -0.91 * r, 0.054 * S, 0.16 * S, 0.025 * S);
      g.fill();
      g.restore();
    }

    g.beginPath();
    g.ellipse(0, -0.035 * S, 0.18 * S, 0.095 * S, 0, 0, FULL);
    g.strokeStyle = "#fff";
    g.lineWidth = Math.max(4, 0.035 * S);
    g.stroke();

    g.beginPath();
    g.arc(0, -0.035 * S, 0.045 * S, 0, FULL);
    g.fillStyle = "#fff";
    g.fill();

    g.fillStyle = "#fff";
    g.font = "900 " + Math.max(10, 0.075 * S) + "px -apple-system,sans-serif";
    g.textAlign = "center";
    g.textBaseline = "middle";
    g.fillText("NO FACE", 0, 0.27 * S);
  }

  function numberOr(value, fallback) {
    var n = Number(value);
    return isFinite(n) ? n : fallback;
  }

  // Draws one marker over a face box (already in the canvas's units).
  function drawMark(g, box, alpha) {
    if (alpha === undefined) {
      alpha = 1;
    }
    var cfg = (markerState && markerState.config) || {};
    var scale = Number(cfg.scale);
    if (!scale || isNaN(scale)) {
      scale = 1;
    }
    scale = Math.min(MARKER_SCALE_MAX, Math.max(MARKER_SCALE_MIN, scale));
    var S = Math.max(box.w, box.h) * 1.5 * scale;
    var cx = box.x + box.w / 2 + numberOr(cfg.offsetX, 0);
    var cy = box.y + box.h / 2 + numberOr(cfg.offsetY, 0);

    g.save();
    g.globalAlpha = alpha;
    g.translate(cx, cy);
    if (cfg.flipH === true) {
      g.scale(-1, 1);
    }
    var img = markerImage;
    if (markerState && markerState.custom && img && img.naturalWidth > 0) {
      var ratio = img.naturalWidth / img.naturalHeight;
      var w = ratio >= 1 ? S : S * ratio;
      var h = ratio >= 1 ? S / ratio : S;
      g.drawImage(img, -w / 2, -h / 2, w, h);
    } else {
      drawEmblem(g, S);
    }
    g.restore();
  }

  // ---------------------------------------------------------------------
  // Composite frame sender

  var streamCanvas = document.createElement("canvas");
  var streamCtx = streamCanvas.getContext("2d");
  var frameTimer = null;
  var frameSending = false;
  var sentFrames = 0;
  // Bumped by every start and stop, so that a post begun by an earlier run of
  // the sender cannot clear the in-flight mark or count toward a later run.
  var relayRun = 0;

  function fitStreamCanvas() {
    var sourceWidth = video.videoWidth || 1280;
    var sourceHeight = video.videoHeight || 720;
    var scale = Math.min(1, STREAM_MAX_SIDE / sourceWidth, STREAM_MAX_SIDE / sourceHeight);
    var width = Math.max(2, Math.round(sourceWidth * scale));
    var height = Math.max(2, Math.round(sourceHeight * scale));
    if (streamCanvas.width !== width || streamCanvas.height !== height) {
      streamCanvas.width = width;
      streamCanvas.height = height;
    }
    return { width: width, height: height };
  }

  // Why the relayed picture must be covered at time stamp `now`, or null
  // when it may show the camera: only while a detector is ready and has run
  // without error on a camera frame within the tracking hold. The phone's own
  // screen is not covered, so the user can still aim.
  function coverReason(now) {
    if (!detector) {
      if (detectorFailed) {
        return "顔AIを読み込めないため映像を隠しています";
      }
      if (detectorTimedOut) {
        return "顔AIの読み込みが終わらないため映像を隠しています";
      }
      return "顔AI準備中のため映像を隠しています";
    }
    if (detectErrored) {
      return "顔検出エラーのため映像を隠しています";
    }
    if (!lastDetectOk || now - lastDetectOk > HOLD_MS) {
      return "顔検出待ちのため映像を隠しています";
    }
    return null;
  }

  // An opaque cover frame at the stream size with the reason, so the viewer
  // still shows that the phone is connected and why there is no picture.
  function drawCover(size, reason) {
    streamCtx.fillStyle = COVER_FILL;
    streamCtx.fillRect(0, 0, size.width, size.height);
    streamCtx.fillStyle = "#fff";
    streamCtx.font = "700 " + Math.max(14, Math.round(Math.min(size.width, size.height) * 0.045)) + "px -apple-system,sans-serif";
    streamCtx.textAlign = "center";
    streamCtx.textBaseline = "middle";
    streamCtx.fillText(reason, size.width / 2, size.height / 2, size.width * 0.92);
  }

  function drawComposite(now) {
    if (video.readyState < 2) {
      return;
    }
    var size = fitStreamCanvas();
    if (!video.videoWidth || !video.videoHeight) {
      return;
    }
    var mirror = facingMode === "user";
    streamCtx.setTransform(1, 0, 0, 1, 0, 0);
    var reason = coverReason(now);
    if (reason) {
      drawCover(size, reason);
      return;
    }
    streamCtx.fillStyle = "#000";
    streamCtx.fillRect(0, 0, size.width, size.height);
    if (mirror) {
      streamCtx.translate(size.width, 0);
      streamCtx.scale(-1, 1);
    }
    streamCtx.drawImage(video, 0, 0, size.width, size.height);
    streamCtx.setTransform(1, 0, 0, 1, 0, 0);
    tracks.forEach(function (track) {
      var box = mapSourceBox(track.current, size.width, size.height, "contain", mirror);
      if (box) {
        drawMark(streamCtx, box, alphaForTrack(track, now));
      }
    });
  }

  function canvasToJPEG(canvas, quality) {
    if (quality === undefined) {
      quality = JPEG_QUALITY;
    }
    return new Promise(function (resolve, reject) {
      try {
        canvas.toBlob(function (blob) {
          if (blob) {
            resolve(blob);
          } else {
            reject(new Error("JPEG変換に失敗しました。"));
          }
        }, "image/jpeg", quality);
      } catch (err) {
        reject(err);
      }
    });
  }

  async function sendCompositeFrame() {
    if (frameSending || !stream || video.readyState < 2 || streamCanvas.width === 0) {
      return;
    }
    var run = relayRun;
    frameSending = true;
    try {
      var blob = await canvasToJPEG(streamCanvas, JPEG_QUALITY);
      var res = await fetch("/frame", {
        method: "POST",
        headers: { "Content-Type": "image/jpeg" },
        body: blob,
        cache: "no-store"
      });
      if (!res.ok) {
        throw new Error("映像送信 HTTP " + res.status);
      }
      if (run === relayRun) {
        sentFrames += 1;
        setPCStatus(sentFrames < 3 ? "PCへ映像送信開始…" : "接続済み / 送信中");
      }
    } catch (err) {
      if (run === relayRun) {
        setPCStatus("映像送信エラー");
        diagnostic(err, "PCへ映像を送れません");
      }
    } finally {
      if (run === relayRun) {
        frameSending = false;
      }
    }
  }

  function startFrameRelay() {
    if (frameTimer !== null) {
      clearInterval(frameTimer);
    }
    relayRun += 1;
    frameSending = false;
    sentFrames = 0;
    setPCStatus("PCへ映像送信準備中…");
    frameTimer = setInterval(sendCompositeFrame, FRAME_INTERVAL_MS);
    setTimeout(sendCompositeFrame, FIRST_FRAME_DELAY_MS);
  }

  function stopFrameRelay() {
    if (frameTimer !== null) {
      clearInterval(frameTimer);
      frameTimer = null;
    }
    relayRun += 1;
    frameSending = false;
  }

  // ---------------------------------------------------------------------
  // Start-up

  refreshMarkerState();
  markerPollTimer = setInterval(refreshMarkerState, MARKER_POLL_MS);

  startBtn.addEventListener("click", startCamera);
  switchBtn.addEventListener("click", switchCamera);
  fitBtn.addEventListener("click", function () {
    viewFit = viewFit === "contain" ? "cover" : "contain";
    updateViewMode();
  });
  zoomSlider.addEventListener("input", applyZoom);
  window.addEventListener("resize", fitCanvas);
  window.addEventListener("pagehide", function () {
    stopFrameRelay();
    if (markerPollTimer !== null) {
      clearInterval(markerPollTimer);
      markerPollTimer = null;
    }
  });
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "visible" && stream && video.paused) {
      playVideo().catch(function (err) {
        diagnostic(err, "映像を再生できません");
      });
    }
  });

  loadDetector();
})();
