// Welcome, set-up, vault creation and the lock screen; the master-password widgets and the sounds.

// ---- Sounds -----------------------------------------------------------------------------------

let audio = null;
let audioFailed = false;
let audioSleep = null;

function wakeAudio() {
  if (audioFailed) return;
  try {
    if (!audio) {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx) {
        audioFailed = true;
        return;
      }
      audio = new Ctx();
    }
    audio.resume().catch(() => {});
    clearTimeout(audioSleep);
    audioSleep = setTimeout(() => audio && audio.suspend().catch(() => {}), 15000);
  } catch {
    audioFailed = true;
    audio = null;
  }
}

// Short clicks of filtered noise: each [delay seconds, pitch Hz, loudness].
function playClicks(clicks) {
  if (!audio) return;
  try {
    const rate = audio.sampleRate;
    const n = Math.floor(rate * 0.035);
    const start = audio.currentTime + 0.02;
    for (const [delay, pitch, loud] of clicks) {
      const buffer = audio.createBuffer(1, n, rate);
      const data = buffer.getChannelData(0);
      for (let i = 0; i < n; i++) data[i] = (Math.random() * 2 - 1) * Math.pow(1 - i / n, 4);
      const src = audio.createBufferSource();
      src.buffer = buffer;
      const filter = audio.createBiquadFilter();
      filter.type = "bandpass";
      filter.frequency.value = pitch;
      filter.Q.value = 4;
      const gain = audio.createGain();
      gain.gain.value = loud;
      src.connect(filter).connect(gain).connect(audio.destination);
      src.start(start + delay);
    }
    const last = Math.max(...clicks.map((c) => c[0]));
    clearTimeout(audioSleep);
    audioSleep = setTimeout(() => audio && audio.suspend().catch(() => {}), (last + 0.06) * 1000 + 2000);
  } catch {
    // Silence is fine.
  }
}

function playUnlockSound() {
  playClicks([[0, 3200, 0.5], [0.06, 2400, 0.35], [0.24, 1500, 0.9]]);
}

function playLockSound() {
  playClicks(reducedMotion() ? [[0, 1300, 0.9], [0.04, 2600, 0.4]] : [[0.26, 1300, 0.9], [0.3, 2600, 0.4]]);
}

// ---- Master-password widgets ------------------------------------------------------------------

const STRENGTH_START = "Use at least 12 characters, or press “Suggest a strong passphrase for me.”";

function strengthBar() {
  const bar = h("div", { class: "strength", "aria-hidden": "true" });
  for (let i = 0; i < 5; i++) put(bar, h("span"));
  bar.set = (score) => {
    bar.dataset.score = score === null || score === undefined ? "" : String(score);
  };
  return bar;
}

function strengthMeter(input, onOk) {
  const bar = strengthBar();
  const text = h("p", { class: "strength-text", "aria-live": "polite" }, STRENGTH_START);
  let seq = 0;
  const meter = { ok: false, el: h("div", { class: "meter" }, bar, text) };
  const rate = async () => {
    const mine = ++seq;
    meter.ok = false;
    onOk(false);
    if (input.value === "") {
      bar.set(null);
      text.textContent = STRENGTH_START;
      return;
    }
    let r;
    try {
      r = await call("password_strength", { password: input.value });
    } catch {
      return;
    }
    if (mine !== seq) return;
    bar.set(r.score);
    text.textContent = r.ok ? r.label + ". " + r.hint : r.hint;
    meter.ok = Boolean(r.ok);
    onOk(meter.ok);
  };
  input.addEventListener("input", rate);
  meter.update = rate;
  return meter;
}

function writeItDownNote() {
  return h("div", { class: "notice ok hidden", role: "status" },
    "Write this password down now and keep the paper somewhere safe at home. Elvarin can’t show it to you again later.");
}

function newMasterFilled(meter, note) {
  note.classList.remove("hidden");
  meter.update();
}

function masterSuggest(input, after) {
  const button = h("button", { type: "button", class: "suggest" }, "Suggest a strong passphrase for me");
  button.addEventListener("click", () => withButton(button, null, async () => {
    input.value = await call("suggest_master_passphrase");
    if (input.reveal) input.reveal(true);
    button.textContent = "↻ Show me another";
    after();
  }));
  return h("div", { class: "row" }, button);
}

function gatedButton(button) {
  let ok = false;
  button.disabled = true;
  return {
    setOk(v) {
      ok = v;
      button.disabled = !v;
    },
    async run(errLine, step, busyText) {
      await withButton(button, errLine, step, busyText);
      button.disabled = !ok;
    },
  };
}

