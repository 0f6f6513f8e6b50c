// Import: the Settings section "Import", the spreadsheet wizard (view "import") and the dialog that
// imports another password manager's export file. Reading, mapping, duplicate checks and the
// commit are the program's; the page shows what it answers (file text only ever as text).

const MAPPING_FIELDS = [
  ["title", "Name of account"], ["website", "Website"], ["username", "Username"], ["email", "Email"],
  ["password", "Password"], ["notes", "Notes"], ["extra", "Show as extra detail"], ["ignore", "Don’t use"],
];

function goesText(n) {
  return n === 1 ? "goes" : "go";
}

function leaveImport() {
  return go({ name: "settings", section: "import" });
}

// ---- The spreadsheet wizard -------------------------------------------------------------------

function importCancel() {
  return h("button", {
    type: "button",
    onclick: async () => {
      await call("cancel_pending").catch(() => {});
      leaveImport();
    },
  }, "Cancel");
}

// A table cell of text from the file: a long one is cut short on screen and shown whole as its tooltip.
function textCell(text) {
  const t = text === null || text === undefined ? "" : String(text);
  return h("td", null, h("div", { class: "cell-text", title: t.length > 60 ? t : null }, t));
}

function importPage(stepText, ...kids) {
  return h("main", { class: "page import-page" },
    h("h1", null, "Import logins into your vault"),
    h("p", { class: "steps" }, stepText),
    kids);
}

// Asks the program for the preview of a sheet; a failure is the caller's to show. keep: the
// control the keyboard goes back to in the new draw (a focusKey).
async function loadPreview(wizard, sheet, headerRow, columns, keep) {
  const preview = await call("preview_mapping", { sheet, headerRow, columns });
  wizard.step = "map";
  wizard.preview = preview;
  wizard.review = null;
  if (keep) focusNext = keep;
  render();
}

function firstSheet(wizard) {
  const sheets = (wizard.inspection && wizard.inspection.sheets) || [];
  return sheets.length ? sheets[0] : "";
}

function pickStep(wizard) {
  const err = errorLine();
  const choose = h("button", { type: "button", class: "primary", "data-autofocus": true }, "Choose file…");
  choose.addEventListener("click", () => withButton(choose, err, async () => {
    const path = await call("pick_file", { purpose: "import" });
    if (!path) return;
    const inspection = await call("inspect_file", { path });
    wizard.path = path;
    wizard.inspection = inspection;
    wizard.fileName = inspection.file_name;
    if (inspection.needs_password) {
      wizard.step = "password";
      render();
      return;
    }
    await loadPreview(wizard, firstSheet(wizard), null, null);
  }));
  return importPage("Step 1 of 3",
    h("p", null, "Pick an Excel (.xlsx or .xls) or CSV file. You’ll match up the columns and review every login before " +
      "anything is added. The file itself isn’t changed."),
    err, buttonRow(importCancel(), choose));
}

function passwordStep(wizard) {
  const err = errorLine();
  const box = h("input", { type: "password", autocomplete: "off", "data-autofocus": true });
  const open = h("button", { type: "button", class: "primary" }, "Open");
  const submit = () => withButton(open, err, async () => {
    const inspection = await call("inspect_file", { path: wizard.path, password: box.value });
    box.value = "";
    wizard.inspection = inspection;
    wizard.fileName = inspection.file_name || wizard.fileName;
    await loadPreview(wizard, firstSheet(wizard), null, null);
  }, "Opening…");
  open.addEventListener("click", submit);
  box.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      if (!open.disabled) submit();
    }
  });
  return importPage("Step 1 of 3",
    h("p", null, "“" + wizard.fileName + "” is encrypted with a password (Excel’s “Encrypt with Password”). Type the " +
      "password you use to open it in Excel."),
    muted("Elvarin decrypts it only in memory to read your logins, and never saves this password."),
    field("Spreadsheet password", box),
    err, buttonRow(importCancel(), open));
}

