// A step's state survives a redraw: while a step behind a button runs, the screen is drawn again
// the way the program draws it (a state event, the window's focus, another step's answer); its
// button stays pressed, a second press makes no second call, the answer shows where the screen
// stands now, and the screen keeps its scroll position, its focus and what was typed. The pairing
// screen shows an expired code as expired also while the pairing waits on.
import assert from "node:assert/strict";
import { before, test } from "node:test";
import {
  PASSWORD, drawCount, drawn, drawnAfter, hold, httpRequest, openPage, row, shot, shows, stateTakenAfter, syncWorld,
  toastSince, toastCount, vaultWith,
} from "./support.mjs";

const world = syncWorld("elvarin-redraw-");
let browser;
before(async () => {
  browser = await world.browser();
});

// The calls of a command the page has made so far.
const callsOf = (page, name) => page.evaluate((n) => window.__seen.calls.filter((c) => c.name === n).length, name);

// A press of the button as the screen has it now, also when it is disabled (a click the browser
// would not deliver to a disabled button is dispatched all the same, as a stray second press).
async function pressAgain(locator) {
  await locator.dispatchEvent("click");
}

// A request of the browser protocol, answered by the core as from the published extension: the page
// then hears a state event.
async function extensionAsks(h, kind) {
  const res = await httpRequest("POST", h.base + "/__test/extension" + (kind === "firefox" ? "?browser=firefox" : ""),
    JSON.stringify({ v: 1, id: "r1", type: "status" }));
  assert.equal(res.status, 200, res.text);
}

// The calls of the command made so far, by the page's own count (a press makes its call before
// the press returns) and by the program's, which the hold counts as they arrive.
async function oneCall(page, held, name) {
  assert.equal(await callsOf(page, name), 1, name + " calls made");
  await page.waitForTimeout(200);
  assert.equal(held.count, 1, name + " calls arrived");
}

