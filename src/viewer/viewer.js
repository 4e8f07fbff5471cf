'use strict';

const RETRY_MS = 500;          // a failed or refused wait is asked again after this
const BUSY_RETRY_MS = 1000;   // ...or after this when the program has too many waiting
const STATUS_EVERY_MS = 250;  // the texts follow what was received this often
const LIVE_MS = 1500;         // a new frame within this time counts as live...
const MAX_LIVE_MS = 5000;     // ...or within three measured frame intervals, up to this
const RATE_WINDOW_MS = 5000;  // the frame rate is measured over this last stretch
const CONFIG_DELAY = 100;     // a moving control is saved this often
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
let mode = 'fit';
let reachable = true;  // the program answered the last frame request
const watchingSince = Date.now();
// [arrival time at the relay (ms since the epoch), seq] of each frame
// received that came within the rate window while this page watched.
let received = [];

// Frames per second that reached the relay over the last few seconds,
// counted by their sequence numbers (so frames that came while this page was
// busy count too), or null until two frames fall within that stretch.
function measuredRate(now) {
  received = received.filter(([t]) => now - t <= RATE_WINDOW_MS);
  if (received.length < 2) return null;
  const [t0, s0] = received[0];
  const [t1, s1] = received[received.length - 1];
  return t1 > t0 && s1 > s0 ? ((s1 - s0) * 1000) / (t1 - t0) : null;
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
// frames came from more than one address within the last seconds (both as
// the relay names them on each frame).
function showSender(from, senders) {
  $('sender').textContent = from ? '送信元: ' + from : '';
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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Shows one received frame; resolves when it has loaded or failed.
let shownURL = null;
function showFrame(blob, seq) {
  return new Promise((resolve) => {
    const url = URL.createObjectURL(blob);
    const finish = () => {
      if (shownURL) URL.revokeObjectURL(shownURL);
      shownURL = url;
      layoutImage();
      resolve();
    };
    remote.onload = finish;
    remote.onerror = finish;
    remote.dataset.seq = String(seq);
    remote.src = url;
  });
}

// The status pill and the connection line, from what was received.
function showStatus() {
  if (!reachable) {
    statusPill.textContent = '接続待ち…';
    showConnection('down');
    return;
  }
  const rate = measuredRate(Date.now());
  const live = lastSeen !== 0 && Date.now() - lastSeen < liveWindow(rate);
  if (live) statusPill.textContent = rate === null ? '映像受信中' : '映像受信中 · ' + rateText(rate) + ' fps';
  else statusPill.textContent = 'iPhoneの映像待ち…';
  showConnection(live ? 'live' : 'waiting');
}

// The frame wait: the program answers each request when a frame other than
// the last one shown is there (at once when one already is, or after a
// restart of the program), or after some 25 s with 204. One request per
// frame, none between frames.
async function frameLoop() {
  for (;;) {
    let res;
    try {
      res = await fetch('/frame.jpg?after=' + Math.max(0, lastSeq) + '&ts=' + Date.now(), { cache: 'no-store' });
    } catch {
      reachable = false;
      showStatus();
      await sleep(RETRY_MS);
      continue;
    }
    reachable = true;
    try {
      if (res.status === 200) {
        const seq = Number(res.headers.get('X-Frame-Seq'));
        // When it came to the relay: a frame that was already there when this
        // page asked (the first one, or one that came while a frame was shown)
        // came that long ago.
        const arrived = Date.now() - Math.max(0, Number(res.headers.get('X-Frame-Age')) || 0);
        const blob = await res.blob();
        if (seq < lastSeq) received = [];  // the program restarted
        lastSeq = seq;
        lastSeen = Date.now();
        if (arrived >= watchingSince) received.push([arrived, seq]);
        const senders = (res.headers.get('X-Frame-Senders') || '').split(',').filter(Boolean);
        showSender(res.headers.get('X-Frame-From') || '', senders);
        showStatus();
        await showFrame(blob, seq);
      } else if (res.status !== 204) {
        await sleep(res.status === 503 ? BUSY_RETRY_MS : RETRY_MS);
      }
    } catch {
      // a body cut short: the next request tells
      await sleep(RETRY_MS);
    }
    showStatus();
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

// A control that moves is saved while it moves: at most one save every
// CONFIG_DELAY, each with the controls as they are then, and a last one after
// the last movement. Saves go one at a time, so an older one never lands
// after a newer one.
function queueConfig() {
  updateOutputs();
  configEdits++;
  if (configTimer === null) configTimer = setTimeout(saveConfig, CONFIG_DELAY);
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

let saveAgain = false;  // a change came while a save was under way

async function saveConfig() {
  configTimer = null;
  if (savesInFlight > 0) {
    saveAgain = true;
    return;
  }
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
    if (saveAgain && configTimer === null) {
      saveAgain = false;
      saveConfig();
    }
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

// Refreshes the panel from the host's marker state. `after`: the version
// last seen, for a request that waits until the state changes.
async function loadMarkerState(force, after) {
  // The host's values may go into the controls only when no change was
  // pending or being saved while this request was out.
  const editsAtStart = configEdits;
  const quietAtStart = !configBusy();
  try {
    const wait = after === undefined ? '' : 'after=' + after + '&';
    const res = await fetch('/marker/state?' + wait + 'ts=' + Date.now(), { cache: 'no-store' });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    const st = await res.json();
    if (!st || typeof st.config !== 'object' || st.config === null) throw new Error('marker state without config');
    const applied = quietAtStart && !configBusy() && configEdits === editsAtStart;
    if (applied) setControls(st.config);
    showSaveState(typeof st.saveError === 'string' ? st.saveError : '');
    if (force || st.version !== markerVersion) {
      markerVersion = st.version;
      showPreview(st.custom === true, st.version);
    }
    return applied ? 'applied' : 'skipped';
  } catch (err) {
    console.error('marker state refresh failed:', err);
    return 'failed';
  }
}

// Follows changes made elsewhere (another window, a restart): a request that
// the host answers when the marker version moves, or after some 25 s.
// While the controls are being changed, the host's values are not put into
// them; the state is then read again without waiting until they are.
async function followMarker() {
  let wait = true;
  for (;;) {
    const asked = Date.now();
    const got = await loadMarkerState(false, wait ? markerVersion : undefined);
    wait = got === 'applied';
    // A failure, or an answer that did not wait, is asked again a little later.
    if (got === 'failed') await sleep(BUSY_RETRY_MS);
    else if (Date.now() - asked < 200) await sleep(200);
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
  saveAgain = false;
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

loadMarkerState(true).then(followMarker);
setInterval(showStatus, STATUS_EVERY_MS);
frameLoop();