function protectedWorkbook(inspection) {
  const p = inspection && inspection.protection;
  return Boolean(p && (p.workbook_structure || p.protected_sheet_parts > 0 || p.modify_password));
}

function mappingStep(wizard) {
  const p = wizard.preview;
  const err = errorLine();
  const columns = ((p.mapping && p.mapping.columns) || []).map((c) => ({ column: c.column, header: c.header, field: c.field }));
  // The choices are off while the preview is asked for: the one just changed lets go of the
  // keyboard, which comes back to it, in the new draw or here.
  const reload = (sheet, headerRow, cols) => {
    err.textContent = "";
    const had = focusKey(document.activeElement);
    for (const el of page.querySelectorAll("select")) el.disabled = true;
    return loadPreview(wizard, sheet, headerRow, cols, had).catch((e) => {
      err.textContent = errText(e);
      for (const el of page.querySelectorAll("select")) el.disabled = false;
      if (had) keepFocus(had);
    });
  };

  const sheetSelect = h("select", null, (wizard.inspection.sheets || []).map((name) =>
    h("option", { value: name, selected: name === p.sheet || null }, name)));
  sheetSelect.addEventListener("change", () => reload(sheetSelect.value, null, null));
  const rowSelect = h("select", null);
  const lastRow = Math.max(0, Math.min(p.max_row, 29));
  for (let r = 0; r <= lastRow; r++) {
    put(rowSelect, h("option", { value: String(r), selected: r === p.header_row || null }, "Row " + (r + 1)));
  }
  rowSelect.addEventListener("change", () => reload(p.sheet, Number(rowSelect.value), null));

  const byColumn = new Map(columns.map((c) => [c.column, c]));
  const mapRows = (p.headers || []).map((hd) => {
    const select = h("select", { "aria-label": "Use column " + hd.letter + " as" });
    const current = byColumn.get(hd.column);
    for (const [value, label] of MAPPING_FIELDS) {
      put(select, h("option", { value, selected: (current && current.field === value) || null }, label));
    }
    select.addEventListener("change", () => {
      const edited = columns.map((c) => (c.column === hd.column ? Object.assign({}, c, { field: select.value }) : c));
      if (!byColumn.has(hd.column)) edited.push({ column: hd.column, header: hd.header, field: select.value });
      reload(p.sheet, p.header_row, edited);
    });
    return h("tr", null,
      h("td", null, hd.letter),
      hd.header ? textCell(hd.header) : h("td", null, h("span", { class: "muted" }, "(empty)")),
      h("td", null, select));
  });

  const previewHeading = h("h2", { id: freshId() }, "Preview");
  const preview = [previewHeading];
  if (p.mapping_error) {
    preview.push(notice("error", h("p", null, p.mapping_error)));
  } else {
    preview.push(h("p", null, "Elvarin found " + loginsText(p.total) + ". Here are the first few (passwords hidden):"));
    // Nothing in the preview takes the keyboard, so its box does, named by the heading: a table
    // wider than the window is scrolled with the arrow keys.
    preview.push(h("div", { class: "tablewrap", tabindex: "0", role: "region", "aria-labelledby": previewHeading.id },
      h("table", { class: "import-table" },
        h("thead", null, h("tr", null, ["Row", "Name", "Website", "Username", "Password", "Notes"].map((t) => h("th", null, t)))),
        h("tbody", null, (p.rows || []).map((r) => h("tr", null,
          h("td", null, String(r.row)), textCell(r.title), textCell(r.website), textCell(r.username),
          textCell(r.password), textCell(r.notes)))))));
  }

  const next = h("button", { type: "button", class: "primary", disabled: Boolean(p.mapping_error) || !(p.total > 0) || null },
    "Next: review");
  next.addEventListener("click", () => withButton(next, err, async () => {
    const mapping = { sheet: p.sheet, header_row: p.header_row, columns };
    const review = await call("import_review", { mapping });
    wizard.step = "review";
    wizard.review = (review || []).map((c) => Object.assign({}, c, { ticked: Boolean(c.selected) }));
    wizard.vaultId = defaultVault().id;
    render();
  }));

  const page = importPage("Step 2 of 3",
    h("p", null, "File: " + wizard.fileName + (wizard.inspection.encrypted ? " (encrypted)" : "")),
    protectedWorkbook(wizard.inspection) ? notice("warn", h("p", null, "This workbook has editing protection (such as " +
      "Protect Sheet, Protect Workbook, or a password to modify). That only stops changes in Excel. It isn’t " +
      "encryption, so Elvarin can read the file as normal, and so could anyone else.")) : null,
    h("div", { class: "pair" },
      h("div", null, field("Sheet", sheetSelect)),
      h("div", null, field("Which row has the column names?", rowSelect))),
    h("h2", null, "Match your columns"),
    muted("Elvarin guessed what each column holds. Change any that are wrong."),
    h("div", { class: "tablewrap" }, h("table", { class: "import-table" },
      h("thead", null, h("tr", null, h("th", null, "Column"), h("th", null, "Heading in your file"), h("th", null, "Use as"))),
      h("tbody", null, mapRows))),
    preview,
    err, buttonRow(importCancel(), next));
  return page;
}

