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

// A share's status element, filled (and coloured) as it is made, then refreshed in place.
function shareStatusEl(tag, share, attrs) {
  const el = h(tag, Object.assign({ "data-share-status": share.id }, attrs || {}));
  fillShareStatus(el);
  return el;
}

function shareLine(vault) {
  const share = allShares().find((x) => x.vault_id === vault.id);
  const status = share ? shareStatusEl("span", share) : h("span", null, vault.shared);
  return h("div", { class: "share-line" }, icon("users"), status,
    h("button", { type: "button", class: "link", onclick: openSharing }, "Sharing settings"));
}

const SHARE_WARNING = "Anyone with this invite can see and change the passwords in this vault.";

function shareRecovery(vault, who) {
  return "Sharing doesn’t replace your Secret Key. Keep your Emergency Kit safe, as before. If you ever lost it, " + who +
    "’s copy could bring back the logins in “" + vault + "”, but nothing in your other vaults.";
}

function shareOfVault(vaultId) {
  return allShares().find((x) => x.vault_id === vaultId);
}

function devicesText(n) {
  return countText(n, "device");
}

function shareSeenText(unix) {
  if (!unix) return "Not seen yet";
  return "Last seen " + whenText(new Date(unix * 1000).toISOString().replace(/\.\d+Z$/, "Z"));
}

function joinAnd(names) {
  return names.join(" and ");
}

async function shareVault(vault) {
  const s = S.sharing || {};
  if (!s.available) {
    if (await confirmBox("Sharing isn’t available yet", s.reason || "", "Open Sharing settings", false, true)) openSharing();
    return;
  }
  const existing = shareOfVault(vault.id);
  if (existing && (existing.people || []).length) {
    toast("“" + vault.name + "” is already shared with " + joinAnd(existing.people.map((p) => p.name)) +
      ". For now, a vault can be shared with one other person.");
    return;
  }
  const to = h("input", { type: "text", maxlength: 40, placeholder: "For example, Dad", "data-autofocus": true });
  const from = h("input", { type: "text", maxlength: 40, value: s.my_name || "" });
  const note = muted(shareRecovery(vault.name, "the other person"), true);
  to.addEventListener("input", () => {
    note.textContent = shareRecovery(vault.name, to.value.trim() || "the other person");
  });
  const err = errorLine();
  const ok = h("button", { type: "submit", class: "primary" }, "Make the invite");
  const invite = await modal((close) => h("form", {
    onsubmit: (ev) => {
      ev.preventDefault();
      withButton(ok, err, async () => {
        const made = await call("share_vault", { vault_id: vault.id, to: to.value, from: from.value });
        close(made);
      });
    },
  },
  h("h2", null, "Share “" + vault.name + "”"),
  h("p", null, "The other person can then see, add, change and delete the logins in this vault, from their own Elvarin. " +
    "Each of you keeps your own master password. Neither of you ever needs the other’s."),
  notice("warn", SHARE_WARNING + " Send it only to the person it’s for."),
  field("Who are you sharing it with?", to),
  field("Your name, as they’ll see it", from),
  note,
  err,
  buttonRow(h("button", { type: "button", onclick: () => close(null) }, "Cancel"), ok)));
  if (!invite) return;
  await go({ name: "share-invite", invite, vault: vault.name });
}

function copyDuration(seconds) {
  return durationText(Math.max(1, Math.round(seconds / 60)));
}

async function copyInvite(invite, button) {
  await withButton(button, null, async () => {
    const seconds = await call("copy_invite", { text: invite.message });
    toast("Copied. Paste it into a message to " + invite.to + ". Elvarin clears the clipboard in " +
      copyDuration(Math.max(120, Number(seconds) || 120)) + ".");
  });
}

