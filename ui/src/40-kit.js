// The Secret Key: the Emergency Kit and its print sheet, adding and replacing the key, showing it
// for another computer, the Settings section, the Secret Key box and the camera scanner.

// ---- Shared pieces ----------------------------------------------------------------------------

function qrCode(code, label) {
  const size = code && code.size ? code.size : 1;
  const el = svg("svg", {
    class: "qr", viewBox: "0 0 " + size + " " + size, role: "img", "aria-label": label, "shape-rendering": "crispEdges",
  });
  el.appendChild(svg("rect", { x: 0, y: 0, width: size, height: size, fill: "#ffffff" }));
  el.appendChild(svg("path", { d: (code && code.path) || "", fill: "#000000" }));
  return el;
}

function kitDate(kit) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec((kit && kit.date) || "");
  if (!m) return (kit && kit.date) || "";
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  if (Number.isNaN(d.getTime())) return kit.date;
  return d.toLocaleDateString(undefined, { day: "numeric", month: "long", year: "numeric" });
}

function kitSheet(kit) {
  return h("article", { class: "kit" },
    h("div", { class: "kit-head" },
      h("h1", null, "Elvarin Emergency Kit"),
      h("p", null, "Printed on " + kitDate(kit))),
    h("p", { class: "kit-safe" },
      "Keep this somewhere safe, like with your important papers. You’ll need it to set up Elvarin on a new computer."),
    h("div", { class: "kit-key" },
      h("div", { class: "kit-key-text" },
        h("h2", null, "Secret Key"),
        h("p", { class: "sk-text" }, kit.secret_key),
        h("p", { class: "small" }, "On a new computer, Elvarin asks for this key. Scan the QR code with the computer’s " +
          "camera, or type the key. Capital or small letters both work, and you can leave out the dashes.")),
      qrCode(kit.qr, "QR code of the Secret Key")),
    h("h2", null, "Master password"),
    h("div", { class: "kit-line" }),
    h("p", { class: "small" }, "If you might forget your master password, you can write it on the line above, by hand. " +
      "If you do, keep this page as safely as you would keep cash: with a copy of your vault, it opens all your logins. " +
      "Never type your master password into a document, an email or a photo."),
    h("h2", null, "To set up a new computer"),
    h("ol", { class: "small" },
      h("li", null, "Install Elvarin from " + SITE_NAME + "."),
      h("li", null, "Choose “Restore a vault from a backup file” and pick your backup, or copy your vault file across."),
      h("li", null, "When Elvarin asks for your Secret Key, scan the QR code above or type the key. Then type your " +
        "master password.")),
    h("p", { class: "kit-warn small" }, RECOVERY_TEXT));
}

function clearPrint() {
  printRoot.replaceChildren();
}

async function printKit(kit) {
  replaceKids(printRoot, kitSheet(kit));
  let printed;
  try {
    printed = (await call("print_page")) === true;
  } catch {
    printed = false;
  }
  if (!printed) window.print();
}

function toBase64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 32768) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  }
  return btoa(text);
}

function hasCamera() {
  return Boolean(navigator.mediaDevices && navigator.mediaDevices.getUserMedia);
}

