"use strict";
// Elvarin's page. The files of ui/src are joined in name order into app.js; this first one holds
// the page-wide state and the helpers every screen uses. Every text reaches the screen through
// put() as a text node, never as markup.

// Web addresses named in the page's texts.
const SITE_NAME = "elvarin.app";
const DEMO_PAGE = "demo.elvarin.app";
const UPDATE_HOST = "updates.elvarin.app";

const SOMETHING_WRONG = "Something went wrong.";
const BULLETS = "••••••••••";
const RECOVERY_TEXT =
  "Your vault opens only with both your master password and your Secret Key. If the Secret Key is lost from every " +
  "computer, and your Emergency Kit is lost too, nobody can open the vault or its backups again: not you, not " +
  "Elvarin, not anyone.";

// ---- Page-wide state --------------------------------------------------------------------------

let S = null; // the last state document
let view = { name: "home" }; // the current flow
let selectedId = null;
let trashSelectedId = null;
let query = "";
let vaultSel = "";
let listed = new Map();
let undoStack = [];
let searchFocus = true;
let rendering = false;
let lockKey = null;
let stopCamera = null;
let vaultsOpen = true;
let browserApps = null;
let extBrowser = null;
let welcomePassed = false;

const appRoot = document.getElementById("app");
const toastRoot = document.getElementById("toast");
const modalRoot = document.getElementById("modal-root");
const printRoot = document.getElementById("print-root");

// ---- Calling the program ----------------------------------------------------------------------

function invoke(name, args) {
  return window.elvarin.invoke(name, args);
}

function listen(event, handler) {
  window.elvarin.on(event, (payload) => handler({ payload }));
}

// Calls a command; a failure becomes an Error whose message is the program's text.
async function call(name, args) {
  try {
    return await invoke(name, args || {});
  } catch (e) {
    let text;
    if (typeof e === "string") text = e;
    else if (e && typeof e.message === "string") text = e.message;
    else text = SOMETHING_WRONG;
    throw new Error(text, { cause: e });
  }
}

// Sends a command that changes something: a failure is a toast; on success the page is drawn
// afresh and the toast tells what was done. True on success.
async function callAndTell(name, args, doneText) {
  try {
    await call(name, args);
  } catch (e) {
    toast(errText(e));
    return false;
  }
  await refreshQuietly();
  toast(doneText);
  return true;
}

// The text a failure shows: its message, or the general sentence when it carries none.
function errText(e) {
  return (e && e.message) || SOMETHING_WRONG;
}

// ---- Building elements ------------------------------------------------------------------------

function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  setAttrs(el, attrs);
  put(el, kids);
  return el;
}

function setAttrs(el, attrs) {
  if (!attrs) return;
  for (const [name, value] of Object.entries(attrs)) {
    if (value === false || value === null || value === undefined) continue;
    if (name.startsWith("on") && typeof value === "function") {
      el.addEventListener(name.slice(2), value);
    } else if (name === "class") {
      el.className = Array.isArray(value) ? value.filter(Boolean).join(" ") : value;
    } else if (name === "value") {
      el.value = value;
    } else if (value === true) {
      el.setAttribute(name, "");
    } else {
      el.setAttribute(name, String(value));
    }
  }
}

function put(el, ...kids) {
  for (const kid of kids) {
    if (kid === null || kid === undefined || kid === false) continue;
    if (Array.isArray(kid)) put(el, ...kid);
    else if (kid instanceof Node) el.appendChild(kid);
    else el.appendChild(document.createTextNode(String(kid)));
  }
  return el;
}

function replaceKids(el, ...kids) {
  el.replaceChildren();
  return put(el, kids);
}

const NO_ASSIST = {
  autocomplete: "off",
  autocorrect: "off",
  autocapitalize: "off",
  spellcheck: "false",
  writingsuggestions: "false",
};

function freshId() {
  return "f" + Math.random().toString(36).slice(2, 10);
}

// A label bound to its input; a password input gets its Show/Hide button.
function field(labelText, input, options) {
  input.id = freshId();
  const label = h("label", { for: input.id }, labelText);
  if (input.type === "password") return [label, revealable(input, options && options.shown)];
  return [label, input];
}

