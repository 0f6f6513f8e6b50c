// The first run: welcome, set-up, creating a vault, the Emergency Kit (printed and read back),
// the browser step, and an older vault opened from the set-up screen and given a Secret Key.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  PASSWORD, drawn, drawnAfter, hold, launch, openPage, printedKit, row, shot, shows, startHarness, toastAfter,
} from "./support.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

test("a fresh installation goes from welcome to a vault with its Emergency Kit printed", async () => {
  const h = await startHarness();
  try {
    const page = await openPage(browser, h.base);
    await drawn(page, "welcome");
    await shot(page, "first-run-welcome");
    await drawnAfter(page, "setup", () => page.getByRole("button", { name: "Continue" }).click());
    assert.equal(await page.locator("h2").first().textContent(), "Create an encrypted vault");
    await drawnAfter(page, "vault-create", () => page.getByRole("button", { name: "Create a vault" }).click());

    const create = page.getByRole("button", { name: "Create my vault" });
    assert.equal(await create.isDisabled(), true, "gated until the password is rated ok");
    await page.getByLabel("Create master password").fill("short");
    await page.waitForFunction(() => document.querySelector(".strength-text").textContent !== "");
    assert.equal(await create.isDisabled(), true, "a weak password keeps it disabled");
    await page.getByLabel("Create master password").fill(PASSWORD);
    await page.waitForFunction(() => !document.querySelector("button.primary:last-child").disabled);

    // Two different strong passwords, then the unticked box, each with its own message.
    await page.getByLabel("Type it again").fill(PASSWORD + "!");
    await create.click();
    await shows(page.getByRole("alert"), "The two passwords don’t match.");
    // Still different after an edit, the message stays; corrected, it goes before the next press.
    await page.getByLabel("Type it again").fill(PASSWORD + "?");
    assert.equal(await page.getByRole("alert").textContent(), "The two passwords don’t match.");
    await page.getByLabel("Type it again").fill(PASSWORD);
    assert.equal(await page.getByRole("alert").textContent(), "");
    await create.click();
    await shows(page.getByRole("alert"), "Please tick the box to confirm you understand.");

    // A suggestion fills only the first box and shows the write-it-down note.
    await page.getByRole("button", { name: "Suggest a strong passphrase for me" }).click();
    await page.getByRole("button", { name: "↻ Show me another" }).waitFor();
    const suggested = await page.getByLabel("Create master password").inputValue();
    assert.notEqual(suggested, PASSWORD);
    assert.equal(await page.getByText("Write this password down now").isVisible(), true);
    await page.getByLabel("Create master password").fill(PASSWORD);

    await page.getByText("I understand that if I forget").click();
    await page.waitForFunction(() => !document.querySelector("button.primary:last-child").disabled);
    await drawnAfter(page, "kit", () => create.click());
    assert.equal(await page.locator("main > h1").textContent(), "Print your Emergency Kit");
    const key = (await h.invoke("new_vault_kit")).secret_key;
    assert.equal(await page.locator(".kit-preview .sk-text").textContent(), key);

    // Continue needs a print and the tick; the box is usable only after printing.
    const tick = page.getByLabel("I’ve printed my Emergency Kit, and I’ll keep it somewhere safe.");
    assert.equal(await tick.isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), true);
    // The screen is drawn again while the print runs, as a state event may draw it: the box is
    // usable all the same once the print is done.
    const printing = await hold(page, "print_page");
    await page.getByRole("button", { name: "Print my Emergency Kit" }).click();
    await printing.arrived;
    await drawnAfter(page, "kit", () => page.evaluate(() => render()));
    printing.release();
    await page.getByRole("button", { name: "Print it again" }).waitFor();
    await shot(page, "first-run-kit");
    assert.equal(await page.evaluate(() => window.__printed), 1, "the print dialog was asked for");
    const printed = await printedKit(page);
    assert.ok(printed.text.replace(/\s+/g, "").includes(key), "the printed kit holds the Secret Key");
    assert.ok(printed.text.includes("Elvarin Emergency Kit"));
    assert.ok(!printed.text.includes("Print it again"), "only the kit sheet prints");
    assert.equal(printed.scanned, key, "the printed QR code reads back as the Secret Key");
    assert.equal(printed.pages, 1);
    await tick.check();
    // The browser step, then the Logins page with the demo logins and the closing message.
    await toastAfter(page, "Your vault is ready, with demo logins to try. Add your own, or import them from a spreadsheet in Settings.",
      () => drawnAfter(page, "browser-step", () => page.getByRole("button", { name: "Continue" }).click()));
    // No browser on this computer: the step's work starts at its own button.
    await page.waitForFunction(() => document.activeElement.textContent === "Skip for now", null, { timeout: 15000 });
    await drawnAfter(page, "logins", () => page.getByRole("button", { name: "Skip for now" }).click());
    assert.equal(await page.locator(".vlist .item").count(), 5);
    await shot(page, "first-run-logins");

    // After a reload the welcome screen never comes back: the lock screen does.
    await h.invoke("lock");
    await page.reload();
    await drawn(page, "locked");
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("an older vault found at set-up opens, then gets a Secret Key in two steps", async () => {
  const h = await startHarness(["--unprotected-vault", PASSWORD]);
  try {
    const page = await openPage(browser, h.base);
    await drawn(page, "welcome");
    await drawnAfter(page, "setup", () => page.getByRole("button", { name: "Continue" }).click());
    assert.equal(await page.getByRole("heading", { name: "Open my encrypted vault" }).count(), 1);
    await drawnAfter(page, "vault-open", () => page.getByRole("button", { name: "Open my vault" }).click());
    assert.equal(await page.getByRole("button", { name: "Back" }).count(), 1);
    await page.getByLabel("Master password", { exact: true }).fill("not the password at all");
    await page.keyboard.press("Enter");
    await shows(page.getByRole("alert"), "That master password is not correct.");
    assert.equal(await page.getByLabel("Master password", { exact: true }).inputValue(), "not the password at all", "stays typed");
    await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
    await drawnAfter(page, "browser-step", () => page.getByRole("button", { name: "Unlock" }).click());
    await drawnAfter(page, "logins", () => page.getByRole("button", { name: "Skip for now" }).click());

    await drawnAfter(page, "settings", () => page.keyboard.press("Control+Comma"));
    await row(page, "Secret Key").click();
    await page.getByText("Not added yet").waitFor();
    await drawnAfter(page, "protect", () => page.getByRole("button", { name: "Add extra protection…" }).click());
    assert.equal(await page.locator(".steps").textContent(), "Step 1 of 2");
    await page.getByLabel("Type your master password to continue").fill("wrong password here");
    await page.getByRole("button", { name: "Continue" }).click();
    await shows(page.getByRole("alert"), "That master password is not correct.");
    await page.getByLabel("Type your master password to continue").fill(PASSWORD);
    await drawnAfter(page, "kit", () => page.getByRole("button", { name: "Continue" }).click());
    assert.equal(await page.locator(".steps").textContent(), "Step 2 of 2");
    assert.equal(await page.getByRole("button", { name: "Finish" }).isDisabled(), true);
    await page.getByRole("button", { name: "Print my Emergency Kit" }).click();
    const key = await page.locator(".kit-preview .sk-text").textContent();
    assert.equal((await printedKit(page)).scanned, key);
    await page.getByLabel("I’ve printed my Emergency Kit, and I’ll keep it somewhere safe.").check();
    await drawnAfter(page, "protect-done", () => page.getByRole("button", { name: "Finish" }).click());
    assert.equal(await page.locator("h1").textContent(), "Your vault now has a Secret Key");
    assert.match(await page.locator(".card p").first().textContent(), /^Before changing anything, Elvarin saved a copy of your vault as it was, named “.+”, in the Elvarin folder\./);
    await shot(page, "first-run-protected");
    // Leaving the kit screen emptied the print area.
    assert.equal(await page.locator("#print-root").evaluate((el) => el.childElementCount), 0);

    // The old copy without a Secret Key is listed in Settings and can be removed.
    await drawnAfter(page, "logins", () => page.getByRole("button", { name: "Done" }).click());
    await page.getByRole("button", { name: "Settings" }).click();
    await row(page, "Secret Key").click();
    await page.getByRole("heading", { name: "Old copies without a Secret Key" }).waitFor();
    // Opening the file as an older version wrote it kept one copy, adding the Secret Key another.
    assert.equal(await page.locator(".copies li").count(), 2);
    await page.getByRole("button", { name: "Remove these copies…" }).click();
    await page.getByRole("dialog").getByRole("heading", { name: "Remove the old copies?" }).waitFor();
    await toastAfter(page, "Removed 2 old copies.", () => page.getByRole("dialog").getByRole("button", { name: "Remove" }).click());
    await page.getByRole("button", { name: "Replace my Secret Key…" }).waitFor();
    assert.equal(await page.locator(".copies").count(), 0);
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});