async function acceptInvite() {
  const text = h("textarea", { rows: 3, placeholder: "EVS1-…", "data-autofocus": true });
  for (const [k, v] of Object.entries(NO_ASSIST)) text.setAttribute(k, v);
  const password = h("input", { type: "password", autocomplete: "current-password" });
  const err = errorLine();
  const ok = h("button", { type: "submit", class: "primary" }, "Accept");
  const scan = hasCamera() ? h("button", {
    type: "button",
    onclick: async () => {
      const found = await scanWithCamera("scan_invite_qr", "Scan the invite",
        "Hold this computer’s camera up to the QR code on the other person’s screen.", "You can paste the invite instead");
      if (found) {
        text.value = found;
        password.focus();
      }
    },
  }, "Scan the QR code…") : null;
  const share = await modal((close) => h("form", {
    onsubmit: (ev) => {
      ev.preventDefault();
      withButton(ok, err, async () => {
        const got = await call("share_accept", { code: text.value, password: password.value });
        password.value = "";
        text.value = "";
        close(got);
      }, "Accepting…");
    },
  },
  h("h2", null, "Accept an invite"),
  h("p", null, "Paste the message or the code you were sent. It starts with “EVS1-”."),
  field("Invite", text),
  scan,
  field("Your master password", password),
  muted("Your own master password and Secret Key open the shared vault, just like your other vaults. The person who " +
    "shared it never sees them, and you never need theirs.", true),
  err,
  buttonRow(h("button", { type: "button", onclick: () => close(null) }, "Cancel"), ok)));
  password.value = "";
  if (!share) return;
  await refreshQuietly();
  toast(("“" + share.vault + "” was added. " + (share.status || "")).trimEnd());
}

async function removeShareAccess(share, person) {
  const yes = await confirmBox("Remove " + person.name + "’s access to “" + share.vault + "”?", [
    person.name + "’s devices will stop syncing “" + share.vault + "”. The logins they already have may stay on their " +
      "computers, in a vault of their own.",
    "Elvarin gives the vault a new key, so nothing you change from now on can be read with the old one.",
    "Anything " + person.name + " already copied or wrote down can’t be taken back. If that worries you, change the most " +
      "important passwords in “" + share.vault + "”.",
  ], "Remove access", true);
  if (yes) {
    await callAndTell("share_remove_access", { share: share.id, account: person.account },
      person.name + " no longer has access to “" + share.vault + "”.");
  }
}

async function revokeShareInvite(share, invite) {
  const yes = await confirmBox("Cancel the invite for " + invite.to + "?",
    "The invite will stop working, so no one can use it to get “" + share.vault + "”. You can make a new one afterwards.",
    "Cancel the invite", true);
  if (yes) {
    await callAndTell("share_revoke_invite", { share: share.id, invite: invite.id },
      "The invite for " + invite.to + " was cancelled.");
  }
}

async function leaveShare(share) {
  const owner = (share.label || "").startsWith("Shared by ") ? share.label.slice("Shared by ".length) : share.label || "";
  const yes = await confirmBox("Leave “" + share.vault + "”?", [
    "Elvarin keeps a copy of its logins on this computer, in a vault of your own. That copy won’t update any more: you " +
      "won’t see " + owner + "’s changes, and " + owner + " won’t see yours.",
    owner + "’s vault isn’t changed. To share it again, ask " + owner + " for a new invite.",
  ], "Leave this vault", true);
  if (yes) {
    await callAndTell("share_leave", { share: share.id },
      "You left “" + share.vault + "”. Your copy is now a vault of your own.");
  }
}

function sharingSettingsSub() {
  const n = allShares().length;
  if (n) return n === 1 ? "1 shared vault" : n + " shared vaults";
  return (S.sharing || {}).available ? "Not sharing any vaults" : "Needs a Secret Key";
}

async function shareAVault() {
  const shared = new Set(allShares().map((x) => x.vault_id));
  const choices = (S.vaults || []).filter((v) => !v.default && !v.shared && !shared.has(v.id));
  if (!choices.length) {
    toast("First make a vault for the logins you want to share, like “Family”: choose “New vault” on the Logins page, " +
      "and move the logins into it.");
    return;
  }
  let vault = choices[0];
  if (choices.length > 1) {
    const id = await pickVault("Share a vault", "Which vault do you want to share? Only the logins in it are shared.",
      "Continue", choices);
    if (!id) return;
    vault = choices.find((v) => v.id === id);
  }
  await shareVault(vault);
}

