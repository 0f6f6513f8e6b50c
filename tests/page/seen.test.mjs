// What the person sees at the window's sizes: the search box's whole sentence with a long vault
// name, toasts that keep clear of the browser tiles, headings and a login's values, and the
// Logins page after a restore showing the restored vault.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { before, test } from "node:test";
import {
  PASSWORD, drawCount, drawn, drawnAfter, httpRequest, openPage, row, settledToast, shot, testWorld, toastCount, until,
  vaultWith,
} from "./support.mjs";

const SIZES = [{ width: 820, height: 620 }, { width: 1120, height: 800 }, { width: 1400, height: 860 }];
const sizeName = (s) => s.width + "x" + s.height;

const world = testWorld("elvarin-seen-");
let browser;
before(async () => {
  browser = await world.browser();
});

// Whether the search box shows its placeholder whole: the text set in the box in the
// placeholder's font fits its inner width.
function placeholderFits(page) {
  return page.locator(".search").evaluate((box) => {
    const saved = [box.value, box.style.fontSize];
    box.style.fontSize = getComputedStyle(box, "::placeholder").fontSize;
    box.value = box.placeholder;
    const fits = box.scrollWidth <= box.clientWidth;
    [box.value, box.style.fontSize] = saved;
    return { fits, text: box.placeholder, width: box.clientWidth };
  });
}

test("the search box's sentence is whole with a long vault name at every size", async () => {
  const h = await world.harness();
  await vaultWith(h, [{ title: "Mail", websites: ["mail.example.com"], username: "ann", password: "pw" }]);
  const names = ["Grandparents’ Household and Garden Accounts 2026", "W".repeat(50)];
  for (const name of names) await h.invoke("create_vault", { name });
  const page = await openPage(browser, h.base, { viewport: SIZES[0] });
  await drawn(page, "logins");
  for (const [n, name] of names.entries()) {
    await page.locator(".side-vaults button, .vault-list button").filter({ hasText: name.slice(0, 12) }).first().click();
    await until(page, (t) => document.querySelector(".search")?.title === t,
      "Search “" + name + "” by name, website or username");
    for (const size of SIZES) {
      await page.setViewportSize(size);
      let got;
      try {
        await until(page, () => {
          const box = document.querySelector(".search");
          const saved = [box.value, box.style.fontSize];
          box.style.fontSize = getComputedStyle(box, "::placeholder").fontSize;
          box.value = box.placeholder;
          const fits = box.scrollWidth <= box.clientWidth;
          [box.value, box.style.fontSize] = saved;
          return fits;
        });
      } catch {
        // fall through to the assertion with the figures
      }
      got = await placeholderFits(page);
      await shot(page, "seen-search-" + (n + 1) + "-" + sizeName(size));
      assert.equal(got.fits, true, "“" + got.text + "” is cut at " + sizeName(size) + " (" + got.width + " px)");
      // The sentence is the program's own, with the name whole or shortened at its end.
      const m = /^Search “(.*)” by name, website or username$/.exec(got.text);
      assert.ok(m, got.text);
      assert.ok(m[1] === name || (m[1].endsWith("…") && name.startsWith(m[1].slice(0, -1).trimEnd())), got.text);
      // The whole sentence stays in the tooltip.
      assert.equal(await page.locator(".search").getAttribute("title"), "Search “" + name + "” by name, website or username");
    }
    await page.setViewportSize(SIZES[0]);
  }
  assert.deepEqual(page.problems, []);
});

// The area the shown toast shares with each element of the selector that is on screen, by name.
function coveredBy(page, selector) {
  return page.evaluate((sel) => {
    const t = document.getElementById("toast");
    if (t.hidden) return [];
    const a = t.getBoundingClientRect();
    const out = [];
    for (const el of document.querySelectorAll(sel)) {
      const b = el.getBoundingClientRect();
      const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (w > 1 && h > 1 && b.width > 1 && b.height > 1) out.push((el.innerText || el.value || "").trim().slice(0, 40) + ": " + Math.round(w * h));
    }
    return out;
  }, selector);
}

// The toast with this text, shown and no longer moving.
test("toasts on the browser step keep clear of the browser tiles and the headings", async () => {
  const h = await world.harness();
  await h.control("POST", "browsers", JSON.stringify({ found: ["chrome", "firefox"], host: true }));
  await h.invoke("vault_create", { password: PASSWORD });
  await h.invoke("confirm_kit");
  for (const size of SIZES) {
    const page = await openPage(browser, h.base, { viewport: size });
    await drawn(page, "browser-step");
    await page.locator(".browser-tile").first().waitFor();
    const texts = ["Your vault is ready.",
      "Browser connection set up. Restart Firefox if the extension still says Elvarin isn’t installed."];
    // The tiles and then the step's heading scrolled down to the bottom of the window, where a
    // toast stands.
    for (const [n, text] of texts.entries()) {
      await page.locator(n === 0 ? ".browser-tile" : ".ext-step").first().evaluate((el) => el.scrollIntoView({ block: "end" }));
      const since = await toastCount(page);
      await page.evaluate((t) => toast(t), text);
      await settledToast(page, text, since);
      await shot(page, "seen-browser-step-toast-" + (n + 1) + "-" + sizeName(size));
      assert.deepEqual(await coveredBy(page, ".browser-tile, h1, h2, h3, .toolbar-title, button, a[href]"), [],
        "“" + text + "” at " + sizeName(size));
    }
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }
});

