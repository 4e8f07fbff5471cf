'use strict';

const POLL_DELAY = 45;        // pause after each frame poll step
const BUSY_DELAY = 60;        // retry when a step is still under way
const LIVE_MS = 1500;         // a new frame within this time counts as live...
const MAX_LIVE_MS = 5000;     // ...or within three measured frame intervals, up to this
const RATE_WINDOW_MS = 5000;  // the frame rate is measured over this last stretch
const MARKER_POLL_MS = 1200;  // marker state refresh period
const CONFIG_DELAY = 120;     // settings are saved this long after the last change
const MAX_IMAGE_BYTES = 8 * 1024 * 1024;
// Share of the face that see-through parts of a new image may leave to the
// floor before the editor asks.
const SEE_THROUGH_LIMIT = 0.1;
// The face the editor judges the settings by: a face of this side in the
// relayed picture (offsets are in the picture's pixels).
const REF_FACE = { x: 0, y: 0, w: 150, h: 150 };
const IMAGE_TYPES = ['image/png', 'image/webp', 'image/jpeg'];

const $ = (id) => document.getElementById(id);
const statusPill = $('status');
const connText = $('connText');
const connDot = $('connDot');
const stage = $('stage');
const remote = $('remote');
const fitBtn = $('fitBtn');
const fillBtn = $('fillBtn');
const zoom = $('zoom');
const zoomText = $('zoomText');
const panel = $('panel');
const drop = $('drop');
const fileInput = $('fileInput');
const chooseBtn = $('chooseBtn');
const imageState = $('imageState');
const defaultPreview = $('defaultPreview');
const markerPreview = $('markerPreview');
const scale = $('scale');
const offX = $('offX');
const offY = $('offY');
const flipH = $('flipH');
const saveNote = $('saveNote');
// The picture alone, for a browser source in a streaming program.
if (new URLSearchParams(location.search).get('view') === 'clean') document.body.classList.add('clean');
const SAVE_NOTE_KEPT = saveNote.textContent;
const floorNote = $('floorNote');

// ---- Stream display ----

let lastSeq = -1;
let lastSeen = 0;
let busy = false;
let mode = 'fit';
let shownAt = [];  // performance.now() of each frame displayed within the rate window

// Frames per second displayed over the last few seconds, or null until two
// frames fall within that stretch.
function measuredRate(now) {
  shownAt = shownAt.filter((t) => now - t <= RATE_WINDOW_MS);
  if (shownAt.length < 2) return null;
  return ((shownAt.length - 1) * 1000) / (shownAt[shownAt.length - 1] - shownAt[0]);
}

function rateText(rate) {
  return rate < 10 ? rate.toFixed(1) : String(Math.round(rate));
}

// A slow phone (one frame a second or less) is still live between its frames.
function liveWindow(rate) {
  return rate ? Math.max(LIVE_MS, Math.min(MAX_LIVE_MS, 3000 / rate)) : LIVE_MS;
}

// The connection line: 'live' (frames arriving), 'waiting' (the program
// answers, no frames) or 'down' (the program cannot be reached).
function showConnection(state) {
  connDot.classList.toggle('live', state === 'live');
  connDot.classList.toggle('down', state === 'down');
  connText.textContent = state === 'live' ? '接続中（1台）' : state === 'down' ? '本体プログラムに接続できません' : 'iPhone待機中';
}

// Who sends the picture: the latest frame's address, and a warning when
// frames came from more than one address within the last seconds.
function showSender(st) {
  const senders = Array.isArray(st.senders) ? st.senders : [];
  $('sender').textContent = st.from ? '送信元: ' + st.from : '';
  const warn = $('senderWarn');
  warn.hidden = senders.length < 2;
  warn.textContent = senders.length < 2 ? ''
    : '複数の端末から映像が届いています: ' + senders.join(', ') + '。心当たりのない端末があれば「ペアリングを解除」してください。';
}