function reviewStep(wizard) {
  const err = errorLine();
  const rows = wizard.review;
  const count = h("p", { class: "muted", "aria-live": "polite" });
  const go_ = h("button", { type: "button", class: "primary" });
  const update = () => {
    const n = rows.filter((r) => r.ticked).length;
    count.textContent = n + " of " + rows.length + " selected";
    go_.textContent = "Import " + n + (n === 1 ? " login" : " logins");
    go_.disabled = n === 0;
  };
  let vaultSelect = null;
  if (multiVault()) {
    if (!vaultById(wizard.vaultId)) wizard.vaultId = defaultVault().id;
    vaultSelect = h("select", null, S.vaults.map((v) => h("option", { value: v.id, selected: v.id === wizard.vaultId || null }, v.name)));
    vaultSelect.addEventListener("change", () => {
      wizard.vaultId = vaultSelect.value;
    });
  }
  const body = rows.map((r) => {
    const box = h("input", { type: "checkbox", checked: r.ticked || null, "aria-label": "Import " + r.title });
    box.addEventListener("change", () => {
      r.ticked = box.checked;
      update();
    });
    return h("tr", null,
      h("td", { class: "tick" }, box), h("td", null, String(r.row)), textCell(r.title), textCell(r.website),
      textCell(r.username), textCell((r.warnings || []).join(" ")));
  });
  go_.addEventListener("click", () => withButton(go_, err, async () => {
    const indexes = rows.filter((r) => r.ticked).map((r) => r.index);
    const several = multiVault();
    const target = several ? vaultById(wizard.vaultId) || defaultVault() : null;
    const n = await call("import_commit", { indexes, vaultId: several ? target.id : "" });
    view = { name: "home" };
    selectedId = null;
    query = "";
    vaultSel = several ? target.id : "";
    await refreshQuietly();
    toast(several
      ? "Imported " + loginsText(n) + " into “" + target.name + "”. Your original file was not changed."
      : "Imported " + loginsText(n) + " into your vault. Your original file was not changed.");
  }));
  update();
  return importPage("Step 3 of 3",
    h("p", null, "Tick the logins to add to your vault. Logins that look like ones you already have start unticked."),
    vaultSelect ? field("Which vault should they go into?", vaultSelect) : null,
    count,
    h("div", { class: "tablewrap" }, h("table", { class: "import-table review-table" },
      h("thead", null, h("tr", null, ["Import", "Row", "Name", "Website", "Username", "Notes"].map((t) => h("th", null, t)))),
      h("tbody", null, body))),
    err, buttonRow(importCancel(), go_));
}