// Reads QR codes from the camera until one is understood; null when the user gives up.
function scanWithCamera(command, title, hint, typeInstead) {
  let stop = () => {};
  return modal((close) => {
    const video = h("video", { class: "scan-video", playsinline: true, muted: true, autoplay: true });
    video.muted = true;
    const status = h("p", { class: "scan-status", role: "status", "aria-live": "polite" }, "Starting the camera…");
    const canvas = document.createElement("canvas");
    let stream = null;
    let stopped = false;
    let timer = null;
    stop = () => {
      stopped = true;
      clearTimeout(timer);
      if (stream) for (const track of stream.getTracks()) track.stop();
      stream = null;
      video.srcObject = null;
      if (stopCamera === stop) stopCamera = null;
    };
    stopCamera = stop;
    const frame = async () => {
      if (stopped) return;
      const w = video.videoWidth;
      const ht = video.videoHeight;
      if (w && ht) {
        const scale = Math.min(1, 640 / w);
        const cw = Math.round(w * scale);
        const ch = Math.round(ht * scale);
        canvas.width = cw;
        canvas.height = ch;
        const ctx = canvas.getContext("2d", { willReadFrequently: true });
        ctx.drawImage(video, 0, 0, cw, ch);
        const px = ctx.getImageData(0, 0, cw, ch).data;
        const grey = new Uint8Array(cw * ch);
        for (let i = 0, j = 0; i < grey.length; i++, j += 4) grey[i] = (77 * px[j] + 150 * px[j + 1] + 29 * px[j + 2]) >> 8;
        try {
          const text = await call(command, { width: cw, height: ch, grey: toBase64(grey) });
          if (stopped) return;
          if (text) {
            stop();
            close(text);
            return;
          }
          status.textContent = hint;
        } catch (e) {
          if (stopped) return;
          status.textContent = errText(e);
        }
      }
      if (!stopped) timer = setTimeout(frame, 250);
    };
    navigator.mediaDevices.getUserMedia({ video: { facingMode: { ideal: "environment" } }, audio: false }).then((s) => {
      if (stopped) {
        for (const track of s.getTracks()) track.stop();
        return;
      }
      stream = s;
      video.srcObject = s;
      video.play().catch(() => {});
      status.textContent = hint;
      frame();
    }, (e) => {
      if (stopped) return;
      status.textContent = e && e.name === "NotAllowedError"
        ? "Elvarin isn’t allowed to use the camera. " + typeInstead + ", or allow the camera in your computer’s " +
          "privacy settings and try again."
        : "Elvarin couldn’t start a camera. " + typeInstead + ".";
    });
    return [
      h("h2", null, title),
      video,
      status,
      buttonRow(h("button", {
        type: "button",
        onclick: () => {
          stop();
          close(null);
        },
      }, "Type it instead")),
    ];
  }).then((text) => {
    stop();
    return text;
  });
}

function scanSecretKey() {
  return scanWithCamera("scan_qr", "Scan your Emergency Kit", "Hold the QR code on your Emergency Kit up to the camera.",
    "You can type the Secret Key instead");
}

// The Secret Key box, checked as it is typed; onEnter runs on Enter.
function secretKeyField(message, onEnter) {
  const input = h("input", {
    type: "text", class: "sk-input", placeholder: "EV1-XXXXXX-XXXXXX-XXXXX-XXXXX-XXXXX-XXXXXX",
  });
  setAttrs(input, NO_ASSIST);
  input.setAttribute("autocapitalize", "characters");
  const status = h("p", { class: "sk-status", "aria-live": "polite" });
  const remember = h("input", { type: "checkbox", checked: true });
  let seq = 0;
  let timer = null;
  const check = async (typing) => {
    clearTimeout(timer);
    const text = input.value.trim();
    const mine = ++seq;
    if (text === "") {
      status.textContent = "";
      status.className = "sk-status";
      return;
    }
    try {
      await call("check_secret_key", { key: text });
      if (mine !== seq) return;
      status.textContent = "✓ That Secret Key looks right.";
      status.className = "sk-status ok";
    } catch (e) {
      if (mine !== seq) return;
      if (typing && (text.match(/[0-9A-Za-z]/g) || []).length < 36) {
        status.textContent = "";
        status.className = "sk-status";
        return;
      }
      status.textContent = errText(e);
      status.className = "sk-status bad";
    }
  };
  input.addEventListener("input", () => {
    clearTimeout(timer);
    timer = setTimeout(() => check(true), 300);
  });
  input.addEventListener("change", () => check(false));
  input.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && onEnter) {
      ev.preventDefault();
      onEnter();
    }
  });
  const scan = hasCamera()
    ? h("button", {
      type: "button",
      onclick: async () => {
        const text = await scanSecretKey();
        if (text) {
          input.value = text;
          check(false);
          input.focus();
        }
      },
    }, "Scan the QR code with the camera")
    : null;
  const el = h("div", { class: "sk-field" },
    message ? h("p", null, message) : null,
    field("Secret Key", input),
    status,
    scan ? h("div", { class: "row" }, scan) : null,
    h("label", { class: "check" }, remember,
      h("span", null, "Remember the Secret Key on this computer, so next time you only type your master password")));
  return {
    el,
    input,
    value: () => input.value.trim(),
    remember: () => remember.checked,
    focus: () => input.focus(),
  };
}

