// The waits the page tests share, against the real page: each waits for the very thing it names,
// and is not met by something that only looks like it (an earlier toast whose text contains the
// one waited for, the same toast shown before, a draw of the same screen that the action didn't
// bring).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { takeViolations } from "./axe_screens.mjs";
import {
  drawCount, drawn, drawnAfter, hold, launch, openPage, shows, startHarness, toastAfter, toastCount, toastSince, vaultWith,
} from "./support.mjs";

let browser;
let h;
let page;
before(async () => {
  browser = await launch();
  h = await startHarness();
  await vaultWith(h, [{ title: "Mail", username: "ann" }]);
  page = await openPage(browser, h.base);
  await drawn(page, "logins");
});
after(async () => {
  await h.close();
  await browser.close();
});

// Whether the promise has settled by the time the page has drawn twice more (a wait polls each
// frame): "pending", "resolved" or the rejection's message.
async function stateOf(promise) {
  const state = promise.then(() => "resolved", (e) => e.message);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return Promise.race([state, new Promise((r) => setTimeout(() => r("pending"), 300))]);
}

// Shows a toast as the page does, kept until the next one (its hiding timer stopped), so that
// what the waits below are shown does not depend on how fast the test gets there.
const show = (text) => page.evaluate((t) => {
  toast(t);
  clearTimeout(toastTimer);
}, text);

test("a toast wait takes the whole text of a toast shown after the action began", async () => {
  // A toast that contains the text waited for, in other case, is not it.
  await show("Encrypted copy saved.");
  assert.equal(await page.locator("#toast").filter({ hasText: "Saved." }).count(), 1,
    "(a substring wait would have taken it)");
  await assert.rejects(toastAfter(page, "Saved.", () => {}, 1000), /waiting for the toast Saved\./);
  // Nor is the same text shown before the action, though it is still on screen.
  await show("Saved.");
  await assert.rejects(toastAfter(page, "Saved.", () => {}, 1000));
  // The same text shown again by the action is.
  await toastAfter(page, "Saved.", () => show("Saved."));
  // A RegExp matches the whole text.
  await assert.rejects(toastAfter(page, /Backup saved/, () => show("Backup saved to Drive."), 1000));
  await toastAfter(page, /Backup saved to .+\./, () => show("Backup saved to Drive."));
  // A toast the action raised counts even when another came after it.
  const since = await toastCount(page);
  await show("Saved.");
  await show("Something else.");
  await toastSince(page, "Saved.", since);
});

test("a status wait takes an element's whole text", async () => {
  await page.evaluate(() => {
    const p = document.createElement("p");
    p.setAttribute("data-test-line", "");
    p.textContent = "Last backup: today at 10:00 to Drive. Daily backups are off";
    document.body.append(p);
  });
  const line = page.locator("[data-test-line]");
  await assert.rejects(shows(line, "Daily backups are off", "", 500), /shown/);
  await assert.rejects(shows(line, /Last backup: today at .+ to .+\./, "", 500), /shown/);
  await shows(line, /Last backup: today at .+ to .+\. Daily backups are off/);
  await line.evaluate((el) => el.remove());
});

test("a draw wait for an action's answer is not met by another draw of the same screen", async () => {
  // The action: a change sent to the program, then the page drawn afresh (as every setting is).
  const held = await hold(page, "set_preferences");
  const action = () => page.evaluate(() => {
    callAndTell("set_preferences", { clipboard: 120 }, "Saved.");
  });
  const before = await drawCount(page);
  const plain = drawn(page, "logins", before); // what a draw wait without the answer waits for
  const waited = drawnAfter(page, "logins", action, { answer: "set_preferences" });
  await held.arrived;
  // While the change waits for its answer, the window gets the focus back after another setting
  // was changed elsewhere: the Logins page is drawn again from a state document asked for before
  // the change was made.
  await h.invoke("set_preferences", { idle: 5 });
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await drawn(page, "logins", before);
  assert.equal(await stateOf(plain), "resolved", "(a plain draw wait takes that draw)");
  assert.equal(await stateOf(waited), "pending", "the draw of the focus is not the change's");
  held.release();
  await waited;
  assert.deepEqual(page.problems, []);
});

test("axe-core checks each screen state once, when a wait for it is met or before an action in it, and names what it finds", async () => {
  // A dialog with a picture that says nothing, opened by the page's own code.
  const plant = (title) => page.evaluate((t) => {
    modal(() => [h("h2", null, t), h("img", { src: "data:,", class: "planted" })]);
  }, title);
  await plant("Planted");
  await page.getByRole("dialog").waitFor();
  const found = takeViolations();
  assert.equal(found.length, 1, JSON.stringify(found));
  assert.match(found[0], /^logins › dialog “Planted” at 1180×800: image-alt \(.+; 1 element\): img <img src="data:," class="planted">$/);
  // The same state again is not checked again.
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await plant("Planted");
  await page.getByRole("dialog").waitFor();
  assert.deepEqual(takeViolations(), []);
  await page.keyboard.press("Escape");
  // A state the test waited for nothing in is checked before the test acts in it.
  await plant("Planted again");
  await page.keyboard.press("Escape");
  assert.match(takeViolations().join("\n"), /^logins › dialog “Planted again” at 1180×800: image-alt /);
  assert.equal(await page.getByRole("dialog").count(), 0);
  assert.deepEqual(page.problems, []);
});