function revealable(input, shown) {
  if (!input.id) input.id = freshId();
  for (const [k, v] of Object.entries(NO_ASSIST)) if (k !== "autocomplete") input.setAttribute(k, v);
  const button = h("button", { type: "button", class: "reveal", "aria-controls": input.id });
  const set = (on) => {
    input.type = on ? "text" : "password";
    button.textContent = on ? "Hide" : "Show";
    button.setAttribute("aria-pressed", on ? "true" : "false");
    button.setAttribute("aria-label", on ? "Hide password" : "Show password");
  };
  button.addEventListener("click", () => {
    set(input.type === "password");
    input.focus();
  });
  input.reveal = set;
  set(Boolean(shown));
  return h("div", { class: "pw-wrap" }, input, button);
}

// A screen's error line. The fields it is about (given here or later through names()) are marked
// invalid and described by it while it shows an error, whoever writes it.
function errorLine(...fields) {
  const line = h("p", { class: "error-text", role: "alert", id: freshId() });
  const inputs = [];
  const mark = () => {
    const on = line.textContent !== "";
    for (const input of inputs) {
      const ids = (input.getAttribute("aria-describedby") || "").split(" ").filter((x) => x && x !== line.id);
      if (on) ids.push(line.id);
      if (ids.length) input.setAttribute("aria-describedby", ids.join(" "));
      else input.removeAttribute("aria-describedby");
      if (on) input.setAttribute("aria-invalid", "true");
      else input.removeAttribute("aria-invalid");
    }
  };
  line.names = (...more) => {
    inputs.push(...more.flat().filter(Boolean));
    mark();
  };
  new MutationObserver(mark).observe(line, { childList: true, characterData: true, subtree: true });
  line.names(fields);
  return line;
}

// ---- Where the keyboard is ----------------------------------------------------------------------

// What finds the focused control again in a screen drawn afresh: its kind and its name.
function focusKey(el) {
  if (!el || !el.tagName || el === document.body || el === document.documentElement) return null;
  const label = el.getAttribute("aria-label") || (el.labels && el.labels[0] ? el.labels[0].textContent : "") ||
    (el.tagName === "INPUT" || el.tagName === "SELECT" || el.tagName === "TEXTAREA" ? "" : el.textContent);
  return {
    text: el.tagName + "|" + (el.getAttribute("type") || "") + "|" + String(label).trim().slice(0, 120),
    row: el.classList.contains("item") ? Number(el.dataset.index || 0) : -1,
  };
}

// Whether the keyboard has nowhere to be: on the page's body, on something gone or disabled, or
// outside the open dialog.
function focusLost() {
  const a = document.activeElement;
  if (!a || a === document.body || a === document.documentElement || !a.isConnected || a.disabled) return true;
  return dialogOpen() && !modalRoot.contains(a);
}

// Puts the keyboard back where the person would go on: the same control when the screen still has
// it, else for a list row the row that took its place, else where the screen's (or the open
// dialog's) work starts.
function keepFocus(key) {
  if (!focusLost()) return;
  const scope = dialogOpen() ? modalRoot.querySelector(".modal") : appRoot;
  if (!scope) return;
  let el = null;
  const shown = (x) => x.offsetParent !== null;
  if (key) el = Array.from(scope.querySelectorAll(FOCUSABLE)).find((x) => shown(x) && focusKey(x).text === key.text);
  if (!el && key && key.row !== -1) {
    const rows = Array.from(scope.querySelectorAll(".list .item")).filter(shown);
    if (rows.length === 0 && scope.querySelector(".list") && !scope.querySelector(".list .empty")) {
      // The list is still being fetched: the row takes the focus once it is drawn.
      rowFocusWaiting = key;
      return;
    }
    if (key.row === CHOSEN_ROW) el = rows.find((x) => x.getAttribute("aria-current") === "true") || null;
    else {
      el = rows.find((x) => Number(x.dataset.index) === key.row) ||
        rows.find((x) => Number(x.dataset.index) === key.row - 1) || null;
    }
    if (!el) el = rows.find((x) => x.tabIndex === 0) || null;
  }
  if (!el) el = scope.querySelector("[data-autofocus]") || scope.querySelector("[data-page-start]");
  if (!el) {
    const main = scope.querySelector(".content, main") || scope;
    el = Array.from(main.querySelectorAll(FOCUSABLE)).find((x) => shown(x) && x.tabIndex >= 0 && !x.closest(".toolbar")) ||
      null;
  }
  if (el) el.focus({ preventScroll: true });
}

// The focus a running step had (its button): a screen drawn before the step ends finds it there.
let focusBeforeStep = null;
// Where the next draw puts the keyboard, set by a step that takes a row away or brings one in:
// { text: "", row } for the row now at that place, or row CHOSEN_ROW for the chosen one.
let focusNext = null;
const CHOSEN_ROW = -2;
let rowFocusWaiting = null;