// Asks for the master password again before something sensitive; the step's result, or null.
function passwordAgain(title, text, okLabel, step) {
  const pw = h("input", { type: "password", autocomplete: "current-password", "data-autofocus": true });
  const err = errorLine(pw);
  const ok = h("button", { type: "submit", class: "primary" }, okLabel);
  const run = typeof step === "string" ? (password) => call(step, { password }) : step;
  return modal((close) => h("form", {
    onsubmit: (ev) => {
      ev.preventDefault();
      withButton(ok, err, async () => {
        const result = await run(pw.value);
        pw.value = "";
        close({ result });
      }, "Checking…");
    },
  },
  h("h2", null, title),
  h("p", null, text),
  field("Master password", pw),
  err,
  buttonRow(h("button", { type: "button", onclick: () => close(null) }, "Cancel"), ok))).then((r) => {
    pw.value = "";
    return r ? r.result : null;
  });
}

function startProtecting() {
  go({ name: "protect" });
}

function toSecretKeySettings(message) {
  view = { name: "settings", section: "secret-key" };
  const done = refreshQuietly();
  if (message) done.then(() => toast(message));
  return done;
}

// ---- The Emergency Kit screen -----------------------------------------------------------------

function kitScreen() {
  const v = view;
  const page = h("main", { class: "page" });
  if (!v.kit) {
    put(page, muted("Getting your Emergency Kit ready…"));
    call("new_vault_kit").then((kit) => {
      if (view !== v) return;
      v.kit = kit;
      render();
    }, (e) => {
      if (view === v) put(page, notice("error", errText(e)));
    });
    return page;
  }
  const headings = { replace: "Print your new Emergency Kit", reprint: "Your Emergency Kit" };
  put(page, h("h1", null, headings[v.mode] || "Print your Emergency Kit"));
  if (v.mode === "protect") put(page, h("p", { class: "steps" }, "Step 2 of 2"));
  const intro = {
    new: [
      "Your vault is locked with two things: your master password, and a Secret Key that Elvarin just made. This " +
      "computer keeps the Secret Key for you, so day to day you only type your master password.",
      "To open your vault on another computer, or on a new one after this one is lost or broken, you’ll need the " +
      "Secret Key. Print your Emergency Kit now and keep it with your important papers.",
    ],
    protect: [
      "This is your new Secret Key. This computer will keep it for you, so day to day you’ll still only type your " +
      "master password.",
      "To open your vault on another computer, or on a new one after this one is lost or broken, you’ll need this " +
      "key. Print your Emergency Kit and keep it with your important papers. Your vault isn’t changed until you press " +
      "Finish.",
    ],
    replace: [
      "This is your new Secret Key. Print the new Emergency Kit before you press Finish. Your vault isn’t changed " +
      "until then.",
      "After that, your old Emergency Kit no longer opens your vault. Backups made before today still need the old " +
      "Secret Key, so make a new backup afterwards.",
    ],
    reprint: ["This is your Emergency Kit, with the Secret Key for your vault. Print it and keep it somewhere safe."],
  };
  put(page, paragraphs(intro[v.mode] || intro.new));
  if (v.mode !== "reprint") put(page, notice("warn", RECOVERY_TEXT));

  const printErr = errorLine();
  // The step's work starts at the print: the kit comes a moment after the screen, with nothing to
  // focus before it.
  const printButton = h("button", { type: "button", "data-autofocus": !v.printed || null });
  const tick = h("input", { type: "checkbox", disabled: !v.printed || null, checked: Boolean(v.ticked) || null });
  const drawPrint = () => {
    printButton.textContent = v.printed ? "Print it again" : "Print my Emergency Kit";
    printButton.className = !v.printed || v.mode === "reprint" ? "primary" : "";
    tick.disabled = !v.printed;
  };
  drawPrint();
  printButton.addEventListener("click", () => withButton(printButton, printErr, async () => {
    await printKit(v.kit);
    v.printed = true;
    // The screen may have been drawn again while the print ran (a state event draws it): that
    // drawing shows the kit as not yet printed, so it is drawn once more.
    if (printButton.isConnected) drawPrint();
    else if (view === v) render();
  }));
  put(page, h("div", { class: "row" }, printButton), printErr);
  put(page, h("div", { class: "card kit-preview" }, kitSheet(v.kit)));

  const err = errorLine();
  const buttons = h("div", { class: "row end" });
  if (v.mode === "reprint") {
    put(buttons, h("button", { type: "button", class: "primary", onclick: () => toSecretKeySettings() }, "Done"));
  } else {
    put(page,
      h("label", { class: "check" }, tick, h("span", null, "I’ve printed my Emergency Kit, and I’ll keep it somewhere safe.")),
      muted("You can tick this once you’ve pressed Print. If you have no printer, you can save the kit as a PDF from the " +
        "print window and print it later. Don’t keep the PDF next to your vault or its backups.", true));
    const finish = h("button", { type: "button", class: "primary", disabled: !v.ticked || null },
      v.mode === "new" ? "Continue" : "Finish");
    tick.addEventListener("change", () => {
      v.ticked = tick.checked;
      finish.disabled = !tick.checked;
    });
    if (v.mode === "protect" || v.mode === "replace") {
      const cancel = h("button", { type: "button" }, "Cancel");
      cancel.addEventListener("click", () => withButton(cancel, err, async () => {
        await call("cancel_pending_key");
        await toSecretKeySettings("Nothing was changed.");
      }));
      put(buttons, cancel);
    }
    finish.addEventListener("click", () => withButton(finish, err, async () => {
      if (v.mode === "new") {
        await call("confirm_kit");
        const after = v.after;
        view = { name: "home" };
        await refreshQuietly();
        toast(after || "Your vault is ready.");
      } else if (v.mode === "protect") {
        const res = await call("protect_finish");
        await go({ name: "protect-done", res });
      } else {
        const res = await call("replace_key_finish");
        await toSecretKeySettings(res.stored
          ? "Your Secret Key was replaced. Make a new backup, since older backups need the old key."
          : "Your Secret Key was replaced. This computer couldn’t keep it, so Elvarin will ask for it when you unlock.");
      }
    }));
    put(buttons, finish);
  }
  put(page, err, buttons);
  return page;
}