// A "don't match" message goes as soon as the two boxes agree again, not at the next press.
function clearWhenMatching(errLine, message, box, again) {
  const check = () => {
    if (errLine.textContent === message && box.value === again.value) errLine.textContent = "";
  };
  box.addEventListener("input", check);
  again.addEventListener("input", check);
}

function masterBox(autofocus) {
  return h("input", {
    type: "password", class: "master-pw", autocomplete: "new-password", "data-autofocus": autofocus || null,
  });
}

// ---- The Secret Key part of unlocking ---------------------------------------------------------

const SECRET_KEY_NEEDED =
  "This vault also needs its Secret Key, which isn’t saved on this computer. You’ll find it on your Emergency Kit.";

// state: an object kept across redraws ({ ask, message }); onEnter: what Enter in the box does.
// The screen may be drawn again while its step runs: the answer then goes to the part of the
// latest draw (state.current).
function secretKeyAsk(state, defaultMessage, onEnter) {
  const el = h("div", { class: "sk-ask" });
  let skField = null;
  const draw = () => {
    skField = null;
    if (state.ask === "permission") {
      replaceKids(el, h("p", null, h("button", {
        type: "button", class: "link",
        onclick: () => {
          state.ask = "key";
          state.message = "";
          draw();
          if (skField) skField.focus();
        },
      }, "Type the Secret Key from my Emergency Kit instead")));
    } else if (state.ask === "key") {
      skField = secretKeyField(state.message || defaultMessage, onEnter);
      replaceKids(el, skField.el);
    } else {
      replaceKids(el);
    }
  };
  draw();
  const part = {
    el,
    args() {
      if (skField) return { secretKey: skField.value(), remember: skField.remember() };
      if (state.ask === "permission") return { allowPrompt: true };
      return {};
    },
    // An answer that asks for the Secret Key (or the permission to read it): true, with the box
    // drawn, or with say(text) telling what is still missing when the box is there already.
    asked(result, say) {
      if (!result || !result.needs) return false;
      if (state.current && state.current !== part && state.current.el.isConnected) return state.current.asked(result, say);
      const ask = result.needs === "keychain_permission" ? "permission" : "key";
      if (ask === "key" && state.ask === "key" && skField) {
        say(result.message || "Type your Secret Key.");
      } else {
        state.ask = ask;
        state.message = result.message || "";
        draw();
      }
      if (skField) skField.focus();
      return true;
    },
    redraw: draw,
  };
  state.current = part;
  return part;
}

// ---- Welcome and set-up -----------------------------------------------------------------------

function vaultCard() {
  return card(
    h("h2", null, "Your logins, in an encrypted vault"),
    h("p", null, "Elvarin keeps your logins in a vault on this computer, locked with a master password that only you " +
      "know. If you keep passwords in an Excel spreadsheet or a CSV file, you can import them into the vault."),
    muted("If you forget the master password, nobody can recover the vault. Not even Elvarin.", true));
}

function onboarding() {
  return h("main", { class: "page" },
    h("h1", null, "Welcome to Elvarin"),
    h("p", null, "Elvarin helps you find and use your logins. They stay on this computer."),
    vaultCard(),
    card(
      h("h2", null, "Already use Elvarin on another computer?"),
      h("p", null, "Set this one up from it. Your logins come across."),
      h("button", { type: "button", onclick: () => go({ name: "sync-join", step: "code" }) },
        "Set up from my other computer")),
    buttonRow(h("button", {
      type: "button", class: "primary", "data-autofocus": true,
      onclick: () => {
        welcomePassed = true;
        render();
      },
    }, "Continue")));
}

function chooser() {
  const page = h("main", { class: "page" }, h("h1", null, "Set up Elvarin"));
  if (S.notice) put(page, notice("warn", S.notice));
  if (S.vault_exists) {
    put(page, card(
      h("h2", null, "Open my encrypted vault"),
      h("p", null, "There is already an Elvarin vault on this computer."),
      h("div", { class: "row" },
        h("button", { type: "button", class: "primary", "data-autofocus": true, onclick: () => go({ name: "vault-open" }) },
          "Open my vault")),
      h("p", null, h("button", { type: "button", class: "link", onclick: startOver },
        "Forgot its password? Start a new vault"))));
  } else {
    put(page,
      card(
        h("h2", null, "Create an encrypted vault"),
        h("p", null, "Lock your logins with a master password. You can import a spreadsheet afterwards."),
        h("div", { class: "row" },
          h("button", { type: "button", class: "primary", "data-autofocus": true, onclick: () => go({ name: "vault-create" }) },
            "Create a vault"))),
      card(
        h("h2", null, "Use Elvarin from my other computer"),
        h("p", null, "If you already use Elvarin on another computer, set this one up from it. Your logins come " +
          "across, and from then on changes on either computer show up on both."),
        h("div", { class: "row" },
          h("button", { type: "button", onclick: () => go({ name: "sync-join", step: "code" }) },
            "Set up from my other computer"))));
  }
  put(page, h("p", null, h("button", {
    type: "button", class: "link", onclick: () => go({ name: "restore", step: "pick" }),
  }, "Restore a vault from a backup file")));
  return page;
}

