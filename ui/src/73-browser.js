// The browser extension: the step shown once after the vault is first opened (view
// "browser-step") and the Settings section "Browser extension". Both guide a person through
// adding the extension to the browser of their choice and show whether it reaches Elvarin.

const KIND_NAMES = { chrome: "Chrome or Edge", firefox: "Firefox" };
const STORES = { chrome: "the Chrome Web Store", edge: "the Chrome Web Store", firefox: "Firefox Add-ons" };
// The registration entries a browser's tile reads, by browser id. Where Chromium stands in for
// Chrome it has an entry of its own, so the Chrome tile reads whichever of the two is in use.
const STATUS_NAMES = { chrome: ["Chrome", "Chromium"], edge: ["Edge"], firefox: ["Firefox"] };

let browserAppsLoading = null;
let lastStatuses = null; // the last "browser_status" answer, shown while a fresh one is asked for

function extensionSeen(kind) {
  return (S.extensions_seen || []).includes(kind);
}

function anyExtensionSeen() {
  return (S.extensions_seen || []).length > 0;
}

// The browser list is asked for once per run: it does not change while the program is open.
function loadBrowserApps() {
  if (!browserAppsLoading) {
    browserAppsLoading = call("browser_apps").then(
      (list) => {
        browserApps = Array.isArray(list) ? list : [];
      },
      () => {
        browserApps = [];
      });
  }
  return browserAppsLoading;
}

function extensionBenefits() {
  const tile = (iconName, title, text) => h("div", { class: "benefit" },
    h("span", { class: "benefit-icon", "aria-hidden": "true" }, icon(iconName)),
    h("strong", null, title),
    h("p", null, text));
  return [
    h("h2", { class: "ext-heading" }, "Why add Elvarin to your browser?"),
    h("div", { class: "benefits" },
      tile("pointer", "Sign in with one click",
        "On a sign-in page, click Elvarin and press Fill. No more copying and pasting."),
      tile("shield", "Safer from fake sites",
        "A login is offered only on the website it was saved for, so look-alike sites get nothing."),
      tile("lock", "Master password stays here",
        "The extension never asks for it, and works only while Elvarin is unlocked.")),
  ];
}

function extHeading(number, text) {
  return h("h3", { class: "ext-step" }, h("span", { class: "num", "aria-hidden": "true" }, String(number)), text);
}

// What to do in the store, by browser id; each step a list of text pieces.
function storeSteps(id) {
  const firstClick = ["Click the Elvarin button once, so it can connect. This page will say when it has."];
  if (id === "firefox") {
    return [
      ["Click ", bold("Add to Firefox"), ", then ", bold("Add"), "."],
      ["Pin it so it’s easy to find: click the puzzle-piece button next to the address bar, then the gear next to " +
        "Elvarin, and choose ", bold("Pin to Toolbar"), "."],
      firstClick,
    ];
  }
  if (id === "edge") {
    return [
      ["If Edge shows a bar at the top of the page, click ", bold("Allow extensions from other stores"), ", then ",
        bold("Allow"), "."],
      ["Click ", bold("Get"), " (or ", bold("Add to Chrome"), "), then ", bold("Add extension"), "."],
      ["Pin it so it’s easy to find: click the puzzle-piece button next to the address bar, then the eye next to Elvarin."],
      firstClick,
    ];
  }
  return [
    ["Click ", bold("Add to Chrome"), ", then ", bold("Add extension"), ". If Chrome says the extension isn’t trusted " +
      "by Enhanced Safe Browsing, click ", bold("Continue to install"), ": Chrome says that about every new developer’s " +
      "extensions for their first few months."],
    ["Pin it so it’s easy to find: click the puzzle-piece button next to the address bar, then the pin next to Elvarin."],
    firstClick,
  ];
}

// The registration entry a browser's tile shows: of the entries it reads, the first that is set
// up, else the first whose browser was found, else the first there is.
function statusFor(app, statuses) {
  const names = STATUS_NAMES[app.id] || [];
  const entries = names.map((n) => statuses.find((s) => s.browser === n)).filter(Boolean);
  return entries.find((s) => s.installed) || entries.find((s) => s.detected) || entries[0] || null;
}