defineView("kit", kitScreen);

// ---- Adding a Secret Key ----------------------------------------------------------------------

function protectIntro() {
  const pw = h("input", { type: "password", autocomplete: "current-password", "data-autofocus": true });
  const err = errorLine();
  const next = h("button", { type: "button", class: "primary" }, "Continue");
  const submit = () => withButton(next, err, async () => {
    const kit = await call("protect_begin", { password: pw.value });
    pw.value = "";
    await go({ name: "kit", mode: "protect", kit });
  }, "Checking…");
  next.addEventListener("click", submit);
  pw.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      submit();
    }
  });
  return h("main", { class: "page" },
    h("h1", null, "Add extra protection to your vault"),
    h("p", { class: "steps" }, "Step 1 of 2"),
    h("p", null, "Right now, anyone who gets a copy of your vault file, from a lost backup drive for example, can try to " +
      "guess your master password, as fast as their computers allow."),
    h("p", null, "A Secret Key stops that. Elvarin makes a long random key and keeps it on this computer. Your vault then " +
      "opens only with both the key and your master password, so a copy of the file is useless on its own, even if " +
      "your password is easy to guess."),
    h("p", null, "Day to day, nothing changes here: you still type only your master password. On a new computer you’ll " +
      "need the Secret Key, from an Emergency Kit that you print next."),
    card(h("h2", null, "What happens"), h("ol", null,
      h("li", null, "You print your Emergency Kit, with your new Secret Key."),
      h("li", null, "Elvarin saves a copy of your vault file as it is now, next to it, in case anything goes wrong."),
      h("li", null, "Then it adds the Secret Key to your vault. Your logins, Trash and settings stay just as they are."))),
    notice("warn", RECOVERY_TEXT),
    field("Type your master password to continue", pw),
    err,
    buttonRow(h("button", { type: "button", onclick: () => toSecretKeySettings() }, "Cancel"), next));
}