// ---- Creating a vault -------------------------------------------------------------------------

function vaultCreate() {
  const pw = masterBox(true);
  const again = masterBox(false);
  const create = h("button", { type: "button", class: "primary" }, "Create my vault");
  const gate = gatedButton(create);
  const meter = strengthMeter(pw, (ok) => gate.setOk(ok));
  const note = writeItDownNote();
  const understand = h("input", { type: "checkbox" });
  const demo = h("input", { type: "checkbox", checked: true });
  const err = errorLine();
  const MISMATCH = "The two passwords don’t match.";
  clearWhenMatching(err, MISMATCH, pw, again);
  const submit = () => gate.run(err, async () => {
    if (pw.value !== again.value) throw new Error(MISMATCH);
    if (!understand.checked) throw new Error("Please tick the box to confirm you understand.");
    const password = pw.value;
    await call("vault_create", { password });
    pw.value = "";
    again.value = "";
    let added = 0;
    if (demo.checked) {
      try {
        added = await call("add_demo_logins");
      } catch {
        added = 0;
      }
    }
    view = {
      name: "kit", mode: "new",
      after: added > 0
        ? "Your vault is ready, with demo logins to try. Add your own, or import them from a spreadsheet in Settings."
        : "Your vault is ready. Add logins, or import them from a spreadsheet in Settings.",
    };
    await refreshQuietly();
  }, "Creating your vault…");
  create.addEventListener("click", submit);
  return h("main", { class: "page" },
    h("h1", null, "Create your encrypted vault"),
    h("p", null, "Choose a master password. You’ll type it every time you open Elvarin. Don’t use a password you use " +
      "anywhere else."),
    h("p", null, "Elvarin also makes a Secret Key for your vault and keeps it on this computer. Next, you’ll print it " +
      "on an Emergency Kit, for setting up another computer."),
    field("Create master password", pw, { shown: true }),
    masterSuggest(pw, () => newMasterFilled(meter, note)),
    meter.el,
    note,
    field("Type it again", again, { shown: true }),
    h("label", { class: "check" }, understand,
      h("span", null, "I understand that if I forget my master password, my vault can’t be opened, and nobody " +
        "(including Elvarin) can reset it.")),
    card(
      h("label", { class: "check" }, demo,
        h("span", null, bold("Add 5 demo logins"),
          " for pretend websites, so you can try Elvarin before you use your real passwords.")),
      muted("The demo websites and their logins are listed at " + DEMO_PAGE + ". You can delete the demo logins any " +
        "time, or add them again in Settings.", true)),
    err,
    buttonRow(h("button", { type: "button", onclick: () => go({ name: "home" }) }, "Back"), create));
}

defineView("vault-create", vaultCreate, { beforeUnlock: true });
defineView("vault-open", () => lockedVault(true), { beforeUnlock: true });

// ---- The lock screen --------------------------------------------------------------------------

function askLockInfo() {
  const mine = { ask: null, message: "", biometric: null, syncHint: "" };
  lockKey = mine;
  call("lock_info").then((info) => {
    if (lockKey !== mine) return;
    mine.syncHint = info.sync_hint || "";
    if (info.biometric_available) mine.biometric = { name: info.biometric_name || "Biometric unlock" };
    if (info.protected && info.key !== "stored") mine.ask = info.key === "permission" ? "permission" : "key";
    if (mine.biometric || mine.syncHint) {
      if (stillOnLockScreen()) render();
    } else if (mine.ask && mine.redrawKey) {
      mine.redrawKey();
    }
  }, () => {});
}

function stillOnLockScreen() {
  return drawnName === "locked" || drawnName === "vault-open";
}

