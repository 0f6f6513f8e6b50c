// A backup restored on one computer, seen from another through the page: two ui-harness
// instances, each a real core with the real sync engine and a data folder of its own, the test
// sync web service on 127.0.0.1 between them. The laptop makes a backup, both computers add a
// login, the laptop restores the backup from Settings, whose confirmation says what a restore
// keeps on a computer that syncs: the office computer keeps both logins, the laptop gets them
// back, and the office computer's page says that a backup was restored on the laptop.
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";
import {
  PASSWORD, drawn, drawnAfter, eventually, launch, openPage, row, shot, syncWorld, vaultWith,
} from "./support.mjs";

const TOLD = "A backup was restored on “Laptop”. Nothing was lost: logins deleted since the backup are back, and " +
  "where the backup held an older version of a login, it’s in the Trash as an “(older copy)”.";

const world = syncWorld("elvarin-page-restore-elsewhere-");
const { browsers } = world;

async function titles(h) {
  const logins = await h.invoke("list_entries", { query: "", vaultId: "" });
  return logins.map((l) => l.title).sort();
}

const login = (title, password) => ({ entry: { title, username: "", password, notes: "", websites: [] } });

test("a restore on the laptop takes nothing from the office computer, which is told of it", async () => {
  const office = await world.device("Office PC");
  const laptop = await world.device("Laptop");
  await vaultWith(office, [{ title: "Bank", username: "ann", password: "one" }]);
  const pairing = await office.invoke("sync_pair_start", { password: PASSWORD });
  const secretKey = pairing.secret_key;
  await laptop.invoke("sync_join_start", { qr: "", code: pairing.code, secret_key: secretKey, password: PASSWORD });
  await eventually(async () => (await laptop.invoke("sync_join_status")).state === "done", "the laptop's join", 60000);
  await eventually(async () => (await titles(laptop)).includes("Bank"), "Bank on the laptop", 60000);

  const backup = path.join(world.dir, "laptop backup.elvarin");
  await laptop.invoke("backup_vault", { path: backup });
  await office.invoke("save_entry", login("Made at the office", "two"));
  await laptop.invoke("save_entry", login("Made on the laptop", "three"));
  const all = ["Bank", "Made at the office", "Made on the laptop"];
  await eventually(async () => JSON.stringify(await titles(office)) === JSON.stringify(all) &&
    JSON.stringify(await titles(laptop)) === JSON.stringify(all), "both logins on both computers", 60000);

  const b = await launch([]);
  browsers.push(b);
  const page = await openPage(b, office.base);
  await drawn(page, "logins");

  // The laptop restores from Settings › Backups; its confirmation says what a restore keeps on a
  // computer that syncs.
  await laptop.invoke("finish_browser_step");
  const lp = await openPage(b, laptop.base);
  await drawn(lp, "logins");
  await drawnAfter(lp, "settings", () => lp.keyboard.press("Control+Comma"));
  await drawnAfter(lp, "settings", () => row(lp, "Backups").click());
  await drawnAfter(lp, "restore", () => lp.getByRole("button", { name: "Restore from a backup…" }).click());
  await laptop.control("POST", "dialog", backup);
  await lp.getByRole("button", { name: "Choose a backup file…" }).click();
  await lp.getByLabel("Master password for this backup").fill(PASSWORD);
  await lp.getByRole("button", { name: "Continue" }).click();
  const askedForKey = lp.getByText("This backup has a Secret Key. Type it from your Emergency Kit, or scan the kit’s QR code.");
  const confirm = lp.getByRole("button", { name: "Replace my vault with this backup" });
  await askedForKey.or(confirm).waitFor();
  if (await askedForKey.isVisible()) {
    await lp.getByLabel("Secret Key", { exact: true }).fill(secretKey.replaceAll("-", ""));
    await lp.getByLabel("Secret Key", { exact: true }).press("Enter");
  }
  await confirm.waitFor();
  assert.match(await lp.locator(".notice.warn").textContent(),
    /^This computer syncs with your other devices, so restoring keeps what they have\. Logins deleted since this backup was saved come back, and where the backup has an older version of a login, it goes to the Trash as an “\(older copy\)”\. Logins added or changed since then stay as they are\./);
  await shot(lp, "restore-confirm-syncing");
  await confirm.click();
  await lp.locator("#toast").filter({ hasText: /^Backup restored\./ }).waitFor();

  // The office computer's page tells where the change came from; nothing left it.
  await page.getByText(TOLD).waitFor({ timeout: 60000 });
  await shot(page, "restore-elsewhere-notice");
  assert.deepEqual(await titles(office), all);
  await eventually(async () => JSON.stringify(await titles(laptop)) === JSON.stringify(all),
    "the laptop has every login again", 60000);
  assert.equal((await laptop.invoke("get_state")).notice ?? null, null);
  assert.deepEqual(page.problems, []);
});
