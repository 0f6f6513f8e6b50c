// Device sync: the Settings section "Sync", the pairing screen (view "sync-pair") and setting
// this computer up from another one (view "sync-join"). This file is the whole of the page's
// sync side; it shows what the program's sync service answers.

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

async function startPairing() {
  const pair = await passwordAgain("Set up another computer or phone", "Type your master password. Elvarin will then " +
    "show a QR code for your other device to scan. It works once, for 10 minutes.", "Show the QR code", "sync_pair_start");
  if (pair) await go({ name: "sync-pair", pair });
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
  return card(
    h("p", null, "Sync keeps your logins the same on your computers. Your devices talk to each other directly whenever " +
      "they can. Everything they send is encrypted so that only your own devices can read it. Not even Elvarin can."),
    status,
    h("div", { class: "row" }, h("button", {
      type: "button", class: y.paired ? null : "primary", disabled: y.removed || null, onclick: startPairing,
    }, "Set up another computer or phone…")),
    muted("Daily backups (in Settings, under Backups) work just as before, whether sync is on or off.", true));
}

function syncPairScreen() {
  const p = view.pair || {};
  return h("main", { class: "page" },
    h("h1", null, "Set up another computer or phone"),
    p.message ? h("p", null, p.message) : null,
    buttonRow(h("button", {
      type: "button", class: "primary", "data-autofocus": true,
      onclick: async () => {
        await call("sync_pair_cancel").catch(() => {});
        go({ name: "settings", section: "sync" });
      },
    }, "Done")));
}

function syncJoinScreen() {
  const v = view;
  const err = errorLine();
  const back = h("button", {
    type: "button",
    onclick: async () => {
      await call("sync_join_cancel").catch(() => {});
      go({ name: "home" });
    },
  }, "Back");
  if (v.step === "password") {
    const pw = h("input", { type: "password", autocomplete: "current-password", "data-autofocus": true });
    const start = h("button", { type: "submit", class: "primary" }, "Set up this computer");
    return h("main", { class: "page" }, h("form", {
      onsubmit: (ev) => {
        ev.preventDefault();
        withButton(start, err, async () => {
          const status = await call("sync_join_start", { qr: v.qr || "", code: v.code || "", secret_key: v.sk || "",
            password: pw.value });
          pw.value = "";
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
  if (v.step === "progress") {
    const st = v.status || {};
    return h("main", { class: "page" },
      h("h1", null, "This computer wasn’t set up"),
      h("p", null, st.message || "Something went wrong. Make a new code on your other computer and try again."),
      buttonRow(back, h("button", { type: "button", class: "primary", onclick: () => go({ name: "sync-join", step: "code" }) },
        "Try again")));
  }
  const code = h("input", { type: "text", placeholder: "XXXX-XXXX", "data-autofocus": true });
  setAttrs(code, NO_ASSIST);
  code.setAttribute("autocapitalize", "characters");
  const key = h("input", { type: "text", class: "sk-input", placeholder: "EV1-XXXXXX-XXXXXX-XXXXX-XXXXX-XXXXX-XXXXXX" });
  setAttrs(key, NO_ASSIST);
  const next = h("button", { type: "submit", class: "primary" }, "Continue");
  return h("main", { class: "page" }, h("form", {
    onsubmit: (ev) => {
      ev.preventDefault();
      if (!code.value.trim() || !key.value.trim()) {
        err.textContent = "Type the pairing code and the Secret Key shown on your other device.";
        return;
      }
      go({ name: "sync-join", step: "password", qr: "", code: code.value, sk: key.value });
    },
  },
  h("h1", null, "Set up from my other computer"),
  h("p", null, "On your other computer, open Elvarin and go to Settings, then Sync. Choose “Set up another computer or " +
    "phone” and type your master password. It shows a QR code."),
  card(h("p", null, "Type the pairing code and the Secret Key shown under the QR code."),
    field("Pairing code", code), field("Secret Key", key), err, h("div", { class: "row" }, next)),
  h("div", { class: "row" }, back)));
}

defineView("sync-pair", syncPairScreen);
defineView("sync-join", syncJoinScreen, { beforeUnlock: true });
defineSection("sync", { icon: "monitor", colour: "c3", title: "Sync", sub: syncSettingsSub, body: syncSettings });