// A list has drawn its rows: a row waiting for the focus takes it.
function resumeRowFocus() {
  const key = rowFocusWaiting;
  rowFocusWaiting = null;
  if (key && focusLost()) keepFocus(key);
}

// ---- Steps behind buttons ---------------------------------------------------------------------

// How each step behind a button stands, by the step's name: whether it runs (and the label its
// button shows meanwhile) and the error it ended with. A screen draws its steps' buttons and error
// lines from here (bindStep), so that one drawn again while a step runs (for a state event, the
// window's focus, another step's answer) shows the button still pressed, takes no second press,
// and shows the step's answer in the line that is on the screen when the answer comes. A button
// bound to no name (a dialog's, which no redraw replaces) makes a step of its own.
const stepStates = new Map();

function stepState(name) {
  let st = stepStates.get(name);
  if (!st) {
    st = { busy: false, busyText: null, error: "" };
    stepStates.set(name, st);
  }
  return st;
}

// Forgets the steps that have ended: what they said belongs to the screen they were pressed on.
function forgetEndedSteps() {
  for (const [name, st] of stepStates) if (!st.busy) stepStates.delete(name);
}

function stepElements(attr, name) {
  const sel = "[" + attr + "~=\"" + CSS.escape(name) + "\"]";
  return [...appRoot.querySelectorAll(sel), ...modalRoot.querySelectorAll(sel)];
}

// A button as its step stands: while the step runs, disabled and with its busy label (when it
// has one); after, as it was drawn.
function paintStepButton(button, st) {
  if (st.busy && !button.stepDrawn) {
    button.stepDrawn = { kids: st.busyText ? Array.from(button.childNodes) : null, disabled: button.disabled };
    button.disabled = true;
    if (st.busyText) {
      button.classList.add("busy");
      button.setAttribute("aria-busy", "true");
      button.replaceChildren(st.busyText);
    }
  } else if (!st.busy && button.stepDrawn) {
    const drawnAs = button.stepDrawn;
    button.stepDrawn = null;
    if (drawnAs.kids) {
      button.classList.remove("busy");
      button.removeAttribute("aria-busy");
      button.replaceChildren(...drawnAs.kids);
    }
    button.disabled = drawnAs.disabled;
  }
}

// The error an error line shows: that of the first step bound to it that has one.
function stepErrorOf(line) {
  for (const name of (line.dataset.stepError || "").split(" ")) {
    const st = name && stepStates.get(name);
    if (st && st.error) return st.error;
  }
  return "";
}

function paintStep(name) {
  const st = stepState(name);
  for (const button of stepElements("data-step", name)) paintStepButton(button, st);
  for (const line of stepElements("data-step-error", name)) {
    const text = stepErrorOf(line);
    if (line.textContent !== text) line.textContent = text;
  }
}

// Ties a button, and the error line that tells how its step went, to the step's name (the same in
// every draw of the screen), and draws both as the step stands. Returns the button.
function bindStep(name, button, errLine) {
  button.dataset.step = name;
  const st = stepStates.get(name);
  if (st) paintStepButton(button, st);
  if (errLine) {
    const names = (errLine.dataset.stepError || "").split(" ").filter(Boolean);
    if (!names.includes(name)) errLine.dataset.stepError = [...names, name].join(" ");
    const text = stepErrorOf(errLine);
    if (text) errLine.textContent = text;
  }
  return button;
}

// What a step says in its error line while it runs or as it ends (an answer that asks for more,
// "Type your Secret Key."): shown in the line on the screen now, and in the line of any later draw
// of the screen; a toast when the screen shows no such line.
function stepSays(name, text, errLine) {
  const st = stepState(name);
  st.error = text;
  const lines = stepElements("data-step-error", name);
  if (errLine && errLine.isConnected && !lines.includes(errLine)) lines.push(errLine);
  if (lines.length === 0) {
    st.error = "";
    if (text) toast(text);
    return;
  }
  for (const line of lines) line.textContent = text;
}

