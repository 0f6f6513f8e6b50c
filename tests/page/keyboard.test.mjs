// The keyboard keeps its place: after a step behind a button (done or failed), a Settings section
// chosen, a login moved to the Trash or put back, a dialog opened from a row's menu and the window
// resized, the focus is where the person goes on, inside an open dialog while it is open; the
// login list is one Tab stop; errors name their field; the Logins page has its level-1 heading. An
// axe-core check runs over each screen these reach, at the usual window size and the smallest.
// (keyboard_steps.test.mjs: the same for the screens of steps.)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { before, test } from "node:test";
import { SIZES, axeClean, focusOn, focused, misplaced, resized } from "./keyboard_check.mjs";
import { drawn, drawnAfter, openPage, row, shot, testWorld, vaultWith } from "./support.mjs";

const world = testWorld("elvarin-keyboard-");
let browser;
before(async () => {
  browser = await world.browser();
});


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
  const openMoveDialog = async () => {
    await row(page, "Site 2").focus();
    await page.keyboard.press("Shift+F10");
    await page.getByRole("menuitem", { name: "Move to vault…" }).waitFor();
    await page.keyboard.press("Enter");
    await page.getByRole("dialog").waitFor();
  };
  await openMoveDialog();
  await axeClean(page, "move-to-vault dialog");
  await page.keyboard.press("Escape");
  await focusOn(page, ".list .item", "Site 2", "the move dialog closed");

  // The window resized while a row has the keyboard, and while its dialog is open (the list draws
  // its rows again at the new height): the focus stays on the row, and comes back to it.
  const [usual, smallest] = SIZES;
  await resized(page, smallest);
  await focusOn(page, ".list .item", "Site 2", "the window resized");
  await openMoveDialog();
  await resized(page, usual);
  await page.keyboard.press("Escape");
  await focusOn(page, ".list .item", "Site 2", "the move dialog closed after a resize");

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
