// Several vaults: the sidebar's Vaults section, moving and duplicating logins, making, renaming and
// deleting vaults; and the Trash page.

const LOGIN_TYPE = "application/x-elvarin-login";
const VAULT_TYPE = "application/x-elvarin-vault";

// ---- Drag and drop ----------------------------------------------------------------------------

function dropTarget(el, type, onDrop) {
  const carries = (ev) => Array.from(ev.dataTransfer ? ev.dataTransfer.types : []).includes(type);
  el.addEventListener("dragover", (ev) => {
    if (!carries(ev)) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = "move";
    el.classList.add("drop");
  });
  el.addEventListener("dragleave", () => el.classList.remove("drop"));
  el.addEventListener("drop", (ev) => {
    el.classList.remove("drop");
    if (!carries(ev)) return;
    ev.preventDefault();
    const data = ev.dataTransfer.getData(type);
    if (data) onDrop(data);
  });
}

function loginDropTarget(el, onDrop) {
  dropTarget(el, LOGIN_TYPE, onDrop);
}

// ---- The Vaults section -----------------------------------------------------------------------

let vaultListEl = null;
let vaultHeadingEl = null;

function showVaultList(open) {
  if (vaultListEl) vaultListEl.classList.toggle("hidden", !open);
}

function vaultSection(pageName) {
  vaultListEl = null;
  vaultHeadingEl = null;
  if (!multiVault()) return null;
  const list = h("ul", { class: ["nav-list", "vault-list", !vaultsOpen && "hidden"], "aria-label": "Vaults", id: freshId() });
  const heading = h("button", {
    type: "button", class: ["vaults-heading", !vaultsOpen && "collapsed"], "aria-expanded": vaultsOpen ? "true" : "false",
    "aria-controls": list.id,
    onclick: () => {
      vaultsOpen = !vaultsOpen;
      heading.setAttribute("aria-expanded", vaultsOpen ? "true" : "false");
      heading.classList.toggle("collapsed", !vaultsOpen);
      showVaultList(vaultsOpen);
    },
  }, h("span", null, "Vaults"), icon("chevron"));
  for (const v of S.vaults) {
    const current = pageName === "logins" && shownVaultId() === v.id;
    const button = h("button", {
      type: "button", class: ["nav", "vault-drop", current && "current"], "aria-current": current ? "page" : null,
      title: v.name, draggable: v.default ? null : "true",
      onclick: () => {
        if (current) return;
        vaultSel = v.id;
        selectedId = null;
        searchFocus = true;
        view = { name: "home" };
        render();
      },
    }, avatar(v.name), h("span", { class: "nav-label" }, v.name),
    v.shared ? h("span", { class: "shared-mark", title: v.shared, role: "img", "aria-label": v.shared }, icon("users")) : null,
    loginCount(v.count));
    button.addEventListener("contextmenu", (ev) => contextMenu(ev, button, [
      { label: "Rename…", action: () => renameVault(v) },
      !v.default && (v.share_role === "member"
        ? { label: "Sharing…", action: openSharing }
        : { label: "Share…", action: () => shareVault(v) }),
      { label: "Delete…", action: () => deleteVault(v), disabled: v.default || Boolean(v.shared) },
    ]));
    loginDropTarget(button, (id) => moveToVault(id, v.id));
    if (!v.default) {
      button.addEventListener("dragstart", (ev) => {
        ev.dataTransfer.setData(VAULT_TYPE, v.id);
        ev.dataTransfer.effectAllowed = "move";
        document.body.classList.add("dragging-vault");
      });
      button.addEventListener("dragend", () => document.body.classList.remove("dragging-vault"));
    }
    put(list, h("li", null, button));
  }
  vaultListEl = list;
  vaultHeadingEl = heading;
  return h("div", { class: "vaults" }, heading, list);
}

// ---- Moving and duplicating -------------------------------------------------------------------

async function moveToVault(id, vaultId) {
  const v = vaultById(vaultId);
  const item = listed.get(id);
  if (!v || (item && item.vault_id === vaultId)) return;
  try {
    await call("move_entry", { id, vaultId });
  } catch (e) {
    toast(errText(e));
    return;
  }
  const shown = shownVaultId();
  if (selectedId === id && shown && shown !== vaultId) selectedId = null;
  await refreshQuietly();
  toast(item ? "Moved “" + item.title + "” to “" + v.name + "”." : "Moved to “" + v.name + "”.");
}

function pickVault(title, text, okLabel, choices, preset) {
  const select = h("select", null,
    choices.map((v) => h("option", { value: v.id, selected: v.id === preset || null }, v.name)));
  return modal((close) => [
    h("h2", null, title),
    h("p", null, text),
    field("Vault", select),
    buttonRow(
      h("button", { type: "button", onclick: () => close(null) }, "Cancel"),
      h("button", { type: "button", class: "primary", onclick: () => close(select.value) }, okLabel)),
  ]);
}

