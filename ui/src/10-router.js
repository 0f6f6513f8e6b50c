// The router, rendering and the page's life cycle. Screens register themselves here:
//   defineView(name, draw, { beforeUnlock })  a flow by its view name;
//   defineSection(id, { icon, colour, title, sub, body })  a Settings section;
//   defineStatusLine(attribute, fill)  a status line that "state-changed" refreshes in place;
//   onLockWipe(fn)  forgets a screen's own secrets when the vault locks.

const views = Object.create(null);

function defineView(name, draw, options) {
  views[name] = { draw, beforeUnlock: Boolean(options && options.beforeUnlock) };
}

// Settings sections in the order the Settings page lists them.
const SECTION_ORDER = ["security", "biometric", "secret-key", "sync", "sharing", "backup", "import", "demo", "browser",
  "updates"];
const sections = Object.create(null);

function defineSection(id, def) {
  sections[id] = Object.assign({ id }, def);
}

function settingsSections() {
  return SECTION_ORDER.filter((id) => sections[id] && (!sections[id].shown || sections[id].shown()))
    .map((id) => sections[id]);
}

const statusLines = [];

function defineStatusLine(attribute, fill) {
  statusLines.push({ attribute, fill });
}

const lockWipes = [];

function onLockWipe(fn) {
  lockWipes.push(fn);
}

// Timers that belong to one view: they stop as soon as another view is drawn.
let viewTimers = [];

function viewInterval(fn, ms) {
  const owner = view;
  const id = setInterval(() => {
    if (view !== owner) {
      clearInterval(id);
      return;
    }
    fn();
  }, ms);
  viewTimers.push({ owner, id });
  return id;
}

function stopViewTimers(all) {
  viewTimers = viewTimers.filter((t) => {
    if (all || t.owner !== view) {
      clearInterval(t.id);
      return false;
    }
    return true;
  });
}

// ---- Routing ----------------------------------------------------------------------------------

let drawnName = "";
let pageStartFocus = false; // a page was chosen in the sidebar: its start takes the focus
let drawWaits = [];

// A screen's part that is still being fetched: the screen counts as drawn once it is in.
function drawWait(promise) {
  drawWaits.push(promise);
  return promise;
}

function screen() {
  if (!S.onboarded && !welcomePassed && view.name !== "sync-join") return named("welcome", onboarding());
  const early = views[view.name];
  if (early && early.beforeUnlock) return named(view.name, early.draw());
  if (S.lock === "setup") return named("setup", chooser());
  if (S.lock === "locked") return named("locked", lockedVault(false));
  if (S.kit_pending && !(view.name === "kit" && view.mode === "new")) view = { name: "kit", mode: "new" };
  if (view.name === "home" && !S.browser_step_done && views["browser-step"]) view = { name: "browser-step" };
  const later = views[view.name];
  if (later && !later.beforeUnlock) return named(view.name, later.draw());
  return named("logins", mainScreen());
}

function named(name, el) {
  drawnName = name;
  return el;
}

// What a screen was drawn from: the state document, with the times that peers were last seen
// kept to the minute that the page shows of them. A state document that says the same again
// draws the same Logins page and Trash, so they are not drawn again for it: a redraw takes the
// focus off the list and closes its menus, and the sync rounds and the browser's status requests
// tell the page of a change after each (a peer seen again changes only its last-seen second).
let drawnFrom = "";

function stateKey(s) {
  return JSON.stringify(s, (k, v) => (k === "last_seen" && typeof v === "number" ? Math.floor(v / 60) : v));
}

// What a screen drawn again in place keeps of its last draw: where each of its panes (and the
// window) was scrolled to, and what the person had typed into its boxes that the new draw leaves
// empty. A pane or a box is found again by where it stands in the screen and what it is.
function placeOf(root) {
  const pathOf = (el) => {
    const path = [];
    for (let x = el; x && x !== root; x = x.parentElement) path.unshift(Array.prototype.indexOf.call(x.parentElement.children, x));
    return path;
  };
  const scrolls = [];
  for (const el of root.querySelectorAll("*")) {
    if (el.scrollTop || el.scrollLeft) scrolls.push({ path: pathOf(el), tag: el.tagName, cls: el.className, top: el.scrollTop, left: el.scrollLeft });
  }
  const typed = new Map();
  for (const box of typedBoxes(root)) {
    if (box.value === "") continue;
    const key = focusKey(box).text;
    if (!typed.has(key)) typed.set(key, []);
    typed.get(key).push(box.value);
  }
  return { scrolls, typed, y: window.scrollY, x: window.scrollX };
}

