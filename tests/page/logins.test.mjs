// The Logins page: hostile text shown as typed, adding, editing, copying and revealing, moving to
// the Trash and undoing it, and the page's keys.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  drawn, drawnAfter, hold, launch, openPage, row, settled, shot, startHarness, toastAfter, vaultWith,
} from "./support.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

async function session(logins, options) {
  const h = await startHarness();
  const ids = await vaultWith(h, logins);
  const page = await openPage(browser, h.base, options);
  await drawn(page, "logins");
  return { h, page, ids };
}

const HOSTILE = [
  "<img src=x onerror=\"window.__pwned=1\">",
  "</script><script>window.__pwned=2</script>",
  "\u202Egnp.exe \u2066isolate\u2069",
  "zero\u200Bwidth\u200D join\uFEFF",
  "&lt;b&gt;not bold&lt;/b&gt; & <b>bold?</b>",
];

test("text from the vault is shown as typed and never runs", async () => {
  const logins = HOSTILE.map((t, i) => ({ title: t, username: t, notes: t + "\nline two", websites: ["javascript:alert(" + i + ")", t] }));
  const { h, page } = await session(logins);
  try {
    const vault = await h.invoke("create_vault", { name: HOSTILE[0] });
    await h.invoke("move_entry", { id: (await h.invoke("list_entries", { query: "", vaultId: "" }))[0].id, vaultId: vault });
    await page.reload();
    await drawn(page, "logins");
    const titles = await page.locator(".vlist .item .tt").allTextContents();
    assert.deepEqual(titles.slice().sort(), HOSTILE.slice().sort());
    assert.equal(await page.locator(".vault-list .nav-label").first().textContent(), "My Vault");
    assert.equal(await page.locator(".vault-list .nav-label").nth(1).textContent(), HOSTILE[0]);
    for (const t of HOSTILE) {
      await row(page, t).click();
      await page.locator(".detail-title").filter({ hasText: t }).waitFor();
      assert.equal(await page.locator(".detail-title").textContent(), t);
      assert.equal(await page.locator(".v.notes").textContent(), t + "\nline two");
      assert.equal(await page.locator(".frow").filter({ hasText: "Username" }).locator(".v").textContent(), t);
    }
    // A javascript: website is plain text with only a copy button.
    const site = page.locator(".frow").filter({ hasText: "javascript:" });
    assert.equal(await site.locator("button.link").count(), 0);
    assert.equal(await site.getByRole("button", { name: "Copy website 1" }).count(), 1);
    assert.equal(await site.getByRole("button", { name: "Open website 1 in your browser" }).count(), 0);
    await shot(page, "logins-hostile");
    const found = await page.evaluate(() => ({
      pwned: window.__pwned, imgs: document.querySelectorAll("#app img").length,
      scripts: document.querySelectorAll("script").length, bold: document.querySelectorAll("#app b").length,
    }));
    assert.deepEqual(found, { pwned: undefined, imgs: 0, scripts: 2, bold: 0 });
    // The rename dialog is preset with the name as typed, and the toast shows it as typed too.
    await page.locator(".vault-list .vault-drop").nth(1).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Rename…" }).click();
    assert.equal(await page.getByLabel("Vault name").inputValue(), HOSTILE[0]);
    await page.getByLabel("Vault name").fill(HOSTILE[1]);
    await toastAfter(page, "Renamed the vault to “" + HOSTILE[1] + "”.", () => page.getByRole("button", { name: "Rename" }).click());
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("adding, editing, copying, revealing and opening a login", async () => {
  const { h, page } = await session([], { clock: true });
  try {
    assert.equal(await page.locator(".empty").first().textContent(),
      "Your vault is empty. Press “New login”, or import a spreadsheet from Settings.");
    assert.equal(await page.locator(".nav-label").first().textContent(), "Logins", "one vault: “Logins”");
    await page.getByRole("button", { name: "New login" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("heading", { name: "Add a login" }).waitFor();
    assert.equal(await dialog.getByLabel("Vault").count(), 0, "no vault choice with one vault");
    await dialog.getByLabel("Name", { exact: true }).fill("Example Bank");
    await dialog.getByLabel("Website (one per line)").fill("bank.example\nhttps://login.bank.example/in");
    await dialog.getByLabel("Username or email").fill("ann@example.com");
    await dialog.getByRole("button", { name: "Generate" }).click();
    await dialog.getByText("New password filled in. Press Show to see it. It’s kept when you press Save.").waitFor();
    const generated = await dialog.getByRole("textbox", { name: "Password", exact: true }).inputValue();
    assert.equal(generated.length, 20);
    await dialog.getByRole("button", { name: "↻ Generate another" }).waitFor();
    // Changing the kind while the box still holds the generated value makes a passcode at once.
    await dialog.getByRole("radio", { name: "Passcode" }).check();
    await page.waitForFunction((g) => document.querySelector(".modal input.secret-box").value !== g, generated);
    const passcode = await dialog.getByRole("textbox", { name: "Password", exact: true }).inputValue();
    assert.ok(passcode.split(" ").length >= 3, passcode);
    await dialog.getByRole("textbox", { name: "Password", exact: true }).fill("Typed-Password-123");
    await dialog.getByRole("radio", { name: "Password" }).check();
    await page.waitForTimeout(200);
    assert.equal(await dialog.getByRole("textbox", { name: "Password", exact: true }).inputValue(), "Typed-Password-123",
      "a value the user changed is left alone");
    await dialog.getByLabel("Notes").fill("PIN is in the drawer");
    await toastAfter(page, "Saved.", () => dialog.getByRole("button", { name: "Save" }).click());
    await page.locator(".detail-title").filter({ hasText: "Example Bank" }).waitFor();
    assert.equal(await page.locator(".host").textContent(), "bank.example");

    // Copy and reveal.
    await toastAfter(page, "Password copied. It will be cleared from the clipboard in 30 seconds.", () => page.getByRole("button", { name: "Copy password" }).click());
    assert.equal((await h.control("GET", "clipboard")).secrets.at(-1).text, "Typed-Password-123");
    await toastAfter(page, "Website copied.", () => page.getByRole("button", { name: "Copy website 2" }).click());
    // Each press is a call of its own, and two calls may be answered in either order: the second
    // press waits for the first's web address to be opened.
    await page.getByRole("button", { name: "Open website 2 in your browser" }).click();
    await settled(() => h.control("GET", "opened"), ["https://login.bank.example/in"]);
    await page.locator(".host").click();
    await settled(() => h.control("GET", "opened"), ["https://login.bank.example/in", "https://bank.example"]);
    const secret = page.locator(".v.secret");
    assert.equal(await secret.textContent(), "••••••••••");
    await page.getByRole("button", { name: "Show password" }).click();
    await page.getByText("Typed-Password-123").waitFor();
    assert.equal(await page.getByRole("button", { name: "Hide password" }).count(), 1);
    await page.clock.runFor(19000);
    assert.equal(await secret.textContent(), "Typed-Password-123");
    await page.clock.runFor(1500);
    assert.equal(await secret.textContent(), "••••••••••", "hidden again after 20 seconds");
    assert.equal(await page.getByRole("button", { name: "Show password" }).count(), 1);

    // Edit: the password is fetched into the box; Escape closes without saving.
    await page.getByRole("button", { name: "Edit" }).click();
    await dialog.getByRole("heading", { name: "Edit login" }).waitFor();
    assert.equal(await dialog.getByRole("textbox", { name: "Password", exact: true }).inputValue(), "Typed-Password-123");
    await dialog.getByLabel("Name", { exact: true }).fill("Example Bank (joint)");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.locator(".detail-title").textContent(), "Example Bank");
    await page.getByRole("button", { name: "Edit" }).click();
    await dialog.getByLabel("Name", { exact: true }).fill("Example Bank (joint)");
    await dialog.getByLabel("Website (one per line)").fill("");
    await dialog.getByRole("button", { name: "Save" }).click();
    await page.locator(".detail-title").filter({ hasText: "Example Bank (joint)" }).waitFor();
    assert.equal(await page.getByText("This login has no web address, so the browser extension can’t offer it. Press Edit to add one.").count(), 1);
    // A toast shown twice within 5 seconds stays 5 seconds after the second.
    await page.evaluate(() => toast("First."));
    await page.clock.runFor(3000);
    await page.evaluate(() => toast("Second."));
    await page.clock.runFor(4000);
    assert.equal(await page.locator("#toast").textContent(), "Second.");
    assert.equal(await page.locator("#toast").isVisible(), true);
    await page.clock.runFor(1500);
    assert.equal(await page.locator("#toast").isVisible(), false);
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("moving logins to the Trash, undoing with Ctrl+Z and the keys of the page", async () => {
  const names = Array.from({ length: 52 }, (_, i) => "Login " + String(i).padStart(2, "0"));
  const { h, page } = await session(names.map((title) => ({ title, username: "u", password: "pw-" + title })));
  try {
    // The Delete key asks first; Backspace in the search box only edits the search.
    await row(page, "Login 00").click();
    await page.keyboard.press("Delete");
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("heading", { name: "Move “Login 00” to the Trash?" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Move to Trash");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("searchbox", { name: "Search logins" }).fill("Login 0");
    await page.keyboard.press("Backspace");
    await page.waitForTimeout(200);
    assert.equal(await page.getByRole("searchbox").inputValue(), "Login ");
    assert.equal(await dialog.count(), 0);
    await page.getByRole("searchbox").fill("");

    // From the row's menu: no question; Ctrl+Z puts it back and chooses it.
    await row(page, "Login 01").click({ button: "right" });
    assert.deepEqual(await page.getByRole("menuitem").allTextContents(), ["Move to Trash"], "one vault: only this item");
    await toastAfter(page, "Moved to the Trash. You can restore it from there for 30 days, or press Ctrl+Z to undo.", () => page.getByRole("menuitem", { name: "Move to Trash" }).click());
    await row(page, "Login 01").waitFor({ state: "detached" });
    await toastAfter(page, "Put “Login 01” back.", () => page.locator("body").press("Control+z"));
    await row(page, "Login 01").and(page.locator(".selected")).waitFor();

    // Through the detail's link, with the question.
    await page.getByRole("button", { name: "Move to Trash" }).click();
    await dialog.getByRole("button", { name: "Move to Trash" }).click();
    await row(page, "Login 01").waitFor({ state: "detached" });
    assert.equal(await page.locator(".side-trash .count .sr-only").textContent(), "1 in the Trash");

    // 51 more: the oldest of 52 can no longer be undone by key.
    const ids = (await h.invoke("list_entries", { query: "", vaultId: "" })).map((e) => e.id);
    for (const id of ids) {
      await page.evaluate((x) => trashEntry(x), id);
    }
    assert.equal(await page.evaluate(() => undoStack.length), 50);
    for (let i = 0; i < 50; i++) await page.evaluate(() => undoTrash());
    assert.equal((await h.invoke("get_state")).trash_count, 2, "Login 01 and the oldest of the rest stay in the Trash");
    await page.locator("body").press("Control+z");
    await page.waitForTimeout(200);
    assert.equal((await h.invoke("get_state")).trash_count, 2);

    // Restoring from the Trash page.
    await drawnAfter(page, "trash", () => page.locator(".side-trash").click());
    await row(page, "Login 01").click();
    assert.equal(await page.locator(".detail .v.secret").textContent(), "••••••••••", "a trashed password is bullets only");
    assert.equal(await page.getByText("pw-Login 01").count(), 0);
    await toastAfter(page, "Restored “Login 01”. It’s back in your logins.",
      () => drawnAfter(page, "logins", () => page.getByRole("button", { name: "Restore", exact: true }).click(),
        { answer: "restore_entry" }));
    await row(page, "Login 01").and(page.locator(".selected")).waitFor();
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("a press on the details while another login's are coming acts on the login just chosen", async () => {
  const { h, page, ids } = await session([
    { title: "Bank", username: "ann", password: "Secret-Bank-Password-77" },
    { title: "Mail", username: "ann", password: "Secret-Mail-Password-88" },
  ]);
  try {
    const [bank, mail] = ids;
    await row(page, "Mail").click();
    await page.locator(".detail-title").filter({ hasText: "Mail" }).waitFor();
    // Bank's details are held back; the eye is pressed meanwhile, then they come.
    const held = await hold(page, "get_entry");
    const revealed = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/__elvarin/invoke/reveal_password")) revealed.push(JSON.parse(r.postData()).id);
    });
    await row(page, "Bank").click();
    const press = page.getByRole("button", { name: "Show password" }).click();
    await page.waitForTimeout(300);
    held.release();
    await press;
    await page.getByText("Secret-Bank-Password-77").waitFor();
    assert.deepEqual(revealed, [bank]);
    assert.notEqual(bank, mail);
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});
