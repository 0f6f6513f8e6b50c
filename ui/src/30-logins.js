// The unlocked layout, the Logins page with its list and detail, the login editor, moving logins
// to the Trash and undoing it.

function undoKey() {
  return "Ctrl+Z";
}

function loginCount(n) {
  return h("span", { class: "count" }, spoken(String(n), loginsText(n)));
}

// The page's title; a page reached from the sidebar that marks nothing to focus starts here.
function toolbarTitle(text) {
  return h("h1", { class: "toolbar-title", tabindex: "-1", "data-page-start": true }, text);
}

// The id of the vault shown on the Logins page, or "" for all of them.
function shownVaultId() {
  if (!multiVault() || !vaultById(vaultSel)) return "";
  return vaultSel;
}

// ---- The unlocked layout ----------------------------------------------------------------------

let lockClosing = false;

function lockButton() {
  const button = h("button", { type: "button", class: "nav nav-lock" }, icon("lock"), h("span", null, "Lock"));
  button.addEventListener("click", async () => {
    if (lockClosing) return;
    lockClosing = true;
    button.classList.add("closing");
    wakeAudio();
    playLockSound();
    if (!reducedMotion()) await sleep(350);
    try {
      await call("lock");
    } catch (e) {
      lockClosing = false;
      button.classList.remove("closing");
      toast(errText(e));
      return;
    }
    lockClosing = false;
    wipeAfterLock();
    view = { name: "home" };
    await refreshQuietly();
  });
  return button;
}

function navButton(iconName, label, current, count, onPress) {
  return h("li", null, h("button", {
    type: "button", class: ["nav", current && "current"], "aria-current": current ? "page" : null,
    onclick: () => {
      if (current) return;
      pageStartFocus = true;
      onPress();
    },
  }, icon(iconName), h("span", { class: "nav-label" }, label), count));
}

function lastBrowserNote() {
  const b = S.last_browser;
  if (!b) return null;
  const verbs = { copy: "copied", passkey: "used a passkey", save: "saved", update: "updated" };
  const verb = Object.hasOwn(verbs, b.action) ? verbs[b.action] : "filled";
  return h("p", { class: "side-note" },
    "Last " + verb + " in your browser: “" + b.title + "” on " + b.site + " at " + timeOf(b.at) + ".");
}

function shell(pageName, toolbar, body) {
  const several = multiVault();
  const main = defaultVault();
  const logins = pageName === "logins" && !shownVaultId();
  const trashButton = h("button", {
    type: "button", class: ["nav", "side-trash", pageName === "trash" && "current"],
    "aria-current": pageName === "trash" ? "page" : null,
    onclick: () => {
      if (pageName === "trash") return;
      pageStartFocus = true;
      go({ name: "trash" });
    },
    oncontextmenu: (ev) => contextMenu(ev, trashButton, [
      { label: "Empty Trash", action: emptyTrash, disabled: !S.trash_count },
    ]),
  }, icon("trash"), h("span", { class: "nav-label" }, "Trash"),
  S.trash_count ? h("span", { class: "count" }, spoken(String(S.trash_count), S.trash_count + " in the Trash")) : null);
  loginDropTarget(trashButton, (id) => trashEntry(id));
  dropTarget(trashButton, VAULT_TYPE, (id) => {
    const v = vaultById(id);
    if (v && !v.default) deleteVault(v);
  });
  const sidebar = h("nav", { class: "sidebar", "aria-label": "Elvarin" },
    h("div", { class: "side-top drag" }),
    h("div", { class: "vault drag" },
      h("span", { class: "vault-icon" }, icon("shield")),
      h("div", null,
        h("div", { class: "vault-name" }, several ? "Elvarin" : main.name),
        h("div", { class: "vault-sub" }, "Encrypted, on this computer"))),
    h("ul", { class: "nav-list", "aria-label": "Elvarin" },
      navButton("list", several ? "All logins" : "Logins", logins, loginCount(S.entry_count), () => {
        vaultSel = "";
        selectedId = null;
        searchFocus = true; // the page's work starts in its search box
        view = { name: "home" };
        render();
      }),
      navButton("shuffle", "Password generator", pageName === "generator", null, () => go({ name: "generator" })),
      navButton("gear", "Settings", pageName === "settings", null,
        () => go({ name: "settings", section: SECTION_ORDER[0] }))),
    vaultSection(pageName),
    h("div", { class: "spacer" }),
    trashButton,
    h("div", { class: "side-foot" },
      lastBrowserNote(),
      h("p", { class: "side-note" }, "Locks after " + countText(S.idle_lock_minutes, "minute") + " without use."),
      lockButton()));
  const content = h("main", { class: "content" },
    h("header", { class: "toolbar drag" }, toolbar),
    S.notice ? notice("warn inset", S.notice, " ", h("button", {
      type: "button", class: "link",
      onclick: async () => {
        try {
          await call("dismiss_notice");
        } catch (e) {
          toast(errText(e));
        }
        refreshQuietly();
      },
    }, "OK")) : null,
    updateBanner(),
    pageName === "logins" ? backupCard() : null,
    body);
  return h("div", { class: "shell" }, sidebar, content);
}

