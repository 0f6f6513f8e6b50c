// The keyboard keeps its place: after a step behind a button (done or failed), a Settings section
// chosen, a login moved to the Trash or put back, and a dialog opened from a row's menu, the
// focus is where the person goes on, inside an open dialog while it is open; the login list is
// one Tab stop; errors name their field; the Logins page has its level-1 heading. The first run's
// screens, the Emergency Kit and the browser step, the spreadsheet wizard's steps and the restore's
// (its preview too) each start at their first control. An axe-core check runs over each screen
// these reach, at the usual window size and the smallest.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { before, test } from "node:test";
import AxeBuilder from "@axe-core/playwright";
import { PASSWORD, drawn, drawnAfter, openPage, row, shot, testWorld, vaultWith } from "./support.mjs";

const world = testWorld("elvarin-keyboard-");
let browser;
before(async () => {
  browser = await world.browser();
});

// What has the focus: a short description (its tag, its text or label), or "body".
function focused(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return "body";
    const name = a.getAttribute("aria-label") || (a.labels && a.labels[0] ? a.labels[0].textContent : "") ||
      a.textContent || "";
    return a.tagName.toLowerCase() + ": " + name.trim().replace(/\s+/g, " ").slice(0, 60);
  });
}

// Waits until the focus is on what matches the selector (and, with text, has it), or fails with
// where it is.
async function focusOn(page, selector, text, what) {
  try {
    await page.waitForFunction(([sel, t]) => {
      const a = document.activeElement;
      return Boolean(a && a.matches(sel) && (!t || (a.textContent || "").includes(t)));
    }, [selector, text || ""], { timeout: 15000, polling: 50 });
  } catch {
    misplaced.push(what + ": the focus is on " + await focused(page));
    console.log("misplaced: " + misplaced.at(-1));
  }
}

// Where the focus was not where it belongs, gathered so that a run names every such place.
const misplaced = [];

// The window sizes the screens are checked at: the tests' usual one and the smallest the program
// allows.
const SIZES = [{ width: 1120, height: 800 }, { width: 820, height: 620 }];

// The WCAG A and AA rules of axe-core over the page as it stands, at each of the sizes (the page
// is put back at the size it had); the violations by rule and size.
async function axeClean(page, screen) {
  const had = page.viewportSize();
  const found = [];
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const result = await new AxeBuilder({ page }).withTags(["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"]).analyze();
    const here = result.violations.map((v) => size.width + "×" + size.height + " " + v.id + " (" + v.nodes.length + "): " +
      v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", "));
    console.log("axe " + screen + " at " + size.width + "×" + size.height + ": " + result.passes.length +
      " rules pass, violations: " + (here.join("; ") || "none"));
    found.push(...here);
  }
  await page.setViewportSize(had);
  assert.deepEqual(found, [], "axe-core on " + screen);
}

