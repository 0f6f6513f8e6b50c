// Backups and restore: the Settings section (folder, daily backups, copies kept, backing up now,
// an extra copy), restoring over a vault with a cancel first, and restoring on a new computer with
// the Secret Key typed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  PASSWORD, drawCount, drawn, drawnAfter, hasText, launch, openPage, row, shot, shows, startHarness, stateTakenAfter, tempDir, toastAfter, vaultWith,
} from "./support.mjs";

let browser;
let dir;
before(async () => {
  browser = await launch();
  dir = tempDir("elvarin-backups-");
});
after(async () => {
  await browser.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

let copyPath;
let key;

test("backup settings, backing up now and restoring over the current vault", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h, [{ title: "Kept in the backup", username: "ann", password: "p" }]);
    key = (await h.invoke("emergency_kit", { password: PASSWORD })).secret_key;
    const page = await openPage(browser, h.base);
    await drawn(page, "logins");
    await drawnAfter(page, "settings", () => page.keyboard.press("Control+Comma"));
    await drawnAfter(page, "settings", () => row(page, "Backups").click());
    assert.equal(await row(page, "Backups").locator(".s").textContent(), "Daily backups are off");
    assert.equal(await page.locator("[data-backup-status]").textContent(),
      "No folder chosen yet. Choose one to start saving backups.");

    // The folder chooser with no suggestions; the folder dialog answers with a folder.
    const folder = path.join(dir, "daily");
    fs.mkdirSync(folder);
    await page.getByRole("button", { name: "Choose a folder…" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("We didn’t find Dropbox, iCloud Drive, OneDrive, Google Drive or an external drive on this computer. If you use one, choose its folder.").waitFor();
    await h.control("POST", "dialog", folder);
    await toastAfter(page, /Backups will be saved to .+\./, () => dialog.getByRole("button", { name: "Choose another folder…" }).click());
    await page.getByRole("button", { name: "Choose a different folder…" }).waitFor();

    // Daily backups on: one is saved at once, since none was saved in the last 24 hours.
    await toastAfter(page, /Daily backups are on\. They’re saved to .+\./, () => page.getByLabel("Save a backup copy every day").check());
    assert.equal(fs.readdirSync(folder).filter((f) => f.endsWith(".elvarin")).length, 1);
    await shows(page.locator("[data-backup-status]"), /Last backup: today at .+ to .+\./);
    await hasText(row(page, "Backups").locator(".s"), "Saved every day");

    // The number of copies is clamped before it is sent.
    const keep = page.getByLabel("How many backup copies to keep");
    for (const [typed, want] of [["0", 1], ["2.6", 3], ["100000", (await h.invoke("get_state")).backups.keep_max]]) {
      await keep.fill(typed);
      // Saved once the page says so, after it is drawn again: a box typed into before that draw
      // would be replaced under the typing.
      await toastAfter(page, "Saved.", () => keep.press("Tab"));
      assert.equal((await h.invoke("get_state")).backups.keep, want, "keep " + typed);
      assert.equal(await keep.inputValue(), String(want), "the box shows " + want);
    }

    await toastAfter(page, /Backup saved to .+\./, () => page.getByRole("button", { name: "Back up now" }).click());
    copyPath = path.join(dir, "Elvarin Backup copy.elvarin");
    await h.control("POST", "dialog", copyPath);
    await toastAfter(page, "Encrypted copy saved.", () => page.getByRole("button", { name: "Save a copy somewhere else…" }).click());
    assert.ok(fs.existsSync(copyPath));
    await shot(page, "backup-settings");

    // A "state-changed" while Settings is open changes only the status line.
    await page.getByLabel("How many backup copies to keep").fill("7");
    await h.invoke("set_backup_options", { daily: false });
    await stateTakenAfter(page, () => h.control("POST", "emit/state-changed"));
    await shows(page.locator("[data-backup-status]"), /Last backup: today at .+ to .+\./);
    assert.equal(await page.getByLabel("How many backup copies to keep").inputValue(), "7", "typed text is kept");
    await page.getByLabel("How many backup copies to keep").fill("3");
    await toastAfter(page, "Saved.", () => page.getByLabel("How many backup copies to keep").press("Tab"));

    // Restore over the current vault: a wrong password stays on its step; cancelling at the
    // confirm step tells the program to drop the pending restore.
    await h.invoke("save_entry", { entry: { title: "Added later", websites: [], username: "", password: "", notes: "" } });
    await drawnAfter(page, "restore", () => page.getByRole("button", { name: "Restore from a backup…" }).click());
    await h.control("POST", "dialog", copyPath);
    await page.getByRole("button", { name: "Choose a backup file…" }).click();
    await page.getByText("Backup file: “Elvarin Backup copy.elvarin”").waitFor();
    const pw = page.getByLabel("Master password for this backup");
    await pw.fill("not the right password");
    await pw.press("Enter");
    await shows(page.getByRole("alert"), "That master password doesn’t open this backup. Use the master password you " +
      "had when the backup was saved. It may be different from the one you use now.");
    await pw.fill(PASSWORD);
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByText("It holds 1 login.").waitFor();
    assert.match(await page.locator(".notice.warn").textContent(),
      /^Restoring replaces your current vault\. It doesn’t combine the two\. Anything you added or changed since this backup was saved won’t be in the restored vault\. Your current vault has 2 logins\./);
    await shot(page, "backup-restore-confirm");
    await drawnAfter(page, "settings", () => page.getByRole("button", { name: "Cancel" }).click());
    await assert.rejects(h.invoke("confirm_restore"));

    await page.getByRole("button", { name: "Restore from a backup…" }).click();
    await h.control("POST", "dialog", copyPath);
    await page.getByRole("button", { name: "Choose a backup file…" }).click();
    await pw.fill(PASSWORD);
    await pw.press("Enter");
    let since = await drawCount(page);
    await toastAfter(page, /Backup restored\.( Your previous vault .+)?/,
      () => page.getByRole("button", { name: "Replace my vault with this backup" }).click());
    const state = await h.invoke("get_state");
    if (state.lock === "locked") {
      await drawn(page, "locked", since);
      await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
      since = await drawCount(page);
      await page.getByLabel("Master password", { exact: true }).press("Enter");
    }
    await drawn(page, "logins", since);
    assert.deepEqual(await page.locator(".vlist .tt").allTextContents(), ["Kept in the backup"]);
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("restoring on a computer without a vault asks for the backup's Secret Key", async () => {
  const h = await startHarness();
  try {
    const page = await openPage(browser, h.base);
    await drawn(page, "welcome");
    await page.getByRole("button", { name: "Continue" }).click();
    await drawnAfter(page, "restore", () => page.getByRole("button", { name: "Restore a vault from a backup file" }).click());
    // Cancelling while still picking goes back to the start.
    await drawnAfter(page, "setup", () => page.getByRole("button", { name: "Cancel" }).click());
    await page.getByRole("button", { name: "Restore a vault from a backup file" }).click();
    await h.control("POST", "dialog", copyPath);
    await page.getByRole("button", { name: "Choose a backup file…" }).click();
    await page.getByLabel("Master password for this backup").fill(PASSWORD);
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByText("This backup has a Secret Key. Type it from your Emergency Kit, or scan the kit’s QR code.").waitFor();
    await page.getByLabel("Secret Key", { exact: true }).fill(key.replaceAll("-", ""));
    await page.getByLabel("Secret Key", { exact: true }).press("Enter");
    await page.getByText("There’s no vault on this computer yet, so nothing will be replaced.").waitFor();
    const restore = page.getByRole("button", { name: "Restore this backup" });
    assert.equal(await restore.getAttribute("class"), "primary");
    await toastAfter(page, /Backup restored\.( Your previous vault .+)?/, () => restore.click());
    assert.notEqual((await h.invoke("get_state")).lock, "setup");
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});