// Forgets every paired phone: the PC's setup page then shows a new QR code.
async function forgetPairing() {
  if (!confirm('すべての端末のペアリングを解除しますか？ iPhoneはPCの画面の新しいQRコードを読み取るまで映像を送れなくなります。')) return;
  const note = $('forgetNote');
  note.hidden = false;
  try {
    const res = await fetch('/pairing/forget', { method: 'POST' });
    if (!res.ok) throw new Error((await res.text()).replace(/\r?\n$/, ''));
    note.textContent = 'ペアリングを解除しました。セットアップページ（http://127.0.0.1:8765/）を開き直し、新しいQRコードをiPhoneで読み取ってください。';
  } catch (err) {
    note.textContent = 'ペアリングを解除できませんでした: ' + err.message;
  }
}

function layoutImage() {
  const iw = remote.naturalWidth;
  const ih = remote.naturalHeight;
  const sw = stage.clientWidth;
  const sh = stage.clientHeight;
  if (!iw || !ih || !sw || !sh) return;
  const base = mode === 'fill' ? Math.max(sw / iw, sh / ih) : Math.min(sw / iw, sh / ih);
  const s = base * Number(zoom.value) / 100;
  remote.style.width = Math.max(1, Math.round(iw * s)) + 'px';
  remote.style.height = Math.max(1, Math.round(ih * s)) + 'px';
  zoomText.textContent = zoom.value + '%';
}

function setMode(next) {
  mode = next;
  fitBtn.classList.toggle('active', mode === 'fit');
  fillBtn.classList.toggle('active', mode === 'fill');
  zoom.value = 100;
  layoutImage();
}

// Loads one frame; resolves when it has loaded or failed.
function loadFrame(seq) {
  return new Promise((resolve) => {
    const finish = () => {
      layoutImage();
      resolve();
    };
    remote.onload = () => {
      shownAt.push(performance.now());
      finish();
    };
    remote.onerror = finish;
    remote.src = '/frame.jpg?seq=' + seq + '&ts=' + Date.now();
  });
}

async function tick() {
  if (busy) {
    setTimeout(tick, BUSY_DELAY);
    return;
  }
  busy = true;
  try {
    const res = await fetch('/frame/status?ts=' + Date.now(), { cache: 'no-store' });
    const st = await res.json();
    showSender(st);
    if (st.seq !== lastSeq && st.seq > 0) {
      lastSeq = st.seq;
      lastSeen = Date.now();
      await loadFrame(st.seq);
    }
    const rate = measuredRate(performance.now());
    const live = lastSeen !== 0 && Date.now() - lastSeen < liveWindow(rate);
    if (live) statusPill.textContent = rate === null ? '映像受信中' : '映像受信中 · ' + rateText(rate) + ' fps';
    else statusPill.textContent = 'iPhoneの映像待ち…';
    showConnection(live ? 'live' : 'waiting');
  } catch {
    statusPill.textContent = '接続待ち…';
    showConnection('down');
  } finally {
    busy = false;
    setTimeout(tick, POLL_DELAY);
  }
}

// ---- Marker editor ----

let markerVersion = 0;
let configTimer = null;
// Guards the controls against refreshes: a change that is pending or being
// saved must not be replaced by the host's older values.
let configEdits = 0;      // raised on every control change
let savesInFlight = 0;

function configBusy() {
  return configTimer !== null || savesInFlight > 0;
}

function updateOutputs() {
  $('scaleOut').textContent = scale.value + '%';
  $('offXOut').textContent = offX.value + ' px';
  $('offYOut').textContent = offY.value + ' px';
  updateFloorNote();
}

function queueConfig() {
  updateOutputs();
  configEdits++;
  clearTimeout(configTimer);
  configTimer = setTimeout(saveConfig, CONFIG_DELAY);
}

