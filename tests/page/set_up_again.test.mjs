// Setting a computer up again after its sync keys were damaged, through the page: two ui-harness
// instances, each a real core with the real sync engine and a data folder of its own, the test
// sync web service on 127.0.0.1 between them. The first computer's device.json is damaged while
// it is closed; Settings › Sync then says what to do and leads to “Set up from my other
// computer”, the second computer makes a code, and the first, keeping its vault, syncs again. A
// copy of the first computer's data folder, started as a third computer, says that its keys were
// copied and leads the same way, while the first goes on syncing.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { PASSWORD, drawn, eventually, launch, openPage, row, shows, syncWorld, vaultWith } from "./support.mjs";

// The copy lies on the same computer as the office's folder, which still holds the keys.
const COPIED = "This data folder’s sync keys were copied from another Elvarin data folder on this computer, so " +
  "Elvarin made new ones for it. Until it’s set up again from Settings › Sync, it doesn’t sync with your other " +
  "devices.";
const SET_UP_AGAIN = "This computer’s sync keys couldn’t be read, so it no longer syncs with your other devices. " +
  "Set it up again from Settings › Sync.";

const world = syncWorld("elvarin-page-set-up-again-");
const { browsers, harnesses } = world;

const device = (name, data) => world.device(name, ["--data", data]);

async function titles(h) {
  const logins = await h.invoke("list_entries", { query: "", vaultId: "" });
  return logins.map((l) => l.title).sort();
}


test("a computer whose sync keys were damaged is set up again from Settings › Sync", async () => {
  const officeData = path.join(world.dir, "office");
  let office = await device("Office PC", officeData);
  const laptop = await device("Laptop", path.join(world.dir, "laptop"));
  await vaultWith(office, [{ title: "Bank", username: "ann", password: "one" }]);
  const pairing = await office.invoke("sync_pair_start", { password: PASSWORD });
  const secretKey = pairing.secret_key;
  await laptop.invoke("sync_join_start", { qr: "", code: pairing.code, secret_key: secretKey, password: PASSWORD });
  await eventually(async () => (await laptop.invoke("sync_join_status")).state === "done", "the laptop's join", 60000);
  await eventually(async () => (await office.invoke("sync_view")).status === "Up to date", "office up to date", 60000);

  // Damaged while the program was closed; a login is made on each side meanwhile.
  await office.close();
  harnesses.splice(harnesses.indexOf(office), 1);
  fs.writeFileSync(path.join(officeData, "sync", "device.json"), "{\"version\":1,");
  office = await device("Office PC", officeData);
  await office.invoke("vault_unlock", { password: PASSWORD, secretKey });
  await office.invoke("save_entry", { entry: { title: "Made at the office", username: "", password: "two", notes: "",
    websites: [] } });
  await laptop.invoke("save_entry", { entry: { title: "Made on the laptop", username: "", password: "three",
    notes: "", websites: [] } });

  const b = await launch([]);
  browsers.push(b);
  const page = await openPage(b, office.base);
  // The shortcut opens Settings only from a drawn screen: pressed before the first draw, it did nothing.
  await drawn(page, "logins");
  await page.keyboard.press("Control+Comma");
  await row(page, "Sync").click();
  await shows(page.locator("[data-sync-status]"), SET_UP_AGAIN);
  await page.getByText("To set it up again, choose “Set up another computer or phone” on one of your other devices, " +
    "then choose “Set up from my other computer” here and type the code it shows. This computer keeps its logins.")
    .waitFor();
  await page.getByRole("button", { name: "Set up from my other computer…" }).click();

  const code = await laptop.invoke("sync_pair_start", { password: PASSWORD });
  await page.getByLabel("Pairing code").fill(code.code);
  await page.getByLabel("Secret Key").fill(code.secret_key);
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByLabel("Master password").fill(PASSWORD);
  const typed = Date.now();
  await page.getByRole("button", { name: "Set up this computer" }).click();
  await page.getByText("This computer is set up. Your logins are here, and changes will sync with Laptop.")
    .waitFor({ timeout: 60000 });

  const all = ["Bank", "Made at the office", "Made on the laptop"];
  await eventually(async () => JSON.stringify(await titles(office)) === JSON.stringify(all) &&
    JSON.stringify(await titles(laptop)) === JSON.stringify(all), "both computers to have every login", 60000);
  await eventually(async () => (await office.invoke("sync_view")).status === "Up to date" &&
    (await laptop.invoke("sync_view")).status === "Up to date", "both up to date", 60000);
  console.log("set up again through the page: in step " + (Date.now() - typed) + " ms after the password was typed");
  const laptopView = await laptop.invoke("sync_view");
  assert.deepEqual(laptopView.devices.map((d) => d.name).sort(), ["Laptop", "Office PC"]);

  await page.keyboard.press("Control+Comma");
  await row(page, "Sync").click();
  await shows(page.locator("[data-sync-status]"), "Up to date");
  assert.equal(await page.getByRole("button", { name: "Set up from my other computer…" }).count(), 0);
  assert.deepEqual(page.problems, []);

  // A copy of the office's data folder, started as another computer.
  await office.close();
  harnesses.splice(harnesses.indexOf(office), 1);
  const copyData = path.join(world.dir, "copy");
  fs.cpSync(officeData, copyData, { recursive: true });
  office = await device("Office PC", officeData);
  await office.invoke("vault_unlock", { password: PASSWORD, secretKey });
  const copy = await device("Office PC", copyData);
  await copy.invoke("vault_unlock", { password: PASSWORD, secretKey });
  const copyPage = await openPage(b, copy.base);
  await copyPage.bringToFront();
  await drawn(copyPage, "logins");
  await copyPage.keyboard.press("Control+Comma");
  await row(copyPage, "Sync").click();
  await shows(copyPage.locator("[data-sync-status]"), COPIED);
  await copyPage.getByRole("button", { name: "Set up from my other computer…" }).waitFor();
  assert.equal((await office.invoke("sync_view")).set_up_again, false);
  await office.invoke("save_entry", { entry: { title: "After the copy", username: "", password: "four", notes: "",
    websites: [] } });
  await eventually(async () => (await titles(laptop)).includes("After the copy"), "the office still syncing", 60000);
  assert.deepEqual(copyPage.problems, []);
});
