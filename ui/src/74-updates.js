// Updates: the banner at the top of unlocked pages and the Settings section "Updates". This file
// is the whole of the page's update side; it shows what the program's update service answers.

const RESTART_NOTE = "Elvarin will close and open again, and you’ll unlock it with your master password.";

function installButton() {
  const button = h("button", { type: "button", class: "primary" }, "Install and restart");
  button.addEventListener("click", async () => {
    button.disabled = true;
    replaceKids(button, "Installing… ", h("span", { "data-update-progress": "" }));
    try {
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
    return h("div", { class: "notice ok inset", role: "status" }, "Installing Elvarin " + u.version + "… ",
      h("span", { "data-update-progress": "" }), " " + RESTART_NOTE);
  }
  if (u.state === "available") {
    return h("div", { class: "notice ok inset", role: "status" },
      "A new version of Elvarin (" + u.version + ") is ready to install. " + RESTART_NOTE + " ", installButton(),
      u.notes ? h("p", { class: "small" }, u.notes) : null);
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

function updatesSettings() {
  const u = S.update || {};
  const lines = {
    checking: "Checking for updates…",
    up_to_date: "It’s up to date (checked at " + timeOf(u.checked_at) + ").",
    available: "Version " + u.version + " is available. " + RESTART_NOTE,
    installing: "Installing version " + u.version + "…",
    failed: u.message,
  };
  const line = Object.hasOwn(lines, u.state) ? lines[u.state] : "";
  const auto = h("input", { type: "checkbox", checked: S.auto_update_check || null });
  auto.addEventListener("change", async () => {
    try {
      await call("set_preferences", { updates: auto.checked });
    } catch (e) {
      toast(errText(e));
      return;
    }
    await refreshQuietly();
    toast("Saved.");
  });
  const check = h("button", { type: "button" }, "Check now");
  check.addEventListener("click", () => withButton(check, null, async () => {
    const version = await call("check_for_update");
    await refreshQuietly();
    toast(version ? "Elvarin " + version + " is available." : "Elvarin is up to date.");
  }));
  return [
    card(
      h("p", null, "This is Elvarin " + S.app_version + "." + (line ? " " + line : "")),
      u.notes ? h("p", { class: "small" }, u.notes) : null,
      h("label", { class: "check" }, auto, h("span", null, "Check for updates automatically")),
      muted("Elvarin looks for a newer version at " + UPDATE_HOST + " about twice a day. That check sends nothing about " +
        "you or your logins. An update is installed only when you press Install, and only if it carries Elvarin’s " +
        "signature.", true),
      h("div", { class: "row" }, check, u.state === "available" || u.state === "failed" ? installButton() : null)),
    muted("Elvarin " + S.app_version + " (preview build) · " + S.platform, true),
  ];
}

defineSection("updates", {
  icon: "refresh", colour: "c7", title: "Updates", sub: updatesSettingsSub, body: updatesSettings,
});