async function moveDialog(item) {
  const id = await pickVault("Move “" + item.title + "” to another vault",
    "It will be moved, not copied, so it won’t be in “" + item.vault + "” any more.", "Move",
    S.vaults.filter((v) => v.id !== item.vault_id));
  if (id) await moveToVault(item.id, id);
}

async function duplicateDialog(item) {
  const other = S.vaults.find((v) => v.id !== item.vault_id);
  const id = await pickVault("Duplicate “" + item.title + "” to a vault",
    "This makes a separate copy. Changing one of them later won’t change the other.", "Duplicate", S.vaults,
    other ? other.id : undefined);
  if (!id) return;
  try {
    await call("duplicate_entry", { id: item.id, vaultId: id });
  } catch (e) {
    toast(errText(e));
    return;
  }
  await refreshQuietly();
  const v = vaultById(id);
  toast("Made a copy of “" + item.title + "” in “" + (v ? v.name : "") + "”.");
}

// ---- Naming vaults ----------------------------------------------------------------------------

function vaultNameBox(title, intro, okLabel, preset, run) {
  const name = h("input", { type: "text", maxlength: 50, value: preset || "", "data-autofocus": true });
  const err = errorLine();
  const ok = h("button", { type: "submit", class: "primary" }, okLabel);
  return modal((close) => h("form", {
    onsubmit: (ev) => {
      ev.preventDefault();
      withButton(ok, err, async () => {
        const result = await run(name.value);
        close({ result });
      });
    },
  },
  h("h2", null, title),
  intro ? h("p", null, intro) : null,
  field("Vault name", name),
  err,
  buttonRow(h("button", { type: "button", onclick: () => close(null) }, "Cancel"), ok))).then((r) => (r ? r.result : null));
}

async function newVault() {
  let typed = "";
  const id = await vaultNameBox("New vault",
    "A vault keeps a group of logins apart from the rest, for example “Work” or “Family”. Your master password opens " +
    "every vault, and the browser extension can fill logins from all of them.", "Create vault", "",
    (name) => {
      typed = name;
      return call("create_vault", { name });
    });
  if (id === null) return;
  vaultSel = id;
  selectedId = null;
  query = "";
  view = { name: "home" };
  await refreshQuietly();
  const v = vaultById(id);
  toast("Created the vault “" + (v ? v.name : typed) + "”. To move a login into it, right-click the login and choose " +
    "“Move to vault…”.");
}

async function renameVault(v) {
  const done = await vaultNameBox("Rename “" + v.name + "”", null, "Rename", v.name,
    (name) => call("rename_vault", { id: v.id, name }).then(() => true));
  if (!done) return;
  await refreshQuietly();
  const now = vaultById(v.id);
  toast("Renamed the vault to “" + (now ? now.name : v.name) + "”.");
}

async function deleteVault(v) {
  if (v.shared) {
    toast(v.share_role === "member"
      ? "“" + v.name + "” was shared with you. To remove it, leave it in Settings › Sharing."
      : "“" + v.name + "” is shared. To delete it, first remove everyone from it in Settings › Sharing.");
    return;
  }
  const n = v.count;
  const yes = n === 0
    ? await confirmBox("Delete the vault “" + v.name + "”?",
      "“" + v.name + "” has no logins in it, so it will be deleted for good rather than kept in the Trash.",
      "Delete vault", true, false)
    : await confirmBox("Delete the vault “" + v.name + "”?", [
      "“" + v.name + "” and the " + (n === 1 ? "login" : n + " logins") + " in it will be moved to the Trash.",
      "For 30 days you can restore the vault from the Trash, which brings back “" + v.name + "” with " +
      (n === 1 ? "its login" : "all its logins") + ".",
    ], "Move vault and " + loginsText(n) + " to the Trash", true, false);
  if (!yes) return;
  let count;
  try {
    count = await call("delete_vault", { id: v.id });
  } catch (e) {
    toast(errText(e));
    return;
  }
  rememberTrashed({ vault: v.id, name: v.name, logins: count });
  if (vaultSel === v.id) vaultSel = "";
  const chosen = listed.get(selectedId);
  if (chosen && chosen.vault_id === v.id) selectedId = null;
  await refreshQuietly();
  toast((count > 0
    ? "Moved the vault “" + v.name + "” and its " + loginsText(count) + " to the Trash. You can restore it from there " +
      "for 30 days."
    : "Deleted the vault “" + v.name + "”.") + " Press " + undoKey() + " to undo.");
}

