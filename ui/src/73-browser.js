// The browser extension: the step shown once after the vault is first opened (view
// "browser-step") and the Settings section "Browser extension". This file is the whole of the
// page's browser side.

const KIND_NAMES = { chrome: "Chrome or Edge", firefox: "Firefox" };

function browserSettingsSub() {
  let text = S.save_login_prompt === false ? "Won’t ask to save logins" : "Asks to save logins";
  const seen = (S.extensions_seen || []).map((k) => KIND_NAMES[k]).filter(Boolean);
  if (seen.length) text += ". Connected to " + seen.join(" and ");
  return text;
}

function browserSettings() {
  const ask = h("input", { type: "checkbox", checked: S.save_login_prompt !== false || null });
  ask.addEventListener("change", async () => {
    try {
      await call("set_preferences", { save_login: ask.checked });
    } catch (e) {
      toast(errText(e));
      return;
    }
    await refreshQuietly();
    toast("Saved.");
  });
  return card(
    h("label", { class: "check" }, ask, h("span", null, "Ask to save a login after I sign in")),
    muted("After you sign in on a website, Elvarin can ask whether to save that username and password. Nothing is saved " +
      "until you press Save. Turn this off and Elvarin will not ask.", true));
}

function browserStep() {
  const seen = (S.extensions_seen || []).length > 0;
  const done = h("button", { type: "button", class: seen ? "primary" : null, "data-autofocus": true },
    seen ? "Done" : "Skip for now");
  done.addEventListener("click", () => withButton(done, null, async () => {
    await call("finish_browser_step");
    await go({ name: "home" });
  }));
  return shell("browser-step", toolbarTitle("Add Elvarin to your browser"),
    h("div", { class: "page" }, h("h1", null, "Add Elvarin to your browser"), buttonRow(done)));
}

defineView("browser-step", browserStep);
defineSection("browser", {
  icon: "globe", colour: "c3", title: "Browser extension", sub: browserSettingsSub, body: browserSettings,
});
