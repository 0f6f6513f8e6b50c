// The keyboard checks of the page tests: where the focus is, gathered where it is not where it
// belongs, and axe-core's WCAG A and AA rules over the page at two window sizes.
import assert from "node:assert/strict";
import { axeRun } from "./axe_screens.mjs";

// What has the focus: a short description (its tag, its text or label), or "body".
export function focused(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return "body";
    const name = a.getAttribute("aria-label") || (a.labels && a.labels[0] ? a.labels[0].textContent : "") ||
      a.textContent || "";
    return a.tagName.toLowerCase() + ": " + name.trim().replace(/\s+/g, " ").slice(0, 60);
  });
}

// Waits until the focus is on what matches the selector (and, with text, has it), or fails with
// where it is.
export async function focusOn(page, selector, text, what) {
  try {
    await page.waitForFunction(([sel, t]) => {
      const a = document.activeElement;
      return Boolean(a && a.matches(sel) && (!t || (a.textContent || "").includes(t)));
    }, [selector, text || ""], { timeout: 15000, polling: 50 });
  } catch {
    misplaced.push(what + ": the focus is on " + await focused(page));
    console.log("misplaced: " + misplaced.at(-1));
  }
}

// Where the focus was not where it belongs, gathered so that a run names every such place.
export const misplaced = [];

// The window sizes the screens are checked at: the tests' usual one and the smallest the program
// allows.
export const SIZES = [{ width: 1120, height: 800 }, { width: 820, height: 620 }];

// Sets the window's size and waits until the page has handled it: its resize event has come and
// the frame after it is drawn. (The event comes with the page's next frame, after setViewportSize
// is done: a step taken before it would meet the page still at work on the size.)
export async function resized(page, size) {
  const had = page.viewportSize();
  if (had && had.width === size.width && had.height === size.height) return;
  await page.evaluate(() => {
    window.resizesSeen = 0;
    window.addEventListener("resize", () => requestAnimationFrame(() => window.resizesSeen++), { once: true });
  });
  await page.setViewportSize(size);
  await page.waitForFunction(() => window.resizesSeen > 0, null, { polling: "raf" });
}

// The WCAG A and AA rules of axe-core over the page as it stands, at each of the sizes (the page
// is put back at the size it had); the violations by rule and size.
export async function axeClean(page, screen) {
  const had = page.viewportSize();
  const found = [];
  for (const size of SIZES) {
    await resized(page, size);
    const result = await axeRun(page);
    const here = result.violations.map((v) => size.width + "×" + size.height + " " + v);
    console.log("axe " + screen + " at " + size.width + "×" + size.height + ": " + result.passes +
      " rules pass, violations: " + (here.join("; ") || "none"));
    found.push(...here);
  }
  await resized(page, had);
  assert.deepEqual(found, [], "axe-core on " + screen);
}
