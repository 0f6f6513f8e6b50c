// Vault sharing: the Settings section "Sharing", sharing a vault from its menu, the invite screen
// (view "share-invite") and the line above a shared vault's logins. This file is the whole of the
// page's sharing side; it shows what the program's sharing service answers.

function allShares() {
  const s = S.sharing || {};
  return (s.owned || []).concat(s.with_me || []);
}

function openSharing() {
  go({ name: "settings", section: "sharing" });
}

function fillShareStatus(el) {
  const share = allShares().find((x) => x.id === el.getAttribute("data-share-status"));
  if (!share) return;
  el.textContent = share.status || share.label;
  el.classList.toggle("bad", share.tone === "problem");
  el.classList.toggle("good", share.tone === "ok");
}

defineStatusLine("data-share-status", fillShareStatus);

function shareLine(vault) {
  const share = allShares().find((x) => x.vault_id === vault.id);
  const status = h("span", share ? { "data-share-status": share.id } : null, share ? "" : vault.shared);
  if (share) fillShareStatus(status);
  return h("div", { class: "share-line" }, icon("users"), status,
    h("button", { type: "button", class: "link", onclick: openSharing }, "Sharing settings"));
}

async function shareVault() {
  const s = S.sharing || {};
  if (!s.available) {
    if (await confirmBox("Sharing isn’t available yet", s.reason || "", "Open Sharing settings", false, true)) openSharing();
  }
}

function sharingSettingsSub() {
  const n = allShares().length;
  if (n) return n === 1 ? "1 shared vault" : n + " shared vaults";
  return (S.sharing || {}).available ? "Not sharing any vaults" : "Needs a Secret Key";
}

function sharingSettings() {
  const s = S.sharing || {};
  return card(
    h("p", null, "Share a vault with someone you trust, so you can both see and change its logins. Each of you keeps your " +
      "own master password and Secret Key."),
    h("p", null, "Everything is encrypted on your computers before it’s sent. Elvarin’s server only passes along what it " +
      "can’t read."),
    s.available ? null : notice("warn", s.reason || "", !S.vault_protected
      ? [" ", h("button", { type: "button", class: "link", onclick: startProtecting }, "Add a Secret Key…")] : null),
    h("div", { class: "row" },
      h("button", { type: "button", class: "primary", disabled: !s.available || null }, "Share a vault…"),
      h("button", { type: "button", disabled: !s.available || null }, "Accept an invite…")));
}

function shareInviteScreen() {
  return h("main", { class: "page" }, h("h1", null, "Invite"),
    buttonRow(h("button", { type: "button", class: "primary", "data-autofocus": true, onclick: openSharing }, "Done")));
}

defineView("share-invite", shareInviteScreen);
defineSection("sharing", { icon: "users", colour: "c5", title: "Sharing", sub: sharingSettingsSub, body: sharingSettings });