// ---- The Logins page --------------------------------------------------------------------------

let listSeq = 0;
let listView = null; // the list's drawing state: { key, top }

function searchPlaceholder() {
  const v = vaultById(shownVaultId());
  if (v) return "Search “" + v.name + "” by name, website or username";
  if (multiVault()) return "Search all vaults by name, website or username";
  return "Search by name, website or username";
}

// The placeholder names the vault shown; a name too long for the toolbar at the window's width is
// shortened with "…", so that the whole sentence stays readable (the tooltip keeps it whole).
function fitPlaceholder(box, search, sizer) {
  const full = searchPlaceholder();
  const v = vaultById(shownVaultId());
  const toolbar = box.parentElement;
  let shown = full;
  if (v && toolbar) {
    const s = getComputedStyle(toolbar);
    const room = toolbar.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    const fits = (text) => {
      sizer.textContent = text;
      return sizer.scrollWidth <= room;
    };
    if (!fits(full)) {
      const chars = Array.from(v.name);
      const cut = (n) => "Search “" + chars.slice(0, n).join("").trimEnd() + "…” by name, website or username";
      let lo = 0;
      let hi = chars.length - 1;
      while (lo < hi) {
        const mid = Math.ceil((lo + hi) / 2);
        if (fits(cut(mid))) lo = mid;
        else hi = mid - 1;
      }
      shown = cut(lo);
    }
  }
  sizer.textContent = shown;
  search.placeholder = shown;
}

// Fits the placeholder once the toolbar is laid out and again whenever the window's width changes.
function fitPlaceholderOnResize(box, search, sizer) {
  let width = -1;
  const watch = new ResizeObserver(() => {
    if (!box.isConnected) {
      if (width >= 0) watch.disconnect();
      return;
    }
    if (appRoot.clientWidth === width) return;
    width = appRoot.clientWidth;
    fitPlaceholder(box, search, sizer);
  });
  watch.observe(appRoot);
  watch.observe(box);
}