// Runs a step behind a button: the button is disabled while it runs, and pressing it again
// meanwhile (Enter in its box included), also in a later draw of the screen, does nothing; its
// failure goes to the error line (or a toast). With busyText the button's label says what is
// being done ("Unlocking…") until the step ends.
async function withButton(button, errLine, step, busyText) {
  if (!button.dataset.step) button.dataset.step = "step-" + freshId();
  const name = button.dataset.step;
  const st = stepState(name);
  if (st.busy) return undefined;
  st.busy = true;
  st.busyText = busyText || null;
  st.error = "";
  const key = focusKey(button);
  const focused = document.activeElement === button;
  if (focused) focusBeforeStep = key;
  if (errLine) errLine.textContent = "";
  paintStepButton(button, st);
  paintStep(name);
  try {
    return await step();
  } catch (e) {
    // The screen may have been drawn again while the step ran: the error goes to the line on the
    // screen now, or to a toast.
    stepSays(name, errText(e), errLine);
    return undefined;
  } finally {
    st.busy = false;
    paintStepButton(button, st);
    paintStep(name);
    if (!st.error) stepStates.delete(name);
    if (focused) {
      if (focusBeforeStep === key) focusBeforeStep = null;
      // A disabled button lets go of the focus: it comes back to the button (the one of the
      // screen's latest draw), or, where the step drew another screen, to the same button there or
      // to where that screen's work starts.
      const inScope = (b) => b.isConnected && (!dialogOpen() || modalRoot.contains(b));
      const again = [button, ...stepElements("data-step", name)].find(inScope);
      if (focusLost() && again) again.focus({ preventScroll: true });
      else keepFocus(key);
    }
  }
}


// ---- Icons and tiles --------------------------------------------------------------------------

const SVG_NS = "http://www.w3.org/2000/svg";