function ownedShareCard(share) {
  const people = share.people || [];
  const invites = share.invites || [];
  return card(
    h("h3", null, share.vault),
    shareStatusEl("p", share),
    people.length ? muted("People this vault is shared with", true) : null,
    people.map((p) => h("div", { class: "row between" },
      h("div", null, bold(p.name), " ", muted(devicesText(p.devices) + " · " + shareSeenText(p.last_seen), true)),
      h("button", { type: "button", class: "link danger", onclick: () => removeShareAccess(share, p) }, "Remove access"))),
    invites.length ? muted("Invites not accepted yet", true) : null,
    invites.map((inv) => h("div", { class: "row between" },
      h("div", null, bold("Sent to " + inv.to), " ", muted("Works until " + dateOf(inv.expires), true)),
      h("button", { type: "button", class: "link danger", onclick: () => revokeShareInvite(share, inv) }, "Cancel invite"))),
    people.length ? null : h("button", {
      type: "button", onclick: () => shareVault(vaultById(share.vault_id) || { id: share.vault_id, name: share.vault }),
    }, "Make a new invite…"));
}

function withMeCard(shares) {
  if (!shares.length) return null;
  return card(
    h("h3", null, "Shared with me"),
    shares.map((share) => h("div", { class: "row between" },
      h("div", null, bold(share.vault), " ", shareStatusEl("small", share, { class: "muted" })),
      h("button", { type: "button", class: "link danger", onclick: () => leaveShare(share) }, "Leave this vault"))),
    muted("Your own master password and Secret Key open these vaults. If you leave one, you keep a copy of its logins, " +
      "but it won’t update any more.", true));
}

function sharingSettings() {
  const s = S.sharing || {};
  return [card(
    h("p", null, "Share a vault with someone you trust, so you can both see and change its logins. Each of you keeps your " +
      "own master password and Secret Key."),
    h("p", null, "Everything is encrypted on your computers before it’s sent. Elvarin’s server only passes along what it " +
      "can’t read."),
    s.available ? null : notice("warn", s.reason || "", !S.vault_protected
      ? [" ", h("button", { type: "button", class: "link", onclick: startProtecting }, "Add a Secret Key…")] : null),
    h("div", { class: "row" },
      h("button", { type: "button", class: "primary", disabled: !s.available || null, onclick: shareAVault }, "Share a vault…"),
      h("button", { type: "button", disabled: !s.available || null, onclick: acceptInvite }, "Accept an invite…"))),
  (s.owned || []).map(ownedShareCard),
  withMeCard(s.with_me || [])];
}

function shareInviteScreen() {
  const invite = view.invite || {};
  const vault = view.vault || "";
  const to = invite.to || "";
  const copy = h("button", { type: "button", class: "primary", "data-autofocus": true }, "Copy the message");
  copy.addEventListener("click", () => copyInvite(invite, copy));
  return h("main", { class: "page" }, h("h1", null, "Invite " + to + " to “" + vault + "”"),
    steps([
      "Send this invite to " + to + ": copy the message and paste it into a text message or email. Or, if you’re together, " +
        "let " + to + " scan the QR code with their computer’s camera.",
      "On " + to + "’s computer, open Elvarin, go to Settings › Sharing and choose “Accept an invite”.",
      to + " types their own master password. “" + vault + "” then appears in their Elvarin.",
    ]),
    invite.qr ? qrCode(invite.qr, "QR code of the invite") : null,
    h("p", { class: "invite-code" }, invite.code || ""),
    notice("warn", SHARE_WARNING + " If it may have reached someone else, cancel it in Settings › Sharing."),
    muted("It works once, until " + dateOf(invite.expires || "") + ". Elvarin doesn’t keep the code, so send it now. If it " +
      "gets lost, make a new invite."),
    buttonRow(copy, h("button", { type: "button", onclick: openSharing }, "Done")));
}

defineView("share-invite", shareInviteScreen);
defineSection("sharing", { icon: "users", colour: "c5", title: "Sharing", sub: sharingSettingsSub, body: sharingSettings });
