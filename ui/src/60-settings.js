// The Settings page, and its sections Security, Biometric unlock and Demo logins. Other sections
// come from their own files through defineSection.

function durationText(minutes) {
  if (minutes < 60) return minutes + " minute" + (minutes === 1 ? "" : "s");
  return minutes / 60 + " hour" + (minutes === 60 ? "" : "s");
}

function settingsScreen() {
  const all = settingsSections();
  const chosen = all.find((s) => s.id === view.section) || all[0];
  const list = h("div", { class: "list", role: "group", "aria-label": "Settings" });
  for (const s of all) {
    const current = s === chosen;
    let sub;
    try {
      sub = s.sub ? s.sub() : "";
    } catch {
      sub = "";
    }
    put(list, h("button", {
      type: "button", class: ["item", current && "selected"], "aria-current": current ? "true" : null,
      onclick: () => {
        if (current) return;
        view = { name: "settings", section: s.id };
        render();
      },
    }, h("span", { class: ["avatar", "settings-icon", s.colour], "aria-hidden": "true" }, icon(s.icon)),
    h("span", { class: "lines" }, h("span", { class: "t" }, h("span", { class: "tt" }, s.title)), subLine(s, sub))));
  }
  const detail = h("section", { class: "detail settings-detail" },
    h("div", { class: "detail-head" },
      h("span", { class: ["avatar", "big", "settings-icon", chosen.colour], "aria-hidden": "true" }, icon(chosen.icon)),
      h("h1", { class: "detail-title" }, chosen.title)),
    h("div", { class: "section-body" }, chosen.body()));
  return shell("settings", toolbarTitle("Settings"),
    h("div", { class: "panes" }, h("div", { class: "list-pane" }, list), detail));
}

defineView("settings", settingsScreen);

// A section's list line. A section whose card follows the state in place names the status line
// (subStatus) that keeps its list line in step with the card.
function subLine(section, text) {
  const el = h("span", { class: "s" }, text);
  if (section.subStatus) el.setAttribute(section.subStatus, "");
  return el;
}

// ---- Security ---------------------------------------------------------------------------------

function prefSelect(choices, current, label, key) {
  const select = h("select", null, choices.map((n) => h("option", { value: String(n), selected: n === current || null },
    label(n))));
  select.addEventListener("change", () => callAndTell("set_preferences", { [key]: Number(select.value) }, "Saved."));
  return select;
}

function securitySettings() {
  return card(
    field("Lock Elvarin after this long without use",
      prefSelect(S.idle_choices, S.idle_lock_minutes, durationText, "idle")),
    field("Clear copied passwords from the clipboard after",
      prefSelect(S.clipboard_choices, S.clipboard_clear_seconds, (n) => countText(n, "second"), "clipboard")),
    h("div", { class: "row" }, h("button", { type: "button", onclick: changePassword }, "Change master password")));
}

async function changePassword() {
  const current = h("input", { type: "password", autocomplete: "current-password", "data-autofocus": true });
  const next = masterBox(false);
  const again = masterBox(false);
  const ok = h("button", { type: "submit", class: "primary" }, "Change password");
  const gate = gatedButton(ok);
  const meter = strengthMeter(next, (v) => gate.setOk(v));
  const note = writeItDownNote();
  const err = errorLine();
  const MISMATCH = "The new passwords don’t match.";
  clearWhenMatching(err, MISMATCH, next, again);
  const withKey = S.vault_protected;
  const done = await modal((close) => h("form", {
    onsubmit: (ev) => {
      ev.preventDefault();
      if (ok.disabled) return;
      gate.run(err, async () => {
        if (next.value !== again.value) throw new Error(MISMATCH);
        await call("change_master_password", { current: current.value, newPassword: next.value });
        current.value = "";
        next.value = "";
        again.value = "";
        close(true);
      }, "Changing…");
    },
  },
  h("h2", null, "Change master password"),
  field("Current master password", current),
  field("New master password", next, { shown: true }),
  masterSuggest(next, () => newMasterFilled(meter, note)),
  meter.el, note,
  field("Type the new one again", again, { shown: true }),
  err,
  buttonRow(h("button", { type: "button", onclick: () => close(false) }, "Cancel"), ok)));
  current.value = "";
  next.value = "";
  again.value = "";
  if (done !== true) return;
  toast(withKey
    ? "Master password changed. Your Secret Key and Emergency Kit stay the same. Older backups still use the password " +
      "they were made with."
    : "Master password changed. Older backups still use the password they were made with.");
}

