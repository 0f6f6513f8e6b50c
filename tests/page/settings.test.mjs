// The Settings page: Security (idle lock, clipboard, changing the master password), demo logins,
// the sections of this platform, and Settings by keyboard.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  PASSWORD, drawn, drawnAfter, hasText, launch, openPage, row, shot, shows, startHarness, toastAfter, vaultWith,
} from "./support.mjs";

test("security, demo logins and the sections Linux has", async () => {
  const h = await startHarness();
  const browser = await launch();
  try {
    await vaultWith(h, []);
    const page = await openPage(browser, h.base);
    await drawn(page, "logins");
    // Ctrl+comma opens Settings at Security, but not from a dialog.
    await page.getByRole("button", { name: "New login" }).click();
    await page.getByRole("dialog").waitFor();
    // The key is handled by the time press() returns: Settings would already be open.
    await page.keyboard.press("Control+Comma");
    assert.equal(await page.evaluate(() => view.name), "home");
    await page.keyboard.press("Escape");
    await drawnAfter(page, "settings", () => page.keyboard.press("Control+Comma"));
    assert.equal(await page.locator(".settings-detail h1").textContent(), "Security");
    const titles = await page.locator(".list .item .tt").allTextContents();
    assert.deepEqual(titles, ["Security", "Secret Key", "Sync", "Sharing", "Backups", "Import", "Demo logins",
      "Browser extension", "Updates"], "no Biometric unlock section where the computer has none");

    const idle = page.getByLabel("Lock Elvarin after this long without use");
    assert.deepEqual(await idle.locator("option").allTextContents(),
      ["1 minute", "5 minutes", "15 minutes", "30 minutes", "1 hour", "4 hours"]);
    // Every count agrees with its number.
    await idle.selectOption({ label: "1 minute" });
    await hasText(row(page, "Security").locator(".s"), "Locks after 1 minute", "the list line");
    assert.equal(await page.locator(".side-note").last().textContent(), "Locks after 1 minute without use.");
    await idle.selectOption({ label: "1 hour" });
    await hasText(row(page, "Security").locator(".s"), "Locks after 1 hour", "the list line");
    assert.equal(await page.locator(".side-note").last().textContent(), "Locks after 60 minutes without use.");
    assert.equal((await h.invoke("get_state")).idle_lock_minutes, 60);
    const clip = page.getByLabel("Clear copied passwords from the clipboard after");
    assert.deepEqual(await clip.locator("option").allTextContents(), ["15 seconds", "30 seconds", "60 seconds", "120 seconds"]);
    // Saved once the page says so (a late toast would replace the next one).
    await page.evaluate(() => hideToast());
    await toastAfter(page, "Saved.", () => page.getByLabel("Clear copied passwords from the clipboard after").selectOption({ label: "120 seconds" }));
    assert.equal((await h.invoke("get_state")).clipboard_clear_seconds, 120, "the clipboard setting");

    // Changing the master password.
    await page.getByRole("button", { name: "Change master password" }).click();
    const dialog = page.getByRole("dialog");
    const change = dialog.getByRole("button", { name: "Change password" });
    assert.equal(await change.isDisabled(), true);
    await dialog.getByLabel("Current master password").fill(PASSWORD);
    const fresh = "a different strong passphrase 77";
    await dialog.getByLabel("New master password").fill(fresh);
    await dialog.getByLabel("Type the new one again").fill(fresh + "?");
    await page.waitForFunction(() => !document.querySelector(".modal button.primary").disabled);
    await change.click();
    await shows(dialog.getByRole("alert"), "The new passwords don’t match.");
    // Corrected, the message goes at once, before the next press.
    await dialog.getByLabel("Type the new one again").fill(fresh);
    assert.equal(await dialog.getByRole("alert").textContent(), "");
    await toastAfter(page, "Master password changed. Your Secret Key and Emergency Kit stay the same. Older backups still use the password they were made with.", () => change.click());
    assert.equal(await dialog.count(), 0);
    await h.invoke("lock");
    assert.deepEqual(await h.invoke("vault_unlock", { password: fresh }), {});

    // Demo logins, twice.
    await row(page, "Demo logins").click();
    await toastAfter(page, "Added 5 demo logins.", () => page.getByRole("button", { name: "Add the demo logins" }).click());
    await toastAfter(page, "All the demo logins are already in your vault.", () => page.getByRole("button", { name: "Add the demo logins" }).click());

    // Updates: the version line names this platform.
    await row(page, "Updates").click();
    await page.getByText("Elvarin 0.11.1 (preview build) · linux").waitFor();
    await shot(page, "settings-updates");
    assert.deepEqual(page.problems, []);
  } finally {
    await browser.close();
    await h.close();
  }
});