async function emptyTrash() {
  const n = S.trash_count;
  const yes = await confirmBox("Empty the Trash?",
    "This deletes the " + (n === 1 ? "login" : n + " logins") + " in the Trash for good. This can’t be undone unless " +
    "you restore a backup.", "Empty Trash", true, false);
  if (!yes) return;
  try {
    await call("empty_trash");
  } catch (e) {
    toast(errText(e));
    return;
  }
  undoStack = [];
  trashSelectedId = null;
  await refreshQuietly();
  toast("The Trash is empty.");
}

// ---- The Trash page ---------------------------------------------------------------------------

function trashScreen() {
  const listPane = h("div", { class: "list", role: "group", "aria-label": "Logins in the Trash" });
  const detailPane = h("section", { class: "detail" });
  const toolbar = [
    toolbarTitle("Trash"),
    h("div", { class: "spacer" }),
    h("button", { type: "button", class: "danger", disabled: !S.trash_count || null, onclick: emptyTrash }, "Empty Trash"),
  ];
  drawWait(fillTrash(listPane, detailPane));
  return shell("trash", toolbar,
    h("div", { class: "panes" }, h("div", { class: "list-pane" }, listPane), detailPane));
}

defineView("trash", trashScreen);

function showsVault(item) {
  return multiVault() || Boolean(item.from_deleted_vault);
}

function earliest(a, b) {
  if (!a) return b;
  if (!b) return a;
  return parseDate(b) && parseDate(a) && parseDate(b) < parseDate(a) ? b : a;
}

function latest(a, b) {
  if (!a) return b;
  if (!b) return a;
  return parseDate(b) && parseDate(a) && parseDate(b) > parseDate(a) ? b : a;
}

// Trash rows: deleted vaults (their logins together), then loose logins.
function trashRows(items) {
  const byVault = new Map();
  const loose = [];
  for (const item of items) {
    if (!item.deleted_vault_id) {
      loose.push({ key: item.id, item });
      continue;
    }
    let row = byVault.get(item.deleted_vault_id);
    if (!row) {
      row = { key: "vault:" + item.deleted_vault_id, vaultId: item.deleted_vault_id, logins: [], name: "", deleted: "",
        purge: "", nameAt: "" };
      byVault.set(item.deleted_vault_id, row);
    }
    row.logins.push(item);
    if (!row.nameAt || latest(row.nameAt, item.deleted) !== row.nameAt) {
      row.name = item.from_vault;
      row.nameAt = item.deleted;
    }
    row.deleted = latest(row.deleted, item.deleted);
    row.purge = earliest(row.purge, item.purge_at);
  }
  const vaultRows = Array.from(byVault.values());
  vaultRows.sort((a, b) => a.name.toLocaleLowerCase().localeCompare(b.name.toLocaleLowerCase()));
  return vaultRows.concat(loose);
}

async function fillTrash(pane, detail) {
  let items;
  try {
    items = await call("list_trash");
  } catch (e) {
    replaceKids(pane, h("p", { class: "empty" }, errText(e)));
    return;
  }
  if (!pane.isConnected) return;
  const rows = trashRows(items);
  if (!rows.some((r) => r.key === trashSelectedId)) trashSelectedId = null;
  if (rows.length === 0) {
    replaceKids(pane, h("p", { class: "empty" },
      "The Trash is empty. Drag a login here, or press “Move to Trash” on a login, and it stays here for 30 days."));
  } else {
    const list = h("div");
    for (const [i, row] of rows.entries()) {
      const el = row.item ? trashLoginRow(row.item) : trashVaultRow(row);
      el.dataset.index = String(i);
      el.addEventListener("click", () => {
        trashSelectedId = row.key;
        for (const x of list.querySelectorAll(".item.selected")) {
          x.classList.remove("selected");
          x.removeAttribute("aria-current");
        }
        el.classList.add("selected");
        el.setAttribute("aria-current", "true");
        showTrashed(detail, row);
      });
      el.addEventListener("contextmenu", (ev) => contextMenu(ev, el, [
        row.item ? { label: "Restore", action: () => restoreEntry(row.item) }
          : { label: "Restore vault", action: () => restoreVault(row) },
      ]));
      if (row.key === trashSelectedId) {
        el.classList.add("selected");
        el.setAttribute("aria-current", "true");
      }
      put(list, el);
    }
    replaceKids(pane, list);
  }
  showTrashed(detail, rows.find((r) => r.key === trashSelectedId) || null);
  resumeRowFocus();
}

function trashLoginRow(item) {
  return h("button", { type: "button", class: "item" },
    avatar(item.title),
    h("span", { class: "lines" },
      h("span", { class: "t" }, h("span", { class: "tt" }, item.title)),
      h("span", { class: "s" }, [item.username, item.site].filter((x) => x).join(" · ")),
      showsVault(item) ? h("span", { class: "vn" }, item.from_vault) : null));
}

