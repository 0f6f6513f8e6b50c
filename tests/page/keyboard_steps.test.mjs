// The keyboard on the screens of steps: the first run's (the Emergency Kit, the browser step),
// the spreadsheet wizard's, the restore's (its preview too) and the dialog for another manager's
// export. Each step starts at its first control (a dialog's at its heading), a choice that draws
// a step again keeps the focus on it, and a dialog closed gives it back; errors name their field.
// An axe-core check runs over each screen these reach, at the usual window size and the smallest.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { before, test } from "node:test";
import { SIZES, axeClean, focusOn, misplaced } from "./keyboard_check.mjs";
import { PASSWORD, drawn, drawnAfter, openPage, row, shot, testWorld, vaultWith } from "./support.mjs";

const world = testWorld("elvarin-keyboard-steps-");
let browser;
before(async () => {
  browser = await world.browser();
});

test("the focus on the first run's Kit and browser steps, the import wizard's steps and the restore preview", async () => {
  misplaced.length = 0;
  const h = await world.harness();
  await h.control("POST", "browsers", JSON.stringify({ found: ["chrome", "firefox"], host: true }));
  const page = await openPage(browser, h.base, { viewport: SIZES[0] });
  await drawn(page, "welcome");
  await axeClean(page, "welcome");
  await drawnAfter(page, "setup", () => page.keyboard.press("Enter"));
  await axeClean(page, "set-up");
  await drawnAfter(page, "vault-create", () => page.keyboard.press("Enter"));
  await axeClean(page, "creating a vault");

  // Creating the vault: the Emergency Kit's step starts at its first control, the print.
  await page.getByLabel("Create master password").fill(PASSWORD);
  await page.getByLabel("Type it again").fill(PASSWORD);
  await page.getByText("I understand that if I forget").click();
  const create = page.getByRole("button", { name: "Create my vault" });
  await page.waitForFunction(() => !document.querySelector("button.primary:last-child").disabled);
  await create.focus();
  await drawnAfter(page, "kit", () => page.keyboard.press("Enter"));
  await page.locator(".kit-preview .sk-text").waitFor();
  await focusOn(page, "button", "Print my Emergency Kit", "the Emergency Kit's step");
  await axeClean(page, "Emergency Kit");
  await shot(page, "keyboard-kit");
  await page.getByRole("button", { name: "Print my Emergency Kit" }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "Print it again" }).waitFor();
  await focusOn(page, "button", "Print it again", "the kit printed");
  await page.keyboard.press("Tab");
  await focusOn(page, "input[type=checkbox]", "", "Tab after the print");
  await page.keyboard.press("Space");
  await page.keyboard.press("Tab");
  await focusOn(page, "button", "Continue", "Tab after the tick");

  // The browser step starts at its first control, the browsers' choice.
  await drawnAfter(page, "browser-step", () => page.keyboard.press("Enter"));
  await page.locator(".browser-tile").first().waitFor();
  await focusOn(page, ".browser-tiles input[value=chrome]", "", "the browser step");
  await axeClean(page, "browser step");
  await shot(page, "keyboard-browser-step");
  // A browser chosen with the arrow keys keeps the focus on its tile, and its steps follow.
  await page.locator(".browser-tiles input[value=chrome]").focus();
  await page.keyboard.press("ArrowDown");
  await page.getByRole("button", { name: "Open Firefox Add-ons in Firefox" }).waitFor();
  await focusOn(page, ".browser-tiles input[value=firefox]", "", "a browser chosen");
  await axeClean(page, "browser step with Firefox");
  await page.getByRole("button", { name: "Skip for now" }).focus();
  await drawnAfter(page, "logins", () => page.keyboard.press("Enter"));

  // The spreadsheet wizard: each step starts at its first control.
  const csv = path.join(world.dir, "logins.csv");
  fs.writeFileSync(csv, "Name,Website,Username,Password\nBank,https://bank.example,bob,pw2\nShop,shop.example,carol,pw3\n");
  await drawnAfter(page, "settings", () => page.keyboard.press("Control+Comma"));
  await row(page, "Import").focus();
  await drawnAfter(page, "settings", () => page.keyboard.press("Enter"));
  await page.getByRole("button", { name: "Import from a spreadsheet…" }).focus();
  await drawnAfter(page, "import", () => page.keyboard.press("Enter"));
  await focusOn(page, "button", "Choose file…", "the wizard's first step");
  await axeClean(page, "import step 1");
  await h.control("POST", "dialog", csv);
  await page.keyboard.press("Enter");
  await page.locator(".steps").filter({ hasText: "Step 2 of 3" }).waitFor();
  await page.getByText("Elvarin found 2 logins. Here are the first few (passwords hidden):").waitFor();
  await focusOn(page, "select", "", "the wizard's second step");
  await axeClean(page, "import step 2");
  await shot(page, "keyboard-import-map");
  // A column's use changed: the choice keeps the focus.
  await page.getByLabel("Use column D as").focus();
  await page.getByLabel("Use column D as").selectOption("ignore");
  await page.waitForFunction(() => document.querySelector("main select:not([disabled])") !== null &&
    document.querySelectorAll(".import-table tbody tr td:nth-child(5)")[0]?.textContent === "");
  await focusOn(page, "select[aria-label='Use column D as']", "", "a column's use changed");
  await shot(page, "keyboard-import-map-changed");
  await page.getByLabel("Use column D as").selectOption("password");
  await page.getByRole("button", { name: "Next: review" }).focus();
  await page.keyboard.press("Enter");
  await page.locator(".steps").filter({ hasText: "Step 3 of 3" }).waitFor();
  await focusOn(page, ".review-table input[type=checkbox]", "", "the wizard's third step");
  await axeClean(page, "import step 3");
  await shot(page, "keyboard-import-review");
  await page.getByRole("button", { name: "Cancel" }).focus();
  await drawnAfter(page, "settings", () => page.keyboard.press("Enter"));

  // The restore: choosing the file, its password, then the preview, each starting at its first
  // control.
  const copy = path.join(world.dir, "restore.elvarin");
  await h.invoke("backup_vault", { path: copy });
  await row(page, "Backups").focus();
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "Restore from a backup…" }).focus();
  await drawnAfter(page, "restore", () => page.keyboard.press("Enter"));
  await focusOn(page, "button", "Choose a backup file…", "the restore's first step");
  await axeClean(page, "restore: the file");
  await h.control("POST", "dialog", copy);
  await drawnAfter(page, "restore", () => page.keyboard.press("Enter"));
  await focusOn(page, "input[type=password]", "", "the restore's password");
  await axeClean(page, "restore: the password");
  // A wrong password keeps the focus in its box, which the error names.
  await page.keyboard.type("not the password");
  await page.keyboard.press("Enter");
  await page.getByRole("alert").filter({ hasText: /./ }).waitFor();
  await focusOn(page, "input[type=password]", "", "the restore's wrong password");
  const backupPassword = page.getByLabel("Master password for this backup");
  if (await backupPassword.getAttribute("aria-invalid") !== "true") misplaced.push("the wrong password does not mark its box");
  await axeClean(page, "restore: a wrong password");
  await backupPassword.fill(PASSWORD);
  await page.keyboard.press("Enter");
  await page.getByText("It holds 5 logins.").waitFor();
  await focusOn(page, "button", "Cancel", "the restore's preview");
  await axeClean(page, "restore preview");
  await shot(page, "keyboard-restore-preview");
  await page.getByRole("button", { name: "Cancel" }).focus();
  await drawnAfter(page, "settings", () => page.keyboard.press("Enter"));
  assert.deepEqual(misplaced, []);
  assert.deepEqual(page.problems, []);
});

