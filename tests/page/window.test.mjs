// The window at its default and smallest sizes: a toast never hides a control or the status line
// a person is reading, the search box shows its whole placeholder, and a page chosen in the
// sidebar takes the keyboard focus where its work starts.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { before, test } from "node:test";
import { placeholderShown } from "./layout_check.mjs";
import { openPage, settledToast, shot, shows, testWorld, toastCount, until, vaultWith } from "./support.mjs";

const MIN = { width: 820, height: 620 };
const DEFAULT = { width: 1120, height: 800 };

const world = testWorld("elvarin-window-");
let browser;
before(async () => {
  browser = await world.browser();
});

// How many pixels of the element the shown toast covers (0 when none, or when it is not shown).
function coveredBy(page, locator) {
  return locator.evaluate((el) => {
    const t = document.getElementById("toast");
    if (t.hidden) return 0;
    const a = t.getBoundingClientRect();
    const b = el.getBoundingClientRect();
    const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
    const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
    return w > 0 && h > 0 ? Math.round(w * h) : 0;
  });
}

// The toast with this whole text shown after `since` (a toastCount), once it has stopped moving
// (two frames in one place).
test("a toast does not cover a link low in the details", async () => {
  const h = await world.harness();
  const [id] = await vaultWith(h, [{ title: "Mail", websites: ["mail.example.com"], username: "ann", password: "pw",
    notes: "one line" }]);
  const page = await openPage(browser, h.base, { viewport: DEFAULT });
  const trashLink = page.locator(".detail").getByRole("button", { name: "Move to Trash", exact: true });
  await page.locator(".list .item").filter({ hasText: "Mail" }).click();
  await trashLink.waitFor();

  // Notes just long enough to bring "Move to Trash" down to where a toast stands at the bottom.
  const { lines } = await page.evaluate(() => {
    const link = [...document.querySelectorAll(".detail button")].find((b) => b.textContent === "Move to Trash");
    const note = document.querySelector(".detail .frow .v:not(.secret)") || document.body;
    const line = parseFloat(getComputedStyle(note).lineHeight) || 26;
    const target = window.innerHeight - 40; // the middle of a toast at the bottom
    return { lines: Math.max(0, Math.ceil((target - link.getBoundingClientRect().bottom) / line)) + 1 };
  });
  let notes = "one line";
  for (let i = 0; i < lines; i++) notes += "\nline " + (i + 2);
  await h.invoke("save_entry", { entry: { id, title: "Mail", websites: ["mail.example.com"], username: "ann",
    password: "pw", notes } });
  await page.reload();
  await page.locator(".list .item").filter({ hasText: "Mail" }).click();
  await trashLink.waitFor();
  const linkBox = await trashLink.boundingBox();
  assert.ok(linkBox.y + linkBox.height > DEFAULT.height - 90 && linkBox.y + linkBox.height <= DEFAULT.height,
    "the link sits low in the details: " + JSON.stringify(linkBox));

  await page.locator(".detail").getByRole("button", { name: "Edit", exact: true }).click();
  const saved = await toastCount(page);
  await page.getByRole("dialog").getByRole("button", { name: "Save", exact: true }).click();
  await settledToast(page, "Saved.", saved);
  await trashLink.waitFor();
  await settledToast(page, "Saved.", saved);
  const onLink = await coveredBy(page, trashLink);
  console.log("toast over “Move to Trash”: " + onLink + " px²");
  await shot(page, "window-toast-saved-1120");
  assert.equal(onLink, 0, "“Saved.” covers the “Move to Trash” link");

});

test("a toast does not cover the backup status line", async () => {
  const h = await world.harness();
  await vaultWith(h, [{ title: "Mail", websites: ["mail.example.com"], username: "ann", password: "pw" }]);
  const page = await openPage(browser, h.base, { viewport: DEFAULT });
  await page.locator(".search").waitFor();
  // Settings › Backups: "Back up now" and its toast, over the status line.
  const folder = path.join(world.dir, "Backups");
  fs.mkdirSync(folder);
  await h.invoke("set_backup_folder", { path: folder, create: false });
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.locator(".list .item").filter({ hasText: "Backups" }).click();
  const status = page.locator("[data-backup-status]");
  await status.waitFor();
  // The window just so tall that the status line starts a little above where a toast at the
  // bottom ends (here it would start 0.3 px below it at 800 px).
  const statusTop = (await status.boundingBox()).y;
  await page.setViewportSize({ width: DEFAULT.width, height: Math.round(statusTop + 30 + 22.4) });
  await until(page, (top) => document.querySelector("[data-backup-status]").getBoundingClientRect().y === top, statusTop);
  const backedUp = await toastCount(page);
  await page.getByRole("button", { name: "Back up now", exact: true }).click();
  await settledToast(page, /Backup saved to .+\./, backedUp);
  await shows(status, /Last backup: today at .+ to .+\./);
  await settledToast(page, /Backup saved to .+\./, backedUp);
  console.log("toast: " + await page.locator("#toast").textContent());
  const onStatus = await coveredBy(page, status);
  console.log("toast over the status line: " + onStatus + " px²");
  await shot(page, "window-toast-backup-1120");
  assert.equal(onStatus, 0, "“Backup saved to Backups.” covers the status line");
  for (const button of await page.locator("#app button:visible").all()) {
    assert.equal(await coveredBy(page, button), 0, "the toast covers " + await button.textContent());
  }
});

