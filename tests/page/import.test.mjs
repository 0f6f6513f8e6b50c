// Import: the spreadsheet wizard from choosing a file (the dialog's answer queued) through the
// column mapping and the review to the logins on the Logins page; cancelling midway leaves
// nothing pending; another manager's export through its four-step dialog, by folder, with a
// duplicate left out; and a file with nothing new in it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import {
  drawn, drawnAfter, launch, openPage, row, shot, shows, startHarness, tempDir, toastAfter, vaultWith,
} from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const LIBREOFFICE_XLSX = path.resolve(here, "../../app/importflow/testdata/lo_accounts.xlsx");

let browser;
let dir;
before(async () => {
  browser = await launch();
  dir = tempDir("elvarin-import-");
});
after(async () => {
  await browser.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

const MAIL = { title: "Mail", websites: ["https://mail.example.com"], username: "ann", password: "old" };

async function openImportSettings(page) {
  await drawn(page, "logins");
  await drawnAfter(page, "settings", () => page.keyboard.press("Control+Comma"));
  await drawnAfter(page, "settings", () => row(page, "Import").click());
}

async function startWizard(page, h, file) {
  await openImportSettings(page);
  await drawnAfter(page, "import", () => page.getByRole("button", { name: "Import from a spreadsheet…" }).click());
  assert.equal(await page.locator(".steps").textContent(), "Step 1 of 3");
  await h.control("POST", "dialog", file);
  await page.getByRole("button", { name: "Choose file…" }).click();
  await page.locator(".steps").filter({ hasText: "Step 2 of 3" }).waitFor();
}

async function tableRows(page, table) {
  return page.locator(table + " tbody tr").evaluateAll((rows) =>
    rows.map((r) => Array.from(r.querySelectorAll("td")).map((td) => td.textContent)));
}

test("a spreadsheet through mapping and review into the vault", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h, [MAIL]);
    const csv = path.join(dir, "logins.csv");
    fs.writeFileSync(csv, "Name,Website,Username,Password,Notes\n" +
      "Mail,https://mail.example.com,ann,pw1,\n" +
      "Bank,https://bank.example,bob,pw2,Card in the drawer\n" +
      "<b>Shop</b>,shop.example,carol,pw3,\n");
    const page = await openPage(browser, h.base);
    await startWizard(page, h, csv);
    const dialogs = await h.control("GET", "dialogs");
    assert.equal(dialogs.at(-1).title, "Choose a spreadsheet to import");

    assert.equal(await page.getByText(/^File: /).textContent(), "File: logins.csv");
    assert.equal(await page.getByLabel("Sheet").inputValue(), "logins");
    // Rows 0 to 3 of the sheet are offered as the header row.
    assert.deepEqual(await page.getByLabel("Which row has the column names?").locator("option").allTextContents(),
      ["Row 1", "Row 2", "Row 3", "Row 4"]);
    const guesses = [];
    for (const letter of ["A", "B", "C", "D", "E"]) guesses.push(await page.getByLabel("Use column " + letter + " as").inputValue());
    assert.deepEqual(guesses, ["title", "website", "username", "password", "notes"]);
    assert.deepEqual(await page.getByLabel("Use column A as").locator("option").allTextContents(),
      ["Name of account", "Website", "Username", "Email", "Password", "Notes", "Show as extra detail", "Don’t use"]);
    await page.getByText("Elvarin found 3 logins. Here are the first few (passwords hidden):").waitFor();
    const preview = await tableRows(page, ".import-table:not(:has(select))");
    assert.equal(preview.length, 3);
    assert.deepEqual(preview[1], ["3", "Bank", "https://bank.example", "bob", "••••••••", "Card in the drawer"]);
    // File text is shown as text, never as markup.
    assert.equal(preview[2][1], "<b>Shop</b>");
    assert.equal(await page.locator(".import-table b").count(), 0);
    await shot(page, "import-map");

    // A column's use changed: the preview follows with the same sheet and header row.
    await page.getByLabel("Use column E as").selectOption("ignore");
    await page.waitForFunction(() => document.querySelectorAll(".import-table tbody tr td:last-child")[5]?.textContent === "");
    assert.equal(await page.getByLabel("Use column E as").inputValue(), "ignore");
    assert.equal((await tableRows(page, ".import-table:not(:has(select))"))[1][5], "");
    // Row 2 as the header row: the columns guessed afresh from it, the choice kept.
    await page.getByLabel("Which row has the column names?").selectOption("1");
    await page.waitForFunction(() => document.querySelector("main select:not([disabled])") !== null &&
      document.querySelectorAll("main .pair select")[1].value === "1");
    // A data row as the header: no column is guessed as the name or the website.
    await shows(page.locator(".notice.error"), "Choose which column holds the name of the account or the website.");
    assert.equal(await page.getByRole("button", { name: "Next: review" }).isDisabled(), true);
    await shot(page, "import-map-row2");
    await page.getByLabel("Which row has the column names?").selectOption("0");
    await page.getByText("Elvarin found 3 logins. Here are the first few (passwords hidden):").waitFor();
    await page.getByLabel("Use column E as").selectOption("ignore");
    await page.waitForFunction(() => document.querySelectorAll(".import-table tbody tr td:last-child")[5]?.textContent === "");

    await page.getByRole("button", { name: "Next: review" }).click();
    await page.locator(".steps").filter({ hasText: "Step 3 of 3" }).waitFor();
    await page.getByText("Tick the logins to add to your vault. Logins that look like ones you already have start unticked.").waitFor();
    assert.equal(await page.getByLabel("Which vault should they go into?").count(), 0, "one vault: no choice");
    // The login the vault already has starts unticked, with its warning.
    assert.equal(await page.getByLabel("Import Mail").isChecked(), false);
    assert.equal(await page.getByLabel("Import Bank").isChecked(), true);
    assert.notEqual((await tableRows(page, ".review-table"))[0][5], "");
    await page.getByText("2 of 3 selected").waitFor();
    const importButton = page.locator("main .row.end button.primary");
    assert.equal(await importButton.textContent(), "Import 2 logins");
    await shot(page, "import-review");
    // Nothing ticked: the button is off; one ticked: the singular.
    await page.getByLabel("Import Bank").uncheck();
    await page.getByLabel("Import <b>Shop</b>").uncheck();
    await page.getByText("0 of 3 selected").waitFor();
    assert.equal(await importButton.textContent(), "Import 0 logins");
    assert.equal(await importButton.isDisabled(), true);
    await page.getByLabel("Import Bank").check();
    assert.equal(await importButton.textContent(), "Import 1 login");
    await page.getByLabel("Import <b>Shop</b>").check();
    await toastAfter(page, "Imported 2 logins into your vault. Your original file was not changed.", () => drawnAfter(page, "logins", () => importButton.click()));
    await row(page, "Bank").waitFor();
    await row(page, "<b>Shop</b>").waitFor();
    assert.equal(await row(page, "Mail").count(), 1, "the duplicate was left out");
    await shot(page, "import-done");
    // The import is over: nothing is left to commit again.
    await assert.rejects(h.invoke("import_commit", { indexes: [0], vaultId: "" }), /Nothing to import\. Start again\./);
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("a spreadsheet with one login: the counts agree with the number", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h, []);
    const csv = path.join(dir, "one.csv");
    fs.writeFileSync(csv, "Name,Website,Username,Password\nBank,https://bank.example,bob,pw2\n");
    const page = await openPage(browser, h.base);
    await startWizard(page, h, csv);
    await page.getByText("Elvarin found 1 login. Here are the first few (passwords hidden):").waitFor();
    await page.getByRole("button", { name: "Next: review" }).click();
    await page.getByText("1 of 1 selected").waitFor();
    assert.equal(await page.locator("main .row.end button.primary").textContent(), "Import 1 login");
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("a LibreOffice workbook into the second of two vaults; cancelling midway leaves nothing pending", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h, []);
    const work = await h.invoke("create_vault", { name: "Work" });
    const page = await openPage(browser, h.base);

    // Cancelled on the mapping step: back in Settings › Import, nothing pending.
    await startWizard(page, h, LIBREOFFICE_XLSX);
    await drawnAfter(page, "settings", () => page.getByRole("button", { name: "Cancel" }).click());
    await page.getByRole("button", { name: "Import from a spreadsheet…" }).waitFor();
    await assert.rejects(h.invoke("import_review", { mapping: { sheet: "Accounts", header_row: 0, columns: [] } }),
      /Choose a file first\.|Nothing to import/);

    // Cancelled on the review step the same way.
    await drawnAfter(page, "import", () => page.getByRole("button", { name: "Import from a spreadsheet…" }).click());
    await h.control("POST", "dialog", LIBREOFFICE_XLSX);
    await page.getByRole("button", { name: "Choose file…" }).click();
    await page.locator(".steps").filter({ hasText: "Step 2 of 3" }).waitFor();
    await page.getByRole("button", { name: "Next: review" }).click();
    await page.locator(".steps").filter({ hasText: "Step 3 of 3" }).waitFor();
    await drawnAfter(page, "settings", () => page.getByRole("button", { name: "Cancel" }).click());
    await assert.rejects(h.invoke("import_commit", { indexes: [0], vaultId: "" }), /Nothing to import\. Start again\./);
    assert.equal((await h.invoke("get_state")).vaults.find((v) => v.id === work).count, 0);

    // Again, into "Work".
    await drawnAfter(page, "import", () => page.getByRole("button", { name: "Import from a spreadsheet…" }).click());
    await h.control("POST", "dialog", LIBREOFFICE_XLSX);
    await page.getByRole("button", { name: "Choose file…" }).click();
    await page.locator(".steps").filter({ hasText: "Step 2 of 3" }).waitFor();
    assert.equal(await page.getByText(/^File: /).textContent(), "File: lo_accounts.xlsx");
    const found = Number(/Elvarin found (\d+) logins/.exec(await page.getByText(/^Elvarin found/).textContent())[1]);
    assert.ok(found > 0);
    await page.getByRole("button", { name: "Next: review" }).click();
    await page.locator(".steps").filter({ hasText: "Step 3 of 3" }).waitFor();
    const vaultChoice = page.getByLabel("Which vault should they go into?");
    assert.equal(await vaultChoice.locator("option:checked").textContent(), "My Vault");
    await vaultChoice.selectOption(work);
    const ticked = await page.locator(".review-table input:checked").count();
    await toastAfter(page, "Imported " + (ticked === 1 ? "1 login" : ticked + " logins") + " into “Work”. Your original file was not changed.",
      () => drawnAfter(page, "logins", () => page.locator("main .row.end button.primary").click()));
    // The Logins page shows the vault they went into.
    assert.equal(await page.getByRole("searchbox").getAttribute("placeholder"), "Search “Work” by name, website or username");
    assert.equal(await page.locator(".list .item").count(), ticked);
    assert.equal((await h.invoke("get_state")).vaults.find((v) => v.id === work).count, ticked);
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("a workbook encrypted with a password asks for it", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h, []);
    const page = await openPage(browser, h.base);
    await openImportSettings(page);
    await drawnAfter(page, "import", () => page.getByRole("button", { name: "Import from a spreadsheet…" }).click());
    await h.control("POST", "dialog", "/work/shared/data/office/example_password.xlsx");
    await page.getByRole("button", { name: "Choose file…" }).click();
    await page.getByText("“example_password.xlsx” is encrypted with a password (Excel’s “Encrypt with Password”). Type the password you use to open it in Excel.").waitFor();
    await page.getByText("Elvarin decrypts it only in memory to read your logins, and never saves this password.").waitFor();
    const box = page.getByLabel("Spreadsheet password", { exact: true });
    assert.equal(await page.evaluate(() => document.activeElement.type), "password");
    await box.fill("not it");
    await box.press("Enter");
    await page.locator(".error-text").filter({ hasText: /./ }).waitFor();
    assert.equal(await page.locator(".steps").textContent(), "Step 1 of 3");
    await shot(page, "import-password");
    await box.fill("Password1234_");
    await page.getByRole("button", { name: "Open" }).click();
    await page.locator(".steps").filter({ hasText: "Step 2 of 3" }).waitFor();
    assert.equal(await page.getByText(/^File: /).textContent(), "File: example_password.xlsx (encrypted)");
    await drawnAfter(page, "settings", () => page.getByRole("button", { name: "Cancel" }).click());
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

function bitwarden(items, folders = []) {
  return JSON.stringify({ encrypted: false, folders, items });
}

const login = (id, name, uri, username, extra = {}) => Object.assign({
  id, type: 1, name, notes: null, folderId: null, login: { uris: [{ uri }], username, password: "pw-" + id, totp: null },
}, extra);

test("a Bitwarden export through the four steps, a vault per folder, a duplicate left out", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h, [MAIL]);
    const file = path.join(dir, "bitwarden_export.json");
    fs.writeFileSync(file, bitwarden([
      login("1", "Mail", "https://mail.example.com", "ann"),
      login("2", "Build server", "https://ci.example.com", "ci-bot", { folderId: "w" }),
      login("3", "Company wiki", "https://wiki.example.com", "ann.smith", { folderId: "w" }),
      login("4", "Forum", "https://forum.example", "annie", {
        login: { uris: [{ uri: "https://forum.example" }], username: "annie", password: "x", totp: "JBSWY3DPEHPK3PXP" },
      }),
      { id: "5", type: 2, name: "Alarm code", notes: "1234", secureNote: { type: 0 }, folderId: null },
      { id: "6", type: 3, name: "Visa", card: { number: "4111111111111111" }, folderId: null },
    ], [{ id: "w", name: "Work" }]));
    const page = await openPage(browser, h.base);
    await openImportSettings(page);
    await page.getByRole("button", { name: "Import from Bitwarden or 1Password…" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("heading", { name: "Which password manager are you moving from?" }).waitFor();
    assert.equal(await dialog.locator(".steps").textContent(), "Step 1 of 4");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Which password manager are you moving from?");
    assert.equal(await dialog.getByLabel("Bitwarden").isChecked(), true);
    await dialog.getByLabel("1Password").check();
    await dialog.getByRole("button", { name: "Next" }).click();
    await dialog.getByRole("heading", { name: "Save your logins from 1Password as a file" }).waitFor();
    assert.equal(await dialog.locator("ol li").first().textContent(), "Open the 1Password app on this computer and unlock it.");
    await dialog.getByRole("button", { name: "Back" }).click();
    await dialog.getByLabel("Bitwarden").check();
    await dialog.getByRole("button", { name: "Next" }).click();
    await dialog.getByRole("heading", { name: "Save your logins from Bitwarden as a file" }).waitFor();
    assert.equal(await dialog.locator(".steps").textContent(), "Step 2 of 4");
    assert.equal(await dialog.locator("ol li").count(), 4);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Choose the exported file…");

    // No file chosen: nothing happens.
    await h.control("POST", "dialog", "");
    await dialog.getByRole("button", { name: "Choose the exported file…" }).click();
    await page.waitForTimeout(200);
    await dialog.getByRole("heading", { name: "Save your logins from Bitwarden as a file" }).waitFor();

    await h.control("POST", "dialog", file);
    await dialog.getByRole("button", { name: "Choose the exported file…" }).click();
    await dialog.getByRole("heading", { name: "Here’s what’s in the file" }).waitFor();
    assert.equal((await h.control("GET", "dialogs")).at(-1).title, "Choose the file you exported");
    assert.equal(await dialog.locator(".steps").textContent(), "Step 3 of 4");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Here’s what’s in the file");
    await dialog.getByText("Elvarin found 4 logins and 1 secure note to import.").waitFor();
    await dialog.getByText("Each secure note becomes a login with just a name and notes.").waitFor();
    await dialog.getByText("It’s still in Bitwarden, so nothing is lost.").waitFor();
    await dialog.getByText("1 login has a key for making one-time codes (sometimes called two-step verification). Elvarin can’t make these codes, so it keeps each key in the login’s notes. You can copy it from there into an authenticator app.").waitFor();
    await dialog.getByRole("heading", { name: "1 login looks like one you already have" }).waitFor();
    assert.equal(await dialog.locator(".dup-list li").textContent(),
      "Mail (ann, mail.example.com) Already in Elvarin as “Mail”. The password is different.");
    assert.equal(await dialog.getByLabel("Leave them out (recommended)").isChecked(), true);
    await shot(page, "import-export-step3");

    // Back from here drops the inspected file; choosing it again inspects it again.
    await dialog.getByRole("button", { name: "Back" }).click();
    await dialog.getByRole("heading", { name: "Save your logins from Bitwarden as a file" }).waitFor();
    await assert.rejects(h.invoke("import_export_commit", { vaultId: "", byGroup: false, skipDuplicates: true }),
      /Nothing to import\. Please start again\./);
    await h.control("POST", "dialog", file);
    await dialog.getByRole("button", { name: "Choose the exported file…" }).click();
    await dialog.getByRole("heading", { name: "Here’s what’s in the file" }).waitFor();
    await dialog.getByRole("button", { name: "Next" }).click();

    await dialog.getByRole("heading", { name: "Where should they go?" }).waitFor();
    assert.equal(await dialog.locator(".steps").textContent(), "Step 4 of 4");
    assert.equal(await dialog.getByLabel("Put them all in one vault").isChecked(), true);
    assert.equal(await dialog.getByLabel("Put them in this vault").inputValue(), "default");
    assert.equal(await dialog.locator(".row.end button.primary").textContent(), "Import 4 logins");
    await dialog.getByLabel("Make a vault for each Bitwarden folder").check();
    await dialog.getByLabel("Logins that aren’t in a folder go into").waitFor();
    assert.deepEqual(await dialog.locator(".plan-list li").allTextContents(), [
      "2 logins in “Work” go into a new vault called “Work”.",
      "3 logins not in a folder go into “My Vault”.",
    ]);
    await shot(page, "import-export-step4");
    // Duplicates imported anyway: one more.
    await dialog.getByRole("button", { name: "Back" }).click();
    await dialog.getByLabel("Import them anyway, and keep both").check();
    await dialog.getByRole("button", { name: "Next" }).click();
    assert.equal(await dialog.locator(".row.end button.primary").textContent(), "Import 5 logins");
    await dialog.getByRole("button", { name: "Back" }).click();
    await dialog.getByLabel("Leave them out (recommended)").check();
    await dialog.getByRole("button", { name: "Next" }).click();
    await dialog.getByLabel("Make a vault for each Bitwarden folder").check();
    await dialog.getByRole("button", { name: "Import 4 logins" }).click();

    await dialog.getByRole("heading", { name: "Your logins are in Elvarin" }).waitFor();
    await dialog.getByText("Imported 4 logins.").waitFor();
    assert.deepEqual(await dialog.locator("ul li").allTextContents(),
      ["2 logins into a new vault called “Work”", "2 logins into “My Vault”"]);
    await dialog.getByText("1 login you already had was left out.").waitFor();
    await dialog.getByText("Now please delete the file you exported.").waitFor();
    await dialog.getByText("It isn’t locked, so anyone who opens it can read your passwords. It’s called “bitwarden_export.json”, and it’s in this folder: " + dir).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Done");
    await shot(page, "import-export-result");
    await drawnAfter(page, "logins", () => dialog.getByRole("button", { name: "Done" }).click());
    assert.equal(await page.getByRole("dialog").count(), 0);
    // Both vaults received logins: all are shown.
    await row(page, "Build server").waitFor();
    await row(page, "Forum").waitFor();
    await row(page, "Alarm code").waitFor();
    const state = await h.invoke("get_state");
    assert.deepEqual(state.vaults.map((v) => [v.name, v.count]), [["My Vault", 3], ["Work", 2]]);
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("an export with nothing new, and one with nothing to import; cancelling drops the file", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h, [MAIL]);
    const same = path.join(dir, "only_known.json");
    fs.writeFileSync(same, bitwarden([login("1", "Mail", "https://mail.example.com", "ann")]));
    const cards = path.join(dir, "cards.json");
    fs.writeFileSync(cards, bitwarden([{ id: "6", type: 3, name: "Visa", card: { number: "4111" } }]));
    const page = await openPage(browser, h.base);
    await openImportSettings(page);
    const dialog = page.getByRole("dialog");
    const toStep3 = async (file) => {
      await page.getByRole("button", { name: "Import from Bitwarden or 1Password…" }).click();
      await dialog.getByRole("button", { name: "Next" }).click();
      await h.control("POST", "dialog", file);
      await dialog.getByRole("button", { name: "Choose the exported file…" }).click();
    };

    await toStep3(same);
    await dialog.getByRole("heading", { name: "Here’s what’s in the file" }).waitFor();
    await dialog.getByRole("button", { name: "Next" }).click();
    await dialog.getByText("They’ll go into “My Vault”.").waitFor();
    await dialog.getByText("You already have all of these logins, so there’s nothing left to add.").waitFor();
    const nothing = dialog.getByRole("button", { name: "Nothing to import" });
    assert.equal(await nothing.isDisabled(), true);
    // Cancel tells the program to drop the file.
    const cancelled = page.waitForResponse((r) => r.url().endsWith("/__elvarin/invoke/cancel_pending"));
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await cancelled;
    assert.equal(await page.getByRole("dialog").count(), 0);
    await assert.rejects(h.invoke("import_export_commit", { vaultId: "", byGroup: false, skipDuplicates: false }),
      /Nothing to import\. Please start again\./);

    await toStep3(cards);
    await dialog.getByRole("heading", { name: "There’s nothing in this file to import" }).waitFor();
    await dialog.getByText(/^“cards\.json” is a .+, but it has no logins or secure notes in it\.$/).waitFor();
    await dialog.getByText("It’s still in Bitwarden, so nothing is lost.").waitFor();
    await shot(page, "import-export-nothing");
    await dialog.getByRole("button", { name: "Choose a different file" }).click();
    await dialog.getByRole("heading", { name: "Save your logins from Bitwarden as a file" }).waitFor();
    await page.keyboard.press("Escape");
    assert.equal(await page.getByRole("dialog").count(), 0);
    assert.equal((await h.invoke("get_state")).entry_count ?? 1, 1);
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("a failed export commit keeps step 4 with the program's sentence, and the file for another try", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h, []);
    const folders = [];
    const items = [];
    for (let i = 0; i < 101; i++) {
      folders.push({ id: "f" + i, name: "Folder " + i });
      items.push(login(String(i), "Site " + i, "https://site" + i + ".example", "user" + i, { folderId: "f" + i }));
    }
    const file = path.join(dir, "many_folders.json");
    fs.writeFileSync(file, bitwarden(items, folders));
    const page = await openPage(browser, h.base);
    await openImportSettings(page);
    await page.getByRole("button", { name: "Import from Bitwarden or 1Password…" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: "Next" }).click();
    await h.control("POST", "dialog", file);
    await dialog.getByRole("button", { name: "Choose the exported file…" }).click();
    await dialog.getByText("Elvarin found 101 logins to import.").waitFor();
    await dialog.getByRole("button", { name: "Next" }).click();
    await dialog.getByLabel("Make a vault for each Bitwarden folder").check();
    assert.equal(await dialog.locator(".plan-list li").count(), 101);
    await dialog.getByRole("button", { name: "Import 101 logins" }).click();
    await shows(dialog.locator(".error-text"), "Importing each folder into a vault of its own would make 101 new vaults, but Elvarin makes at most 100 at once. Please choose one vault to import everything into instead.");
    await dialog.getByRole("heading", { name: "Where should they go?" }).waitFor();
    assert.equal(await dialog.getByLabel("Make a vault for each Bitwarden folder").isChecked(), true);
    await shot(page, "import-export-failed");
    // One vault instead: the export was kept, and goes in.
    await dialog.getByLabel("Put them all in one vault").check();
    await dialog.getByRole("button", { name: "Import 101 logins" }).click();
    await dialog.getByText("Imported 101 logins into “My Vault”.").waitFor();
    await drawnAfter(page, "logins", () => dialog.getByRole("button", { name: "Done" }).click());
    assert.equal((await h.invoke("get_state")).vaults.length, 1);
    await row(page, "Site 100").waitFor();
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});