// Whether changes reach the disk: the note promises that they are kept only
// while the host's saves work.
function showSaveState(saveError) {
  if (saveError) {
    saveNote.textContent = '⚠ PCに保存できませんでした（' + saveError + '）。'
      + '変更はこの起動中だけ有効で、終了すると失われます。';
    saveNote.classList.add('failed');
  } else {
    saveNote.textContent = SAVE_NOTE_KEPT;
    saveNote.classList.remove('failed');
  }
}

// Reads a change reply: a refusal fails with the host's text; a change that
// applied but could not be saved says so.
async function changeReply(res) {
  if (!res.ok) throw new Error((await res.text()).replace(/\r?\n$/, '') || 'HTTP ' + res.status);
  const reply = await res.json();
  showSaveState(reply.saved === false ? String(reply.saveError || '') || '理由不明' : '');
  return reply;
}

async function saveConfig() {
  configTimer = null;
  const body = JSON.stringify({
    scale: Number(scale.value) / 100,
    offsetX: Number(offX.value),
    offsetY: Number(offY.value),
    flipH: flipH.checked,
  });
  savesInFlight++;
  try {
    await changeReply(await fetch('/marker/config', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body }));
  } catch (err) {
    console.error('saving marker settings failed:', err);
  } finally {
    savesInFlight--;
  }
}

function setControls(config) {
  scale.value = Math.round(config.scale * 100);
  offX.value = Math.round(config.offsetX);
  offY.value = Math.round(config.offsetY);
  flipH.checked = config.flipH === true;
  updateOutputs();
}

function controlsConfig() {
  return { scale: Number(scale.value) / 100, offsetX: Number(offX.value), offsetY: Number(offY.value), flipH: flipH.checked };
}

// The phone's own marker drawing rules, so that the editor judges a marker
// exactly as the relayed picture will draw it.
let draw = null;
import('/marker-draw.js').then((m) => {
  draw = m;
  updateFloorNote();
}).catch((err) => console.error('marker geometry unavailable:', err));

// A marker as the phone holds it: the settings and, for a custom image, the
// image and its opacity (`image` is {image, mask} or null).
function markerWith(config, image) {
  return { state: { custom: image !== null, config }, image: image && image.image, mask: image && image.mask };
}

let previewImage = null;  // the custom image shown and its opacity, once both are known

function updateFloorNote() {
  if (draw && previewImage && !previewImage.mask) previewImage.mask = draw.imageMask(previewImage.image);
  floorNote.hidden = !draw || !draw.needsFloor(REF_FACE, markerWith(controlsConfig(), previewImage));
}

function showPreview(custom, version) {
  previewImage = null;
  updateFloorNote();
  if (custom) {
    markerPreview.src = '/marker/image?v=' + version + '&ts=' + Date.now();
    markerPreview.style.display = 'block';
    defaultPreview.style.display = 'none';
    imageState.textContent = 'カスタム画像';
  } else {
    markerPreview.removeAttribute('src');
    markerPreview.style.display = 'none';
    defaultPreview.style.display = 'grid';
    imageState.textContent = 'デフォルト';
  }
}

async function loadMarkerState(force) {
  // The host's values may go into the controls only when no change was
  // pending or being saved while this request was out.
  const editsAtStart = configEdits;
  const quietAtStart = !configBusy();
  try {
    const res = await fetch('/marker/state?ts=' + Date.now(), { cache: 'no-store' });
    const st = await res.json();
    if (!st || typeof st.config !== 'object' || st.config === null) throw new Error('marker state without config');
    if (quietAtStart && !configBusy() && configEdits === editsAtStart) setControls(st.config);
    showSaveState(typeof st.saveError === 'string' ? st.saveError : '');
    if (force || st.version !== markerVersion) {
      markerVersion = st.version;
      showPreview(st.custom === true, st.version);
    }
  } catch (err) {
    console.error('marker state refresh failed:', err);
  }
}