defineView("protect", protectIntro);

function protectDone() {
  const res = view.res || {};
  return h("main", { class: "page" },
    h("h1", null, "Your vault now has a Secret Key"),
    h("p", null, "From now on, your vault opens only with your master password and your Secret Key."),
    res.stored
      ? h("p", null, "This computer keeps the Secret Key for you, in the " + S.secret_store + ", so here you still type " +
        "only your master password.")
      : notice("warn", "This computer couldn’t keep your Secret Key, so Elvarin will ask for it each time you unlock. " +
        "Keep your Emergency Kit nearby."),
    card(
      h("h2", null, "Your older copies"),
      h("p", null, "Before changing anything, Elvarin saved a copy of your vault as it was, named “" + res.backup + "”, " +
        "in the Elvarin folder. That copy, and any backups you made before today, still open with your master password " +
        "alone."),
      h("p", null, "Make a new backup now. Once you have it, you can remove the old copies in Settings, under Secret Key.")),
    buttonRow(
      h("button", { type: "button", onclick: () => go({ name: "settings", section: "backup" }) }, "Make a new backup…"),
      h("button", { type: "button", class: "primary", "data-autofocus": true, onclick: () => go({ name: "home" }) },
        "Done")));
}

defineView("protect-done", protectDone);

// ---- Showing the key for another computer -----------------------------------------------------

function countdownText(ms) {
  const secs = Math.max(0, Math.ceil(ms / 1000));
  return Math.floor(secs / 60) + ":" + String(secs % 60).padStart(2, "0");
}

function setupQrScreen() {
  const v = view;
  if (!v.until) v.until = Date.now() + (v.kit.seconds || 180) * 1000;
  const left = h("strong", null, countdownText(v.until - Date.now()));
  const tick = () => {
    const ms = v.until - Date.now();
    if (Math.ceil(ms / 1000) <= 0) {
      if (v.gone) return;
      v.gone = true;
      toSecretKeySettings("Your Secret Key is hidden again.");
      return;
    }
    left.textContent = countdownText(ms);
  };
  viewInterval(tick, 1000);
  return h("main", { class: "page" },
    h("h1", null, "Set up another computer"),
    h("ol", null,
      h("li", null, "On the other computer, install Elvarin. Then restore your vault from a backup, or copy your vault " +
        "file to it."),
      h("li", null, "When it asks for your Secret Key, choose “Scan the QR code with the camera” and hold its camera up " +
        "to this screen. Or type the key shown here."),
      h("li", null, "Then type your master password there.")),
    h("div", { class: "setup-qr" },
      qrCode(v.kit.qr, "QR code of your Secret Key"),
      h("p", { class: "sk-text" }, v.kit.secret_key)),
    h("p", { class: "muted" }, "For your safety, this disappears in ", left, "."),
    buttonRow(h("button", {
      type: "button", class: "primary", "data-autofocus": true, onclick: () => toSecretKeySettings(),
    }, "Done")));
}

defineView("setup-qr", setupQrScreen);

// ---- Settings › Secret Key --------------------------------------------------------------------

function secretKeySettingsSub() {
  return S.vault_protected ? "Your vault has a Secret Key" : "Not added yet";
}