// Line icons after the Feather set: each a list of [tag, attributes].
const ICONS = {
  list: [["line", { x1: 8, y1: 6, x2: 21, y2: 6 }], ["line", { x1: 8, y1: 12, x2: 21, y2: 12 }],
    ["line", { x1: 8, y1: 18, x2: 21, y2: 18 }], ["line", { x1: 3, y1: 6, x2: 3.01, y2: 6 }],
    ["line", { x1: 3, y1: 12, x2: 3.01, y2: 12 }], ["line", { x1: 3, y1: 18, x2: 3.01, y2: 18 }]],
  shuffle: [["polyline", { points: "16 3 21 3 21 8" }], ["line", { x1: 4, y1: 20, x2: 21, y2: 3 }],
    ["polyline", { points: "21 16 21 21 16 21" }], ["line", { x1: 15, y1: 15, x2: 21, y2: 21 }],
    ["line", { x1: 4, y1: 4, x2: 9, y2: 9 }]],
  gear: [["circle", { cx: 12, cy: 12, r: 3 }], ["path", { d: "M19.4 15a1.65 1.65 0 0 0 .33 1.82l.06.06a2 2 0 0 1 0 2.83 2 2 0 0 1-2.83 0l-.06-.06a1.65 1.65 0 0 0-1.82-.33 1.65 1.65 0 0 0-1 1.51V21a2 2 0 0 1-4 0v-.09A1.65 1.65 0 0 0 9 19.4a1.65 1.65 0 0 0-1.82.33l-.06.06a2 2 0 0 1-2.83-2.83l.06-.06A1.65 1.65 0 0 0 4.68 15a1.65 1.65 0 0 0-1.51-1H3a2 2 0 0 1 0-4h.09A1.65 1.65 0 0 0 4.6 9a1.65 1.65 0 0 0-.33-1.82l-.06-.06a2 2 0 0 1 2.83-2.83l.06.06A1.65 1.65 0 0 0 9 4.68a1.65 1.65 0 0 0 1-1.51V3a2 2 0 0 1 4 0v.09a1.65 1.65 0 0 0 1 1.51 1.65 1.65 0 0 0 1.82-.33l.06-.06a2 2 0 0 1 2.83 2.83l-.06.06A1.65 1.65 0 0 0 19.4 9a1.65 1.65 0 0 0 1.51 1H21a2 2 0 0 1 0 4h-.09a1.65 1.65 0 0 0-1.51 1z" }]],
  lock: [["rect", { x: 3, y: 11, width: 18, height: 11, rx: 2, ry: 2 }],
    ["path", { class: "shackle", d: "M7 11V7a5 5 0 0 1 10 0v4" }]],
  unlock: [["rect", { x: 3, y: 11, width: 18, height: 11, rx: 2, ry: 2 }], ["path", { d: "M7 11V7a5 5 0 0 1 9.9-1" }]],
  shield: [["path", { d: "M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z" }]],
  search: [["circle", { cx: 11, cy: 11, r: 8 }], ["line", { x1: 21, y1: 21, x2: 16.65, y2: 16.65 }]],
  plus: [["line", { x1: 12, y1: 5, x2: 12, y2: 19 }], ["line", { x1: 5, y1: 12, x2: 19, y2: 12 }]],
  chevron: [["polyline", { points: "6 9 12 15 18 9" }]],
  pointer: [["path", { d: "M3 3l7.07 16.97 2.51-7.39 7.39-2.51L3 3z" }], ["path", { d: "M13 13l6 6" }]],
  key: [["path", { d: "M21 2l-2 2m-7.61 7.61a5.5 5.5 0 1 1-7.78 7.78 5.5 5.5 0 0 1 7.78-7.78zm0 0L15.5 7.5m0 0l3 3L22 7l-3-3m-3.5 3.5L19 4" }]],
  archive: [["polyline", { points: "21 8 21 21 3 21 3 8" }], ["rect", { x: 1, y: 3, width: 22, height: 5 }],
    ["line", { x1: 10, y1: 12, x2: 14, y2: 12 }]],
  table: [["rect", { x: 3, y: 3, width: 18, height: 18, rx: 2 }], ["line", { x1: 3, y1: 9, x2: 21, y2: 9 }],
    ["line", { x1: 3, y1: 15, x2: 21, y2: 15 }], ["line", { x1: 9, y1: 9, x2: 9, y2: 21 }]],
  globe: [["circle", { cx: 12, cy: 12, r: 10 }], ["line", { x1: 2, y1: 12, x2: 22, y2: 12 }],
    ["path", { d: "M12 2a15.3 15.3 0 0 1 4 10 15.3 15.3 0 0 1-4 10 15.3 15.3 0 0 1-4-10 15.3 15.3 0 0 1 4-10z" }]],
  user: [["path", { d: "M20 21v-2a4 4 0 0 0-4-4H8a4 4 0 0 0-4 4v2" }], ["circle", { cx: 12, cy: 7, r: 4 }]],
  users: [["path", { d: "M17 21v-2a4 4 0 0 0-4-4H5a4 4 0 0 0-4 4v2" }], ["circle", { cx: 9, cy: 7, r: 4 }],
    ["path", { d: "M23 21v-2a4 4 0 0 0-3-3.87" }], ["path", { d: "M16 3.13a4 4 0 0 1 0 7.75" }]],
  refresh: [["polyline", { points: "23 4 23 10 17 10" }], ["polyline", { points: "1 20 1 14 7 14" }],
    ["path", { d: "M3.51 9a9 9 0 0 1 14.85-3.36L23 10M1 14l4.64 4.36A9 9 0 0 0 20.49 15" }]],
  monitor: [["rect", { x: 2, y: 3, width: 20, height: 14, rx: 2, ry: 2 }], ["line", { x1: 8, y1: 21, x2: 16, y2: 21 }],
    ["line", { x1: 12, y1: 17, x2: 12, y2: 21 }]],
  copy: [["rect", { x: 9, y: 9, width: 13, height: 13, rx: 2, ry: 2 }],
    ["path", { d: "M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1" }]],
  external: [["path", { d: "M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6" }],
    ["polyline", { points: "15 3 21 3 21 9" }], ["line", { x1: 10, y1: 14, x2: 21, y2: 3 }]],
  eye: [["path", { d: "M1 12s4-8 11-8 11 8 11 8-4 8-11 8-11-8-11-8z" }], ["circle", { cx: 12, cy: 12, r: 3 }]],
  trash: [["polyline", { points: "3 6 5 6 21 6" }],
    ["path", { d: "M19 6v14a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V6m3 0V4a2 2 0 0 1 2-2h4a2 2 0 0 1 2 2v2" }],
    ["line", { x1: 10, y1: 11, x2: 10, y2: 17 }], ["line", { x1: 14, y1: 11, x2: 14, y2: 17 }]],
  eyeOff: [["path", { d: "M17.94 17.94A10.07 10.07 0 0 1 12 20c-7 0-11-8-11-8a18.45 18.45 0 0 1 5.06-5.94M9.9 4.24A9.12 9.12 0 0 1 12 4c7 0 11 8 11 8a18.5 18.5 0 0 1-2.16 3.19m-6.72-1.07a3 3 0 1 1-4.24-4.24" }],
    ["line", { x1: 1, y1: 1, x2: 23, y2: 23 }]],
};

function svg(tag, attrs) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, String(v));
  return el;
}

function icon(name) {
  const el = svg("svg", {
    class: "ico", viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", "stroke-width": 2,
    "stroke-linecap": "round", "stroke-linejoin": "round", "aria-hidden": "true", focusable: "false",
  });
  for (const [tag, attrs] of ICONS[name] || []) el.appendChild(svg(tag, attrs));
  return el;
}

