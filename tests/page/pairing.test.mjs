// Pairing that goes wrong, through the page: two ui-harness instances, each a real core with the
// real sync engine, the test sync web service on 127.0.0.1 between them. The second computer
// types the pairing code with the Secret Key of another vault: both computers say so at once,
// and the first no longer offers the code that the service has given out.
import assert from "node:assert/strict";
import { test } from "node:test";
import { PASSWORD, drawn, openPage, row, syncWorld, vaultWith } from "./support.mjs";

const world = syncWorld("elvarin-page-pairing-");

const device = (name) => world.device(name);


test("a pairing code typed with another vault's Secret Key", async () => {
  const first = await device("Office PC");
  const second = await device("Laptop");
  const other = await device("Old laptop");
  await vaultWith(first, [{ title: "Bank", username: "ann", password: "one" }]);
  await vaultWith(other, []);
  const otherKey = (await other.invoke("sync_pair_start", { password: PASSWORD })).secret_key;
  await other.invoke("sync_pair_cancel");
  assert.match(otherKey, /^EV1-/);

  const b = await world.browser();
  const firstPage = await openPage(b, first.base);
  // The shortcut opens Settings only from a drawn screen: pressed before the first draw, it did nothing.
  await drawn(firstPage, "logins");
  await firstPage.keyboard.press("Control+Comma");
  await row(firstPage, "Sync").click();
  await firstPage.getByRole("button", { name: "Set up another computer or phone…" }).click();
  const dialog = firstPage.getByRole("dialog");
  await dialog.getByLabel("Master password").fill(PASSWORD);
  await dialog.getByRole("button", { name: "Show the QR code" }).click();
  const code = firstPage.locator(".pair-code");
  await code.filter({ hasText: /^\s*[0-9A-Z]{4}-[0-9A-Z]{4}\s*$/ }).waitFor();
  const typed = (await code.textContent()).trim();
  assert.notEqual((await firstPage.locator(".pair-key").textContent()).trim(), otherKey);

  const secondPage = await openPage(b, second.base);
  await secondPage.getByRole("button", { name: "Set up from my other computer" }).click();
  await secondPage.getByLabel("Pairing code").fill(typed);
  await secondPage.getByLabel("Secret Key").fill(otherKey);
  await secondPage.getByRole("button", { name: "Continue" }).click();
  await secondPage.getByLabel("Master password").fill(PASSWORD);
  await secondPage.getByRole("button", { name: "Set up this computer" }).click();

  // Both say what is wrong, without waiting for the joining computer to give up.
  await secondPage.getByRole("heading", { name: "This computer wasn’t set up" }).waitFor({ timeout: 60000 });
  await secondPage.getByText("That Secret Key isn’t the one of the vault on your other device. Make a new code there " +
    "and type the Secret Key shown with it.").waitFor();
  await firstPage.getByRole("heading", { name: "The other device wasn’t set up" }).waitFor({ timeout: 30000 });
  await firstPage.getByText("The other device typed a Secret Key that isn’t this vault’s, so it wasn’t set up. Make " +
    "a new code and type the Secret Key shown with it.").waitFor();
  assert.equal(await firstPage.locator(".pair-code").count(), 0);
  assert.equal((await first.invoke("sync_pair_status")).state, "failed");
  assert.equal((await second.invoke("get_state")).lock === "unlocked", false);
  assert.deepEqual(firstPage.problems, []);
  assert.deepEqual(secondPage.problems, []);
});
