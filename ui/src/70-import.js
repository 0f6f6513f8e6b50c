// Import: the Settings section "Import" and the spreadsheet wizard (view "import"). This file is
// the whole of the page's import side; the steps after choosing a file come with the import
// screens.

function importSettings() {
  const fromExport = h("button", { type: "button" }, "Import from Bitwarden or 1Password…");
  fromExport.addEventListener("click", () => withButton(fromExport, null, async () => {
    const path = await call("pick_file", { purpose: "export" });
    if (!path) return;
    try {
      await call("inspect_export", { path });
    } finally {
      await call("cancel_pending").catch(() => {});
    }
  }));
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

function importWizard() {
  const err = errorLine();
  const choose = h("button", { type: "button", class: "primary", "data-autofocus": true }, "Choose file…");
  choose.addEventListener("click", () => withButton(choose, err, async () => {
    const path = await call("pick_file", { purpose: "import" });
    if (!path) return;
    await call("inspect_file", { path });
  }));
  const cancel = h("button", {
    type: "button",
    onclick: async () => {
      await call("cancel_pending").catch(() => {});
      go({ name: "settings", section: "import" });
    },
  }, "Cancel");
  return h("main", { class: "page" },
    h("h1", null, "Import logins into your vault"),
    h("p", { class: "steps" }, "Step 1 of 3"),
    h("p", null, "Pick an Excel (.xlsx or .xls) or CSV file. You’ll match up the columns and review every login before " +
      "anything is added. The file itself isn’t changed."),
    err, buttonRow(cancel, choose));
}

defineView("import", importWizard);
defineSection("import", {
  icon: "table", colour: "c4", title: "Import", sub: () => "Spreadsheets, Bitwarden, 1Password", body: importSettings,
});