// A coloured letter tile; the same title always gets the same colour.
function avatar(title, big) {
  const t = String(title || "").trim();
  let n = 0;
  for (const ch of t) n = (Math.imul(n, 31) + ch.codePointAt(0)) >>> 0;
  const first = t ? Array.from(t)[0].toUpperCase() : "?";
  return h("span", { class: ["avatar", "c" + (n % 8), big && "big"], "aria-hidden": "true" }, first);
}

// A count with its noun: "1 login", "3 logins" (many: a plural that isn't one + "s").
function countText(n, one, many) {
  return n === 1 ? "1 " + one : n + " " + (many || one + "s");
}

function loginsText(n) {
  return countText(n, "login");
}

// A number that screen readers read out in words of its own.
function spoken(shown, said) {
  return [h("span", { "aria-hidden": "true" }, shown), h("span", { class: "sr-only" }, said)];
}

function multiVault() {
  return Boolean(S && Array.isArray(S.vaults) && S.vaults.length > 1);
}

function vaultById(id) {
  return ((S && S.vaults) || []).find((v) => v.id === id) || null;
}

function defaultVault() {
  const vaults = (S && S.vaults) || [];
  if (vaults.length === 0) return { id: "default", name: "My Vault", count: (S && S.entry_count) || 0, default: true };
  return vaults.find((v) => v.default) || vaults[0];
}

// ---- Dates ------------------------------------------------------------------------------------