defineSection("security", {
  icon: "key", colour: "c0", title: "Security", sub: () => "Locks after " + durationText(S.idle_lock_minutes),
  body: securitySettings,
});

// ---- Biometric unlock -------------------------------------------------------------------------

function biometricName() {
  return S.biometric_name || "Biometric unlock";
}

function biometricSettingsSub() {
  if (!S.biometric_available) return "Not available";
  return S.biometric_enabled ? biometricName() + " is on" : "Off";
}

function biometricSettings() {
  const name = biometricName();
  if (!S.biometric_available) return card(h("p", null, "Biometric unlock isn’t available on this computer."));
  if (S.biometric_enabled) {
    return card(
      h("p", null, name + " is on. Elvarin unlocks with " + name.toLowerCase() + ", without your master password, until " +
        "you sign out or restart."),
      muted("If you change your master password or replace your Secret Key, biometric unlock turns off. Turn it on " +
        "again afterwards.", true),
      h("div", { class: "row" }, h("button", {
        type: "button",
        onclick: async () => {
          const yes = await confirmBox("Turn off " + name + "?", "You’ll type your master password each time, like before.",
            "Turn off", false, false);
          if (!yes) return;
          try {
            await call("biometric_disable", {});
          } catch (e) {
            toast(e.message || "Failed to turn off " + name.toLowerCase() + ".");
            return;
          }
          await refreshQuietly();
          toast(name + " is off.");
        },
      }, "Turn off " + name)));
  }
  return card(
    h("p", null, name + " is off. Turn it on to unlock Elvarin with " + name.toLowerCase() + " instead of your master " +
      "password."),
    muted("Your master password stays the same. This computer stores a device-local unlock token in a secure place. " +
      "Signing out, changing your master password, or replacing your Secret Key turns off biometric unlock.", true),
    h("div", { class: "row" }, h("button", {
      type: "button", class: "primary",
      onclick: async () => {
        const info = await passwordAgain("Turn on " + name, "Type your master password to turn on biometric unlock.",
          "Turn on", "biometric_enable");
        if (!info) return;
        await refreshQuietly();
        toast(name + " is on.");
      },
    }, "Turn on " + name)));
}

// Without the facility (always so on Linux), the section is left out rather than naming what this
// computer does not have.
defineSection("biometric", {
  shown: () => S.biometric_available || S.platform !== "linux",
  icon: "unlock", colour: "c2", title: "Biometric unlock", sub: biometricSettingsSub, body: biometricSettings,
});

// ---- Demo logins ------------------------------------------------------------------------------

function demoSettings() {
  const add = bindStep("demo-add", h("button", { type: "button", class: "primary" }, "Add the demo logins"));
  add.addEventListener("click", () => withButton(add, null, async () => {
    const n = await call("add_demo_logins");
    await refreshQuietly();
    toast(n > 0 ? "Added " + n + " demo login" + (n === 1 ? "" : "s") + "." : "All the demo logins are already in your vault.");
  }));
  return card(
    h("p", null, "Five logins for pretend websites, so you can try Elvarin without using your real passwords. Open a demo " +
      "website, then use the Elvarin button in your browser to fill the login."),
    muted("The demo logins are public (they’re listed at " + DEMO_PAGE + ") and don’t protect anything. Adding them again " +
      "only brings back the ones that aren’t in your vault.", true),
    h("div", { class: "row" }, add));
}

defineSection("demo", {
  icon: "pointer", colour: "c2", title: "Demo logins", sub: () => "For trying Elvarin", body: demoSettings,
});
