// Update notices and settings: the banner at the top of every unlocked page while a new version
// is ready, installing or has failed; the Settings section "Updates"; and the live download
// percentage in every progress place (elements marked data-update-progress).

const RESTART_NOTE = "Elvarin will close and open again, and you’ll unlock it with your master password.";

function restartNote() {
  return RESTART_NOTE;
}

// The latest percentage of the running download. A progress place drawn after it arrived (the
// banner redrawn for "installing") shows it at once instead of waiting for the next one; an
// installation started here begins again from nothing.
let updateProgress = null;

function progressPlace() {
  return h("span", { "data-update-progress": "" }, updateProgress === null ? "" : updateProgress + "%");
}

// The event "update-progress": a whole percentage for every progress place on screen.
function showUpdateProgress(percent) {
  updateProgress = percent;
  for (const el of document.querySelectorAll("[data-update-progress]")) el.textContent = percent + "%";
}

function installButton() {
  const button = h("button", { type: "button", class: "primary" }, "Install and restart");
  button.addEventListener("click", async () => {
    // A second press would only be told that an installation is already running.
    button.disabled = true;
    updateProgress = null;
    replaceKids(button, "Installing… ", progressPlace());
    try {
      // Succeeds by quitting the program, so what follows runs only after a failure.
      await call("install_update");
    } catch (e) {
      toast(errText(e));
    }
    refreshQuietly();
  });
  return button;
}

function updateBanner() {
  const u = (S && S.update) || {};
  if (u.state === "installing") {
    return h("div", { class: "notice ok inset", role: "status" }, "Installing Elvarin " + u.version + "… ", progressPlace(),
      " " + restartNote());
  }
  if (u.state === "available") {
    return h("div", { class: "notice ok inset", role: "status" },
      "A new version of Elvarin (" + u.version + ") is ready to install. " + restartNote() + " ", installButton(),
      u.notes ? h("p", { class: "small release-notes" }, u.notes) : null);
  }
  if (u.state === "failed") {
    return h("div", { class: "notice error inset", role: "alert" }, u.message, " ", installButton());
  }
  return null;
}

function updatesSettingsSub() {
  const u = S.update || {};
  return u.state === "available" ? "Version " + u.version + " is available" : "Version " + S.app_version;
}

// The card's first line: the running version and, when the state has one, what the last check
// or installation found.
function updateStateText() {
  const u = S.update || {};
  const lines = {
    checking: () => "Checking for updates…",
    up_to_date: () => "It’s up to date (checked at " + timeOf(u.checked_at) + ").",
    available: () => "Version " + u.version + " is available. " + restartNote(),
    installing: () => "Installing version " + u.version + "…",
    failed: () => u.message,
  };
  const line = Object.hasOwn(lines, u.state) ? lines[u.state]() : "";
  return "This is Elvarin " + S.app_version + "." + (line ? " " + line : "");
}

// Settings is not redrawn while it is open; this line follows the program's update state in
// place, so that a check or an installation shows while it runs. The section's list line follows
// it too: the card must never say an installation failed while the list still offers the version.
defineStatusLine("data-update-status", (el) => {
  el.textContent = updateStateText();
});
defineStatusLine("data-update-sub", (el) => {
  el.textContent = updatesSettingsSub();
});

function updatesSettings() {
  const u = S.update || {};
  const automatic = h("input", { type: "checkbox", checked: S.auto_update_check || null });
  automatic.addEventListener("change", () => callAndTell("set_preferences", { updates: automatic.checked }, "Saved."));
  const check = bindStep("update-check", h("button", { type: "button" }, "Check now"));
  check.addEventListener("click", () => withButton(check, null, async () => {
    const version = await call("check_for_update");
    await refreshQuietly();
    toast(version ? "Elvarin " + version + " is available." : "Elvarin is up to date.");
  }));
  return [
    card(
      h("p", { "data-update-status": "" }, updateStateText()),
      u.notes ? h("p", { class: "small release-notes" }, u.notes) : null,
      h("label", { class: "check" }, automatic, h("span", null, "Check for updates automatically")),
      muted("Elvarin looks for a newer version at " + UPDATE_HOST + " about twice a day. That check sends nothing about " +
        "you or your logins. An update is installed only when you press Install, and only if it carries Elvarin’s " +
        "signature.", true),
      h("div", { class: "row" }, check, u.state === "available" || u.state === "failed" ? installButton() : null)),
    muted("Elvarin " + S.app_version + " (preview build) · " + S.platform, true),
  ];
}

defineSection("updates", {
  icon: "refresh", colour: "c7", title: "Updates", sub: updatesSettingsSub, subStatus: "data-update-sub",
  body: updatesSettings,
});