test("the browser step: state events keep its place, and Repair and Skip for now run once", async () => {
  const h = await world.harness();
  await h.control("POST", "browsers", JSON.stringify({ found: ["chrome", "firefox"], host: true }));
  await h.invoke("vault_create", { password: PASSWORD });
  await h.invoke("confirm_kit");
  const page = await openPage(browser, h.base, { viewport: { width: 820, height: 620 } });
  await drawn(page, "browser-step");
  await page.locator(".browser-tile").filter({ hasText: "Firefox" }).click();
  const repair = page.getByRole("button", { name: "Repair browser connection" });
  await repair.waitFor();
  await page.locator(".conn-box .conn-line:not(.muted)").waitFor();
  const pane = page.locator(".content > .page");
  const scrolled = () => pane.evaluate((el) => el.scrollTop);

  // Scrolled down to Repair, its focus on it: a browser request that says nothing new draws nothing.
  await repair.scrollIntoViewIfNeeded();
  await repair.focus();
  const top = await scrolled();
  assert.ok(top > 100, "the step scrolls at this size (" + top + ")");
  let since = await drawCount(page);
  await stateTakenAfter(page, () => h.control("POST", "emit/state-changed"));
  assert.equal(await drawCount(page), since, "a state event with nothing new draws the step again");

  // The extension's first request is news: the step is drawn again, where it was, the focus on Repair.
  await extensionAsks(h, "firefox");
  await drawn(page, "browser-step", since);
  await page.getByText("✓ Connected. The extension in Firefox is talking to Elvarin.").waitFor();
  assert.ok(Math.abs((await scrolled()) - top) <= 1, "scrolled to " + (await scrolled()) + ", was " + top);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Repair browser connection");

  // Repair, held; the step drawn again for news (another browser's request) and Repair pressed again.
  const held = await hold(page, "browser_install");
  await repair.click();
  await held.arrived;
  since = await drawCount(page);
  await extensionAsks(h, "chrome");
  await drawn(page, "browser-step", since);
  assert.equal(await repair.isDisabled(), true, "Repair stays pressed in the new draw");
  await shot(page, "redraw-browser-step-repair-running-820x620");
  await pressAgain(repair);
  await oneCall(page, held, "browser_install");
  const toasts = await toastCount(page);
  held.release();
  await toastSince(page, "Browser connection set up. Restart Firefox if the extension still says Elvarin isn’t installed.", toasts);
  await page.waitForFunction(() => {
    const b = Array.from(document.querySelectorAll("button")).find((x) => x.textContent === "Repair browser connection");
    return b && !b.disabled;
  });
  assert.equal(await callsOf(page, "browser_install"), 1);
  await shot(page, "redraw-browser-step-820x620");

  // Done (it was Skip for now until the extension was heard from), held; drawn again for news
  // and pressed again: one call, and the Logins page once it is answered.
  const finish = await hold(page, "finish_browser_step");
  const done = page.getByRole("button", { name: "Done", exact: true });
  await done.click();
  await finish.arrived;
  since = await drawCount(page);
  await h.invoke("set_preferences", { clipboard: 60 });
  await h.control("POST", "emit/state-changed");
  await drawn(page, "browser-step", since);
  assert.equal(await done.isDisabled(), true, "Done stays pressed in the new draw");
  await pressAgain(done);
  await oneCall(page, finish, "finish_browser_step");
  await drawnAfter(page, "logins", () => finish.release());
  assert.equal(await callsOf(page, "finish_browser_step"), 1);
  assert.equal((await h.invoke("get_state")).browser_step_done, true);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("Skip for now pressed, then the window's focus and a state event: one call", async () => {
  const h = await world.harness();
  await h.control("POST", "browsers", JSON.stringify({ found: ["firefox"], host: true }));
  await h.invoke("vault_create", { password: PASSWORD });
  await h.invoke("confirm_kit");
  const page = await openPage(browser, h.base);
  await drawn(page, "browser-step");
  const skip = page.getByRole("button", { name: "Skip for now" });
  const finish = await hold(page, "finish_browser_step");
  await skip.click();
  await finish.arrived;
  // The window's focus, then news that draws the step again (a setting changed elsewhere).
  await stateTakenAfter(page, () => page.evaluate(() => window.dispatchEvent(new Event("focus"))));
  await pressAgain(skip);
  const since = await drawCount(page);
  await h.invoke("set_preferences", { clipboard: 60 });
  await h.control("POST", "emit/state-changed");
  await drawn(page, "browser-step", since);
  assert.equal(await skip.isDisabled(), true, "Skip for now stays pressed in the new draw");
  await pressAgain(skip);
  await oneCall(page, finish, "finish_browser_step");
  await drawnAfter(page, "logins", () => finish.release());
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the lock screen: Unlock pressed, the window focused and the screen drawn again: one unlock, and its answer shown", async () => {
  const h = await world.harness();
  await vaultWith(h, []);
  await h.invoke("lock");
  await h.control("POST", "forget-secret-keys");
  const page = await openPage(browser, h.base);
  await drawn(page, "locked");
  await page.getByText("This vault also needs its Secret Key", { exact: false }).waitFor();
  const pw = page.getByLabel("Master password", { exact: true });
  await pw.fill(PASSWORD);
  // Away from the window and back: the lock screen keeps what was typed.
  await stateTakenAfter(page, () => page.evaluate(() => window.dispatchEvent(new Event("focus"))));
  assert.equal(await pw.inputValue(), PASSWORD, "the master password typed before the window's focus");

  // Unlock with the Secret Key box left empty, held while the key is derived.
  const held = await hold(page, "vault_unlock");
  const unlock = page.locator("button.unlock");
  await unlock.click();
  await held.arrived;
  await shows(unlock, "Unlocking…");
  // The window's focus again, and the screen drawn again as any draw of the page does.
  await stateTakenAfter(page, () => page.evaluate(() => window.dispatchEvent(new Event("focus"))));
  const since = await drawCount(page);
  await page.evaluate(() => render());
  await drawn(page, "locked", since);
  await shows(unlock, "Unlocking…");
  assert.equal(await unlock.isDisabled(), true, "Unlock stays pressed in the new draw");
  await shot(page, "redraw-lock-unlocking");
  await pressAgain(unlock);
  await pw.press("Enter");
  await oneCall(page, held, "vault_unlock");
  held.release();
  // The answer asks for the Secret Key: said in the error line of the screen as drawn now.
  await shows(page.getByRole("alert"), "Type your Secret Key.");
  await shows(unlock, "Unlock");
  assert.equal(await unlock.isDisabled(), false);
  assert.equal(await pw.inputValue(), PASSWORD, "the master password typed before the draw");
  assert.equal(await pw.getAttribute("aria-invalid"), "true");
  await shot(page, "redraw-lock-secret-key-asked");
  assert.equal(await callsOf(page, "vault_unlock"), 1);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("Settings: Check now pressed, the section drawn again by another setting's change: one check", async () => {
  const h = await world.harness();
  await vaultWith(h, []);
  const page = await openPage(browser, h.base);
  await drawn(page, "logins");
  await drawnAfter(page, "settings", () => page.keyboard.press("Control+Comma"));
  await row(page, "Updates").click();
  const check = page.getByRole("button", { name: "Check now" });
  const held = await hold(page, "check_for_update");
  await check.click();
  await held.arrived;
  const since = await drawCount(page);
  await page.getByLabel("Check for updates automatically").uncheck();
  await drawn(page, "settings", since);
  assert.equal(await check.isDisabled(), true, "Check now stays pressed in the new draw");
  await pressAgain(check);
  await oneCall(page, held, "check_for_update");
  const toasts = await toastCount(page);
  held.release();
  await page.waitForFunction((n) => window.__seen.toasts.slice(n).some((t) => t !== "Saved."), toasts);
  await page.waitForFunction(() => {
    const b = Array.from(document.querySelectorAll("button")).find((x) => x.textContent === "Check now");
    return b && !b.disabled;
  });
  assert.equal(await callsOf(page, "check_for_update"), 1);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a pairing that waits on after its code expired shows the code as expired, then how it ended", async () => {
  const h = await world.device("Office PC");
  await vaultWith(h, []);
  const page = await openPage(browser, h.base);
  await drawn(page, "logins");
  // The program's answer past the code's expiry while the Welcome it mailed to the device that
  // took the code is on its way (reached only over a mailbox; the device sync tests cover it):
  // still waiting, without the code, the Secret Key and the QR code. Then that device is heard from.
  let answer = "waiting";
  await page.route("**/__elvarin/invoke/sync_pair_status", async (route) => {
    const view = answer === "waiting"
      ? { state: "waiting", qr: { size: 0, path: "" }, code: "", secret_key: "", seconds: 0, server: true }
      : { state: "paired", qr: { size: 0, path: "" }, code: "", secret_key: "", seconds: 0, server: true, device: "Laptop" };
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true, result: view }) });
  });
  const start = await h.invoke("sync_pair_start", { password: PASSWORD });
  assert.equal(start.state, "waiting");
  // The screen as the program's answer to "Show the QR code" draws it, a second before the expiry.
  await drawnAfter(page, "sync-pair", () => page.evaluate((p) => {
    view = { name: "sync-pair", pair: Object.assign({}, p, { seconds: 1 }) };
    render();
  }, start));
  await page.getByRole("heading", { name: "The code has expired" }).waitFor({ timeout: 15000 });
  await page.getByText("For your safety, a code only works for 10 minutes. Make a new one to try again.").waitFor();
  assert.equal(await page.locator(".pair-code, .pair-key, .pair-box").count(), 0);
  assert.equal(await page.getByRole("button", { name: "Make a new code…" }).count(), 1);
  await shot(page, "redraw-pairing-spent-code");
  // Drawn again as it is: still the expired code.
  await page.evaluate(() => render());
  await page.getByRole("heading", { name: "The code has expired" }).waitFor();
  answer = "paired";
  await page.getByRole("heading", { name: "“Laptop” is set up" }).waitFor({ timeout: 15000 });
  await h.invoke("sync_pair_cancel");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
