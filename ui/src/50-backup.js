// Backups and restore: the restore flow, the Settings section "Backups", the folder chooser and
// the warning card on the Logins page.

// ---- Restoring --------------------------------------------------------------------------------

function leaveRestore() {
  if (S && S.lock === "unlocked") return go({ name: "settings", section: "backup" });
  return go({ name: "home" });
}

function restoreCancel(picking) {
  return h("button", {
    type: "button",
    onclick: async () => {
      if (!picking) await call("cancel_restore").catch(() => {});
      leaveRestore();
    },
  }, "Cancel");
}

function restoreFlow() {
  const v = view;
  const page = h("main", { class: "page" }, h("h1", null, "Restore from a backup"));
  const err = errorLine();
  if (v.step === "password") {
    const pw = h("input", { type: "password", autocomplete: "off", "data-autofocus": true });
    err.names(pw);
    if (!v.keyState) v.keyState = { ask: null, message: "" };
    const next = bindStep("restore-open", h("button", { type: "button", class: "primary" }, "Continue"), err);
    const submit = () => withButton(next, err, async () => {
      const preview = await call("preview_restore", Object.assign({ path: v.path, password: pw.value }, sk.args()));
      if (sk.asked(preview, (text) => stepSays("restore-open", text, err))) return;
      pw.value = "";
      view = { name: "restore", step: "confirm", path: v.path, fileName: v.fileName, preview };
      render();
    }, "Opening the backup…");
    const sk = secretKeyAsk(v.keyState,
      "This backup has a Secret Key. Type it from your Emergency Kit, or scan the kit’s QR code.", submit);
    pw.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") {
        ev.preventDefault();
        submit();
      }
    });
    next.addEventListener("click", submit);
    put(page,
      h("p", null, "Backup file: “" + v.fileName + "”"),
      h("p", null, "Type the master password you were using when this backup was saved. If you’ve changed your master " +
        "password since then, it’s the old one."),
      field("Master password for this backup", pw),
      sk.el, err,
      buttonRow(restoreCancel(false), next));
  } else if (v.step === "confirm") {
    const p = v.preview;
    const holds = p.vaults > 1
      ? "It holds " + loginsText(p.logins) + " in " + p.vaults + " vaults."
      : "It holds " + loginsText(p.logins) + ".";
    put(page, card(
      h("h2", null, "“" + p.file_name + "”"),
      h("p", null, p.saved && whenText(p.saved) ? "This backup was saved " + whenText(p.saved) + "."
        : "This backup doesn’t say when it was saved."),
      h("p", null, holds)));
    if (p.has_current && p.keeps_others) {
      put(page, notice("warn",
        h("p", null, bold("This computer syncs with your other devices, so restoring keeps what they have."),
          " Logins deleted since this backup was saved come back, and where the backup has an older version of a " +
          "login, it goes to the Trash as an “(older copy)”. Logins added or changed since then stay as they are."),
        h("p", null, "Before restoring, Elvarin saves your current vault as a backup " +
          (p.backup_to ? "in your backup folder, " + p.backup_to : "in the Elvarin folder on this computer") +
          ", so you can go back to it.")));
    } else if (p.has_current) {
      put(page, notice("warn",
        h("p", null, bold("Restoring replaces your current vault. It doesn’t combine the two."),
          " Anything you added or changed since this backup was saved won’t be in the restored vault.",
          p.current_logins !== null && p.current_logins !== undefined
            ? " Your current vault has " + loginsText(p.current_logins) + "." : null),
        h("p", null, "Before restoring, Elvarin saves your current vault as a backup " +
          (p.backup_to ? "in your backup folder, " + p.backup_to : "in the Elvarin folder on this computer") +
          ", so you can go back to it.")));
    } else {
      put(page, h("p", null, "There’s no vault on this computer yet, so nothing will be replaced."));
    }
    const confirm = bindStep("restore-confirm", h("button", { type: "button", class: ["primary", p.has_current && "danger"] },
      p.has_current ? "Replace my vault with this backup" : "Restore this backup"), err);
    confirm.addEventListener("click", () => withButton(confirm, err, async () => {
      const r = await call("confirm_restore");
      view = { name: "home" };
      // The vault shown and the search were the replaced vault's: the restored one starts at all
      // its logins.
      vaultSel = "";
      query = "";
      searchFocus = true;
      selectedId = null;
      trashSelectedId = null;
      undoStack = [];
      lockKey = null;
      await refreshQuietly();
      if (r && r.backed_up_to) toast("Backup restored. Your previous vault was saved first, as a backup in " +
        r.backed_up_to + ".");
      else if (r && r.kept) toast("Backup restored. Your previous vault was kept at " + r.kept + ".");
      else toast("Backup restored.");
    }));
    put(page,
      h("p", null, "After restoring, unlock Elvarin with the master password you just typed for this backup."),
      err, buttonRow(restoreCancel(false), confirm));
  } else {
    const choose = bindStep("restore-choose", h("button", { type: "button", class: "primary", "data-autofocus": true },
      "Choose a backup file…"), err);
    choose.addEventListener("click", () => withButton(choose, err, async () => {
      const path = await call("pick_file", { purpose: "backup" });
      if (!path) return;
      const info = await call("check_backup_file", { path });
      await go({ name: "restore", step: "password", path, fileName: info.file_name });
    }));
    put(page,
      h("p", null, "Choose an Elvarin backup file. Its name ends in “.elvarin”, like “Elvarin Backup 2026-10-08.elvarin”."),
      h("p", null, "You’ll need the master password you were using when the backup was saved and, if your vault had a " +
        "Secret Key then, your Emergency Kit."),
      h("p", null, "Before anything changes, you’ll see when the backup was saved and how many logins it holds."),
      err, buttonRow(restoreCancel(true), choose));
  }
  return page;
}

