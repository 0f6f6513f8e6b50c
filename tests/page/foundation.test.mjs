// What every screen relies on: failures shown as the program words them, the start failure page,
// dialogs (Escape, focus kept inside), context menus, activity reports, status lines refreshed in
// place, letter tiles, and a page usable in the smallest window and at 200 % zoom.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { drawn, drawnAfter, launch, openPage, row, settled, shot, startHarness, stateTakenAfter, vaultWith } from "./support.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

test("failures, the start failure page and the small helpers", async () => {
  const h = await startHarness();
  try {
    const page = await openPage(browser, h.base);
    await drawn(page, "welcome");
    const got = await page.evaluate(async () => {
      const out = {};
      try {
        await call("get_entry", { id: "nope" });
      } catch (e) {
        out.plain = e.message;
      }
      try {
        await call("No_such_command");
      } catch (e) {
        out.unknown = e.message;
      }
      out.empty = errText(new Error(""));
      out.tile = avatar("   ").textContent;
      out.same = avatar("Bank").className === avatar("Bank").className;
      out.letter = avatar("élan").textContent;
      out.durations = [1, 5, 60, 90, 240].map(durationText);
      out.main = defaultVault();
      out.logins = [0, 1, 2].map(loginsText);
      return out;
    });
    assert.deepEqual(got, {
      plain: "Elvarin is locked.", unknown: "Something went wrong.", empty: "Something went wrong.", tile: "?", same: true,
      letter: "É", durations: ["1 minute", "5 minutes", "1 hour", "1.5 hours", "4 hours"],
      main: { id: "default", name: "My Vault", count: 0, default: true }, logins: ["0 logins", "1 login", "2 logins"],
    });

    // The very first state document fails: the start failure page and nothing else.
    const broken = await browser.newPage();
    await broken.route("**/__elvarin/invoke/get_state", (r) => r.fulfill({
      contentType: "application/json", body: JSON.stringify({ ok: false, error: "Elvarin can’t read its data folder." }),
    }));
    await broken.goto(h.base + "/");
    await broken.getByRole("heading", { name: "Elvarin couldn’t start" }).waitFor();
    assert.equal(await broken.locator("#app p").textContent(), "Elvarin can’t read its data folder.");
    await broken.close();
  } finally {
    await h.close();
  }
});

test("dialogs, context menus, activity and status lines", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h, [{ title: "Alpha", username: "a" }, { title: "Beta", username: "b" }]);
    const page = await openPage(browser, h.base, { clock: true });
    await drawn(page, "logins");
    const activity = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/invoke/activity")) activity.push(r);
    });

    // A dialog keeps the focus inside and Escape closes it without changing the view.
    await page.getByRole("button", { name: "New vault" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id === document.querySelector(".modal input").id), true);
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.querySelector(".modal").contains(document.activeElement)), true);
    }
    await page.keyboard.press("Shift+Tab");
    assert.equal(await page.evaluate(() => document.querySelector(".modal").contains(document.activeElement)), true);
    // A "state-changed" meanwhile does not redraw under the dialog or lose what was typed.
    await dialog.getByLabel("Vault name").fill("Half typed");
    await stateTakenAfter(page, () => h.control("POST", "emit/state-changed"));
    assert.equal(await dialog.getByLabel("Vault name").inputValue(), "Half typed");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => view.name), "home");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "New vault", "focus goes back");

    // Context menus: from the keyboard under the row, near the corner moved inside the window.
    const alpha = row(page, "Alpha");
    const box = await alpha.boundingBox();
    const menuAt = (x, y) => alpha.evaluate((el, [cx, cy]) => el.dispatchEvent(new MouseEvent("contextmenu",
      { clientX: cx, clientY: cy, bubbles: true, cancelable: true })), [x, y]);
    await menuAt(0, 0);
    let menu = await page.locator(".ctx-menu").boundingBox();
    assert.deepEqual([Math.round(menu.x), Math.round(menu.y)], [Math.round(box.x + 12), Math.round(box.y + box.height)]);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("role")), "menuitem");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".ctx-menu").count(), 0);
    const size = page.viewportSize();
    await menuAt(size.width - 2, size.height - 2);
    menu = await page.locator(".ctx-menu").boundingBox();
    assert.ok(menu.x + menu.width <= size.width - 3 && menu.y + menu.height <= size.height - 3, JSON.stringify(menu));
    await page.mouse.click(5, 5);
    assert.equal(await page.locator(".ctx-menu").count(), 0);

    // Moving the mouse all the time reports activity at most once every 20 seconds.
    activity.length = 0;
    await page.clock.runFor(21000);
    for (let i = 0; i < 60; i++) {
      await page.mouse.move(300 + (i % 20), 300);
      await page.clock.runFor(500);
    }
    await settled(() => activity.length, 2, "30 seconds of moving: at the first move and 20 seconds later");

    // A status line refreshes in place when the program says something changed.
    await page.keyboard.press("Control+Comma");
    await drawnAfter(page, "settings", () => row(page, "Backups").click());
    assert.equal(await page.locator("[data-backup-status]").textContent(),
      "No folder chosen yet. Choose one to start saving backups.");
    await page.evaluate(() => {
      document.querySelector("[data-backup-status]").textContent = "stale";
    });
    await h.control("POST", "emit/state-changed");
    await page.locator("[data-backup-status]").filter({ hasText: "No folder chosen yet." }).waitFor();
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("usable in the smallest window and at 200 % zoom", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h, [{ title: "A login with a rather long title that cannot fit", username: "someone@example.com",
      websites: ["https://a-very-long-host-name.example.com/with/a/long/path/that/wraps"], password: "p" }]);
    await h.invoke("create_vault", { name: "A vault whose name is far too long for the sidebar" });
    for (const [label, viewport, scale] of [["smallest", { width: 820, height: 620 }, 1], ["zoom200", { width: 410, height: 310 }, 2]]) {
      const page = await openPage(browser, h.base, { viewport, scale });
      await drawn(page, "logins");
      await row(page, "A login with a rather long title that cannot fit").click();
      await page.locator(".detail-title").waitFor();
      const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(await overflow() <= 0, label + ": the Logins page fits across");
      await shot(page, "narrow-" + label + "-logins");
      // Every control can still be reached: the Lock button and the detail's Edit.
      await page.getByRole("button", { name: "Edit" }).scrollIntoViewIfNeeded();
      await page.getByRole("button", { name: "Edit" }).click();
      await page.getByRole("dialog").waitFor();
      assert.ok(await overflow() <= 0, label + ": the editor fits");
      await page.getByRole("dialog").getByRole("button", { name: "Save" }).scrollIntoViewIfNeeded();
      await shot(page, "narrow-" + label + "-editor");
      await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
      await drawnAfter(page, "settings", () => page.keyboard.press("Control+Comma"));
      assert.ok(await overflow() <= 0, label + ": Settings fits");
      await page.getByRole("button", { name: "Lock", exact: true }).scrollIntoViewIfNeeded();
      await drawnAfter(page, "locked", () => page.getByRole("button", { name: "Lock", exact: true }).click());
      assert.ok(await overflow() <= 0, label + ": the lock screen fits");
      await shot(page, "narrow-" + label + "-locked");
      await page.getByLabel("Master password", { exact: true }).fill("correct horse battery staple 42");
      await drawnAfter(page, "logins", () => page.getByLabel("Master password", { exact: true }).press("Enter"));
      assert.deepEqual(page.problems, []);
      await page.context().close();
    }
  } finally {
    await h.close();
  }
});

