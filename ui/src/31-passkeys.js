// Passkeys on the Logins page: their badge in the list, their detail, their menu and deleting one.
// Everything the Logins page draws differently for a passkey ("kind" "passkey") lives here.

function passkeyBadge() {
  return h("span", { class: "badge" }, "Passkey");
}

function passkeyMenu(item) {
  return [{ label: "Delete passkey", action: () => deletePasskey(item) }];
}

function passkeyDetail(d) {
  const rows = [];
  if (multiVault()) rows.push(frow("Vault", h("span", { class: "v" }, d.vault)));
  rows.push(frow("Website", h("span", { class: "v" }, d.rp_id || d.site || "")));
  if (d.rp_name) rows.push(frow("Shown as", h("span", { class: "v" }, d.rp_name)));
  rows.push(frow("Sign-in name", h("span", { class: "v" }, d.username || "(none)")));
  return [
    h("div", { class: "detail-head" },
      avatar(d.title, true),
      h("div", { class: "head-text" }, h("h2", { class: "detail-title" }, d.title), muted("Passkey", true))),
    h("p", null, "A passkey lets you sign in to this website without typing a password. Elvarin keeps the secret key " +
      "on this computer, in your vault."),
    h("div", { class: "card fields" }, rows),
    h("p", { class: "detail-foot" },
      h("button", { type: "button", class: "link danger", onclick: () => deletePasskey(d) }, "Delete passkey")),
  ];
}

async function deletePasskey(p) {
  const yes = await confirmBox("Delete the passkey for “" + (p.site || p.rp_id || p.title) + "”?",
    "This website will no longer accept this passkey. You can’t undo this.", "Delete passkey", true, true);
  if (!yes) return;
  try {
    await call("delete_passkey", { id: p.id });
  } catch (e) {
    toast(errText(e));
    return;
  }
  if (selectedId === p.id) selectedId = null;
  await refreshQuietly();
  toast("Deleted the passkey.");
}