function mainScreen() {
  if (!shownVaultId()) vaultSel = "";
  const search = h("input", {
    type: "search", class: "search", placeholder: searchPlaceholder(), title: searchPlaceholder(),
    "aria-label": "Search logins", value: query, "data-autofocus": searchFocus || null,
  });
  setAttrs(search, NO_ASSIST);
  const listPane = h("div", { class: "list", role: "group", "aria-label": "Logins" });
  const detailPane = h("section", { class: "detail", "aria-live": "off" });
  search.addEventListener("input", () => {
    query = search.value;
    fillList(listPane, detailPane);
  });
  search.addEventListener("focus", () => {
    searchFocus = true;
  });
  search.addEventListener("blur", () => {
    if (rendering || !document.hasFocus() || dialogOpen()) return;
    searchFocus = false;
  });
  search.addEventListener("keydown", (ev) => {
    if (ev.key === "ArrowDown") {
      const first = listPane.querySelector(".item");
      if (first) {
        ev.preventDefault();
        first.focus();
      }
    }
  });
  const sizer = h("span", { class: "search-size", "aria-hidden": "true" }, searchPlaceholder());
  const searchBox = h("div", { class: ["search-box", searchPlaceholder().length > 60 && "long"] }, icon("search"), search,
    sizer);
  fitPlaceholderOnResize(searchBox, search, sizer);
  const toolbar = [
    h("h1", { class: "sr-only" }, shownVaultId() ? vaultById(shownVaultId()).name : multiVault() ? "All logins" : "Logins"),
    searchBox,
    h("div", { class: "spacer" }),
    h("div", { class: "toolbar-actions" },
      h("button", { type: "button", onclick: newVault }, icon("plus"), "New vault"),
      h("button", { type: "button", class: "primary", onclick: () => openEditor(null) }, icon("plus"), "New login")),
  ];
  const shown = vaultById(shownVaultId());
  const body = h("div", { class: "logins" },
    shown && shown.shared ? shareLine(shown) : null,
    h("div", { class: "panes" }, h("div", { class: "list-pane" }, listPane), detailPane));
  drawWait(fillList(listPane, detailPane));
  return shell("logins", toolbar, body);
}

function openEditor(login, preset) {
  return editEntry(login, preset);
}

function emptyListText(vault) {
  if (query.trim() !== "") {
    return vault
      ? "No logins in “" + vault.name + "” match your search. To search every vault, choose “All logins”."
      : "No logins match your search.";
  }
  return vault
    ? "There are no logins in “" + vault.name + "” yet. Press “New login”, or right-click a login in another vault and " +
      "choose “Move to vault…”."
    : "Your vault is empty. Press “New login”, or import a spreadsheet from Settings.";
}

async function fillList(pane, detail) {
  const mine = ++listSeq;
  const vid = shownVaultId();
  let items;
  try {
    items = await call("list_entries", { query, vaultId: vid });
  } catch (e) {
    if (mine === listSeq) replaceKids(pane, h("p", { class: "empty" }, errText(e)));
    return;
  }
  if (mine !== listSeq || !pane.isConnected) return;
  listed = new Map();
  for (const item of items) listed.set(item.id, item);
  if (items.length === 0) {
    listView = null;
    replaceKids(pane, h("p", { class: "empty" }, emptyListText(vaultById(vid))));
  } else {
    const key = query + "\n" + vid;
    const top = listView && listView.key === key ? listView.top : 0;
    listView = { key, top };
    const showVaultName = multiVault() && !vid;
    const kind = (showVaultName ? "vault " : "") + (items[0].kind || "login");
    drawList(pane, items, top, (item, i) => loginRow(item, i, items, showVaultName, pane, detail), kind);
    const at = items.findIndex((x) => x.id === selectedId);
    if (at >= 0) pane.scrollToIndex(at);
  }
  resumeRowFocus();
  if (detail.dataset.shows !== (selectedId || "") || !detail.firstChild) await showDetail(detail);
  pane.dataset.filled = String(mine);
}

// Draws a long list with only the rows near the visible part in the page. Rows all have one
// height, measured from the first row. A keystroke in the search box redraws the list: the row
// height (kept per kind of first row until the window is resized) and the pane's size are read
// before the old rows go, while the layout is still the painted one, so that a redraw costs the
// browser one layout, not three.
const rowHeights = new Map();

