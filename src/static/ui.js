// The page's status lines and diagnostics panel.
import { TEXTS } from "./texts.js";

function byId(id) {
  return document.getElementById(id);
}

const statusEl = byId("status");
const pcStatusEl = byId("pcStatus");
const detailsEl = byId("details");
// What the diagnostics panel shows now ("send", "detector", ...), so that a
// problem that went away can take its own message down and no other.
let shownSource = null;

export function setStatus(text) {
  statusEl.textContent = text;
}

export function setPCStatus(text) {
  pcStatusEl.textContent = TEXTS.pcPrefix + text;
}

// The diagnostics text: what failed in the page's words and the error's
// message (or the cause, when the page knows a better one) on the first
// line, then what to do, then the browser's message if the cause replaced
// it, the stack last. Chromium's stack repeats "Name: message" as its first
// line, which is dropped; Safari's holds only the frames.
export function errorText(err, what, cause, advice) {
  const message = err && err.message ? String(err.message) : String(err);
  const first = cause || message;
  const lines = [what ? what + ": " + first : first];
  if (advice) {
    lines.push(advice);
  }
  if (cause) {
    lines.push(message);
  }
  let stack = err && err.stack ? String(err.stack) : "";
  const head = String(err);
  if (stack.indexOf(head) === 0) {
    stack = stack.slice(head.length).replace(/^\n/, "");
  }
  if (stack) {
    lines.push(stack);
  }
  return lines.join("\n");
}

// Shows a problem; `source` names where it came from.
export function diagnostic(source, err, what, cause, advice) {
  detailsEl.textContent = errorText(err, what, cause, advice);
  detailsEl.style.display = "block";
  shownSource = source;
  console.error(err);
}

// Takes the panel down; with a source, only when that source's problem is shown.
export function hideDiagnostic(source) {
  if (source !== undefined && source !== shownSource) {
    return;
  }
  detailsEl.style.display = "none";
  shownSource = null;
}
