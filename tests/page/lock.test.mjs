// Locking and unlocking: with the Secret Key typed, scanned from the Emergency Kit by the camera
// (Chromium's fake camera playing a video of a qrencode image), and remembered; the lock that
// wipes what the page held; the lock from the program; biometric unlock against the stand-in.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import {
  PASSWORD, drawCount, drawn, drawnAfter, hold, launch, openPage, qrVideo, shot, shows, startHarness, stateTakenAfter, tempDir,
  toastAfter, vaultWith,
} from "./support.mjs";

const NEEDED = "This vault also needs its Secret Key, which isn’t saved on this computer. You’ll find it on your " +
  "Emergency Kit.";

test("unlocking with a typed, a scanned and a remembered Secret Key", async () => {
  const h = await startHarness();
  const dir = tempDir("elvarin-camera-");
  let browser;
  try {
    await vaultWith(h, [{ title: "Bank", username: "ann", password: "pw-of-the-bank-1" }]);
    const key = (await h.invoke("emergency_kit", { password: PASSWORD })).secret_key;
    const video = qrVideo(key, path.join(dir, "kit.y4m"));
    browser = await launch(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
      "--use-file-for-fake-video-capture=" + video]);
    await h.invoke("lock");
    await h.control("POST", "forget-secret-keys");
    const page = await openPage(browser, h.base, { permissions: ["camera"] });
    await drawn(page, "locked");

    // The box is there before anything is typed; a half-typed key is not judged until the box is left.
    await page.getByText(NEEDED).waitFor();
    const box = page.getByLabel("Secret Key", { exact: true });
    await box.fill(key.slice(0, 12));
    await page.waitForTimeout(400);
    assert.equal(await page.locator(".sk-status").textContent(), "");
    await page.getByLabel("Master password", { exact: true }).focus();
    await page.locator(".sk-status.bad").waitFor();
    await box.fill(key.toLowerCase());
    await shows(page.locator(".sk-status.ok"), "✓ That Secret Key looks right.");
    await page.getByLabel("Remember the Secret Key on this computer").uncheck();
    await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
    await shot(page, "lock-secret-key");
    await drawnAfter(page, "logins", () => page.getByRole("button", { name: "Unlock" }).click());

    // Not remembered: the next unlock asks again; this time the camera reads the kit.
    await drawnAfter(page, "locked", () => page.getByRole("button", { name: "Lock", exact: true }).click());
    await page.getByText(NEEDED).waitFor();
    await page.getByRole("button", { name: "Scan the QR code with the camera" }).click();
    await page.getByRole("dialog").getByRole("heading", { name: "Scan your Emergency Kit" }).waitFor();
    await page.waitForFunction(() => !document.querySelector(".modal"), null, { timeout: 20000 });
    assert.equal(await box.inputValue(), key, "the scanned key fills the box");
    await page.locator(".sk-status.ok").waitFor();
    await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
    await drawnAfter(page, "logins", () => page.getByLabel("Master password", { exact: true }).press("Enter"));

    // Remembered this time: only the master password.
    await drawnAfter(page, "locked", () => page.getByRole("button", { name: "Lock", exact: true }).click());
    await page.waitForTimeout(300);
    assert.equal(await page.getByLabel("Secret Key", { exact: true }).count(), 0);
    await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
    await drawnAfter(page, "logins", () => page.getByLabel("Master password", { exact: true }).press("Enter"));
    assert.deepEqual(page.problems, []);
  } finally {
    if (browser) await browser.close();
    await h.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("locking from the program wipes selection, undo, dialogs, camera and print area", async () => {
  const h = await startHarness();
  const browser = await launch(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"]);
  try {
    const [bank] = await vaultWith(h, [{ title: "Bank", username: "ann", password: "Secret-Bank-Password-77" },
      { title: "Mail", username: "ann", password: "Secret-Mail-Password-88" }]);
    const page = await openPage(browser, h.base, { permissions: ["camera"] });
    await drawn(page, "logins");
    await page.locator(".item").filter({ hasText: "Mail" }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Move to Trash" }).click();
    await page.locator(".item").filter({ hasText: "Bank" }).click();
    await page.getByRole("button", { name: "Show password" }).click();
    await page.getByText("Secret-Bank-Password-77").waitFor();
    // The editor holds the password in its box; a kit is in the print area; the camera runs.
    await page.evaluate(async () => {
      await printKit(await call("emergency_kit", { password: "correct horse battery staple 42" }));
    });
    await page.getByRole("button", { name: "Edit" }).click();
    await page.getByRole("dialog").waitFor();
    await page.evaluate(() => {
      scanSecretKey();
    });
    await page.getByText("Hold the QR code on your Emergency Kit up to the camera.").waitFor();
    assert.equal(await page.evaluate(() => typeof stopCamera), "function");
    assert.equal(await page.evaluate(() => {
      window.__tracks = document.querySelector("video").srcObject.getTracks();
      return window.__tracks.length;
    }), 1);

    // The idle task locks the vault and tells the page.
    await h.invoke("lock");
    await drawnAfter(page, "locked", () => h.control("POST", "emit/state-changed"));
    const left = await page.evaluate(() => ({
      selectedId, trashSelectedId, undo: undoStack.length, lockKey: lockKey === null || typeof lockKey,
      camera: stopCamera, dialog: document.getElementById("modal-root").childElementCount,
      print: document.getElementById("print-root").childElementCount,
      listed: listed.size, page: document.body.innerHTML,
      state: JSON.stringify([S, view, query]),
    }));
    assert.deepEqual([left.selectedId, left.trashSelectedId, left.undo, left.camera, left.dialog, left.print, left.listed],
      [null, null, 0, null, 0, 0, 0]);
    for (const secret of ["Secret-Bank-Password-77", "Secret-Mail-Password-88", "Bank"]) {
      assert.ok(!left.page.includes(secret), "nothing of the vault is left on the page: " + secret);
      assert.ok(!left.state.includes(secret), "nor in the page's state: " + secret);
    }
    assert.equal(await page.evaluate(() => window.__tracks.every((t) => t.readyState === "ended")), true,
      "the camera is off");
    // The undo list went with the lock: Ctrl+Z after unlocking brings nothing back.
    await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
    await drawnAfter(page, "logins", () => page.getByLabel("Master password", { exact: true }).press("Enter"));
    await page.keyboard.press("Control+z");
    await page.waitForTimeout(300);
    assert.equal((await h.invoke("get_state")).trash_count, 1);
    assert.equal(await page.locator(".list .item").count(), 1);
    assert.ok(bank);
    assert.deepEqual(page.problems, []);
  } finally {
    await browser.close();
    await h.close();
  }
});

test("the Lock button, the forgotten-password dialog and starting over", async () => {
  const h = await startHarness();
  const browser = await launch();
  try {
    await vaultWith(h, []);
    const page = await openPage(browser, h.base, { reducedMotion: "reduce" });
    await drawn(page, "logins");
    await drawnAfter(page, "locked", () => page.getByRole("button", { name: "Lock", exact: true }).click());
    assert.equal((await h.invoke("get_state")).lock, "locked");
    // A wrong password is said also when the screen was drawn again while the unlock ran: in the
    // error line of the screen as drawn now.
    await page.getByLabel("Master password", { exact: true }).fill("not the password");
    const unlocking = await hold(page, "vault_unlock");
    await page.getByRole("button", { name: "Unlock" }).click();
    await unlocking.arrived;
    await drawnAfter(page, "locked", () => page.evaluate(() => render()));
    unlocking.release();
    await shows(page.getByRole("alert"), "That master password is not correct.");
    await page.getByRole("button", { name: "Forgot your master password?" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("heading", { name: "If you’ve forgotten your master password" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Keep trying");
    await dialog.getByRole("button", { name: "Start over…" }).click();
    await page.getByRole("heading", { name: "Start over without your old vault?" }).waitFor();
    await toastAfter(page, /Your old vault was kept as “vault\..+\.elvarin”\./,
      () => drawnAfter(page, "setup", () => page.getByRole("button", { name: "Set it aside and start over" }).click()));
    assert.equal(await page.getByRole("heading", { name: "Create an encrypted vault" }).count(), 1);
  } finally {
    await browser.close();
    await h.close();
  }
});

test("biometric unlock, where the computer offers it", async () => {
  const h = await startHarness(["--biometric"]);
  const browser = await launch();
  try {
    await vaultWith(h, []);
    const page = await openPage(browser, h.base);
    await drawn(page, "logins");
    const name = (await h.invoke("get_state")).biometric_name;
    assert.ok(name);
    await page.getByRole("button", { name: "Settings" }).click();
    await page.locator(".list .item").filter({ hasText: "Biometric unlock" }).click();
    await page.getByRole("button", { name: "Turn on " + name }).click();
    await page.getByRole("dialog").getByLabel("Master password", { exact: true }).fill(PASSWORD);
    await toastAfter(page, name + " is on.", () => page.getByRole("dialog").getByRole("button", { name: "Turn on" }).click());
    await drawnAfter(page, "locked", () => page.getByRole("button", { name: "Lock", exact: true }).click());
    const unlock = page.getByRole("button", { name: "Unlock with " + name });
    await unlock.waitFor();
    assert.equal(await page.getByLabel("Master password", { exact: true }).count(), 0);
    await shot(page, "lock-biometric");
    // Focusing the window again keeps the lock screen as it is, and a draw of it again is in the
    // same form.
    const since = await drawCount(page);
    await stateTakenAfter(page, () => page.evaluate(() => window.dispatchEvent(new Event("focus"))));
    assert.equal(await drawCount(page), since, "the window's focus draws the lock screen again");
    await drawnAfter(page, "locked", () => page.evaluate(() => render()));
    await unlock.waitFor();
    await page.getByRole("button", { name: "Use master password instead" }).click();
    await page.getByLabel("Master password", { exact: true }).waitFor();
    await page.evaluate(() => {
      lockKey = null;
      render();
    });
    await drawnAfter(page, "logins", () => unlock.click());
  } finally {
    await browser.close();
    await h.close();
  }
});