test("a late answer for the state never puts back the state that a newer one replaced", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h);
    const page = await openPage(browser, h.base);
    await drawn(page, "logins");
    // The first state asked for next is answered at once (unlocked), but that answer reaches the
    // page only after the one asked for once the vault was locked.
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    let answered;
    const first = new Promise((resolve) => (answered = resolve));
    let held = false;
    await page.route("**/__elvarin/invoke/get_state", async (route) => {
      if (held) return route.continue();
      held = true;
      const response = await route.fetch();
      answered();
      await gate;
      await route.fulfill({ response });
    });
    await h.control("POST", "emit/state-changed");
    await first;
    await h.invoke("lock");
    await drawnAfter(page, "locked", () => h.control("POST", "emit/state-changed"));
    // The late answer comes; the page, which had asked for it while unlocked, draws again with the
    // state it keeps: the lock screen.
    await drawnAfter(page, "locked", () => release());
    assert.equal(await page.evaluate(() => S.lock), "locked");
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("the drawn mark stands for the latest draw only", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h);
    const page = await openPage(browser, h.base);
    await drawn(page, "logins");
    // Two draws of the same screen: the first has nothing to fetch, the second is still fetching
    // its list. The first one's mark must not say the screen is drawn.
    const marks = await page.evaluate(async () => {
      const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r))));
      const d = document.documentElement.dataset;
      let fetched;
      const list = new Promise((r) => (fetched = r));
      markDrawn("logins", []);
      const first = Number(d.draw);
      markDrawn("logins", [list]);
      await frames();
      const whileFetching = [d.ready ?? null, Number(d.draw) - first];
      fetched();
      await frames();
      return [whileFetching, [d.ready ?? null, Number(d.draw) - first]];
    });
    assert.deepEqual(marks, [[null, 1], ["logins", 1]]);
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("news that changes nothing leaves the Logins page as it is; a change made elsewhere is drawn", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h, [{ title: "Bank" }, { title: "Mail" }]);
    const page = await openPage(browser, h.base);
    await drawn(page, "logins");
    await page.locator(".item").filter({ hasText: "Mail" }).focus();
    const focused = () => page.evaluate(() => document.activeElement.textContent);
    const draws = () => page.evaluate(() => Number(document.documentElement.dataset.draw));
    const before = await draws();
    // What the browser's status requests and the sync rounds send after each: nothing changed.
    for (let i = 0; i < 3; i++) await stateTakenAfter(page, () => h.control("POST", "emit/state-changed"));
    assert.equal(await draws(), before, "not drawn again");
    assert.match(await focused(), /Mail/, "the focus stays on the login");
    // A login saved by another part of the program (the browser, a sync merge) is drawn.
    await h.invoke("save_entry", { entry: { title: "Shop", websites: [], username: "", password: "", notes: "" } });
    await drawnAfter(page, "logins", () => h.control("POST", "emit/state-changed"));
    await page.locator(".item").filter({ hasText: "Shop" }).waitFor();
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});
