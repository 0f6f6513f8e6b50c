// The waits for the master password's key: while unlocking, creating a vault or checking the
// password again runs, the pressed button says what is being done and a second press (a click,
// Enter in the box) sends nothing; with reduced motion the busy button's ring stands still.
// Each command is held back in the browser until the test lets it go.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { PASSWORD, drawn, drawnAfter, hold, launch, openPage, row, shot, startHarness, vaultWith } from "./support.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

// The busy button as it is drawn: its label, aria-busy, whether it looks disabled, and whether
// its ring turns.
function busyLook(button) {
  return button.evaluate((b) => ({
    label: b.textContent,
    busy: b.getAttribute("aria-busy"),
    disabled: b.disabled,
    opacity: getComputedStyle(b).opacity,
    turning: getComputedStyle(b, "::before").animationName,
  }));
}

test("unlocking says so while it runs and takes one press", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h);
    await h.invoke("lock");
    for (const reducedMotion of ["no-preference", "reduce"]) {
      const page = await openPage(browser, h.base, { reducedMotion });
      await drawn(page, "locked");
      const held = await hold(page, "vault_unlock");
      const box = page.getByLabel("Master password", { exact: true });
      await box.fill(PASSWORD);
      const unlock = page.getByRole("button", { name: "Unlock", exact: true });
      await unlock.click();
      await held.arrived;
      const button = page.locator("button.unlock");
      const look = await busyLook(button);
      assert.equal(look.label, "Unlocking…");
      assert.equal(look.busy, "true");
      assert.equal(look.disabled, true);
      assert.equal(look.opacity, "1", "a busy button is not greyed out like an unavailable one");
      assert.equal(look.turning, reducedMotion === "reduce" ? "none" : "busy-turn");
      await shot(page, "wait-unlocking-" + reducedMotion);
      // A second press while the key is derived: Enter in the box.
      await box.press("Enter");
      await drawnAfter(page, "logins", () => held.release());
      assert.equal(held.count, 1, "one unlock for one press");
      assert.deepEqual(page.problems, []);
      await drawnAfter(page, "locked", () => page.getByRole("button", { name: "Lock", exact: true }).click());
      await page.context().close();
    }
  } finally {
    await h.close();
  }
});

test("creating a vault and typing the password again say so while they run", async () => {
  const h = await startHarness();
  try {
    const page = await openPage(browser, h.base);
    await drawn(page, "welcome");
    await drawnAfter(page, "setup", () => page.getByRole("button", { name: "Continue" }).click());
    await drawnAfter(page, "vault-create", () => page.getByRole("button", { name: "Create a vault" }).click());
    await page.getByLabel("Create master password").fill(PASSWORD);
    await page.getByLabel("Type it again").fill(PASSWORD);
    await page.getByText("I understand that if I forget").click();
    const create = page.getByRole("button", { name: "Create my vault" });
    await page.waitForFunction(() => !document.querySelector(".row.end button.primary").disabled);
    const held = await hold(page, "vault_create");
    await create.click();
    await held.arrived;
    const button = page.locator(".row.end button.primary");
    const look = await busyLook(button);
    assert.equal(look.label, "Creating your vault…");
    assert.equal(look.busy, "true");
    await shot(page, "wait-creating");
    await drawnAfter(page, "kit", () => held.release());
    assert.equal(held.count, 1);
    await h.invoke("confirm_kit");
    await h.invoke("finish_browser_step");

    // Settings › Secret Key › "Print my Emergency Kit again…": the password is checked first.
    await page.reload();
    await drawn(page, "logins");
    await drawnAfter(page, "settings", () => page.keyboard.press("Control+Comma"));
    await row(page, "Secret Key").click();
    await page.getByRole("button", { name: "Print my Emergency Kit again…" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel("Master password").fill(PASSWORD);
    const check = await hold(page, "emergency_kit");
    await dialog.getByLabel("Master password").press("Enter");
    await check.arrived;
    assert.equal((await busyLook(dialog.locator("button.primary"))).label, "Checking…");
    await shot(page, "wait-checking");
    await drawnAfter(page, "kit", () => check.release());
    assert.equal(check.count, 1);
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});