function typedBoxes(root) {
  return Array.from(root.querySelectorAll("input, textarea")).filter((el) =>
    el.tagName === "TEXTAREA" || ["text", "password", "search", "email", "url", "number", "tel"].includes(el.type));
}

function restorePlace(root, place) {
  const seen = new Map();
  for (const box of typedBoxes(root)) {
    const key = focusKey(box).text;
    const n = seen.get(key) || 0;
    seen.set(key, n + 1);
    const was = place.typed.get(key);
    if (box.value === "" && was && was[n] !== undefined) box.value = was[n];
  }
  for (const s of place.scrolls) {
    let el = root;
    for (const i of s.path) el = el && el.children[i];
    if (el && el.tagName === s.tag && el.className === s.cls) {
      el.scrollTop = s.top;
      el.scrollLeft = s.left;
    }
  }
  if (window.scrollY !== place.y || window.scrollX !== place.x) window.scrollTo(place.x, place.y);
}

// The view object and the screen of the last draw: a draw of the same view and screen is the
// screen drawn again in place.
let drawnView = null;

// Draws the screen for the current state and view. options.keep: a redraw that the person did not
// ask for (the state changed by itself): the keyboard stays where it was, before the screen's
// own start.
function render(options) {
  const keep = Boolean(options && options.keep);
  drawnFrom = stateKey(S);
  stopViewTimers(false);
  if (view.name !== "kit") clearPrint();
  closeContextMenu();
  drawWaits = [];
  const sameView = view === drawnView;
  if (!sameView) forgetEndedSteps();
  const lastName = drawnName;
  const place = sameView ? placeOf(appRoot) : null;
  const el = S ? screen() : h("div");
  const inPlace = sameView && view === drawnView && drawnName === lastName;
  drawnView = view;
  const waits = drawWaits;
  drawWaits = [];
  document.body.classList.toggle("in-shell", el.classList.contains("shell"));
  rendering = true;
  const had = focusNext || (!focusLost() && focusKey(document.activeElement)) || focusBeforeStep;
  focusNext = null;
  rowFocusWaiting = null;
  try {
    replaceKids(appRoot, el);
    if (inPlace) restorePlace(appRoot, place);
    const scope = dialogOpen() ? modalRoot : document;
    // The focus goes where the screen says its work starts; a page chosen in the sidebar that
    // names no such place takes it on its title, so that it does not fall back to the top. A
    // screen drawn again in place for the state's sake keeps it where it was.
    const auto = scope.querySelector("[data-autofocus]") ||
      (pageStartFocus && !dialogOpen() ? appRoot.querySelector("[data-page-start]") : null);
    if (keep && inPlace && had) keepFocus(had);
    if (!(keep && inPlace && had && !focusLost())) {
      if (auto) auto.focus(inPlace ? { preventScroll: true } : undefined);
      else if (had) keepFocus(had);
    }
    pageStartFocus = false;
  } finally {
    rendering = false;
  }
  syncSettingsMenu();
  markDrawn(drawnName, waits);
}

// Marks the screen as drawn once the web view has painted it (tests and benchmarks wait for it):
// data-ready names the screen, data-draw counts the draws begun. A mark is set only for the latest
// draw, so that the mark of an earlier one (painted late, or the same screen drawn again) never
// stands for a draw that is still being fetched or painted; a test takes data-draw before it acts
// and waits for a mark past it.
let drawsBegun = 0;

function markDrawn(name, waits) {
  const root = document.documentElement;
  const number = ++drawsBegun;
  delete root.dataset.ready;
  root.dataset.draw = String(number);
  const mark = () => requestAnimationFrame(() => requestAnimationFrame(() => {
    if (number === drawsBegun && drawnName === name && !rendering) root.dataset.ready = name;
  }));
  if (waits && waits.length) Promise.allSettled(waits).then(mark);
  else mark();
}

// Answers to get_state may come back in another order than they were asked (each call travels
// on its own), so an answer older than one already taken is dropped: a late answer must never put
// back a state that a newer one replaced ("Checking for updates…" after the check had ended).
let stateAsked = 0;
let stateTaken = 0;

async function fetchState() {
  const mine = ++stateAsked;
  const answer = await call("get_state");
  if (mine > stateTaken) {
    stateTaken = mine;
    S = answer;
  }
}

async function refresh() {
  await fetchState();
  render();
}

// Redraws with a fresh state document, or with the old one when it cannot be had.
async function refreshQuietly() {
  try {
    await refresh();
  } catch (e) {
    render();
    toast(errText(e));
  }
}

function go(next) {
  view = next;
  return refreshQuietly();
}