// Share of a face that see-through parts of this image, drawn with the
// current settings, would leave to the floor, or null when this browser
// cannot decode the file (the host then judges it). (A face beyond the
// image's edges is the settings' matter: the floor note tells of it.)
async function seeThroughShare(file) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    return null;
  }
  try {
    return draw ? draw.seeThroughShare(REF_FACE, markerWith(controlsConfig(), { image: bitmap, mask: draw.imageMask(bitmap) })) : null;
  } finally {
    bitmap.close();
  }
}

async function uploadImage(file) {
  if (!IMAGE_TYPES.includes(file.type)) {
    alert('PNG / WebP / JPEG を選んでください。');
    return;
  }
  if (file.size > MAX_IMAGE_BYTES) {
    alert('画像は8MB以下にしてください。');
    return;
  }
  const share = await seeThroughShare(file);
  if (share !== null && share > SEE_THROUGH_LIMIT) {
    const go = confirm('この画像は今の設定では顔の' + Math.round(share * 100) + '%に透明・半透明の部分が重なります。'
      + '透けて見えないよう、その部分は下地で覆われます。このままアップロードしますか？');
    if (!go) return;
  }
  chooseBtn.textContent = 'アップロード中…';
  chooseBtn.disabled = true;
  try {
    await changeReply(await fetch('/marker/image', { method: 'POST', headers: { 'Content-Type': file.type }, body: file }));
    await loadMarkerState(true);
  } catch (err) {
    alert('画像の設定に失敗しました: ' + err.message);
  } finally {
    chooseBtn.textContent = '画像を選択…';
    chooseBtn.disabled = false;
  }
}

// A reset replaces the settings, so a change still waiting to be saved is dropped.
function cancelPendingConfig() {
  clearTimeout(configTimer);
  configTimer = null;
}

async function resetAll() {
  cancelPendingConfig();
  try {
    await changeReply(await fetch('/marker/reset', { method: 'POST' }));
  } catch (err) {
    alert('デフォルトに戻せませんでした: ' + err.message);
    return;
  }
  await loadMarkerState(true);
}

async function clearImage() {
  try {
    await changeReply(await fetch('/marker/image', { method: 'DELETE' }));
  } catch (err) {
    alert('画像をクリアできませんでした: ' + err.message);
    return;
  }
  await loadMarkerState(true);
}

// ---- Wiring ----

markerPreview.addEventListener('load', () => {
  previewImage = { image: markerPreview, mask: null };  // its opacity is read once, on first use
  updateFloorNote();
});

fitBtn.addEventListener('click', () => setMode('fit'));
fillBtn.addEventListener('click', () => setMode('fill'));
zoom.addEventListener('input', layoutImage);
window.addEventListener('resize', layoutImage);
$('collapse').addEventListener('click', () => panel.classList.toggle('closed'));

chooseBtn.addEventListener('click', () => fileInput.click());
fileInput.addEventListener('change', () => {
  const file = fileInput.files[0];
  fileInput.value = '';  // choosing the same file again must fire "change"
  if (file) uploadImage(file);
});
for (const type of ['dragenter', 'dragover']) {
  drop.addEventListener(type, (e) => {
    e.preventDefault();
    drop.classList.add('drag');
  });
}
for (const type of ['dragleave', 'drop']) {
  drop.addEventListener(type, (e) => {
    e.preventDefault();
    drop.classList.remove('drag');
  });
}
drop.addEventListener('drop', (e) => {
  const files = e.dataTransfer && e.dataTransfer.files;
  if (files && files.length > 0) uploadImage(files[0]);
});
$('resetBtn').addEventListener('click', resetAll);
$('forgetBtn').addEventListener('click', forgetPairing);
$('clearBtn').addEventListener('click', clearImage);
for (const input of [scale, offX, offY]) input.addEventListener('input', queueConfig);
flipH.addEventListener('change', queueConfig);

loadMarkerState(true);
setInterval(() => loadMarkerState(false), MARKER_POLL_MS);
tick();