defineView("restore", restoreFlow, { beforeUnlock: true });

// ---- Status texts -----------------------------------------------------------------------------

function backupSettingsSub() {
  const b = S.backups;
  if (!b.daily) return "Daily backups are off";
  if (b.problem) return "The last backup didn’t work";
  return "Saved every day";
}

function backupStatusText(b) {
  if (b.running) return "Saving a backup now…";
  const last = b.last_at ? "Last backup: " + whenText(b.last_at) + " to " + b.last_label + "." : "";
  if (b.problem) return last ? b.problem + " " + last : b.problem;
  if (last) return last;
  return b.folder ? "No backup has been saved yet." : "No folder chosen yet. Choose one to start saving backups.";
}

function fillBackupStatus(el) {
  const b = S.backups;
  el.textContent = backupStatusText(b);
  el.classList.toggle("bad", Boolean(b.problem) && !b.running);
}

defineStatusLine("data-backup-status", fillBackupStatus);

// ---- The warning card on the Logins page ------------------------------------------------------

function backupCard() {
  const b = S.backups;
  if (!b || !b.overdue) return null;
  const needsKey = b.folder_kind === "cloud" && !S.vault_protected;
  return notice("warn inset",
    h("p", null, bold("Your backups haven’t been saved for a while")),
    b.problem ? h("p", null, b.problem) : null,
    h("div", { class: "row" },
      needsKey ? h("button", { type: "button", class: "primary", onclick: startProtecting }, "Add a Secret Key…") : null,
      h("button", {
        type: "button", class: needsKey ? null : "primary", onclick: () => go({ name: "settings", section: "backup" }),
      }, "Open backup settings")));
}

// ---- The folder chooser -----------------------------------------------------------------------

function cloudNeedsKeyNotice(text, before) {
  return notice("warn", h("p", null, text), h("div", { class: "row" }, h("button", {
    type: "button",
    onclick: () => {
      if (before) before();
      startProtecting();
    },
  }, "Add a Secret Key…")));
}

