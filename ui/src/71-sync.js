// Device sync: the Settings section "Sync" (status, devices, options), the pairing screen (view
// "sync-pair") and setting this computer up from another one (view "sync-join"). This file is
// the whole of the page's sync side; it shows what the program's sync service answers.

function syncSettingsSub() {
  const y = S.sync || {};
  if (!S.vault_protected) return "Needs a Secret Key";
  if (y.removed) return "This computer was removed";
  if (!y.paired) return "Not set up yet";
  if (!y.enabled) return "Off";
  return y.status || "On";
}

function fillSyncStatus(el) {
  const y = S.sync || {};
  el.textContent = y.enabled || y.removed ? y.status || "" : "Sync is off.";
  el.classList.toggle("bad", y.tone === "problem");
  el.classList.toggle("good", y.tone === "ok");
}

defineStatusLine("data-sync-status", fillSyncStatus);

function lastSeenText(seconds) {
  if (!seconds) return "Not seen yet";
  return "Last seen " + whenText(new Date(seconds * 1000).toISOString());
}

// A pairing code of 8 characters reads as two groups of 4.
function codeText(code) {
  const c = String(code || "");
  return c.length === 8 ? c.slice(0, 4) + "-" + c.slice(4) : c;
}

function toSyncSettings() {
  return go({ name: "settings", section: "sync" });
}

async function startPairing() {
  const pair = await passwordAgain("Set up another computer or phone", "Type your master password. Elvarin will then " +
    "show a QR code for your other device to scan. It works once, for 10 minutes.", "Show the QR code", "sync_pair_start");
  if (pair) await go({ name: "sync-pair", pair });
}

async function removeSyncDevice(d) {
  const name = d.name;
  const yes = await confirmBox("Remove “" + name + "”?", [
    "“" + name + "” will stop syncing. Your other devices won’t send it changes any more, or take changes from it.",
    "It keeps the logins it already has. Elvarin can’t erase them from here.",
    "If it was lost or stolen, replace your Secret Key (in Settings, under Secret Key) and change your master " +
      "password. Then change the passwords for your most important accounts, like your email and your bank.",
  ], "Remove this device", true);
  if (!yes) return;
  try {
    await call("sync_remove_device", { id: d.id });
  } catch (e) {
    await refreshQuietly();
    toast(errText(e));
    return;
  }
  await refreshQuietly();
  toast("“" + name + "” was removed. It won’t sync any more.");
}

// ---- Settings › Sync --------------------------------------------------------------------------

const SYNC_OPTION_TOASTS = {
  enabled: ["Sync is on.", "Sync is off. Changes on this computer stay here until you turn it on again."],
  mailbox: ["Saved. When your devices can’t connect, Elvarin will hold their encrypted changes until they can.",
    "Saved. Your devices will only sync when they can connect to each other."],
  no_servers: ["Elvarin won’t use its servers for sync. Anything it held for your devices was deleted.",
    "Elvarin can use its servers again to help your devices find each other."],
};

async function setSyncOption(name, on) {
  try {
    await call("sync_set_options", { [name]: on });
  } catch (e) {
    await refreshQuietly();
    toast(errText(e));
    return;
  }
  await refreshQuietly();
  toast(SYNC_OPTION_TOASTS[name][on ? 0 : 1]);
}

function syncCheck(input, text) {
  return h("label", { class: "check" }, input, h("span", null, text));
}

function syncDevicesCard(y) {
  const rows = (y.devices || []).map((d) => h("li", { class: "sync-device", "data-device": d.id },
    h("div", { class: "sync-device-text" },
      bold(d.name),
      muted(d.this ? "This computer" : lastSeenText(d.last_seen), true)),
    d.this ? null : h("button", { type: "button", class: "link danger", onclick: () => removeSyncDevice(d) },
      "Remove this device")));
  return card(
    h("h2", null, "Your devices"),
    h("ul", { class: "sync-devices" }, rows),
    muted("Removing a device stops it syncing. If a device was lost, also replace your Secret Key.", true));
}