test("the search box shows its whole placeholder at the smallest size and with a long vault name", async () => {
  const h = await world.harness();
  await vaultWith(h, [{ title: "Mail", websites: ["mail.example.com"], username: "ann", password: "pw" }]);
  // A long name of the kind people give (vault names hold at most 50 characters).
  await h.invoke("create_vault", { name: "Featherstonehaugh Family Household Accounts 2026" });
  const page = await openPage(browser, h.base, { viewport: MIN });
  const search = page.locator(".search");
  await until(page, () => document.querySelector(".search")?.placeholder === "Search all vaults by name, website or username");
  // Whether the placeholder shows whole, and the figures: its text set in the box (in the
  // placeholder's font) against the box's inner width, the search box's clear button included.
  const measure = () => search.evaluate((box) => {
    const saved = [box.value, box.style.fontSize];
    box.style.fontSize = getComputedStyle(box, "::placeholder").fontSize;
    box.value = box.placeholder;
    const fitsWhole = box.scrollWidth <= box.clientWidth;
    [box.value, box.style.fontSize] = saved;
    const s = getComputedStyle(box);
    const ctx = document.createElement("canvas").getContext("2d");
    ctx.font = getComputedStyle(box, "::placeholder").font;
    const text = Math.round(ctx.measureText(box.placeholder).width);
    const room = Math.round(box.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight));
    return { fits: fitsWhole, figures: text + " px of text in " + room + " px between the paddings" };
  });
  const fits = async () => (await measure()).fits;
  const room = async () => (await measure()).figures;
  console.log("all vaults at 820: " + await room());
  await shot(page, "window-search-820");
  assert.equal(await fits(), true, "cut at 820: " + await room());
  assert.equal(await page.evaluate(placeholderShown, ".search"), true);

  await page.setViewportSize(DEFAULT);
  await until(page, () => document.querySelector(".search").clientWidth > 300);
  console.log("all vaults at 1120: " + await room());
  assert.equal(await fits(), true, "cut at 1120: " + await room());
  await page.locator(".vault-list button, .side-vaults button").filter({ hasText: "Featherstonehaugh" }).first().click();
  await until(page, () => (document.querySelector(".search")?.placeholder || "").includes("Featherstonehaugh"));
  console.log("long vault name at 1120: " + await room());
  await shot(page, "window-search-long-vault-1120");
  assert.equal(await fits(), true, "cut at 1120: " + await room());
  // The toolbar's buttons are still there to press.
  for (const name of ["New vault", "New login"]) {
    const box = await page.getByRole("button", { name, exact: true }).boundingBox();
    assert.ok(box && box.x + box.width <= DEFAULT.width, name + " is in the window");
  }
});

test("a page chosen in the sidebar takes the focus where its work starts", async () => {
  const h = await world.harness();
  await vaultWith(h, [{ title: "Mail", websites: ["mail.example.com"], username: "ann", password: "pw" }]);
  await h.invoke("create_vault", { name: "Work" });
  const page = await openPage(browser, h.base, { viewport: DEFAULT });
  const search = page.locator(".search");
  await search.waitFor();
  await until(page, () => document.activeElement === document.querySelector(".search"));

  const focusIs = (selector) => until(page, (s) => document.activeElement?.matches(s), selector);
  // Tabs from where the focus is until it reaches the search box (at most 40).
  const tabsToSearch = async () => {
    for (let n = 0; n < 40; n++) {
      if (await search.evaluate((el) => document.activeElement === el)) return n;
      await page.keyboard.press("Tab");
    }
    return 40;
  };
  const pressNav = async (name) => {
    const button = page.locator(".sidebar").getByRole("button", { name, exact: false }).first();
    await button.focus();
    await page.keyboard.press("Enter");
  };

  // Logins, from another page and from a vault of the sidebar.
  const cases = [
    { from: "Password generator", to: "All logins" },
    { from: "Settings", to: "All logins" },
    { from: "Trash", to: "All logins" },
    { from: "Password generator", to: "Work" },
  ];
  for (const c of cases) {
    await pressNav(c.from);
    await page.locator(".sidebar .current").filter({ hasText: c.from }).first().waitFor();
    await pressNav(c.to);
    await page.locator(".sidebar .current").filter({ hasText: c.to }).first().waitFor();
    try {
      await focusIs(".search");
    } catch {
      const tabs = await tabsToSearch();
      assert.fail(c.from + " → " + c.to + ": the focus is not in the search box; " + tabs + " Tabs reach it");
    }
  }

  // The other pages: the focus is inside the page, not back at the top of the document.
  for (const name of ["Password generator", "Settings", "Trash"]) {
    await pressNav("All logins");
    await focusIs(".search");
    await pressNav(name);
    await page.locator(".sidebar .current").filter({ hasText: name }).first().waitFor();
    await until(page, () => {
      const a = document.activeElement;
      return Boolean(a && a !== document.body && document.querySelector(".content")?.contains(a));
    }).catch(async () => {
      const where = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80) || "nothing");
      assert.fail(name + ": the focus is on " + where);
    });
  }
  await shot(page, "window-focus-trash");
});