function parseDate(text) {
  if (typeof text !== "string" || text === "") return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

function dateOf(text) {
  const d = parseDate(text);
  return d ? d.toLocaleDateString(undefined, { day: "numeric", month: "long", year: "numeric" }) : "";
}

function timeOf(text) {
  const d = parseDate(text);
  return d ? d.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" }) : "";
}

function whenText(text) {
  const d = parseDate(text);
  if (!d) return "";
  const midnight = (x) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const days = Math.round((midnight(new Date()) - midnight(d)) / 86400000);
  const time = timeOf(text);
  if (days === 0) return "today at " + time;
  if (days === 1) return "yesterday at " + time;
  return "on " + dateOf(text) + " at " + time;
}

// ---- Toast, dialogs, menus --------------------------------------------------------------------

let toastTimer = null;
let toastWatch = null; // follows the page while a toast shows, to keep it clear of what comes in
let toastPlacing = 0;

// A toast can name a login, so locking takes it away too.
function hideToast() {
  clearTimeout(toastTimer);
  toastRoot.hidden = true;
  toastRoot.textContent = "";
  if (toastWatch) toastWatch.disconnect();
  toastWatch = null;
}

function toast(text) {
  toastRoot.textContent = String(text);
  toastRoot.hidden = false;
  placeToast();
  if (!toastWatch) {
    // A screen that is still coming in (a login's details, a status line filled in later) may
    // put something where the toast stands.
    toastWatch = new MutationObserver(placeToastSoon);
    for (const root of [appRoot, modalRoot]) {
      toastWatch.observe(root, { childList: true, subtree: true, characterData: true, attributes: true });
    }
  }
  clearTimeout(toastTimer);
  toastTimer = setTimeout(hideToast, 5000);
}

function placeToastSoon() {
  if (toastPlacing || toastRoot.hidden) return;
  toastPlacing = requestAnimationFrame(() => {
    toastPlacing = 0;
    if (!toastRoot.hidden) placeToast();
  });
}

window.addEventListener("resize", placeToastSoon);
document.addEventListener("scroll", placeToastSoon, { capture: true, passive: true });

// What a toast must never hide: whatever a person can press or type in, the lines that tell them
// how things stand (status lines, error lines, live texts), and what they are reading: headings
// and a login's values.
const TOAST_AVOIDS = "button, input, select, textarea, a[href], [role=status], [role=alert], " +
  "[aria-live=polite], [aria-live=assertive], h1, h2, h3, .detail .v";
const TOAST_READ = "h1, h2, h3, .detail .v";

// What lies on screen of TOAST_AVOIDS, with its box. A box drawn too small to see (a radio button
// whose tile is its label) stands for its label, which is what a person presses.
function toastAvoided() {
  const out = [];
  for (const found of document.querySelectorAll(TOAST_AVOIDS)) {
    let el = found;
    if (el === appRoot || toastRoot.contains(el)) continue;
    let r = el.getBoundingClientRect();
    if ((r.width < 4 || r.height < 4) && el.labels && el.labels.length) {
      el = el.labels[0];
      r = el.getBoundingClientRect();
    }
    // Where the toast can keep clear of nothing, covering a line of text is the lesser harm.
    const weight = el.matches(TOAST_READ) ? 1 : 100;
    if (r.width && r.height && r.bottom > 0 && r.top < window.innerHeight) out.push({ el, r, weight });
  }
  return out;
}

// How much of those a toast whose box were rect would hide: the area they share with it, counted
// where they can be seen (not under a dialog's backdrop, not scrolled out of their pane).
function hiddenByToast(rect, avoided) {
  let area = 0;
  for (const { el, r, weight } of avoided) {
    const left = Math.max(r.left, rect.left) + 1;
    const right = Math.min(r.right, rect.right) - 1;
    const top = Math.max(r.top, rect.top) + 1;
    const bottom = Math.min(r.bottom, rect.bottom) - 1;
    if (right < left || bottom < top) continue;
    const points = [[(left + right) / 2, (top + bottom) / 2], [left, top], [right, top], [left, bottom], [right, bottom]];
    const seen = points.some(([x, y]) => {
      const at = document.elementFromPoint(x, y);
      return at && (at === el || el.contains(at));
    });
    if (seen) area += (right - left + 2) * (bottom - top + 2) * weight;
  }
  return area;
}

// The toast stands at the bottom centre (of the content, in the unlocked layout), unless it would
// hide a control or a status line there. Then it goes to the lowest place above them where it
// hides nothing, centred or at either side of the content; when there is no such place, to the
// one where it hides least.
function placeToast() {
  for (const name of ["bottom", "left", "width", "transform"]) toastRoot.style[name] = "";
  const home = toastRoot.getBoundingClientRect();
  const avoided = toastAvoided();
  const homeArea = hiddenByToast(home, avoided);
  if (homeArea === 0) return;
  const vh = window.innerHeight;
  const w = home.width;
  const h = home.height;
  const content = (document.body.classList.contains("in-shell") && appRoot.querySelector(".content")) || document.body;
  const c = content.getBoundingClientRect();
  const centres = [(home.left + home.right) / 2];
  if (c.right - c.left >= w + 32) centres.push(c.right - 16 - w / 2, c.left + 16 + w / 2);
  // Heights: the toast's own, then just above each thing on screen that lies higher.
  const bottoms = [vh - home.bottom];
  for (const { r } of avoided) {
    const bottom = vh - r.top + 8;
    if (bottom > bottoms[0] && bottom + h <= vh - 4) bottoms.push(bottom);
  }
  bottoms.sort((a, b) => a - b);
  let best = { bottom: bottoms[0], centre: centres[0], area: homeArea };
  search: for (const bottom of bottoms) {
    for (const centre of centres) {
      const top = vh - bottom - h;
      const area = hiddenByToast({ left: centre - w / 2, right: centre + w / 2, top, bottom: top + h }, avoided);
      if (area < best.area) best = { bottom, centre, area };
      if (area === 0) break search;
    }
  }
  if (best.bottom !== bottoms[0]) toastRoot.style.bottom = best.bottom + "px";
  if (best.centre !== centres[0]) {
    // Placed by its left edge, at the width it has: a fixed box's width would follow its left.
    toastRoot.style.width = w + "px";
    toastRoot.style.transform = "none";
    toastRoot.style.left = best.centre - w / 2 + "px";
  }
}

const FOCUSABLE = "a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), " +
  "textarea:not([disabled]), [tabindex]:not([tabindex='-1'])";

let modalClose = null; // closes the open dialog with null

function dialogOpen() {
  return modalRoot.firstChild !== null;
}

function modal(build) {
  if (modalClose) modalClose(null, true);
  return new Promise((resolve) => {
    const active = document.activeElement;
    const before = active && active !== document.body ? active : menuAnchor;
    const beforeKey = focusKey(before);
    let done = false;
    const close = (result, replaced) => {
      if (done) return;
      done = true;
      modalClose = null;
      if (!replaced) {
        modalRoot.replaceChildren();
        appRoot.inert = false;
        if (before && before.isConnected && !dialogOpen()) before.focus();
        else if (!dialogOpen()) keepFocus(beforeKey);
      }
      syncSettingsMenu();
      resolve(result === undefined ? null : result);
    };
    const box = h("div", { class: "modal", role: "dialog", "aria-modal": "true" });
    put(box, build(close));
    const heading = box.querySelector("h2");
    if (heading) {
      if (!heading.id) heading.id = freshId();
      box.setAttribute("aria-labelledby", heading.id);
    }
    box.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape") {
        ev.preventDefault();
        ev.stopPropagation();
        close(null);
      } else if (ev.key === "Tab") {
        trapTab(box, ev);
      }
    });
    modalClose = close;
    modalRoot.replaceChildren(h("div", { class: "modal-backdrop" }, box));
    appRoot.inert = true;
    const first = box.querySelector("[data-autofocus]") || box.querySelector("input, select, textarea, button");
    if (first) first.focus();
    syncSettingsMenu();
  });
}