function importWizard() {
  const wizard = view;
  if (wizard.step === "password" && wizard.path) return passwordStep(wizard);
  if (wizard.step === "map" && wizard.preview) return mappingStep(wizard);
  if (wizard.step === "review" && wizard.review) return reviewStep(wizard);
  return pickStep(wizard);
}

// ---- Another manager's export file ------------------------------------------------------------

const EXPORT_STEPS = {
  Bitwarden: [
    "Open Bitwarden and sign in. You can use the Bitwarden app on this computer or the Bitwarden website.",
    "Find “Export vault”. In the Bitwarden app, it’s in the File menu. On the Bitwarden website, it’s under Tools.",
    "For the file format, choose “.json”. Don’t choose “.json (Encrypted)”, because Elvarin can’t open that one. " +
      "(“.csv” works too, but it leaves out some details.)",
    "Type your Bitwarden master password if it asks for it, then save the file somewhere easy to find, like your Desktop.",
  ],
  "1Password": [
    "Open the 1Password app on this computer and unlock it.",
    "Click the “…” button at the top of the list on the left, choose “Export”, then choose your account.",
    "Type your 1Password password if it asks for it. For the file format, choose “1PUX”. (“CSV” works too, but it " +
      "leaves out some details.)",
    "Save the file somewhere easy to find, like your Desktop.",
  ],
};

function radioChoices(groupLabel, choices, current, onPick) {
  const name = freshId();
  return h("div", { class: "choice-list", role: "radiogroup", "aria-label": groupLabel }, choices.map((c) => {
    const input = h("input", { type: "radio", name, value: c.value, checked: c.value === current || null });
    input.addEventListener("change", () => {
      if (input.checked) onPick(c.value);
    });
    const hintId = c.hint ? freshId() : null;
    if (hintId) input.setAttribute("aria-describedby", hintId);
    return h("label", { class: "check" }, input,
      h("span", null, c.label, c.hint ? h("span", { class: "muted small hint", id: hintId }, c.hint) : null));
  }));
}

function skippedParagraphs(r) {
  const reasons = r.skip_reasons || [];
  if (reasons.length === 0) return [];
  return [
    ...reasons.map((t) => h("p", null, t)),
    h("p", null, (r.skipped === 1 ? "It’s" : "They’re") + " still in " + r.source + ", so nothing is lost."),
  ];
}

function foundText(r) {
  if (r.notes > 0) {
    return "Elvarin found " + countText(r.logins, "login") + " and " + countText(r.notes, "secure note") + " to import.";
  }
  return "Elvarin found " + countText(r.logins, "login") + " to import.";
}