function drawList(pane, items, top, makeRow, kind) {
  let height = pane.clientHeight || window.innerHeight;
  // A new list starts at its top; the same list drawn again goes back to where it was (top).
  if (pane.scrollTop) pane.scrollTop = 0;
  let rowH = rowHeights.get(kind) || 0;
  const inner = h("div", { class: "vlist" });
  if (rowH) inner.style.height = items.length * rowH + "px";
  pane.replaceChildren(inner);
  const rows = new Map();
  const draw = (scrollTop) => {
    if (!pane.isConnected) return;
    if (!rowH) {
      const probe = makeRow(items[0], 0);
      inner.appendChild(probe);
      rowH = probe.offsetHeight || 64;
      probe.remove();
      rowHeights.set(kind, rowH);
      inner.style.height = items.length * rowH + "px";
      height = pane.clientHeight || window.innerHeight;
    }
    const at = scrollTop === undefined ? pane.scrollTop : scrollTop;
    const first = Math.max(0, Math.floor(at / rowH) - 8);
    const last = Math.min(items.length, Math.ceil((at + height) / rowH) + 8);
    for (const [i, el] of rows) {
      if ((i < first || i >= last) && !el.contains(document.activeElement)) {
        el.remove();
        rows.delete(i);
      }
    }
    let next = null;
    for (let i = last - 1; i >= first; i--) {
      let el = rows.get(i);
      if (!el) {
        el = makeRow(items[i], i);
        el.style.top = i * rowH + "px";
        rows.set(i, el);
        inner.insertBefore(el, next);
      }
      next = el;
    }
    if (listView) listView.top = at;
  };
  pane.rowAt = (i) => {
    pane.scrollToIndex(i);
    return rows.get(i) || null;
  };
  pane.scrollToIndex = (i) => {
    if (!rowH) draw();
    const now = pane.scrollTop;
    let to = now;
    if (i * rowH < now) to = i * rowH;
    else if ((i + 1) * rowH > now + height) to = (i + 1) * rowH - height;
    if (to !== now) pane.scrollTop = to;
    draw(to);
  };
  // The row that has the keyboard stays in the page, only moved to its place at the new height:
  // taken out, it would drop the focus to the page's body.
  pane.redrawRows = () => {
    rowH = 0;
    rowHeights.clear();
    for (const [i, el] of rows) {
      if (el.contains(document.activeElement)) continue;
      el.remove();
      rows.delete(i);
    }
    draw();
    for (const [i, el] of rows) el.style.top = i * rowH + "px";
  };
  pane.onscroll = () => {
    height = pane.clientHeight || height;
    draw();
  };
  // Where the pane will stand once the new rows are in: that position, kept within the list.
  const within = (at) => Math.min(at, Math.max(0, items.length * rowH - height));
  draw(rowH ? 0 : undefined);
  if (top) {
    pane.scrollTop = top;
    draw(within(top));
  }
}

window.addEventListener("resize", () => {
  for (const pane of document.querySelectorAll(".list")) if (pane.redrawRows) pane.redrawRows();
});

function loginRow(item, i, items, showVaultName, pane, detail) {
  const passkey = item.kind === "passkey";
  const second = [item.username, item.site].filter((x) => x).join(" · ");
  // The list is one Tab stop: the chosen row (the first when none is), the arrow keys move on.
  const current = Math.max(0, items.findIndex((x) => x.id === selectedId));
  const row = h("button", {
    type: "button", class: ["item", item.id === selectedId && "selected"], tabindex: i === current ? "0" : "-1",
    "data-index": i,
    "aria-current": item.id === selectedId ? "true" : null, draggable: passkey ? null : "true",
  }, avatar(item.title),
  h("span", { class: "lines" },
    h("span", { class: "t" }, h("span", { class: "tt" }, item.title), passkey ? passkeyBadge() : null),
    h("span", { class: "s" }, second),
    showVaultName ? h("span", { class: "vn" }, item.vault) : null));
  const choose = () => {
    selectedId = item.id;
    for (const el of pane.querySelectorAll(".item.selected")) {
      el.classList.remove("selected");
      el.removeAttribute("aria-current");
    }
    for (const el of pane.querySelectorAll(".item[tabindex='0']")) el.tabIndex = -1;
    row.classList.add("selected");
    row.setAttribute("aria-current", "true");
    row.tabIndex = 0;
    showDetail(detail);
  };
  row.addEventListener("click", choose);
  row.addEventListener("keydown", (ev) => {
    let to;
    if (ev.key === "ArrowDown") to = Math.min(items.length - 1, i + 1);
    else if (ev.key === "ArrowUp") to = i - 1;
    else if (ev.key === "Home") to = 0;
    else if (ev.key === "End") to = items.length - 1;
    else return;
    ev.preventDefault();
    if (to < 0) {
      const search = appRoot.querySelector(".search");
      if (search) search.focus();
      return;
    }
    const el = pane.rowAt(to);
    if (el) {
      el.focus();
      el.click();
    }
  });
  row.addEventListener("contextmenu", (ev) => {
    if (passkey) {
      contextMenu(ev, row, passkeyMenu(item));
      return;
    }
    contextMenu(ev, row, [
      multiVault() && { label: "Move to vault…", action: () => moveDialog(item) },
      multiVault() && { label: "Duplicate to vault…", action: () => duplicateDialog(item) },
      { label: "Move to Trash", action: () => trashEntry(item.id) },
    ]);
  });
  if (!passkey) {
    row.addEventListener("dragstart", (ev) => {
      ev.dataTransfer.setData(LOGIN_TYPE, item.id);
      ev.dataTransfer.effectAllowed = "move";
      document.body.classList.add("dragging-login");
      showVaultList(true);
    });
    row.addEventListener("dragend", () => {
      document.body.classList.remove("dragging-login");
      showVaultList(vaultsOpen);
    });
  }
  return row;
}