test("“Saved.” keeps clear of the login's notes", async () => {
  const h = await world.harness();
  const notes = "Security questions: first pet Rex, mother’s town Alnwick, first school Hill Top.";
  await vaultWith(h, [{ title: "Bank", websites: ["bank.example.com"], username: "ann", password: "pw", notes }]);
  for (const size of SIZES) {
    const page = await openPage(browser, h.base, { viewport: size });
    await drawn(page, "logins");
    await row(page, "Bank").click();
    await page.locator(".detail .notes").waitFor();
    await page.locator(".detail").getByRole("button", { name: "Edit", exact: true }).click();
    const saved = await toastCount(page);
    await page.getByRole("dialog").getByRole("button", { name: "Save", exact: true }).click();
    await settledToast(page, "Saved.", saved);
    await page.locator(".detail .notes").waitFor();
    // The notes scrolled down to the bottom of the window, where the toast stands.
    await page.locator(".detail .notes").evaluate((el) => el.scrollIntoView({ block: "end" }));
    const again = await toastCount(page);
    await page.evaluate(() => toast("Saved."));
    await settledToast(page, "Saved.", again);
    await shot(page, "seen-saved-toast-" + sizeName(size));
    assert.deepEqual(await coveredBy(page, ".detail .v, .detail h1, .detail h2, button"), [], "at " + sizeName(size));
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }
});

test("after a restore the Logins page shows the restored vault, and no browser note of the vault it replaced", async () => {
  const h = await world.harness();
  await vaultWith(h, [{ title: "Kept in the backup", websites: ["kept.example.com"], username: "ann", password: "p" }]);
  const copy = path.join(world.dir, "restore-copy.elvarin");
  await h.invoke("backup_vault", { path: copy });
  assert.ok(fs.existsSync(copy));
  // After the backup: a vault of its own with a login the browser then saves.
  const work = await h.invoke("create_vault", { name: "Work" });
  const workId = typeof work === "string" ? work : work.id;
  const res = await httpRequest("POST", h.base + "/__test/extension", JSON.stringify({
    v: 1, id: "r1", type: "save_login", origin: "https://later.example.com", username: "bob", password: "pw-later",
  }));
  assert.equal(res.status, 200, res.text);
  const saved = JSON.parse(res.text);
  assert.equal(saved.ok, true, res.text);
  if (saved.result && saved.result.entry_id && workId) {
    await h.invoke("move_entry", { id: saved.result.entry_id, vault_id: workId }).catch(() => {});
  }
  const page = await openPage(browser, h.base, { viewport: SIZES[1] });
  await drawn(page, "logins");
  await page.locator(".side-note").filter({ hasText: "in your browser" }).waitFor();
  await page.locator(".side-vaults button, .vault-list button").filter({ hasText: "Work" }).first().click();
  await until(page, () => (document.querySelector(".search")?.placeholder || "").includes("Work"));
  await shot(page, "seen-restore-before-1120x800");

  await drawnAfter(page, "settings", () => page.keyboard.press("Control+Comma"));
  await drawnAfter(page, "settings", () => row(page, "Backups").click());
  await drawnAfter(page, "restore", () => page.getByRole("button", { name: "Restore from a backup…" }).click());
  await h.control("POST", "dialog", copy);
  await page.getByRole("button", { name: "Choose a backup file…" }).click();
  const pw = page.getByLabel("Master password for this backup");
  await pw.fill(PASSWORD);
  await pw.press("Enter");
  await page.getByRole("button", { name: "Replace my vault with this backup" }).waitFor();
  // The keyboard goes on into the preview, not back to the top of the page.
  await page.waitForFunction(() => document.activeElement && document.activeElement !== document.body &&
    document.querySelector("main").contains(document.activeElement), null, { timeout: 15000 });
  let since = await drawCount(page);
  await page.getByRole("button", { name: "Replace my vault with this backup" }).click();
  await page.locator("#toast").filter({ hasText: /^Backup restored\./ }).waitFor();
  if ((await h.invoke("get_state")).lock === "locked") {
    await drawn(page, "locked", since);
    await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
    since = await drawCount(page);
    await page.getByLabel("Master password", { exact: true }).press("Enter");
  }
  await drawn(page, "logins", since);
  await page.locator(".vlist .tt").first().waitFor();
  await shot(page, "seen-restore-after-1120x800");
  assert.deepEqual(await page.locator(".vlist .tt").allTextContents(), ["Kept in the backup"]);
  assert.equal(await page.locator(".search").getAttribute("placeholder"), "Search by name, website or username");
  assert.deepEqual(await page.locator(".side-note").filter({ hasText: "in your browser" }).allTextContents(), []);
  assert.equal((await h.invoke("get_state")).last_browser ?? null, null);
  assert.deepEqual(page.problems, []);
});