function vaultTile(big) {
  return h("span", { class: ["avatar", "vault-tile", big && "big"], "aria-hidden": "true" }, icon("shield"));
}

function trashVaultRow(row) {
  return h("button", { type: "button", class: "item" },
    vaultTile(false),
    h("span", { class: "lines" },
      h("span", { class: "t" }, h("span", { class: "tt" }, row.name)),
      h("span", { class: "s" }, "Vault · " + loginsText(row.logins.length))));
}

function showTrashed(pane, row) {
  if (!row) {
    replaceKids(pane, h("p", { class: "empty" }, "Choose a login on the left to see it or restore it."));
  } else if (row.item) {
    replaceKids(pane, trashedLogin(row.item));
  } else {
    replaceKids(pane, showTrashedVault(row));
  }
}

function showTrashedVault(row) {
  const n = row.logins.length;
  let deleted = "Deleted on " + dateOf(row.deleted) + ".";
  if (row.purge) {
    deleted += " It and its " + (n === 1 ? "login" : "logins") + " will be deleted for good on " + dateOf(row.purge) + ".";
  }
  const restore = h("button", { type: "button", class: "primary", onclick: () => restoreVault(row) }, "Restore vault");
  return [
    h("div", { class: "detail-head" },
      vaultTile(true),
      h("div", { class: "head-text" }, h("h2", { class: "detail-title" }, row.name),
        muted("Deleted vault · " + loginsText(n))),
      h("div", { class: "spacer" }),
      restore),
    muted(deleted),
    muted("Restoring it brings back the vault “" + row.name + "” with " + (n === 1 ? "the login" : "all " + n + " logins") +
      " that " + (n === 1 ? "was" : "were") + " in it:"),
    h("div", { class: "card fields" }, row.logins.map((item) => h("div", { class: "frow" },
      h("span", { class: "k" }, item.title),
      h("span", { class: "v" }, [item.username, item.site].filter((x) => x).join(" · ") || "(no username)")))),
  ];
}

function trashedLogin(item) {
  const sites = item.websites || [];
  let moved = "Moved to the Trash on " + dateOf(item.deleted) + ".";
  if (item.purge_at) moved += " It will be deleted for good on " + dateOf(item.purge_at) + ".";
  let where = null;
  if (showsVault(item)) {
    where = item.from_deleted_vault
      ? "It was in the vault “" + item.from_vault + "”, which has been deleted, so restoring it puts it in “" +
        item.restore_to + "”."
      : "It was in the vault “" + item.from_vault + "”. Restoring it puts it back there.";
  }
  return [
    h("div", { class: "detail-head" },
      avatar(item.title, true),
      h("div", { class: "head-text" }, h("h2", { class: "detail-title" }, item.title),
        item.site ? muted(item.site) : null),
      h("div", { class: "spacer" }),
      h("button", { type: "button", class: "primary", onclick: () => restoreEntry(item) }, "Restore")),
    h("div", { class: "card fields" },
      frow("Username", h("span", { class: "v" }, item.username || "(none)")),
      frow("Password", h("span", { class: ["v", item.has_password && "secret"] }, item.has_password ? BULLETS : "(none)")),
      sites.map((site, i) => frow(sites.length > 1 ? "Website " + (i + 1) : "Website", h("span", { class: "v" }, site)))),
    muted(moved),
    where ? muted(where) : null,
    muted("The password can’t be shown or copied, and the notes are hidden, while a login is in the Trash. The browser " +
      "extension can’t use it either. Restore it to use it again.", true),
  ];
}

async function restoreVault(row) {
  let r;
  try {
    r = await call("restore_deleted_vault", { id: row.vaultId });
  } catch (e) {
    toast(errText(e));
    return;
  }
  undoStack = undoStack.filter((u) => u.vault !== row.vaultId);
  trashSelectedId = null;
  selectedId = null;
  query = "";
  vaultSel = r.id;
  view = { name: "home" };
  await refreshQuietly();
  toast("Restored the vault “" + r.name + "” with " + (r.count === 1 ? "its login" : "its " + r.count + " logins") + "." +
    renamedText(row.name, r.name));
}

async function restoreEntry(item) {
  try {
    await call("restore_entry", { id: item.id });
  } catch (e) {
    toast(errText(e));
    return;
  }
  const withVault = showsVault(item);
  undoStack = undoStack.filter((u) => u.login !== item.id);
  trashSelectedId = null;
  selectedId = item.id;
  vaultSel = "";
  query = "";
  view = { name: "home" };
  // The keyboard goes to the login put back, chosen in the list.
  searchFocus = false;
  focusNext = { text: "", row: CHOSEN_ROW };
  await refreshQuietly();
  toast(withVault ? "Restored “" + item.title + "” to “" + item.restore_to + "”."
    : "Restored “" + item.title + "”. It’s back in your logins.");
}
