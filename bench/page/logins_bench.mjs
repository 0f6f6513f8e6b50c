// The Logins page with 10,000 logins, in Chromium through ui-harness (the real core and bridge):
// the page drawn after unlocking, and one keystroke in the search box (bridge call and redraw).
// Prints figures; never fails on them.
//
// usage: node bench/page/logins_bench.mjs   (ELVARIN_UI_HARNESS: the harness, default build/release)
import { drawn, launch, openPage, startHarness } from "../../tests/page/support.mjs";

const LOGINS = 10000;
const PASSWORD = "correct horse battery staple 42";
const ROUNDS = 9;

function median(xs) {
  const s = xs.slice().sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const fmt = (ms) => ms.toFixed(1) + " ms";

const h = await startHarness(["--logins", String(LOGINS), "--password", PASSWORD]);
const browser = await launch();
try {
  const page = await openPage(browser, h.base, { reducedMotion: "reduce" });
  await drawn(page, "locked");

  // Unlock to the Logins page drawn: from pressing Unlock, and from the unlock's answer (the
  // state document, the list of 10,000 and the drawing) to the painted page.
  const unlockTimes = [];
  const drawTimes = [];
  for (let i = 0; i < ROUNDS; i++) {
    await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
    const [total, draw] = await page.evaluate(() => new Promise((resolve) => {
      const start = performance.now();
      let answered = 0;
      const real = invoke;
      invoke = (name, args) => {
        const p = real(name, args);
        if (name === "vault_unlock") p.then(() => { answered = performance.now(); });
        return p;
      };
      const seen = new MutationObserver(() => {
        if (document.documentElement.dataset.ready === "logins") {
          seen.disconnect();
          const end = performance.now();
          invoke = real;
          resolve([end - start, end - answered]);
        }
      });
      seen.observe(document.documentElement, { attributes: true, attributeFilter: ["data-ready"] });
      document.querySelector("button.unlock").click();
    }));
    unlockTimes.push(total);
    drawTimes.push(draw);
    const rows = await page.locator(".vlist .item").count();
    if (i === 0) console.log(`rows in the page for ${LOGINS} logins: ${rows}`);
    await page.evaluate(() => document.querySelector(".nav-lock").click());
    await drawn(page, "locked");
  }
  console.log(`Logins page drawn after unlock (${LOGINS} logins), median of ${ROUNDS}: ` +
    `${fmt(median(drawTimes))} from the unlock's answer, ${fmt(median(unlockTimes))} from pressing Unlock`);

  // Keystrokes: each one is the input event to the list refilled and the next frame painted.
  await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
  await page.getByLabel("Master password", { exact: true }).press("Enter");
  await drawn(page, "logins");
  // Each keystroke: the input event to the list refilled in the page (bridge call included), then
  // to the next painted frame; the bridge call alone is timed too.
  const typeQuery = (text) => page.evaluate(async (q) => {
    const box = document.querySelector(".search");
    const pane = document.querySelector(".list");
    const real = invoke;
    let bridge = 0;
    invoke = async (name, args) => {
      const t = performance.now();
      const r = await real(name, args);
      if (name === "list_entries") bridge = performance.now() - t;
      return r;
    };
    const filled = () => new Promise((resolve) => {
      const seen = new MutationObserver(() => {
        seen.disconnect();
        resolve();
      });
      seen.observe(pane, { attributes: true, attributeFilter: ["data-filled"] });
    });
    const out = [];
    box.value = "";
    box.dispatchEvent(new Event("input"));
    await filled();
    for (let i = 1; i <= q.length; i++) {
      const done = filled();
      const start = performance.now();
      box.value = q.slice(0, i);
      box.dispatchEvent(new Event("input"));
      await done;
      const drawnAt = performance.now();
      await new Promise((r) => requestAnimationFrame(() => r()));
      out.push({ ms: drawnAt - start, frame: performance.now() - start, bridge, rows: listed.size });
    }
    invoke = real;
    return out;
  }, text);
  const all = [];
  for (const q of ["river", "bank 12", "user77", "cedar maple", "quartz"]) {
    for (let r = 0; r < 3; r++) {
      const times = await typeQuery(q);
      all.push(...times);
      if (r === 0) console.log(`  "${q}": ` + times.map((t) => `${t.rows} rows ${fmt(t.ms)}`).join(", "));
    }
  }
  const med = (xs, key) => fmt(median(xs.map((t) => t[key])));
  const wide = all.filter((t) => t.rows >= LOGINS / 2);
  const narrow = all.filter((t) => t.rows < LOGINS / 2);
  console.log(`search keystroke, median of ${all.length}: ${med(all, "ms")} to the list redrawn ` +
    `(bridge call ${med(all, "bridge")}), ${med(all, "frame")} to the next frame`);
  console.log(`  keystrokes matching at least half the logins (${wide.length}): ${med(wide, "ms")} ` +
    `(bridge call ${med(wide, "bridge")}); the others (${narrow.length}): ${med(narrow, "ms")} (bridge call ${med(narrow, "bridge")})`);
  if (page.problems.length) console.log("page problems:", page.problems);
} finally {
  await browser.close();
  await h.close();
}