test("the focus after steps, section changes, the Trash and a row's dialog, and one Tab stop for the list", async () => {
  const h = await world.harness();
  const logins = [];
  for (let i = 1; i <= 8; i++) logins.push({ title: "Site " + i, websites: ["site" + i + ".example.com"], username: "u" + i, password: "p" });
  await vaultWith(h, logins);
  await h.invoke("create_vault", { name: "Work" });
  const page = await openPage(browser, h.base, { viewport: { width: 1120, height: 800 } });
  await drawn(page, "logins");
  await row(page, "Site 1").waitFor();

  // A level-1 heading names the page.
  if ((await page.locator("h1").allTextContents()).join() !== "All logins") misplaced.push("no level-1 heading “All logins”");
  await axeClean(page, "logins");

  // The list is one Tab stop: from the search box, Tab reaches a row, and the next Tab leaves the list.
  await page.locator(".search").focus();
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await focusOn(page, ".list .item", "Site 1", "Tab into the list");
  await page.keyboard.press("ArrowDown");
  await focusOn(page, ".list .item", "Site 2", "ArrowDown in the list");
  await page.locator(".detail:not([inert]) .detail-title").filter({ hasText: "Site 2" }).waitFor();
  await page.keyboard.press("Tab");
  if (await page.evaluate(() => Boolean(document.activeElement.closest(".list")))) {
    misplaced.push("Tab stays in the list: " + await focused(page));
    await page.locator(".detail").getByRole("button", { name: "Edit", exact: true }).focus();
  }
  await page.keyboard.press("Shift+Tab");
  await focusOn(page, ".list .item", "Site 2", "Shift+Tab back into the list");

  // A dialog opened from a row's menu gives the focus back to the row when it closes.
  await row(page, "Site 2").focus();
  await page.keyboard.press("Shift+F10");
  await page.getByRole("menuitem", { name: "Move to vault…" }).waitFor();
  await page.keyboard.press("Enter");
  await page.getByRole("dialog").waitFor();
  await axeClean(page, "move-to-vault dialog");
  await page.keyboard.press("Escape");
  await focusOn(page, ".list .item", "Site 2", "the move dialog closed");

  // The editor: Save with an error keeps the focus on Save, in the dialog, and the fields it names
  // are marked and described by it.
  await page.getByRole("button", { name: "New login", exact: true }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "Save", exact: true }).focus();
  await page.keyboard.press("Enter");
  await dialog.getByRole("alert").filter({ hasText: /./ }).waitFor();
  await focusOn(page, ".modal button[type=submit]", "Save", "Save with an error");
  const nameBox = dialog.getByLabel("Name", { exact: true });
  const described = await nameBox.getAttribute("aria-describedby");
  if (await nameBox.getAttribute("aria-invalid") !== "true" || !described ||
    await page.locator("#" + described).textContent() !== await dialog.getByRole("alert").textContent()) {
    misplaced.push("the editor's error does not name the name box");
  }
  await axeClean(page, "editor with an error");
  await page.keyboard.press("Tab");
  if (!await page.evaluate(() => Boolean(document.activeElement.closest(".modal")))) {
    misplaced.push("Tab after the error leaves the dialog: " + await focused(page));
  }
  await nameBox.fill("Site 0");
  await dialog.getByRole("button", { name: "Save", exact: true }).focus();
  await page.keyboard.press("Enter");
  await page.locator("#toast").filter({ hasText: "Saved." }).waitFor();
  assert.equal(await nameBox.count(), 0);
  if (await focused(page) === "body") misplaced.push("after Save: the focus is on body");

  // Moving a login to the Trash: the focus goes to the login that takes its place.
  await row(page, "Site 3").click();
  await page.locator(".detail").getByRole("button", { name: "Move to Trash", exact: true }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("dialog").getByRole("button", { name: "Move to Trash" }).waitFor();
  await page.keyboard.press("Enter");
  await page.locator("#toast").filter({ hasText: "Moved to the Trash." }).waitFor();
  await focusOn(page, ".list .item", "Site 4", "moved to the Trash");

  // Putting it back from the Trash: the focus is on the login put back.
  await drawnAfter(page, "trash", () => page.locator(".sidebar").getByRole("button", { name: /Trash/ }).click());
  await row(page, "Site 3").click();
  await axeClean(page, "trash");
  const restore = page.locator(".detail").getByRole("button", { name: /^Restore/ }).first();
  await restore.focus();
  await page.keyboard.press("Enter");
  await page.locator("#toast").filter({ hasText: "Site 3" }).waitFor();
  await focusOn(page, ".list .item", "Site 3", "put back from the Trash");

  // A Settings section chosen with the keyboard keeps the focus on its row.
  await drawnAfter(page, "settings", () => page.keyboard.press("Control+Comma"));
  await axeClean(page, "settings");
  await row(page, "Backups").focus();
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "Save a copy somewhere else…" }).waitFor();
  await focusOn(page, ".list .item", "Backups", "a Settings section chosen");
  await axeClean(page, "settings backups");

  // "Save a copy somewhere else…": the focus comes back to the button, done or cancelled.
  const copy = path.join(world.dir, "copy.elvarin");
  await h.control("POST", "dialog", copy);
  await page.getByRole("button", { name: "Save a copy somewhere else…" }).focus();
  await page.keyboard.press("Enter");
  await page.locator("#toast").filter({ hasText: "Encrypted copy saved." }).waitFor();
  assert.ok(fs.existsSync(copy));
  await focusOn(page, "button", "Save a copy somewhere else…", "the copy saved");

  // A master-password dialog with a wrong password keeps the focus in the dialog.
  await row(page, "Secret Key").click();
  const print = page.getByRole("button", { name: /Print your Emergency Kit again|Print/ }).first();
  if (await print.count()) {
    await print.click();
    const ask = page.getByRole("dialog");
    await ask.getByLabel("Master password", { exact: true }).fill("not the password");
    await ask.locator("button[type=submit]").focus();
    await page.keyboard.press("Enter");
    await ask.getByRole("alert").filter({ hasText: /./ }).waitFor();
    await focusOn(page, ".modal button[type=submit]", "", "OK with a wrong password");
    const pw = ask.getByLabel("Master password", { exact: true });
    if (await pw.getAttribute("aria-invalid") !== "true") misplaced.push("the wrong password does not mark its box");
    await axeClean(page, "master password with an error");
    await page.keyboard.press("Escape");
  }
  await shot(page, "keyboard-settings");
  assert.deepEqual(misplaced, []);
  assert.deepEqual(page.problems, []);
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
