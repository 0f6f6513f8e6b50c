// The password generator page: its options and their limits, passcodes, copying, and a new login
// from a generated value.
import assert from "node:assert/strict";
import { test } from "node:test";
import { drawn, drawnAfter, launch, openPage, row, shot, startHarness, toastAfter, vaultWith } from "./support.mjs";

test("the generator's options, limits and values", async () => {
  const h = await startHarness();
  const browser = await launch();
  try {
    await vaultWith(h, []);
    const page = await openPage(browser, h.base);
    await drawn(page, "logins");
    await drawnAfter(page, "generator", () => page.getByRole("button", { name: "Password generator" }).click());
    const value = page.locator(".gen-value");
    await page.waitForFunction(() => document.querySelector(".gen-value").textContent.length === 20);
    // Digits and symbols are marked for colour.
    const marks = await value.evaluate((el) => {
      const digits = Array.from(el.querySelectorAll(".digit")).map((x) => x.textContent);
      const symbols = Array.from(el.querySelectorAll(".symbol")).map((x) => x.textContent);
      return { digits: digits.every((d) => /^[0-9]$/.test(d)) && digits.length > 0, symbols: symbols.length > 0 };
    });
    assert.deepEqual(marks, { digits: true, symbols: true });

    const length = page.getByLabel("Length");
    const setLength = async (v) => {
      await length.fill(v);
      await length.press("Tab");
    };
    const cases = [["200", "128"], ["2", "5"], ["12.6", "13"], ["", "5"]];
    for (const [typed, want] of cases) {
      await setLength(typed);
      assert.equal(await length.inputValue(), want, "length " + JSON.stringify(typed));
    }
    await page.waitForFunction(() => document.querySelector(".gen-value").textContent.length === 5);
    // Minimums raise the length: 1 + 1 + 9 + 9.
    for (const label of ["Minimum numbers", "Minimum symbols"]) {
      await page.getByLabel(label).fill("9");
      await page.getByLabel(label).press("Tab");
    }
    assert.equal(await length.inputValue(), "20");
    await page.getByLabel("Minimum numbers").fill("12");
    await page.getByLabel("Minimum numbers").press("Tab");
    assert.equal(await page.getByLabel("Minimum numbers").inputValue(), "9");
    // Unticking the digits disables their minimum; the last character kind stays ticked.
    await page.getByRole("checkbox", { name: "0-9", exact: true }).uncheck();
    assert.equal(await page.getByLabel("Minimum numbers").isDisabled(), true);
    await page.getByRole("checkbox", { name: "A-Z", exact: true }).uncheck();
    await page.getByRole("checkbox", { name: "a-z", exact: true }).uncheck();
    await page.getByRole("checkbox", { name: "!@#$%^&*?-_+=~", exact: true }).click();
    assert.equal(await page.getByRole("checkbox", { name: "!@#$%^&*?-_+=~", exact: true }).isChecked(), true);
    await page.waitForFunction(() => /^[^A-Za-z0-9]+$/.test(document.querySelector(".gen-value").textContent));

    // Passcodes: the slider, only the last answer shown.
    await page.getByRole("radio", { name: "Passcode" }).check();
    assert.equal(await page.getByLabel("Length").isVisible(), false);
    await page.getByLabel("Include a number").uncheck();
    await page.getByLabel("Include a symbol").uncheck();
    const slider = page.locator("input[type=range]");
    for (const n of ["4", "5", "6", "7", "8"]) await slider.fill(n);
    await page.waitForFunction(() => /^[a-z]+( [a-z]+){7}$/.test(document.querySelector(".gen-value").textContent));
    assert.match(await page.getByText(/^Number of words:/).textContent(), /8$/);
    await page.locator(".strength-text").filter({ hasText: /./ }).waitFor();
    await shot(page, "generator");

    // Copy, then add it as a login.
    const shown = await value.textContent();
    await toastAfter(page, "Copied. It will be cleared from the clipboard in 30 seconds.", () => page.getByRole("button", { name: "Copy" }).click());
    assert.equal((await h.control("GET", "clipboard")).secrets.at(-1).text, shown);
    const before = shown;
    await page.getByRole("button", { name: "Generate a new one" }).click();
    await page.waitForFunction((b) => document.querySelector(".gen-value").textContent !== b, before);
    const fresh = await value.textContent();
    await page.getByRole("button", { name: "Add as a new login…" }).click();
    const dialog = page.getByRole("dialog");
    assert.equal(await dialog.getByRole("textbox", { name: "Password", exact: true }).inputValue(), fresh);
    await dialog.getByLabel("Name", { exact: true }).fill("Generated");
    await drawnAfter(page, "logins", () => dialog.getByRole("button", { name: "Save" }).click());
    await row(page, "Generated").and(page.locator(".selected")).waitFor();
    assert.equal(await h.invoke("reveal_password", { id: (await h.invoke("list_entries", { query: "Generated", vaultId: "" }))[0].id }), fresh);
    assert.deepEqual(page.problems, []);
  } finally {
    await browser.close();
    await h.close();
  }
});