// ---- The detail -------------------------------------------------------------------------------

let revealTimer = null;

function hideRevealed() {
  clearTimeout(revealTimer);
  revealTimer = null;
}

onLockWipe(hideRevealed);

async function showDetail(pane) {
  hideRevealed();
  const id = selectedId;
  // Until another login's details come, the ones shown take no presses: a press meant for the
  // login just chosen must not copy, show or edit the one before it.
  if (pane.dataset.shows !== (id || "")) pane.inert = true;
  pane.dataset.shows = id || "";
  if (!id) {
    replaceKids(pane, h("p", { class: "empty" }, "Choose a login on the left, or search for one."));
    pane.inert = false;
    return;
  }
  let d;
  try {
    d = await call("get_entry", { id });
  } catch (e) {
    if (selectedId !== id || !pane.isConnected) return;
    selectedId = null;
    pane.dataset.shows = "";
    for (const el of appRoot.querySelectorAll(".item.selected")) el.classList.remove("selected");
    replaceKids(pane, h("p", { class: "empty" }, errText(e)));
    pane.inert = false;
    return;
  }
  if (selectedId !== id || !pane.isConnected) return;
  replaceKids(pane, d.kind === "passkey" ? passkeyDetail(d) : loginDetail(d));
  pane.inert = false;
}

function flashing(button) {
  button.classList.add("flash");
  setTimeout(() => button.classList.remove("flash"), 1000);
}

function ficon(name, label, onPress) {
  const button = h("button", { type: "button", class: "ficon", title: label, "aria-label": label }, icon(name));
  button.addEventListener("click", () => {
    flashing(button);
    onPress(button);
  });
  return button;
}

function frow(label, value, ...actions) {
  return h("div", { class: "frow" },
    h("span", { class: "k" }, label),
    value,
    actions.length ? h("span", { class: "factions" }, actions) : null);
}

async function copy(id, field) {
  const label = field === "password" ? "Password" : "Username";
  try {
    const seconds = await call("copy_field", { id, field });
    toast(label + " copied. It will be cleared from the clipboard in " + countText(seconds, "second") + ".");
  } catch (e) {
    toast(errText(e));
  }
}