function syncOptionsCard(y) {
  const err = errorLine();
  const enabled = h("input", { type: "checkbox", checked: y.enabled || null, disabled: !y.paired || y.removed || null });
  const mailbox = h("input", { type: "checkbox", checked: y.mailbox || null, disabled: y.no_servers || null });
  const noServers = h("input", { type: "checkbox", checked: y.no_servers || null });
  const change = (input, name) => input.addEventListener("change", async () => {
    const on = input.checked;
    err.textContent = "";
    input.disabled = true;
    await setSyncOption(name, on);
  });
  change(enabled, "enabled");
  change(mailbox, "mailbox");
  noServers.addEventListener("change", async () => {
    err.textContent = "";
    if (noServers.checked) {
      const yes = await confirmBox("Never use Elvarin servers?", [
        "Your devices will then sync only when two of them are switched on, with Elvarin open, at the same time, and " +
          "can reach each other. Usually that means being on the same Wi\u2011Fi or network. Some networks, like hotel " +
          "or office Wi\u2011Fi, don’t allow it.",
        "Changes made while your other devices are off wait on this computer until they can connect.",
        "Elvarin will delete anything it’s holding for your devices on its server now. Your other devices make the " +
          "same choice when they next connect to this one.",
      ], "Never use Elvarin servers");
      if (!yes) {
        noServers.checked = false;
        return;
      }
    }
    noServers.disabled = true;
    await setSyncOption("no_servers", noServers.checked);
  });
  return card(
    h("h2", null, "Options"),
    syncCheck(enabled, "Sync between my devices"),
    syncCheck(mailbox, "When my devices can’t connect, hold encrypted changes on the Elvarin server until they do"),
    muted("The server can’t read these changes. Each one is deleted as soon as your other device picks it up, or " +
      "after 30 days.", true),
    syncCheck(noServers, "Never use Elvarin servers. Sync only directly between my devices."),
    muted(y.no_servers
      ? "Your devices sync only when both are switched on, with Elvarin open, and can reach each other, usually on " +
        "the same network."
      : "Even without this, the server only helps your devices find each other. It never gets your logins.", true),
    err);
}

function syncSettings() {
  const y = S.sync || {};
  if (!S.vault_protected) {
    return card(
      h("p", null, "Sync keeps your logins the same on all your computers. It needs your vault to have a Secret Key first."),
      h("div", { class: "row" }, h("button", { type: "button", class: "primary", onclick: startProtecting },
        "Add a Secret Key…")));
  }
  let status;
  if (y.paired || y.removed) {
    status = h("p", { class: "sync-status", role: "status", "data-sync-status": "" });
    fillSyncStatus(status);
  } else {
    status = h("p", null, "To start, set up another computer from this one.");
  }
  return h("div", null,
    card(
      h("p", null, "Sync keeps your logins the same on your computers. Your devices talk to each other directly " +
        "whenever they can. Everything they send is encrypted so that only your own devices can read it. Not even " +
        "Elvarin can."),
      status,
      y.set_up_again ? h("p", null, "To set it up again, choose “Set up another computer or phone” on one of your " +
        "other devices, then choose “Set up from my other computer” here and type the code it shows. This computer " +
        "keeps its logins.") : null,
      h("div", { class: "row" },
        y.set_up_again ? h("button", { type: "button", class: "primary",
          onclick: () => go({ name: "sync-join", step: "code" }) }, "Set up from my other computer…") : null,
        h("button", {
          type: "button", class: y.paired || y.set_up_again ? null : "primary", disabled: y.removed || null,
          onclick: startPairing,
        }, "Set up another computer or phone…"))),
    y.paired ? syncDevicesCard(y) : null,
    syncOptionsCard(y),
    muted("Daily backups (in Settings, under Backups) work just as before, whether sync is on or off.", true));
}

// ---- The pairing screen -----------------------------------------------------------------------

function clearViewTimer(v) {
  if (v.timer) clearInterval(v.timer);
  v.timer = null;
}

function leavePairing(v) {
  clearViewTimer(v);
  return toSyncSettings();
}

// Asks the program `command` every `ms` while the view `v` is shown, one question at a time, and
// hands each answer that comes while it still is to `answered`.
function pollView(v, ms, command, answered) {
  let asking = false;
  v.timer = viewInterval(async () => {
    if (view !== v) {
      clearViewTimer(v);
      return;
    }
    if (asking) return;
    asking = true;
    try {
      const next = await call(command);
      if (view === v && next) await answered(next);
    } catch {
      // asked again on the next tick
    } finally {
      asking = false;
    }
  }, ms);
}

// Asks for the pairing's state every `ms` until `ended(answer)`, then draws the screen for it.
function pollPairing(v, ms, ended) {
  pollView(v, ms, "sync_pair_status", (next) => {
    if (!ended(next)) return;
    clearViewTimer(v);
    v.pair = next;
    render();
  });
}