function secretKeySettings() {
  if (!S.vault_protected) {
    return card(
      h("p", null, "Your vault is protected by your master password alone. Adding a Secret Key means a copy of your " +
        "vault file can’t be opened without the key, even by someone who guesses your password."),
      h("p", null, "Day to day nothing changes: this computer keeps the key, and you still type only your master password."),
      h("div", { class: "row" }, h("button", { type: "button", class: "primary", onclick: startProtecting },
        "Add extra protection…")));
  }
  const box = h("div", { class: "sk-settings" }, muted("Checking…"));
  call("secret_key_info").then((info) => {
    if (box.isConnected) replaceKids(box, secretKeyCards(info));
  }, (e) => {
    if (box.isConnected) replaceKids(box, notice("error", errText(e)));
  });
  return box;
}

function secretKeyCards(info) {
  const copies = info.unprotected_copies || [];
  return [
    card(
      h("p", null, "Your vault opens only with your master password and your Secret Key."),
      h("p", null, info.on_this_computer
        ? "This computer keeps your Secret Key in the " + info.store_name + ", so here you only type your master password."
        : "This computer doesn’t keep your Secret Key, so Elvarin asks for it each time you unlock."),
      h("div", { class: "row" },
        h("button", { type: "button", onclick: reprintKit }, "Print my Emergency Kit again…"),
        h("button", { type: "button", onclick: showKeyForOtherComputer }, "Set up another computer…"))),
    card(
      h("h2", null, "Replace my Secret Key"),
      h("p", null, "If someone else may have seen your Emergency Kit, replace the key and print a new kit. The old kit " +
        "then stops working for your vault."),
      h("div", { class: "row" }, h("button", { type: "button", onclick: replaceKey }, "Replace my Secret Key…"))),
    copies.length ? card(
      h("h2", null, "Old copies without a Secret Key"),
      h("p", null, "These copies of your vault were made before it had a Secret Key, so they still open with your master " +
        "password alone:"),
      h("ul", { class: "copies" }, copies.map((name) => h("li", null, name))),
      muted("They’re in " + info.folder + ". Remove them once you have a new backup.", true),
      h("div", { class: "row" }, h("button", {
        type: "button", class: "danger", onclick: () => removeCopies(copies.length),
      }, copies.length === 1 ? "Remove this copy…" : "Remove these copies…"))) : null,
    muted(RECOVERY_TEXT, true),
  ];
}

async function reprintKit() {
  const kit = await passwordAgain("Print your Emergency Kit again", "Type your master password to see your Secret Key.",
    "Continue", "emergency_kit");
  if (kit) await go({ name: "kit", mode: "reprint", kit });
}

async function showKeyForOtherComputer() {
  const kit = await passwordAgain("Set up another computer", "Type your master password. Elvarin will then show your " +
    "Secret Key as a QR code for a few minutes, for the other computer’s camera.", "Show the QR code",
  "setup_other_computer");
  if (kit) await go({ name: "setup-qr", kit, until: Date.now() + (kit.seconds || 180) * 1000 });
}

async function replaceKey() {
  const yes = await confirmBox("Replace your Secret Key?", [
    "Elvarin will make a new Secret Key, and you’ll print a new Emergency Kit. Your logins aren’t changed.",
    "After that, your old Emergency Kit no longer opens your vault. Backups made before today still open only with the " +
    "old Secret Key and the master password you had then.",
  ], "Continue", false, false);
  if (!yes) return;
  const kit = await passwordAgain("Replace your Secret Key", "Type your master password to make a new Secret Key.",
    "Continue", "replace_key_begin");
  if (kit) await go({ name: "kit", mode: "replace", kit });
}

async function removeCopies(n) {
  const yes = await confirmBox(n === 1 ? "Remove the old copy?" : "Remove the old copies?", [
    "Make sure you have a new backup first, made since you added your Secret Key.",
    "The copies are deleted from this computer. This can’t be undone.",
  ], "Remove", true, false);
  if (!yes) return;
  try {
    const removed = await call("remove_unprotected_copies");
    toast(removed === 1 ? "Removed 1 old copy." : "Removed " + removed + " old copies.");
  } catch (e) {
    toast(errText(e));
  }
  render();
}

defineSection("secret-key", {
  icon: "shield", colour: "c6", title: "Secret Key", sub: secretKeySettingsSub, body: secretKeySettings,
});