function loginDetail(d) {
  const several = multiVault();
  const host = (d.web_hosts || [])[0];
  const head = h("div", { class: "detail-head" },
    avatar(d.title, true),
    h("div", { class: "head-text" },
      h("h2", { class: "detail-title" }, d.title),
      host ? h("button", {
        type: "button", class: "link muted host", title: "Open the website in your browser",
        onclick: () => call("open_website", { id: d.id }).catch((e) => toast(errText(e))),
      }, host) : null),
    h("div", { class: "spacer" }),
    h("button", { type: "button", onclick: () => openEditor(d) }, "Edit"));

  const rows = [];
  if (several) rows.push(frow("Vault", h("span", { class: "v" }, d.vault)));
  rows.push(frow("Username", h("span", { class: "v" }, d.username || "(none)"),
    d.username ? ficon("copy", "Copy username", () => copy(d.id, "username")) : null));
  if (d.has_password) {
    const value = h("span", { class: "v secret" }, BULLETS);
    const hide = () => {
      hideRevealed();
      value.textContent = BULLETS;
      replaceKids(eye, icon("eye"));
      eye.title = "Show password";
      eye.setAttribute("aria-label", "Show password");
    };
    const eye = ficon("eye", "Show password", async () => {
      if (value.textContent !== BULLETS) {
        hide();
        return;
      }
      try {
        const pw = await call("reveal_password", { id: d.id });
        if (!value.isConnected) return;
        value.textContent = pw;
      } catch (e) {
        toast(errText(e));
        return;
      }
      replaceKids(eye, icon("eyeOff"));
      eye.title = "Hide password";
      eye.setAttribute("aria-label", "Hide password");
      hideRevealed();
      revealTimer = setTimeout(hide, 20000);
    });
    rows.push(frow("Password", value, eye, ficon("copy", "Copy password", () => copy(d.id, "password"))));
  } else {
    rows.push(frow("Password", h("span", { class: "v" }, "(none)")));
  }
  const sites = d.websites || [];
  sites.forEach((site, i) => {
    const label = sites.length > 1 ? "Website " + (i + 1) : "Website";
    const lower = label.toLowerCase();
    const open = () => call("open_website", { id: d.id, index: i }).catch((e) => toast(errText(e)));
    const openable = (d.openable || [])[i];
    const value = openable
      ? h("span", { class: "v" }, h("button", {
        type: "button", class: "link", title: "Open " + site + " in your browser", onclick: open,
      }, site))
      : h("span", { class: "v" }, site);
    rows.push(frow(label, value,
      openable ? ficon("external", "Open " + lower + " in your browser", open) : null,
      ficon("copy", "Copy " + lower, async () => {
        try {
          await call("copy_website", { id: d.id, index: i });
          toast("Website copied.");
        } catch (e) {
          toast(errText(e));
        }
      })));
  });
  return [
    head,
    h("div", { class: "card fields" }, rows),
    d.notes ? h("div", { class: "card fields" }, frow("Notes", h("span", { class: "v notes" }, d.notes))) : null,
    host ? null : muted("This login has no web address, so the browser extension can’t offer it. Press Edit to add one.", true),
    h("p", { class: "detail-foot" },
      h("button", { type: "button", class: "link danger", onclick: () => deleteEntry(d) }, "Move to Trash")),
  ];
}

// ---- Trash and undo ---------------------------------------------------------------------------

async function askTrashChosen() {
  try {
    const d = await call("get_entry", { id: selectedId });
    await deleteEntry(d);
  } catch (e) {
    toast(errText(e));
  }
}

async function deleteEntry(d) {
  const yes = await confirmBox("Move “" + d.title + "” to the Trash?",
    "You can restore it from the Trash for 30 days. After that it’s deleted for good.", "Move to Trash", true, true);
  if (yes) await trashEntry(d.id, d.title);
}

function rememberTrashed(record) {
  undoStack.push(record);
  if (undoStack.length > 50) undoStack.shift();
}

async function trashEntry(id, title) {
  try {
    await call("trash_entry", { id });
  } catch (e) {
    toast(errText(e));
    return;
  }
  const item = listed.get(id);
  rememberTrashed({ login: id, title: item ? item.title : (title || "") });
  if (selectedId === id) selectedId = null;
  // The keyboard goes on to the login that takes the moved one's place in the list.
  if (!dialogOpen()) focusNext = { text: "", row: Math.max(0, Array.from(listed.keys()).indexOf(id)) };
  await refreshQuietly();
  toast("Moved to the Trash. You can restore it from there for 30 days, or press " + undoKey() + " to undo.");
}