// Keeps Tab and Shift+Tab inside the box.
function trapTab(box, ev) {
  const items = Array.from(box.querySelectorAll(FOCUSABLE)).filter((el) => el.offsetParent !== null || el === document.activeElement);
  if (items.length === 0) {
    ev.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  if (ev.shiftKey && (document.activeElement === first || !box.contains(document.activeElement))) {
    ev.preventDefault();
    last.focus();
  } else if (!ev.shiftKey && (document.activeElement === last || !box.contains(document.activeElement))) {
    ev.preventDefault();
    first.focus();
  }
}

function closeDialog() {
  if (modalClose) modalClose(null);
  modalRoot.replaceChildren();
  appRoot.inert = false;
}

function paragraphs(texts) {
  return (Array.isArray(texts) ? texts : [texts]).map((t) => h("p", null, t));
}

function confirmBox(title, texts, okLabel, danger, focusOk) {
  return modal((close) => [
    h("h2", null, title),
    paragraphs(texts),
    h("div", { class: "row end" },
      h("button", { type: "button", onclick: () => close(false) }, "Cancel"),
      h("button", {
        type: "button", class: ["primary", danger && "danger"], "data-autofocus": focusOk || null,
        onclick: () => close(true),
      }, okLabel)),
  ]);
}

let menuEl = null;
let menuAnchor = null; // what the last menu was opened on: a dialog its item opens gives the focus back there

function closeContextMenu() {
  if (menuEl) {
    menuEl.remove();
    menuEl = null;
  }
}

function contextMenu(ev, anchor, items) {
  ev.preventDefault();
  closeContextMenu();
  const shown = items.filter(Boolean);
  if (shown.length === 0) return;
  menuAnchor = anchor || null;
  const menu = h("div", { class: "ctx-menu", role: "menu" });
  for (const item of shown) {
    put(menu, h("button", {
      type: "button", role: "menuitem", disabled: item.disabled || null,
      onclick: () => {
        closeContextMenu();
        item.action();
      },
    }, item.label));
  }
  menu.addEventListener("keydown", (e) => {
    const buttons = Array.from(menu.querySelectorAll("button:not([disabled])"));
    const at = buttons.indexOf(document.activeElement);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      if (buttons.length) buttons[(at + step + buttons.length) % buttons.length].focus();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      closeContextMenu();
      if (anchor && anchor.isConnected) anchor.focus();
    } else if (e.key === "Tab") {
      e.preventDefault();
    }
  });
  document.body.appendChild(menu);
  menuEl = menu;
  let x = ev.clientX || 0;
  let y = ev.clientY || 0;
  if (x === 0 && y === 0 && anchor) {
    const r = anchor.getBoundingClientRect();
    x = r.left + 12;
    y = r.bottom;
  }
  const mr = menu.getBoundingClientRect();
  if (x + mr.width > window.innerWidth) x = window.innerWidth - mr.width - 4;
  if (y + mr.height > window.innerHeight) y = window.innerHeight - mr.height - 4;
  menu.style.left = Math.max(0, x) + "px";
  menu.style.top = Math.max(0, y) + "px";
  const first = menu.querySelector("button:not([disabled])");
  if (first) first.focus();
}

document.addEventListener("mousedown", (ev) => {
  if (menuEl && !menuEl.contains(ev.target)) closeContextMenu();
}, true);
window.addEventListener("blur", closeContextMenu);

// Whether a key press was typed into something that edits text.
function inTextBox(target) {
  if (!target || !target.tagName) return false;
  const tag = target.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || target.isContentEditable;
}

function reducedMotion() {
  return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function bold(text) {
  return h("strong", null, text);
}

function muted(text, small) {
  return h("p", { class: ["muted", small && "small"] }, text);
}

function notice(kind, ...kids) {
  return h("div", { class: ["notice", kind] }, kids);
}

function card(...kids) {
  return h("section", { class: "card" }, kids);
}

function buttonRow(...kids) {
  return h("div", { class: "row end" }, kids);
}

function steps(items) {
  return h("ol", { class: "steps-list" }, items.map((t) => h("li", null, t)));
}