async function chooseBackupFolder() {
  let suggestions = [];
  try {
    suggestions = await call("backup_folder_suggestions");
  } catch {
    suggestions = [];
  }
  const protectedVault = S.vault_protected;
  return modal((close) => {
    const err = errorLine();
    const choices = h("div", { class: "folder-choices" });
    for (const s of suggestions) {
      const blocked = s.kind === "cloud" && !protectedVault;
      const button = h("button", { type: "button", class: "folder-choice", disabled: blocked || null },
        bold(s.name), h("span", { class: "small muted" }, blocked ? "Needs a Secret Key first." : "Backups go in “" + s.shows + "”."));
      button.addEventListener("click", () => withButton(button, err, async () => {
        close(await call("set_backup_folder", { path: s.path, create: true }));
      }));
      put(choices, button);
    }
    const other = h("button", { type: "button", class: suggestions.length ? null : "primary" }, "Choose another folder…");
    other.addEventListener("click", () => withButton(other, err, async () => {
      const path = await call("pick_backup_folder");
      if (!path) return;
      close(await call("set_backup_folder", { path, create: false }));
    }));
    return [
      h("h2", null, "Choose a folder for your backups"),
      protectedVault
        ? h("p", null, "Choose a place that isn’t only on this computer, so your backups are safe if it’s lost or broken. A " +
          "cloud folder, like Dropbox, iCloud Drive, OneDrive or Google Drive, copies them online for you. An external " +
          "drive works too.")
        : [h("p", null, "Choose a place that isn’t only on this computer, so your backups are safe if it’s lost or broken, " +
          "like an external drive."),
        cloudNeedsKeyNotice("Your vault doesn’t have a Secret Key yet, so backups can’t go to a cloud folder like " +
          "Dropbox, iCloud Drive, OneDrive or Google Drive. Anyone who got a copy from there would only need to guess " +
          "your master password. With a Secret Key, they’d also need your Emergency Kit.", () => close(null))],
      suggestions.length
        ? [h("p", null, "We found these on this computer:"), choices]
        : h("p", null, "We didn’t find Dropbox, iCloud Drive, OneDrive, Google Drive or an external drive on this computer. " +
          "If you use one, choose its folder."),
      err,
      buttonRow(h("button", { type: "button", onclick: () => close(null) }, "Cancel"), other),
    ];
  });
}

// ---- Settings › Backups -----------------------------------------------------------------------

async function turnOnDailyBackups() {
  const b = await call("set_backup_options", { daily: true });
  let failure = null;
  const last = parseDate(b.last_at);
  if (!last || Date.now() - last.getTime() >= 24 * 3600 * 1000) {
    try {
      await call("backup_now");
    } catch (e) {
      failure = e;
    }
  }
  await refreshQuietly();
  if (failure || S.backups.problem) toast(S.backups.problem || errText(failure));
  else toast("Daily backups are on. They’re saved to " + S.backups.folder_label + ".");
}

