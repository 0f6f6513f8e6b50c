// axe-core's WCAG A and AA rules over every screen state the page tests reach, without a test
// asking for it: openPage watches each page, and when the page stands in a screen state not
// checked yet in this test file (the screen drawn, with its section, step or mode, and the dialog
// or menu open on it), the rules run over it at the test's window size. A state counts as
// reached when a wait of the test is met (a draw, a locator's or the page's wait for a function)
// and before each of its actions on the page (a locator's action, a key, a mouse button, a
// screenshot): so a dialog opened by a click is checked when the test goes on inside it. Each
// state is checked once per file. The violations found during a test fail it when it ends, each
// with its rule, its elements and the screen state.
//
// The checks run in the page tests only: a benchmark that shares the tests' helpers (its entry
// is not a test file) is timed without them.
import AxeBuilder from "@axe-core/playwright";
import fs from "node:fs";
import { createRequire } from "node:module";
import { after, afterEach } from "node:test";

export const AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];

const underTest = /\.test\.mjs$/.test(process.argv[1] || "");

// axe-core's script (the minified one), put into a document once. The builder of
// @axe-core/playwright runs the checks; by itself it would put its whole script into the document
// twice on every run, so it is given a script that only makes sure axe-core is there already.
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const axeThere = "if (typeof window.axe !== 'object') throw new Error('axe-core is not in this document');";

// The screen state the page stands in, as a key, or null while a draw is still being painted
// (data-ready is unset then; the next wait or action finds the state drawn); and whether axe-core
// is in the document.
function screenState() {
  const d = document.documentElement.dataset;
  const axeIn = typeof window.axe === "object";
  if (!d.ready) return { state: null, axeIn };
  const text = (el) => (el ? el.textContent.replace(/\s+/g, " ").trim() : "");
  // The page's current flow (a global of its script): its section, step or mode.
  const flow = typeof view === "object" && view ? view : {};
  const parts = [d.ready];
  for (const k of ["section", "step", "mode"]) {
    if (typeof flow[k] === "string" || typeof flow[k] === "number") parts.push(k + " " + flow[k]);
  }
  const steps = document.querySelector("#app .steps");
  if (steps) parts.push(text(steps));
  const dialog = document.querySelector("#modal-root [role=dialog]");
  if (dialog) {
    parts.push("dialog “" + text(dialog.querySelector("h2")) + "”");
    const dialogSteps = dialog.querySelector(".steps");
    if (dialogSteps) parts.push(text(dialogSteps));
  }
  if (document.querySelector(".ctx-menu")) parts.push("menu");
  return { state: parts.join(" › "), axeIn };
}

const checked = new Set(); // the states checked in this file
let found = []; // the violations found during the current test
let spent = 0; // the time the checks took in this file, in ms: all of them
let axeSpent = 0; // and the runs of axe-core among them

// axe-core's WCAG A and AA rules over the page as it stands (put into the document first unless
// it is known to be there): how many rules passed, and the violations, one text each: the rule,
// what it asks, and the elements (up to five), each by its selector and the start of its markup.
// The builder runs axe-core in the page itself (setLegacyMode): by default it would open a blank
// page in the test's browser context on every run to put the results together; and it gives back
// one element for each rule that passed, not all of them (resultTypes).
export async function axeRun(page, axeIn = false) {
  if (!axeIn && !await page.evaluate(() => typeof window.axe === "object")) await page.evaluate(axeSource);
  const r = await new AxeBuilder({ page, axeSource: axeThere }).options({ resultTypes: ["violations"] })
    .withTags(AXE_TAGS).setLegacyMode().analyze();
  const element = (n) => n.target.join(" ") + " " + n.html.replace(/\s+/g, " ").slice(0, 100);
  return {
    passes: r.passes.length,
    violations: r.violations.map((v) => v.id + " (" + v.help + "; " + v.nodes.length + " element" +
      (v.nodes.length === 1 ? "" : "s") + "): " + v.nodes.slice(0, 5).map(element).join(", ")),
  };
}

// One check at a time on a page (axe-core runs one analysis at a time in a document).
const running = new WeakMap();

// Checks the state the page stands in, unless it was checked already in this file.
export function checkScreen(page) {
  if (!underTest) return Promise.resolve();
  const before = running.get(page) || Promise.resolve();
  const next = before.then(() => checkNow(page));
  running.set(page, next.catch(() => {}));
  return next;
}

async function checkNow(page) {
  if (page.isClosed()) return;
  const start = Date.now();
  let state;
  let axeIn;
  try {
    ({ state, axeIn } = await page.evaluate(screenState));
  } catch {
    return; // the page is closing or loading again: its next state is checked
  }
  if (!state || checked.has(state)) {
    spent += Date.now() - start;
    return;
  }
  checked.add(state);
  let result;
  const axeStart = Date.now();
  try {
    result = await axeRun(page, axeIn);
  } catch (e) {
    if (page.isClosed() || /context was destroyed|Target.*closed|navigat/i.test(String(e))) {
      checked.delete(state);
      return;
    }
    throw e;
  } finally {
    spent += Date.now() - start;
    axeSpent += Date.now() - axeStart;
  }
  const size = page.viewportSize();
  const at = size ? " at " + size.width + "×" + size.height : "";
  console.log("axe-core on " + state + at + ": " + result.passes + " rules pass, violations: " +
    (result.violations.join("; ") || "none"));
  for (const v of result.violations) found.push(state + at + ": " + v);
}

// The violations found since the current test began, taken out of those that fail it (for a test
// of the check itself).
export function takeViolations() {
  const here = found;
  found = [];
  return here;
}

// Runs the check before the method (an action) or after it (a wait that was met).
function hook(target, names, when, pageOf) {
  for (const name of names) {
    const real = target[name];
    if (typeof real !== "function" || real.screensChecked) continue;
    const wrapped = when === "before" ?
      async function (...args) {
        await checkScreen(pageOf(this));
        return real.apply(this, args);
      } :
      async function (...args) {
        const answer = await real.apply(this, args);
        await checkScreen(pageOf(this));
        return answer;
      };
    wrapped.screensChecked = true;
    target[name] = wrapped;
  }
}

const LOCATOR_ACTIONS = ["check", "uncheck", "setChecked", "click", "dblclick", "tap", "fill", "clear", "press",
  "pressSequentially", "type", "selectOption", "selectText", "setInputFiles", "focus", "hover", "dragTo", "dispatchEvent"];

// Watches the page's waits and actions (see above).
export function watchScreens(page) {
  if (!underTest) return;
  const locators = Object.getPrototypeOf(page.locator("html"));
  hook(locators, LOCATOR_ACTIONS, "before", (locator) => locator.page());
  hook(locators, ["waitFor"], "after", (locator) => locator.page());
  hook(page.keyboard, ["press", "type", "insertText", "down"], "before", () => page);
  hook(page.mouse, ["click", "dblclick", "down", "wheel"], "before", () => page);
  hook(page, ["screenshot"], "before", () => page);
  hook(page, ["waitForFunction"], "after", () => page);
}

if (underTest) {
  afterEach(() => {
    const here = takeViolations();
    if (here.length) {
      throw new Error("axe-core (WCAG A and AA) found " + here.length + " violation" + (here.length === 1 ? "" : "s") +
        ":\n  " + here.join("\n  "));
    }
  });
  after(() => {
    console.log("axe-core: " + checked.size + " screen states checked in " + (spent / 1000).toFixed(1) + " s (" +
      (axeSpent / 1000).toFixed(1) + " s of it in axe-core's runs)");
  });
}