function pmImportDialog() {
  const d = { step: 1, manager: "Bitwarden", result: null, skipDuplicates: true, byGroup: false, vaultId: "", error: "" };
  let holder = null;
  let closeWith = null;

  const vaultList = () => (S && Array.isArray(S.vaults) && S.vaults.length ? S.vaults : [defaultVault()]);
  const chosenVault = () => {
    const list = vaultList();
    return list.find((v) => v.id === d.vaultId) || list.find((v) => v.default) || list[0];
  };
  const cancelButton = () => h("button", { type: "button", onclick: () => closeWith(null) }, "Cancel");
  const backButton = (onclick) => h("button", { type: "button", onclick }, "Back");

  // Draws a step: its heading names the dialog and takes the focus (or the step's own focused
  // button does), and the dialog scrolls back to its top. A step drawn again for a choice made in
  // it (keep: the focusKey of that choice) keeps the focus on the choice, and its place.
  const show = (step, keep) => {
    d.step = step;
    const box = holder.closest(".modal");
    const top = box ? box.scrollTop : 0;
    holder.replaceChildren();
    put(holder, drawStep());
    const heading = holder.querySelector("h2");
    if (heading) {
      heading.id = heading.id || freshId();
      heading.tabIndex = -1;
      if (box) box.setAttribute("aria-labelledby", heading.id);
    }
    const again = keep ? Array.from(holder.querySelectorAll(FOCUSABLE)).find((x) => focusKey(x).text === keep.text) : null;
    const first = again || holder.querySelector("button[data-autofocus]") || heading;
    if (first) first.focus({ preventScroll: Boolean(again) });
    if (box) box.scrollTop = again ? top : 0;
  };

  const stepLine = () => h("p", { class: "steps" }, "Step " + d.step + " of 4");

  function stepOne() {
    return [
      stepLine(),
      h("h2", { tabindex: "-1", "data-autofocus": true }, "Which password manager are you moving from?"),
      h("p", null, "Elvarin can copy your logins from a file you save from Bitwarden or 1Password. You’ll see what’s in " +
        "the file before anything is added."),
      radioChoices("Password manager", [{ value: "Bitwarden", label: "Bitwarden" }, { value: "1Password", label: "1Password" }],
        d.manager, (v) => {
          d.manager = v;
        }),
      buttonRow(cancelButton(), h("button", { type: "button", class: "primary", onclick: () => show(2) }, "Next")),
    ];
  }

  function stepTwo() {
    const err = errorLine();
    const choose = h("button", { type: "button", class: "primary", "data-autofocus": true }, "Choose the exported file…");
    choose.addEventListener("click", () => withButton(choose, err, async () => {
      const path = await call("pick_file", { purpose: "export" });
      if (!path) return;
      d.result = await call("inspect_export", { path });
      d.skipDuplicates = true;
      d.byGroup = false;
      show(3);
    }));
    return [
      stepLine(),
      h("h2", null, "Save your logins from " + d.manager + " as a file"),
      steps(EXPORT_STEPS[d.manager]),
      notice("warn", h("p", null, "The file isn’t locked: anyone who opens it can read your passwords. Keep it on this " +
        "computer, and delete it when you’ve finished here. Elvarin will remind you.")),
      h("p", null, "When you have the file, choose it here. Elvarin only reads it. It doesn’t change it."),
      err,
      buttonRow(cancelButton(), backButton(() => show(1)), choose),
    ];
  }

  function stepThree() {
    const r = d.result;
    const back = backButton(async () => {
      await call("cancel_pending").catch(() => {});
      d.result = null;
      show(2);
    });
    if (r.logins + r.notes === 0) {
      return [
        stepLine(),
        h("h2", null, "There’s nothing in this file to import"),
        h("p", null, "“" + r.file_name + "” is a " + r.format + ", but it has no logins or secure notes in it."),
        skippedParagraphs(r),
        buttonRow(cancelButton(), h("button", {
          type: "button", class: "primary",
          onclick: async () => {
            await call("cancel_pending").catch(() => {});
            d.result = null;
            show(2);
          },
        }, "Choose a different file")),
      ];
    }
    const parts = [
      stepLine(),
      h("h2", null, "Here’s what’s in the file"),
      h("p", null, "“" + r.file_name + "” is a " + r.format + "."),
      h("p", null, bold(foundText(r))),
      r.notes > 0 ? h("p", null, "Each secure note becomes a login with just a name and notes.") : null,
      skippedParagraphs(r),
      r.with_totp > 0 ? h("p", null, (r.with_totp === 1 ? "1 login has" : r.with_totp + " logins have") +
        " a key for making one-time codes (sometimes called two-step verification). Elvarin can’t make these codes, so " +
        "it keeps each key in the login’s notes. You can copy it from there into an authenticator app.") : null,
    ];
    if (r.duplicate_count > 0) {
      const several = multiVault();
      const listed = (r.duplicates || []).map((dup) => {
        const detail = [dup.username, dup.website].filter(Boolean).join(", ");
        return h("li", null,
          bold(dup.title), detail ? " (" + detail + ")" : "",
          h("span", { class: "muted" }, " Already in Elvarin as “" + dup.existing + "”" +
            (several && dup.vault ? " in “" + dup.vault + "”" : "") + ". " +
            (dup.same_password ? "The password is the same." : "The password is different.")));
      });
      const rest = r.duplicate_count - listed.length;
      parts.push(
        h("h3", null, r.duplicate_count === 1 ? "1 login looks like one you already have"
          : r.duplicate_count + " logins look like ones you already have"),
        h("p", null, "They have the same website (or the same name) and the same username as a login in your vault."),
        h("ul", { class: "dup-list", tabindex: "0", "aria-label": "Logins you may already have" }, listed),
        rest > 0 ? muted("And " + rest + " more.") : null,
        radioChoices("Logins you already have", [
          { value: "skip", label: "Leave them out (recommended)", hint: "You keep the logins already in Elvarin, just as they are." },
          {
            value: "keep", label: "Import them anyway, and keep both",
            hint: "Choose this if a password is different and you’re not sure which one is right. You can delete the one " +
              "you don’t need later.",
          },
        ], d.skipDuplicates ? "skip" : "keep", (v) => {
          d.skipDuplicates = v === "skip";
        }));
    }
    parts.push(buttonRow(cancelButton(), back, h("button", { type: "button", class: "primary", onclick: () => show(4) }, "Next")));
    return parts;
  }

  function whereTo() {
    const r = d.result;
    const err = errorLine();
    err.textContent = d.error || "";
    d.error = "";
    const word = r.group_word || "folder";
    const groups = r.groups || [];
    const n = r.logins + r.notes - (d.skipDuplicates ? r.duplicate_count : 0);
    const vaults = vaultList();
    d.vaultId = chosenVault().id;
    const redraw = () => show(4, focusKey(document.activeElement));
    const parts = [stepLine(), h("h2", null, "Where should they go?")];
    if (groups.length > 0) {
      parts.push(radioChoices("Where to put them", [
        { value: "one", label: "Put them all in one vault" },
        {
          value: "each", label: "Make a vault for each " + r.source + " " + word,
          hint: "Logins in the same " + word + " stay together. If you already have a vault with the same name, they go into that one.",
        },
      ], d.byGroup ? "each" : "one", (v) => {
        d.byGroup = v === "each";
        redraw();
      }));
    }
    if (vaults.length > 1 || groups.length > 0) {
      const select = h("select", null, vaults.map((v) => h("option", { value: v.id, selected: v.id === d.vaultId || null }, v.name)));
      select.addEventListener("change", () => {
        d.vaultId = select.value;
        if (d.byGroup) redraw();
      });
      parts.push(field(d.byGroup ? "Logins that aren’t in a " + word + " go into" : "Put them in this vault", select));
    } else {
      parts.push(h("p", null, "They’ll go into “" + chosenVault().name + "”."));
    }
    if (d.byGroup) {
      const plan = groups.map((g) => h("li", null, countText(g.count, "login") + " in “" + g.name + "” " + goesText(g.count) +
        " into " + (g.vault_id ? "your “" + g.vault + "” vault." : "a new vault called “" + g.name + "”.")));
      if (r.ungrouped > 0) {
        plan.push(h("li", null, countText(r.ungrouped, "login") + " not in a " + word + " " + goesText(r.ungrouped) +
          " into “" + chosenVault().name + "”."));
      }
      parts.push(h("ul", { class: "plan-list", tabindex: "0", "aria-label": "Where each " + word + " goes" }, plan));
    }
    if (n <= 0) parts.push(h("p", null, "You already have all of these logins, so there’s nothing left to add."));
    const go4 = h("button", { type: "button", class: "primary", disabled: n <= 0 || null },
      n > 0 ? "Import " + loginsText(n) : "Nothing to import");
    go4.addEventListener("click", async () => {
      go4.disabled = true;
      err.textContent = "";
      try {
        const done = await call("import_export_commit", { vaultId: d.vaultId, byGroup: d.byGroup, skipDuplicates: d.skipDuplicates });
        d.done = done;
        show(5);
      } catch (e) {
        d.error = errText(e);
        try {
          await fetchState();
        } catch {
          // the old state document stays
        }
        show(4);
      }
    });
    parts.push(err, buttonRow(cancelButton(), backButton(() => show(3)), go4));
    return parts;
  }

  function resultPage() {
    const r = d.done;
    const into = (v) => (v.new ? "a new vault called " : "") + "“" + v.name + "”";
    const received = (r.vaults || []).filter((v) => v.count > 0);
    const parts = [h("h2", null, "Your logins are in Elvarin")];
    if (received.length === 1) {
      parts.push(h("p", null, "Imported " + loginsText(r.imported) + " into " + into(received[0]) + "."));
    } else {
      parts.push(h("p", null, "Imported " + loginsText(r.imported) + "."));
      if (received.length > 1) parts.push(h("ul", null, received.map((v) => h("li", null, loginsText(v.count) + " into " + into(v)))));
    }
    if (r.skipped_duplicates > 0) {
      parts.push(h("p", null, r.skipped_duplicates === 1 ? "1 login you already had was left out."
        : r.skipped_duplicates + " logins you already had were left out."));
    }
    parts.push(notice("warn",
      h("p", null, bold("Now please delete the file you exported.")),
      h("p", null, "It isn’t locked, so anyone who opens it can read your passwords. It’s called “" + r.file_name +
        "”, and it’s in this folder: " + r.folder),
      h("p", null, "Delete it, then " + "empty the Recycle Bin" + " so it’s really gone. Your logins are safe in Elvarin now.")));
    parts.push(buttonRow(h("button", { type: "button", class: "primary", "data-autofocus": true, onclick: () => closeWith(r) }, "Done")));
    return parts;
  }

  function drawStep() {
    if (d.step === 2) return stepTwo();
    if (d.step === 3) return stepThree();
    if (d.step === 4) return whereTo();
    if (d.step === 5) return resultPage();
    return stepOne();
  }

  return modal((close) => {
    closeWith = close;
    holder = h("div", { class: "pm-import" }, stepOne());
    return holder;
  }).then(async (result) => {
    if (!result) {
      await call("cancel_pending").catch(() => {});
      return;
    }
    const received = (result.vaults || []).filter((v) => v.count > 0);
    view = { name: "home" };
    selectedId = null;
    query = "";
    try {
      await fetchState();
    } catch {
      // the old state document stays
    }
    vaultSel = multiVault() && received.length === 1 ? received[0].id : "";
    render();
  });
}

// ---- Settings › Import ------------------------------------------------------------------------

function importSettings() {
  const fromExport = h("button", { type: "button", onclick: () => pmImportDialog() }, "Import from Bitwarden or 1Password…");
  return [
    card(
      h("h2", null, "From Bitwarden or 1Password"),
      h("p", null, "Moving from another password manager? Save your logins from it as a file, and Elvarin copies them " +
        "into your vault. You’ll see what’s in the file before anything is added."),
      h("div", { class: "row" }, fromExport)),
    card(
      h("h2", null, "From a spreadsheet"),
      h("p", null, "Copy logins from an Excel or CSV spreadsheet into your vault. You’ll match up the columns and review " +
        "the list before anything is added. The spreadsheet isn’t changed. You may want to delete it securely " +
        "afterwards."),
      h("div", { class: "row" }, h("button", { type: "button", onclick: () => go({ name: "import", step: "pick" }) },
        "Import from a spreadsheet…"))),
  ];
}

defineView("import", importWizard);
defineSection("import", {
  icon: "table", colour: "c4", title: "Import", sub: () => "Spreadsheets, Bitwarden, 1Password", body: importSettings,
});
