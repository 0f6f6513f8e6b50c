// The browser extension's screens and the passkeys on the Logins page: the step after the vault is
// first opened, the Settings section, and passkeys the core made for an extension's request.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  PASSWORD, drawn, drawnAfter, eventually, httpRequest, launch, openPage, row, shot, startHarness, toastAfter, vaultWith,
} from "./support.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

// A request of the browser protocol, answered by the core as from the published extension.
async function extensionAsks(h, request, kind = "chrome") {
  const res = await httpRequest("POST", h.base + "/__test/extension" + (kind === "firefox" ? "?browser=firefox" : ""),
    JSON.stringify(Object.assign({ v: 1, id: "r1" }, request)));
  assert.equal(res.status, 200);
  return JSON.parse(res.text);
}

function b64url(bytes) {
  return Buffer.from(bytes).toString("base64url");
}

const tileNames = (page) => page.locator(".browser-tile strong").allTextContents();
const connLine = (page) => page.locator(".conn-box .conn-line").textContent();

test("the browser step with only Firefox on the computer, up to the extension's first request", async () => {
  const h = await startHarness();
  try {
    await h.control("POST", "browsers", JSON.stringify({ found: ["firefox"], host: true }));
    await h.invoke("vault_create", { password: PASSWORD });
    await h.invoke("confirm_kit");
    const page = await openPage(browser, h.base);
    await drawn(page, "browser-step");
    assert.equal(await page.locator(".toolbar-title").textContent(), "Add Elvarin to your browser");
    assert.equal(await page.locator(".ext-heading").textContent(), "Why add Elvarin to your browser?");
    assert.deepEqual(await page.locator(".benefit strong").allTextContents(),
      ["Sign in with one click", "Safer from fake sites", "Master password stays here"]);

    // The only browser found is chosen at once; the others cannot be chosen.
    const group = page.getByRole("radiogroup", { name: "Your browser" });
    assert.deepEqual(await tileNames(page), ["Google Chrome", "Firefox", "Microsoft Edge"]);
    assert.equal(await group.getByRole("radio").nth(1).isChecked(), true);
    for (const n of [0, 2]) {
      assert.equal(await group.getByRole("radio").nth(n).isDisabled(), true);
      assert.equal(await page.locator(".browser-tile").nth(n).locator(".note").textContent(), "Not on this computer");
    }
    assert.equal(await page.locator(".browser-tile").nth(1).locator(".note").count(), 0);
    assert.equal(await page.locator(".ext-step").nth(1).textContent(), "2Add Elvarin to Firefox");
    assert.deepEqual(await page.locator(".ext-steps li").allTextContents(), [
      "Open Firefox Add-ons in Firefox",
      "Click Add to Firefox, then Add.",
      "Pin it so it’s easy to find: click the puzzle-piece button next to the address bar, then the gear next to " +
        "Elvarin, and choose Pin to Toolbar.",
      "Click the Elvarin button once, so it can connect. This page will say when it has.",
    ]);
    assert.deepEqual(await page.locator(".ext-steps li strong").allTextContents(), ["Add to Firefox", "Add", "Pin to Toolbar"]);
    await page.getByText("Waiting for the extension. After you add it, click its Elvarin button once so it can connect.")
      .waitFor();
    await eventually(async () => (await connLine(page)) === "Elvarin isn’t set up for Firefox yet. Press Repair browser connection.",
      "the connection line before the registration");
    assert.equal(await page.getByRole("button", { name: "Turn off browser filling" }).count(), 0, "only in Settings");
    const skip = page.getByRole("button", { name: "Skip for now" });
    assert.equal(await skip.getAttribute("class"), null);

    // The store page opens in that browser.
    await toastAfter(page, "Opened the Elvarin page in Firefox.", () => page.getByRole("button", { name: "Open Firefox Add-ons in Firefox" }).click());
    const opened = await h.control("GET", "browsers");
    assert.equal(opened.length, 1);
    assert.match(opened[0].program, /\/bin\/firefox$/);
    assert.match(opened[0].address, /^https:\/\/addons\.mozilla\.org\//);

    // Repair registers the host; the line then says so, with a green dot.
    await toastAfter(page, "Browser connection set up. Restart Firefox if the extension still says Elvarin isn’t installed.",
      () => page.getByRole("button", { name: "Repair browser connection" }).click());
    await eventually(async () => (await connLine(page)) === "Elvarin is set up to talk to Firefox.", "the line after repair");
    assert.equal(await page.locator(".conn-box .dot.green").count(), 1);
    await shot(page, "browser-step-waiting");

    // The extension's first request turns the step into "Connected" and the button into "Done".
    const status = await extensionAsks(h, { type: "status" }, "firefox");
    assert.equal(status.ok, true);
    await page.getByText("✓ Connected. The extension in Firefox is talking to Elvarin.").waitFor();
    const done = page.getByRole("button", { name: "Done" });
    await done.waitFor();
    assert.equal(await done.getAttribute("class"), "primary");
    assert.equal(await page.locator(".browser-tile").nth(1).locator(".note").textContent(), "Connected");
    await shot(page, "browser-step-connected");
    await drawnAfter(page, "logins", () => done.click());
    assert.equal((await h.invoke("get_state")).browser_step_done, true);
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("the Settings section: choosing a browser, asking to save, turning filling off and on", async () => {
  const h = await startHarness();
  try {
    await h.control("POST", "browsers", JSON.stringify({ found: ["chrome", "edge"], undetected: ["Edge"], host: true }));
    await vaultWith(h, []);
    await extensionAsks(h, { type: "status" });
    const page = await openPage(browser, h.base);
    await drawn(page, "logins");
    await drawnAfter(page, "settings", () => page.getByRole("button", { name: "Settings" }).click());
    await row(page, "Browser extension").click();
    await eventually(async () => (await row(page, "Browser extension").locator(".s").textContent()) ===
      "Asks to save logins. Connected to Chrome or Edge", "the list line");

    // Two browsers found: none chosen until one is pressed.
    await page.getByText("Pick the browser you use for websites, and Elvarin will show you the steps.").waitFor();
    assert.deepEqual(await page.locator(".browser-tile .note").allTextContents(), ["Connected", "Not on this computer", "Connected"]);
    await page.locator(".browser-tile").filter({ hasText: "Microsoft Edge" }).click();
    await page.locator(".ext-step").filter({ hasText: "Add Elvarin to Microsoft Edge" }).waitFor();
    assert.equal(await page.locator(".ext-steps li").nth(1).textContent(),
      "If Edge shows a bar at the top of the page, click Allow extensions from other stores, then Allow.");
    assert.equal(await page.getByRole("radio", { name: /Microsoft Edge/ }).isChecked(), true);
    await page.getByText("✓ Connected. The extension in Chrome or Edge is talking to Elvarin.").waitFor();
    await eventually(async () => (await connLine(page)) ===
      "Microsoft Edge hasn’t been opened on this computer yet. Open it once, then press Repair browser connection.",
    "the line for a browser never opened");
    await page.locator(".browser-tile").filter({ hasText: "Google Chrome" }).click();
    await page.locator(".ext-step").filter({ hasText: "Add Elvarin to Google Chrome" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Open the Chrome Web Store in Google Chrome" }).count(), 1);

    // Asking to save logins.
    const ask = page.getByLabel("Ask to save a login after I sign in");
    assert.equal(await ask.isChecked(), true);
    await toastAfter(page, "Saved.", () => ask.uncheck());
    assert.equal((await h.invoke("get_state")).save_login_prompt, false);
    await eventually(async () => (await row(page, "Browser extension").locator(".s").textContent()).startsWith(
      "Won’t ask to save logins"), "the list line after the change");

    // Turning filling off removes the button and says why the extension can't reach the program.
    await toastAfter(page, "Browser filling is off.", () => page.getByRole("button", { name: "Turn off browser filling" }).click());
    await page.getByRole("button", { name: "Turn on browser filling" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Turn off browser filling" }).count(), 0);
    await eventually(async () => (await connLine(page)) === "Browser filling is off, so the extension can’t reach Elvarin.",
      "the line with filling off");
    assert.equal(await page.locator(".conn-box .dot.amber").count(), 1);
    assert.equal((await h.invoke("get_state")).browser_integration, false);
    await shot(page, "settings-browser-off");
    await page.getByRole("button", { name: "Turn on browser filling" }).click();
    await eventually(async () => (await connLine(page)) === "Elvarin is set up to talk to Google Chrome.", "the line with filling on");
    await page.getByRole("button", { name: "Turn off browser filling" }).waitFor();
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("no browser on the computer", async () => {
  const h = await startHarness();
  try {
    await h.invoke("vault_create", { password: PASSWORD });
    await h.invoke("confirm_kit");
    const page = await openPage(browser, h.base, { viewport: { width: 560, height: 800 } });
    await drawn(page, "browser-step");
    await page.getByText("Elvarin didn’t find Chrome, Edge or Firefox on this computer. Install one of them, then come back to Settings.")
      .waitFor();
    assert.equal(await page.locator(".browser-tile").count(), 0);
    // Narrow: the benefits stand in one column.
    const boxes = await page.locator(".benefit").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().left));
    assert.equal(new Set(boxes).size, 1);
    await shot(page, "browser-step-none");
    await drawnAfter(page, "logins", () => page.getByRole("button", { name: "Skip for now" }).click());
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("a passkey made for a web site: its row, its detail, the sign-in note and deleting it", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h, [{ title: "Shop", websites: ["https://shop.example.com"], username: "ann", password: "pw" }]);
    const origin = "https://shop.example.com";
    const made = await extensionAsks(h, {
      type: "create_passkey", origin, rp_name: "Example Shop", user_id: b64url([1, 2, 3]), user_name: "ann@example.com",
      user_display_name: "Ann Lee", challenge: b64url(Buffer.alloc(32, 7)), pub_key_algs: [-7], exclude_ids: [],
    });
    assert.equal(made.ok, true, JSON.stringify(made));
    const listed = await extensionAsks(h, { type: "list_passkeys", origin });
    const passkeyID = listed.result.passkeys[0].passkey_id;
    const signed = await extensionAsks(h, { type: "assert_passkey", origin, challenge: b64url(Buffer.alloc(32, 9)), passkey_id: passkeyID });
    assert.equal(signed.ok, true, JSON.stringify(signed));

    const page = await openPage(browser, h.base);
    await drawn(page, "logins");
    const pk = row(page, "Ann Lee");
    assert.equal(await pk.locator(".badge").textContent(), "Passkey");
    assert.equal(await pk.getAttribute("draggable"), null);
    assert.equal(await row(page, "Shop").getAttribute("draggable"), "true");
    // The hour as the locale writes a numeric hour: "0:11" just after midnight, "14:05" later.
    assert.match(await page.locator(".side-note").first().textContent(),
      /^Last used a passkey in your browser: “Ann Lee” on shop\.example\.com at \d{1,2}:\d\d\.$/);
    await pk.click();
    await page.locator(".detail-title").filter({ hasText: "Ann Lee" }).waitFor();
    const rows = await page.locator(".detail .frow").evaluateAll((els) => els.map((e) => e.innerText.replace(/\s+/g, " ").trim()));
    assert.deepEqual(rows, ["Website shop.example.com", "Shown as Example Shop", "Sign-in name ann@example.com"]);
    await page.getByText("A passkey lets you sign in to this website without typing a password. Elvarin keeps the secret key " +
      "on this computer, in your vault.").waitFor();
    await shot(page, "logins-passkey");

    // Deleting from the row's menu asks first.
    await pk.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Delete passkey" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("Delete the passkey for “shop.example.com”?").waitFor();
    await dialog.getByText("This website will no longer accept this passkey. You can’t undo this.").waitFor();
    await toastAfter(page, "Deleted the passkey.", () => dialog.getByRole("button", { name: "Delete passkey" }).click());
    await eventually(async () => (await row(page, "Ann Lee").count()) === 0, "the row gone");
    assert.equal((await extensionAsks(h, { type: "list_passkeys", origin })).result.passkeys.length, 0);
    await page.getByText("Choose a login on the left, or search for one.").waitFor();
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});