async function undoTrash() {
  const record = undoStack.pop();
  if (!record) return;
  const onLogins = drawnName === "logins";
  try {
    if (record.login) {
      await call("restore_entry", { id: record.login });
      if (onLogins) selectedId = record.login;
      await refreshQuietly();
      toast(record.title ? "Put “" + record.title + "” back." : "Put the login back.");
    } else if (record.logins > 0) {
      const r = await call("restore_deleted_vault", { id: record.vault });
      if (onLogins) {
        vaultSel = r.id;
        selectedId = null;
      }
      await refreshQuietly();
      toast("Put back the vault “" + r.name + "” with " + (r.count === 1 ? "its login" : "its " + r.count + " logins") +
        "." + renamedText(record.name, r.name));
    } else {
      const id = await call("create_vault", { name: record.name });
      if (onLogins) {
        vaultSel = id;
        selectedId = null;
      }
      await refreshQuietly();
      toast("Put back the vault “" + record.name + "”.");
    }
  } catch (e) {
    undoStack.push(record);
    toast(errText(e));
  }
}

function renamedText(oldName, newName) {
  if (oldName === newName) return "";
  return " You already have a vault called “" + oldName + "”, so this one is called “" + newName + "”.";
}

// ---- The login editor -------------------------------------------------------------------------

async function editEntry(login, preset) {
  const startPassword = async () => {
    if (!login || !login.has_password) return preset || "";
    try {
      return await call("reveal_password", { id: login.id });
    } catch {
      return "";
    }
  };
  const several = multiVault();
  const title = h("input", { type: "text", value: login ? login.title : "", "data-autofocus": true });
  let vaultSelect = null;
  if (several) {
    const presetVault = login ? login.vault_id : (shownVaultId() || defaultVault().id);
    vaultSelect = h("select", null,
      S.vaults.map((v) => h("option", { value: v.id, selected: v.id === presetVault || null }, v.name)));
  }
  const sites = h("textarea", { placeholder: "example.com", value: login ? (login.websites || []).join("\n") : "" });
  setAttrs(sites, NO_ASSIST);
  const user = h("input", { type: "text", value: login ? login.username : "" });
  setAttrs(user, NO_ASSIST);
  const pw = h("input", { type: "password", autocomplete: "new-password", class: "secret-box" });
  pw.value = await startPassword();
  const notes = h("textarea", { value: login ? login.notes : "" });
  const filled = h("p", { class: "muted small", "aria-live": "polite" });
  const err = errorLine(title, sites);
  const saveButton = h("button", { type: "submit", class: "primary" }, "Save");
  return modal((close) => {
    const save = (ev) => {
      ev.preventDefault();
      withButton(saveButton, err, async () => {
        const entry = {
          id: login ? login.id : null,
          title: title.value,
          websites: sites.value.split("\n"),
          username: user.value,
          password: pw.value,
          notes: notes.value,
          vault_id: vaultSelect ? vaultSelect.value : null,
        };
        const id = await call("save_entry", { entry });
        entry.password = "";
        pw.value = "";
        selectedId = id;
        const shown = shownVaultId();
        if (shown && vaultSelect && vaultSelect.value !== shown) vaultSel = vaultSelect.value;
        close(true);
        await refreshQuietly();
        toast("Saved.");
      });
    };
    const form = h("form", { class: "editor", onsubmit: save },
      h("h2", null, login ? "Edit login" : "Add a login"),
      field("Name", title),
      vaultSelect ? field("Vault", vaultSelect) : null,
      field("Website (one per line)", sites),
      muted("The browser extension offers this login only on these exact websites.", true),
      field("Username or email", user),
      field("Password", pw),
      generatorControls("password", pw, () => {
        filled.textContent = "New password filled in. Press Show to see it. It’s kept when you press Save.";
      }),
      filled,
      field("Notes", notes),
      err,
      buttonRow(h("button", { type: "button", onclick: () => close(false) }, "Cancel"), saveButton));
    return form;
  }).then((r) => {
    pw.value = "";
    return r === true;
  });
}