function lockedVault(fromChooser) {
  if (!lockKey) askLockInfo();
  const state = lockKey;
  const badge = h("div", { class: "lock-badge", "aria-hidden": "true" }, icon("lock"));
  const heading = h("h1", null, "Elvarin is locked");
  const err = errorLine();
  const body = h("div", { class: "lock-body" });
  const cardEl = h("div", { class: "lock-card" }, badge, heading, body);

  const opening = async () => {
    lockKey = null;
    playUnlockSound();
    if (!reducedMotion()) {
      heading.textContent = "Unlocked";
      badge.classList.add("open");
      await sleep(800);
    }
    view = { name: "home" };
    await refreshQuietly();
  };

  const passwordForm = () => {
    const pw = h("input", { type: "password", autocomplete: "current-password", "data-autofocus": true });
    err.names(pw);
    const unlock = bindStep("unlock", h("button", { type: "button", class: ["primary", "unlock"] }, "Unlock"), err);
    const submit = () => withButton(unlock, err, async () => {
      wakeAudio();
      const result = await call("vault_unlock", Object.assign({ password: pw.value }, sk.args()));
      if (sk.asked(result, (text) => stepSays("unlock", text, err))) return;
      pw.value = "";
      await opening();
    }, "Unlocking…");
    const sk = secretKeyAsk(state, SECRET_KEY_NEEDED, submit);
    state.redrawKey = () => {
      if (pw.isConnected) sk.redraw();
    };
    pw.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") {
        ev.preventDefault();
        submit();
      }
    });
    unlock.addEventListener("click", submit);
    return [
      h("p", { class: "lead" }, "Type your master password to open your vault."),
      state.syncHint ? notice("", state.syncHint) : null,
      field("Master password", pw),
      sk.el,
      err,
      unlock,
    ];
  };

  const biometricForm = () => {
    const name = state.biometric.name;
    const button = bindStep("biometric-unlock", h("button", { type: "button", class: ["primary", "biometric"],
      "data-autofocus": true }, "Unlock with " + name));
    button.addEventListener("click", () => withButton(button, null, async () => {
      wakeAudio();
      let result;
      try {
        result = await call("biometric_unlock", {});
      } catch (e) {
        toast(e.message || "Biometric unlock failed.");
        return;
      }
      if (result && result.needs) {
        state.biometric = null;
        if (result.message) toast(result.message);
        render();
        return;
      }
      await opening();
    }, "Unlocking…"));
    return [
      button,
      h("p", { class: "fallback-link" }, h("button", {
        type: "button", class: "link",
        onclick: () => {
          state.biometric = null;
          render();
        },
      }, "Use master password instead")),
      state.syncHint ? notice("", state.syncHint) : null,
    ];
  };

  put(body, state.biometric ? biometricForm() : passwordForm());
  const links = h("div", { class: "lock-links" });
  if (fromChooser) put(links, h("button", { type: "button", class: "link", onclick: () => go({ name: "home" }) }, "Back"));
  if (!state.biometric) {
    put(links, h("button", { type: "button", class: "link", onclick: forgotPassword }, "Forgot your master password?"));
  }
  put(cardEl, links);
  return h("main", { class: "lock-screen" }, cardEl,
    h("p", { class: "lock-foot muted small" },
      "Browser extensions can’t fill logins while Elvarin is locked. Unlock here, then use the extension again."));
}

async function forgotPassword() {
  const choice = await modal((close) => [
    h("h2", null, "If you’ve forgotten your master password"),
    h("p", null, "The master password can’t be reset or recovered by Elvarin, by " + SITE_NAME + ", or by anyone " +
      "else. That’s what keeps your vault private."),
    h("p", null, "If you have a backup and remember the password you used when you made it, you can restore it."),
    h("p", null, "Or you can start over with a new, empty vault. Your old vault isn’t deleted: it’s kept on this " +
      "computer under a new name, in case you remember the password later."),
    h("div", { class: "row end" },
      h("button", { type: "button", onclick: () => close("start-over") }, "Start over…"),
      h("button", { type: "button", onclick: () => close("restore") }, "Restore a backup…"),
      h("button", { type: "button", class: "primary", "data-autofocus": true, onclick: () => close(null) },
        "Keep trying")),
  ]);
  if (choice === "start-over") startOver();
  else if (choice === "restore") go({ name: "restore", step: "pick" });
}

async function startOver() {
  const yes = await confirmBox("Start over without your old vault?", [
    "Elvarin will set your current vault aside and go back to the start screen, where you can create a new vault.",
    "The old vault file stays in the Elvarin folder under a new name. If you remember its password later, you can " +
    "open it with “Restore a vault from a backup file”.",
  ], "Set it aside and start over", true, false);
  if (!yes) return;
  try {
    const name = await call("vault_set_aside");
    view = { name: "home" };
    selectedId = null;
    lockKey = null;
    await refreshQuietly();
    toast(name ? "Your old vault was kept as “" + name + "”." : "Ready to start over.");
  } catch (e) {
    toast(errText(e));
  }
}