// ---- Settings reachability --------------------------------------------------------------------

let settingsSent = null;

function settingsReachable() {
  return Boolean(S && S.onboarded && S.lock === "unlocked" &&
    ["home", "trash", "browser-step", "generator", "settings"].includes(view.name) && !dialogOpen());
}

function syncSettingsMenu() {
  const enabled = settingsReachable();
  if (enabled === settingsSent) return;
  settingsSent = enabled;
  call("settings_menu", { enabled }).catch(() => {});
}

function openSettings() {
  if (!settingsReachable() || view.name === "settings") return;
  view = { name: "settings", section: SECTION_ORDER[0] };
  render();
}

// ---- Life cycle -------------------------------------------------------------------------------

// Forgets everything that could show vault content.
function wipeAfterLock() {
  selectedId = null;
  trashSelectedId = null;
  undoStack = [];
  searchFocus = true;
  lockKey = null;
  listed = new Map();
  query = "";
  closeContextMenu();
  hideToast();
  if (stopCamera) stopCamera();
  clearPrint();
  closeDialog();
  stopViewTimers(true);
  for (const fn of lockWipes) fn();
}

// A state document that came by itself (a state event: every sync round and browser request
// sends one; the window's focus). The screens drawn from the state document alone (the Logins page,
// the Trash, the browser step) are drawn again only when it says something new, in place; the
// others keep their draw and refresh their status lines. A draw replaced what the person was on:
// the buttons under the pointer, the scroll position, what was typed.
async function stateChanged() {
  const oldLock = S ? S.lock : undefined;
  try {
    await fetchState();
  } catch {
    return false;
  }
  if (S.lock !== oldLock && S.lock !== "unlocked") {
    wipeAfterLock();
    if (view.name !== "restore") view = { name: "home" };
    render();
  } else if (S.lock !== oldLock) {
    render();
  } else if (view.name === "browser-step" || (!dialogOpen() && (view.name === "home" || view.name === "trash") &&
    appRoot.querySelector(".shell"))) {
    if (stateKey(S) === drawnFrom) return false;
    render({ keep: true });
  } else {
    refreshStatusLines();
    return false;
  }
  return true;
}

function refreshStatusLines() {
  for (const { attribute, fill } of statusLines) {
    for (const el of document.querySelectorAll("[" + attribute + "]")) fill(el);
  }
}

let lastActivity = 0;

function activity() {
  const now = Date.now();
  if (lastActivity !== 0 && now - lastActivity <= 20000) return;
  lastActivity = now;
  call("activity").catch(() => {});
}

function onKey(ev) {
  if (ev.key === "Escape" && dialogOpen() && !modalRoot.contains(ev.target)) {
    ev.preventDefault();
    closeDialog();
    return;
  }
  const plainCtrl = ev.ctrlKey && !ev.altKey && !ev.shiftKey && !ev.metaKey;
  if (plainCtrl && ev.key === ",") {
    ev.preventDefault();
    openSettings();
    return;
  }
  if (!S || S.lock !== "unlocked" || dialogOpen() || menuEl) return;
  if ((ev.key === "Delete" || ev.key === "Backspace") && !ev.ctrlKey && !ev.altKey && !ev.metaKey) {
    if (drawnName !== "logins" || !selectedId || inTextBox(ev.target)) return;
    ev.preventDefault();
    askTrashChosen();
  } else if (plainCtrl && (ev.key === "z" || ev.key === "Z")) {
    if (!(drawnName === "logins" || drawnName === "trash") || undoStack.length === 0 || inTextBox(ev.target)) return;
    ev.preventDefault();
    undoTrash();
  }
}

function startPage() {
  for (const type of ["keydown", "mousedown", "mousemove", "wheel", "touchstart"]) {
    document.addEventListener(type, activity, { passive: true, capture: true });
  }
  document.addEventListener("keydown", onKey);
  // Back in the window: what may have changed meanwhile outside the state document (a browser
  // opened for the first time) is asked for again where the screen shows it.
  window.addEventListener("focus", async () => {
    if (dialogOpen()) return;
    if (!(await stateChanged())) for (const el of appRoot.querySelectorAll("[data-recheck]")) el.recheck();
  });
  listen("state-changed", () => stateChanged());
  listen("update-progress", (ev) => showUpdateProgress(ev.payload));
  refresh().catch((e) => {
    replaceKids(appRoot, h("div", { class: "page" }, h("h1", null, "Elvarin couldn’t start"), h("p", null, errText(e))));
    drawnName = "failed";
    markDrawn("failed");
  });
}