function connectionLine(app, statuses) {
  const on = S.browser_integration !== false;
  const status = statuses ? statusFor(app, statuses) : null;
  let text;
  if (!on) text = "Browser filling is off, so the extension can’t reach Elvarin.";
  else if (!status) text = "Not supported on this system.";
  else if (status.installed) text = "Elvarin is set up to talk to " + app.name + ".";
  else if (!status.detected) {
    text = app.name + " hasn’t been opened on this computer yet. Open it once, then press Repair browser connection.";
  } else text = "Elvarin isn’t set up for " + app.name + " yet. Press Repair browser connection.";
  const good = on && status && status.installed;
  return h("p", { class: "conn-line" }, h("span", { class: ["dot", good ? "green" : "amber"], "aria-hidden": "true" }),
    text);
}

// The connection box: "Checking…" until the registration is known, then its line. It asks again
// when the window is back in front (a browser may have been opened or set up meanwhile).
function connectionBox(app, waits) {
  const box = h("div", { class: "conn-box", "aria-live": "polite", "data-recheck": "" });
  if (lastStatuses) put(box, connectionLine(app, lastStatuses));
  else put(box, h("p", { class: "conn-line muted" }, "Checking…"));
  let asked = 0;
  const ask = () => {
    const mine = ++asked;
    return call("browser_status").then(
      (list) => {
        lastStatuses = Array.isArray(list) ? list : [];
        if (box.isConnected && mine === asked) replaceKids(box, connectionLine(app, lastStatuses));
      },
      () => {
        lastStatuses = null;
        if (box.isConnected && mine === asked) replaceKids(box, h("p", { class: "conn-line" }, "Not supported on this system."));
      });
  };
  box.recheck = ask;
  waits.push(ask());
  return box;
}

function browserSteps(app, inSettings, waits) {
  const name = app.name;
  const out = [extHeading(2, "Add Elvarin to " + name)];
  if (app.store_url) {
    const open = bindStep("browser-open-" + app.id, h("button", { type: "button", class: "primary" },
      "Open " + STORES[app.id] + " in " + name));
    open.addEventListener("click", () => withButton(open, null, async () => {
      await call("browser_open_store", { browser: app.id });
      await refreshQuietly();
      toast("Opened the Elvarin page in " + name + ".");
    }));
    out.push(h("ol", { class: "ext-steps" }, h("li", null, open), storeSteps(app.id).map((s) => h("li", null, s))));
  } else {
    out.push(h("p", null, "The Elvarin extension isn’t in " + name + "’s add-on store yet."));
  }
  if (extensionSeen(app.kind)) {
    out.push(notice("ok", "✓ Connected. The extension in " + (app.kind === "chrome" ? "Chrome or Edge" : "Firefox") +
      " is talking to Elvarin."));
  } else {
    out.push(h("p", { class: "muted waiting" }, h("span", { class: "dot amber", "aria-hidden": "true" }),
      "Waiting for the extension. After you add it, click its Elvarin button once so it can connect."));
  }
  out.push(extHeading(3, "Check the connection"),
    muted("Elvarin registers itself with " + name + " so the extension can reach it. If the extension says Elvarin " +
      "isn’t installed, repair the connection and restart " + name + ".", true),
    connectionBox(app, waits));
  const on = S.browser_integration !== false;
  const repair = bindStep("browser-repair",
    h("button", { type: "button" }, on ? "Repair browser connection" : "Turn on browser filling"));
  repair.addEventListener("click", () => withButton(repair, null, async () => {
    lastStatuses = await call("browser_install");
    await refreshQuietly();
    toast("Browser connection set up. Restart " + name + " if the extension still says Elvarin isn’t installed.");
  }));
  const buttons = [repair];
  if (inSettings && on) {
    const off = bindStep("browser-off", h("button", { type: "button", class: "danger" }, "Turn off browser filling"));
    off.addEventListener("click", () => withButton(off, null, async () => {
      lastStatuses = await call("browser_remove");
      await refreshQuietly();
      toast("Browser filling is off.");
    }));
    buttons.push(off);
  }
  out.push(h("div", { class: "row" }, buttons));
  return out;
}

function browserTiles(apps) {
  const group = h("div", { class: "browser-tiles", role: "radiogroup", "aria-label": "Your browser" });
  const radioName = freshId();
  for (const app of apps) {
    const chosen = app.id === extBrowser;
    const input = h("input", {
      type: "radio", name: radioName, value: app.id, checked: chosen || null, disabled: !app.found || null,
    });
    input.addEventListener("change", () => {
      if (!input.checked) return;
      extBrowser = app.id;
      render();
      const again = appRoot.querySelector(".browser-tiles input[value='" + app.id + "']");
      if (again) again.focus();
    });
    let note = null;
    if (!app.found) note = h("span", { class: "note muted" }, "Not on this computer");
    else if (extensionSeen(app.kind)) note = h("span", { class: "note good" }, "Connected");
    put(group, h("label", { class: ["browser-tile", chosen && "chosen", !app.found && "off"] },
      input,
      h("img", { src: "browsers/" + app.id + ".svg", alt: "", width: 48, height: 48 }),
      h("strong", null, app.name),
      note));
  }
  return group;
}