function backupSettings() {
  const b = S.backups;
  const prot = S.vault_protected;
  const err = errorLine();
  const status = h("p", { class: "backup-status", role: "status", "data-backup-status": "" });
  fillBackupStatus(status);
  const daily = h("input", { type: "checkbox", checked: b.daily || null });
  daily.addEventListener("change", async () => {
    const on = daily.checked;
    daily.disabled = true;
    err.textContent = "";
    try {
      if (!on) {
        await call("set_backup_options", { daily: false });
        await refreshQuietly();
        toast("Daily backups are off. The backups already saved are kept.");
        return;
      }
      if (!S.backups.folder) {
        const chosen = await chooseBackupFolder();
        if (!chosen) {
          daily.checked = false;
          return;
        }
      }
      await turnOnDailyBackups();
    } catch (e) {
      daily.checked = !on;
      err.textContent = errText(e);
    } finally {
      daily.disabled = false;
    }
  });
  const keep = h("input", {
    type: "number", min: 1, max: b.keep_max, step: 1, value: String(b.keep), class: "keep",
    "aria-label": "How many backup copies to keep",
  });
  keep.addEventListener("change", async () => {
    const n = clampNumber(keep, 1, b.keep_max);
    try {
      await call("set_backup_options", { keep: n });
      await refreshQuietly();
      toast("Saved.");
    } catch (e) {
      err.textContent = errText(e);
    }
  });
  const chooseButton = bindStep("backup-folder",
    h("button", { type: "button" }, b.folder ? "Choose a different folder…" : "Choose a folder…"), err);
  chooseButton.addEventListener("click", () => withButton(chooseButton, err, async () => {
    const chosen = await chooseBackupFolder();
    if (!chosen) return;
    await refreshQuietly();
    toast(S.backups.daily
      ? "Backups will be saved to " + S.backups.folder_label + ". The next one is being saved there now."
      : "Backups will be saved to " + S.backups.folder_label + ".");
  }));
  const now = bindStep("backup-now", h("button", { type: "button", class: "primary" }, "Back up now"), err);
  now.addEventListener("click", () => withButton(now, err, async () => {
    if (!S.backups.folder && !(await chooseBackupFolder())) return;
    status.textContent = "Saving a backup now…";
    status.classList.remove("bad");
    let failure = null;
    try {
      await call("backup_now");
    } catch (e) {
      failure = e;
    }
    await refreshQuietly();
    if (!failure) toast("Backup saved to " + S.backups.last_label + ".");
    else if (!S.backups.problem) toast(errText(failure));
  }));
  const copyButton = bindStep("backup-copy", h("button", { type: "button" }, "Save a copy somewhere else…"));
  copyButton.addEventListener("click", () => withButton(copyButton, null, async () => {
    const path = await call("pick_backup_destination");
    if (!path) return;
    await call("backup_vault", { path });
    toast("Encrypted copy saved.");
  }));
  let folderWarning = null;
  if (b.folder && b.folder_kind === "computer") {
    folderWarning = notice("warn", prot
      ? "This folder is on this computer, so if the computer is lost or broken, these backups are lost with it. A cloud " +
        "folder, like Dropbox or iCloud Drive, or an external drive is safer."
      : "This folder is on this computer, so if the computer is lost or broken, these backups are lost with it. An " +
        "external drive is safer, or a cloud folder once you add a Secret Key.");
  } else if (b.folder && b.folder_kind === "cloud" && !prot) {
    folderWarning = cloudNeedsKeyNotice("This is a cloud folder, and your vault doesn’t have a Secret Key yet, so backups " +
      "aren’t being saved there. Anyone who got a copy from it would only need to guess your master password. Add a " +
      "Secret Key, or choose a folder on an external drive.");
  }
  return [
    card(
      h("p", null, "Elvarin can save a copy of your vault every day to a folder you choose. Each copy is your vault file " +
        "exactly as it is, still locked with " + (prot ? "your master password and your Secret Key" : "your master password") +
        ". Nothing is ever saved unlocked."),
      prot ? muted("To restore a backup on another computer, you’ll also need your Emergency Kit.", true) : null,
      h("label", { class: "check" }, daily, h("span", null, "Save a backup copy every day")),
      h("div", { class: "backup-folder" },
        h("div", null, h("p", { class: "small muted" }, "Backup folder"),
          b.folder ? h("p", { title: b.folder }, bold(b.folder_label)) : h("p", null, bold("No folder chosen yet"))),
        chooseButton),
      folderWarning,
      h("div", { class: "keep-row" }, h("span", null, "Keep the last"), keep, h("span", null, "copies")),
      muted("When there are more, Elvarin deletes the oldest. It only ever deletes backups it saved itself, never anything " +
        "else in the folder.", true),
      status, err,
      h("div", { class: "row" }, now)),
    card(
      h("h2", null, "Restore from a backup"),
      h("p", null, "Restoring replaces the vault on this computer with the one in a backup. It doesn’t combine them: " +
        "anything added or changed since the backup was saved won’t be in it. Elvarin saves your current vault as a " +
        "backup first."),
      h("div", { class: "row" }, h("button", { type: "button", onclick: () => go({ name: "restore", step: "pick" }) },
        "Restore from a backup…"))),
    card(
      h("h2", null, "Save a copy somewhere else"),
      h("p", null, "Save one extra copy of your vault wherever you like, such as a USB drive you keep somewhere safe. It’s " +
        "locked the same way as your daily backups, and works on both Windows and Mac."),
      h("div", { class: "row" }, copyButton)),
  ];
}

defineSection("backup", {
  icon: "archive", colour: "c1", title: "Backups", sub: backupSettingsSub, body: backupSettings,
});