function syncPairScreen() {
  const v = view;
  clearViewTimer(v);
  const p = v.pair || {};
  const done = (primary) => h("button", {
    type: "button", class: primary ? "primary" : null, "data-autofocus": primary || null, onclick: () => leavePairing(v),
  }, "Done");
  if (p.state === "paired") {
    return h("main", { class: "page" },
      h("h1", null, "“" + (p.device || "") + "” is set up"),
      h("p", null, "Your logins are on it now. From now on, changes on either device show up on both."),
      buttonRow(done(true)));
  }
  // A pairing still waiting without its code: the code has expired while the device that took it
  // is still being set up (its Welcome went by mail). The code is shown as expired, and the screen
  // asks on until the program says how that device's setting up ended.
  const spent = p.state === "waiting" && !p.code;
  if (p.state !== "waiting" || spent) {
    if (spent) pollPairing(v, 2000, (next) => next.state !== "waiting");
    return h("main", { class: "page" },
      h("h1", null, p.state === "expired" || spent ? "The code has expired" : "The other device wasn’t set up"),
      h("p", null, p.message || "For your safety, a code only works for 10 minutes. Make a new one to try again."),
      buttonRow(done(false), h("button", {
        type: "button", class: "primary", "data-autofocus": true,
        onclick: () => {
          clearViewTimer(v);
          startPairing();
        },
      }, "Make a new code…")));
  }
  if (!v.until) v.until = Date.now() + (p.seconds || 0) * 1000;
  const left = h("strong", null, countdownText(v.until - Date.now()));
  let ticks = 0;
  let asking = false;
  const tick = async () => {
    if (view !== v) {
      clearViewTimer(v);
      return;
    }
    ticks++;
    const ms = v.until - Date.now();
    left.textContent = countdownText(ms);
    if (ticks % 2 !== 0 && ms > 0) return;
    if (asking) return;
    asking = true;
    try {
      const next = await call("sync_pair_status");
      if (view === v && next && (next.state !== "waiting" || !next.code)) {
        clearViewTimer(v);
        v.pair = next;
        render();
      }
    } catch {
      // asked again on the next polling tick
    } finally {
      asking = false;
    }
  };
  v.timer = viewInterval(tick, 1000);
  return h("main", { class: "page" },
    h("h1", null, "Set up another computer or phone"),
    steps([
      "On the other device, install Elvarin from " + SITE_NAME + " and open it.",
      "Choose “Set up from my other computer”.",
      "Scan this QR code with its camera. If it has no camera, type the pairing code and the Secret Key shown here instead.",
      "Type your master password on the other device. It isn’t sent anywhere.",
    ]),
    h("div", { class: "pair-box" },
      qrCode(p.qr, "QR code for setting up your other device"),
      h("div", { class: "pair-texts" },
        muted("Pairing code", true),
        h("p", { class: "pair-code" }, codeText(p.code)),
        muted("Secret Key", true),
        h("p", { class: "pair-key" }, p.secret_key || ""))),
    p.server ? null : notice("warn", h("p", null, "Elvarin isn’t using its server for this, so the other device needs to " +
      "be on the same network as this computer, and has to scan the QR code.")),
    h("p", { class: "muted" }, "The code works once. For your safety, it stops working in ", left, "."),
    buttonRow(h("button", {
      type: "button", "data-autofocus": true,
      onclick: async () => {
        clearViewTimer(v);
        await call("sync_pair_cancel").catch(() => {});
        leavePairing(v);
      },
    }, "Cancel")));
}

// ---- Setting this computer up from another one ------------------------------------------------

function syncJoinBack(v) {
  return h("button", {
    type: "button",
    onclick: async () => {
      clearViewTimer(v);
      await call("sync_join_cancel").catch(() => {});
      go({ name: "home" });
    },
  }, "Back");
}

function joinCodeStep(v) {
  const err = errorLine();
  const camera = hasCamera();
  const code = h("input", { type: "text", placeholder: "XXXX-XXXX", "data-autofocus": camera ? null : true });
  setAttrs(code, NO_ASSIST);
  code.setAttribute("autocapitalize", "characters");
  code.classList.add("code-input");
  const key = h("input", { type: "text", class: "sk-input", placeholder: "EV1-XXXXXX-XXXXXX-XXXXX-XXXXX-XXXXX-XXXXXX" });
  setAttrs(key, NO_ASSIST);
  key.setAttribute("autocapitalize", "characters");
  const next = h("button", { type: "submit", class: "primary" }, "Continue");
  const scan = camera
    ? card(h("p", null, "Scan that QR code with this computer’s camera."),
      h("div", { class: "row" }, h("button", {
        type: "button", class: "primary", "data-autofocus": true,
        onclick: async () => {
          const text = await scanWithCamera("scan_pairing_qr", "Scan the QR code on your other computer",
            "Hold this computer’s camera up to the QR code on your other computer’s screen.",
            "You can type the pairing code and Secret Key instead");
          if (text && view === v) go({ name: "sync-join", step: "password", qr: text, code: "", sk: "" });
        },
      }, "Scan the QR code with the camera")))
    : null;
  return h("main", { class: "page" },
    h("h1", null, "Set up from my other computer"),
    h("p", null, "On your other computer, open Elvarin and go to Settings, then Sync. Choose “Set up another computer or " +
      "phone” and type your master password. It shows a QR code."),
    scan,
    h("form", {
      onsubmit: (ev) => {
        ev.preventDefault();
        if (!code.value.trim() || !key.value.trim()) {
          err.textContent = "Type the pairing code and the Secret Key shown on your other device.";
          return;
        }
        go({ name: "sync-join", step: "password", qr: "", code: code.value, sk: key.value });
      },
    }, card(
      h("p", null, camera ? "No camera? Type the pairing code and the Secret Key shown under the QR code instead."
        : "Type the pairing code and the Secret Key shown under the QR code."),
      field("Pairing code", code), field("Secret Key", key), err, h("div", { class: "row" }, next))),
    h("div", { class: "row" }, syncJoinBack(v)));
}