function setupBody(inSettings, waits) {
  const apps = browserApps || [];
  const found = apps.filter((a) => a.found);
  if (found.length === 1 && !extBrowser) extBrowser = found[0].id;
  if (found.length === 0) {
    return [extensionBenefits(),
      h("p", null, "Elvarin didn’t find Chrome, Edge or Firefox on this computer. Install one of them, then come back to ",
        bold("Settings"), ".")];
  }
  const chosen = apps.find((a) => a.id === extBrowser && a.found);
  return [
    extensionBenefits(),
    h("h2", { class: "ext-title" }, "How to add it to your browser"),
    extHeading(1, "Choose your browser"),
    browserTiles(apps),
    chosen ? browserSteps(chosen, inSettings, waits)
      : muted("Pick the browser you use for websites, and Elvarin will show you the steps.", true),
  ];
}

// The extension's set-up, drawn once the browsers are known; onDrawn runs after each drawing of it.
function extensionSetup(inSettings, onDrawn) {
  const box = h("div", { class: "ext-setup" });
  const draw = () => {
    const waits = [];
    replaceKids(box, setupBody(inSettings, waits));
    if (onDrawn) onDrawn();
    return Promise.allSettled(waits);
  };
  if (browserApps) {
    drawWait(draw());
  } else {
    put(box, muted("Looking for browsers…"));
    // Drawn once the list is in, unless another screen has been drawn meanwhile.
    drawWait(loadBrowserApps().then(() => (box.isConnected ? draw() : null)));
  }
  return box;
}

// ---- The browser step and the Settings section --------------------------------------------

function browserSettingsSub() {
  let text = S.save_login_prompt === false ? "Won’t ask to save logins" : "Asks to save logins";
  const seen = (S.extensions_seen || []).map((k) => KIND_NAMES[k]).filter(Boolean);
  if (seen.length) text += ". Connected to " + seen.join(" and ");
  return text;
}

function browserSettings() {
  const ask = h("input", { type: "checkbox", checked: S.save_login_prompt !== false || null });
  ask.addEventListener("change", () => callAndTell("set_preferences", { save_login: ask.checked }, "Saved."));
  return [
    card(
      h("label", { class: "check" }, ask, h("span", null, "Ask to save a login after I sign in")),
      muted("After you sign in on a website, Elvarin can ask whether to save that username and password. Nothing is " +
        "saved until you press Save. Turn this off and Elvarin will not ask.", true)),
    card(extensionSetup(true)),
  ];
}

// The browser step's first draw puts the keyboard on its first control, the browsers' choice (or,
// with no browser found, the step's own button), once the browsers are known: from the page's
// title, where the screen's draw left it, or from nowhere; not from where the person has gone
// meanwhile.
function browserStepStart(v) {
  if (view !== v || v.started) return;
  v.started = true;
  const a = document.activeElement;
  if (!focusLost() && !(a && a.matches("[data-page-start]"))) return;
  const tiles = Array.from(appRoot.querySelectorAll(".ext-setup .browser-tiles input:not([disabled])"));
  const first = tiles.find((x) => x.checked) || tiles[0] || appRoot.querySelector("[data-step=\"browser-step-done\"]");
  if (first) first.focus();
}

function browserStep() {
  const v = view;
  const seen = anyExtensionSeen();
  const done = bindStep("browser-step-done",
    h("button", { type: "button", class: seen ? "primary" : null }, seen ? "Done" : "Skip for now"));
  done.addEventListener("click", () => withButton(done, null, async () => {
    await call("finish_browser_step");
    await go({ name: "home" });
  }));
  return shell("browser-step", toolbarTitle("Add Elvarin to your browser"),
    h("div", { class: "page" }, card(extensionSetup(false, v.started ? null : () => queueMicrotask(() => browserStepStart(v)))),
      buttonRow(done)));
}

defineView("browser-step", browserStep);
defineSection("browser", {
  icon: "globe", colour: "c3", title: "Browser extension", sub: browserSettingsSub, body: browserSettings,
});