test("another manager's export: the dialog's steps, a choice made in a step, and the dialog closed", async () => {
  misplaced.length = 0;
  const h = await world.harness();
  await vaultWith(h, [{ title: "Mail", websites: ["https://mail.example.com"], username: "ann", password: "old" }]);
  const file = path.join(world.dir, "bitwarden_export.json");
  const login = (id, name, uri, username, extra = {}) => Object.assign({
    id, type: 1, name, notes: null, folderId: null, login: { uris: [{ uri }], username, password: "pw-" + id, totp: null },
  }, extra);
  fs.writeFileSync(file, JSON.stringify({
    encrypted: false, folders: [{ id: "w", name: "Work" }], items: [
      login("1", "Mail", "https://mail.example.com", "ann"),
      login("2", "Build server", "https://ci.example.com", "ci-bot", { folderId: "w" }),
    ],
  }));
  await h.invoke("create_vault", { name: "Home" });
  const page = await openPage(browser, h.base, { viewport: SIZES[0] });
  await drawn(page, "logins");
  await drawnAfter(page, "settings", () => page.keyboard.press("Control+Comma"));
  await row(page, "Import").focus();
  await drawnAfter(page, "settings", () => page.keyboard.press("Enter"));
  await page.getByRole("button", { name: "Import from Bitwarden or 1Password…" }).focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("heading", { name: "Which password manager are you moving from?" }).waitFor();
  await axeClean(page, "export step 1");
  await dialog.getByRole("button", { name: "Next" }).focus();
  await page.keyboard.press("Enter");
  await focusOn(page, "button", "Choose the exported file…", "the export's second step");
  await axeClean(page, "export step 2");
  await h.control("POST", "dialog", file);
  await page.keyboard.press("Enter");
  await focusOn(page, ".modal h2", "Here’s what’s in the file", "the export's third step");
  await axeClean(page, "export step 3");
  await dialog.getByLabel("Import them anyway, and keep both").focus();
  await page.keyboard.press("ArrowUp");
  await focusOn(page, ".modal input[type=radio][value=skip]", "", "a choice on the third step");
  await dialog.getByRole("button", { name: "Next" }).focus();
  await page.keyboard.press("Enter");
  await focusOn(page, ".modal h2", "Where should they go?", "the export's fourth step");
  await axeClean(page, "export step 4");
  // Choosing a vault per folder draws the step again with the plan: the focus stays on the choice,
  // and so it does on the vault chosen for the rest.
  await dialog.getByLabel("Put them all in one vault").focus();
  await page.keyboard.press("ArrowDown");
  await dialog.getByLabel("Logins that aren’t in a folder go into").waitFor();
  await focusOn(page, ".modal input[type=radio][value=each]", "", "a vault per folder chosen");
  await axeClean(page, "export step 4, a vault per folder");
  const rest = dialog.getByLabel("Logins that aren’t in a folder go into");
  await rest.focus();
  await rest.selectOption({ label: "Home" });
  await dialog.getByText("1 login not in a folder goes into “Home”.").waitFor();
  await focusOn(page, ".modal select", "", "the vault for the rest chosen");
  await shot(page, "keyboard-export-where");
  await page.keyboard.press("Escape");
  await focusOn(page, "button", "Import from Bitwarden or 1Password…", "the export's dialog closed");
  assert.deepEqual(misplaced, []);
  assert.deepEqual(page.problems, []);
});