function joinPasswordStep(v) {
  const err = errorLine();
  const pw = h("input", { type: "password", autocomplete: "current-password", "data-autofocus": true });
  const start = h("button", { type: "submit", class: "primary" }, "Set up this computer");
  return h("main", { class: "page" }, h("form", {
    onsubmit: (ev) => {
      ev.preventDefault();
      withButton(start, err, async () => {
        const password = pw.value;
        pw.value = "";
        const status = await call("sync_join_start", { qr: v.qr || "", code: v.code || "", secret_key: v.sk || "",
          password });
        if (view !== v) return;
        view = Object.assign({}, v, { step: "progress", status });
        render();
      });
    },
  },
  h("h1", null, "Type your master password"),
  h("p", null, "It’s the master password you use on your other computer. It stays on this computer. Elvarin uses it to " +
    "open your vault once it arrives."),
  field("Master password", pw), err,
  buttonRow(h("button", { type: "button", onclick: () => go(Object.assign({}, v, { step: "code" })) }, "Back"), start)));
}

function joinProgressStep(v) {
  const st = v.status || { state: "connecting" };
  if (st.state === "failed" || st.state === "none") {
    return h("main", { class: "page" },
      h("h1", null, "This computer wasn’t set up"),
      h("p", null, st.message || "Something went wrong. Make a new code on your other computer and try again."),
      buttonRow(syncJoinBack(v), h("button", {
        type: "button", class: "primary", "data-autofocus": true,
        onclick: () => go({ name: "sync-join", step: "code" }),
      }, "Try again")));
  }
  if (st.state === "password") {
    const err = errorLine();
    const pw = h("input", { type: "password", autocomplete: "current-password", "data-autofocus": true });
    const ok = h("button", { type: "submit", class: "primary" }, "Continue");
    return h("main", { class: "page" }, h("form", {
      onsubmit: (ev) => {
        ev.preventDefault();
        withButton(ok, err, async () => {
          const password = pw.value;
          pw.value = "";
          const status = await call("sync_join_password", { password });
          if (view !== v) return;
          v.status = status;
          render();
        }, "Checking…");
      },
    },
    h("h1", null, "Type your master password again"),
    st.message ? h("p", null, st.message) : null,
    field("Master password", pw), err,
    buttonRow(syncJoinBack(v), ok)));
  }
  pollView(v, 1500, "sync_join_status", async (next) => {
    if (next.state === "done") {
      clearViewTimer(v);
      view = { name: "home" };
      await refreshQuietly();
      toast("This computer is set up. Your logins are here, and changes will sync with " +
        (next.device || "your other computer") + ".");
      return;
    }
    if (next.state !== st.state || (next.message || "") !== (st.message || "")) {
      v.status = next;
      render();
    }
  });
  return h("main", { class: "page" },
    h("h1", null, "Setting up this computer…"),
    h("p", { role: "status" }, st.state === "waiting"
      ? "Your other computer is sending your logins. This usually takes a few seconds."
      : "Connecting to your other computer. Keep Elvarin open on it, showing the QR code."),
    st.message ? muted(st.message) : null,
    buttonRow(syncJoinBack(v)));
}

function syncJoinScreen() {
  const v = view;
  clearViewTimer(v);
  if (v.step === "password") return joinPasswordStep(v);
  if (v.step === "progress") return joinProgressStep(v);
  return joinCodeStep(v);
}

defineView("sync-pair", syncPairScreen);
defineView("sync-join", syncJoinScreen, { beforeUnlock: true });
defineSection("sync", { icon: "monitor", colour: "c3", title: "Sync", sub: syncSettingsSub, body: syncSettings });
