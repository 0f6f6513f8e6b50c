// The page's layout at the window's minimum size (820 × 620) and at its default size (1120 × 800):
// every screen and dialog, reached through the page with long texts in every field a person or a
// file can fill (a 200-character title, a 2,000-character web address, long vault, device and
// person names, a long file name, long release notes), checked by layoutProblems for anything
// that sticks out of its box, is cut off, scrolls sideways or cannot be reached, and
// photographed at both sizes. The computers: Ann's (the one walked through), Bob's (he accepts
// Ann's invite), a fresh one (the first screens, then set up from Ann's as her second device) and
// one whose vault has no Secret Key yet; the test sync web service and the local update server
// between them.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { layoutProblems, placeholderShown } from "./layout_check.mjs";
import {
  PASSWORD, drawn, drawnAfter, eventually, openPage, row, shot, syncWorld, toastAfter, vaultWith,
} from "./support.mjs";
import { releaseArchive, startUpdateServer } from "./update_server.mjs";

const MIN = { width: 820, height: 620 };
const DEFAULT = { width: 1120, height: 800 };

// The long texts.
const TRASHED_TITLE = "Northwind Regional Credit Union Online Banking for Members and Small Business Accounts";
const LONG_TITLE = (TRASHED_TITLE + ", with the Savings, Checking and Mortgage Statements of the Featherstonehaugh " +
  "Household in Upper Wensleydale and the Allotment Society").slice(0, 200);
const LONG_HOST = "www.onlinebanking.northwindregionalcreditunion.membersandsmallbusinessaccounts.example";
const LONG_URL = ("https://" + LONG_HOST + "/members/sign-in?return=" + "statements%2Fsavings%2Fmonthly%2F".repeat(80))
  .slice(0, 2000);
const LONG_USER = "margarethe.alexandrina.featherstonehaugh@northwindregionalcreditunion.example";
const LONG_NOTES = "Security questions: first school was Saint Bartholomew’s Church of England Primary in Upper " +
  "Wensleydale; the card reader is in the second drawer of the bureau.\n" + "Membership number " + "7".repeat(120);
const VAULT_WORDS = "Featherstonehaugh Family Household Accounts 2026"; // vault names hold at most 50 characters
const VAULT_WORD = "Northwindregionalcreditunionsmallbusinessaccounts";
const DELETED_VAULT = "Wensleydale Allotment Society Treasurer’s Logins";
const PERSON = "Margarethe Alexandrina Featherstonehaugh"; // the invite's names hold at most 40 characters
const ME = "Bartholomew Featherstonehaugh-Whittingham".slice(0, 40);
const PENDING = "Wilhelmina Featherstonehaugh-Cholmondeley".slice(0, 40);
const DEVICE = "Margarethe’s Northwind Accounting Laptop"; // device names hold at most 40 characters
const ANN_DEVICE = "Bartholomew’s Featherstonehaugh Computer";
const FILE_NAME = "Northwind Regional Credit Union logins exported for the Featherstonehaugh household (final copy 2)";
const NOTES = "Backups now name the computer they came from, so that a folder shared by several computers stays " +
  "readable.\nUnlocking with a long master password is faster on older computers.\n" +
  "Fixed: https://" + LONG_HOST + "/support/" + "known-problems-".repeat(12) + "list showed the wrong date.";

const world = syncWorld("elvarin-layout-");
let browser;
let updates;
before(async () => {
  browser = await world.browser();
  updates = await startUpdateServer();
});
after(async () => {
  if (updates) await updates.close();
});

// ---- Checking a screen ------------------------------------------------------------------------

const found = [];

async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// Looks at what is on screen (the open dialog, when there is one) at both sizes, photographs it,
// and goes back to the minimum size.
async function look(page, name) {
  const part = await page.evaluate(() => (document.querySelector("#modal-root").firstChild ? "#modal-root" : "#app"));
  for (const size of [MIN, DEFAULT]) {
    await page.setViewportSize(size);
    await settle(page);
    await shot(page, "layout-" + name + "-" + size.width);
    for (const p of await page.evaluate(layoutProblems, part)) found.push(name + " at " + size.width + " × " + size.height + ": " + p);
  }
  await page.setViewportSize(MIN);
  await settle(page);
}

const SECTIONS = { "Security": "security", "Secret Key": "secret-key", "Sync": "sync", "Sharing": "sharing",
  "Backups": "backup", "Import": "import", "Demo logins": "demo", "Browser extension": "browser", "Updates": "updates" };

// Settings at a section, drawn afresh from a new state document.
async function toSection(page, title) {
  await drawnAfter(page, "settings", () => page.evaluate((section) => go({ name: "settings", section }), SECTIONS[title]));
  await page.locator(".settings-detail h1").filter({ hasText: title }).waitFor();
}

async function closeDialog(page) {
  await page.keyboard.press("Escape");
  await page.locator("#modal-root .modal").waitFor({ state: "detached" });
}

// Opens a dialog by a press (or a step in the page), looks at it and closes it again.
async function lookAtDialog(page, name, open, heading) {
  await open();
  const dialog = page.getByRole("dialog");
  if (heading) await dialog.getByRole("heading", { name: heading }).waitFor();
  else await dialog.waitFor();
  await look(page, name);
  await closeDialog(page);
}

const press = (page, label) => () => page.getByRole("button", { name: label, exact: true }).first().click();
const inPage = (page, step) => () => page.evaluate(step);


// A Bitwarden export of unencrypted JSON, with a folder and long texts.
function bitwardenExport(file) {
  const login = (id, name, uri, username, extra = {}) => Object.assign({
    id, type: 1, name, notes: null, folderId: "f", login: { uris: [{ uri }], username, password: "pw-" + id, totp: null },
  }, extra);
  fs.writeFileSync(file, JSON.stringify({
    encrypted: false,
    folders: [{ id: "f", name: VAULT_WORDS + " from Bitwarden" }],
    items: [
      login("1", LONG_TITLE, LONG_URL, LONG_USER),
      login("2", "Mail", "https://" + LONG_HOST, LONG_USER, { folderId: null }),
      login("3", TRASHED_TITLE, "https://" + LONG_HOST + "/members", LONG_USER, {
        login: { uris: [{ uri: "https://" + LONG_HOST }], username: LONG_USER, password: "x", totp: "JBSWY3DPEHPK3PXP" },
      }),
      { id: "5", type: 2, name: "Alarm code", notes: LONG_NOTES, secureNote: { type: 0 }, folderId: null },
      { id: "6", type: 3, name: "Visa", card: { number: "4111111111111111" }, folderId: null },
    ],
  }));
  return file;
}

// ---- The walk ---------------------------------------------------------------------------------

test("every screen and dialog fits the window at its minimum and default sizes", async () => {
  const ann = await world.device(ANN_DEVICE,
    ["--update-endpoint", updates.endpoint, "--update-ca", updates.ca, "--update-key", updates.publicKey]);
  const bob = await world.device("Bob");
  const fresh = await world.device(DEVICE);
  const older = await world.harness("--unprotected-vault", PASSWORD);
  await vaultWith(ann, [
    { title: LONG_TITLE, websites: [LONG_URL, "https://" + LONG_HOST], username: LONG_USER, password: "pw", notes: LONG_NOTES },
    { title: TRASHED_TITLE, websites: ["https://" + LONG_HOST + "/members"], username: LONG_USER, password: "pw" },
  ]);
  await vaultWith(bob);
  const words = await ann.invoke("create_vault", { name: VAULT_WORDS });
  const word = await ann.invoke("create_vault", { name: VAULT_WORD });
  const doomed = await ann.invoke("create_vault", { name: DELETED_VAULT });
  for (const [v, title] of [[words, "Mail"], [word, LONG_TITLE], [doomed, LONG_TITLE], [doomed, "Allotment shed"]]) {
    await ann.invoke("save_entry", { entry: { vault_id: v, title, websites: ["https://" + LONG_HOST], username: LONG_USER,
      password: "pw", notes: "" } });
  }
  const list = await ann.invoke("list_entries", { query: "", vaultId: "" });
  await ann.invoke("trash_entry", { id: list.find((e) => e.title === TRASHED_TITLE).id });
  await ann.invoke("delete_vault", { id: doomed });
  const folder = path.join(world.dir, "Featherstonehaugh Household Backups on the Northwind Regional Credit Union shared drive",
    "Margarethe Alexandrina Featherstonehaugh’s computer");
  fs.mkdirSync(folder, { recursive: true });
  await ann.invoke("set_backup_folder", { path: folder, create: false });
  await ann.invoke("set_backup_options", { daily: true });
  await ann.invoke("backup_now");
  const backup = path.join(world.dir, FILE_NAME + ".elvarin");
  fs.copyFileSync(path.join(folder, fs.readdirSync(folder).find((f) => f.endsWith(".elvarin"))), backup);
  await ann.control("POST", "browsers", JSON.stringify({ found: ["chrome", "edge", "firefox"], host: true }));

  const page = await openPage(browser, ann.base, { viewport: MIN });
  await drawn(page, "logins");

  // The Logins page and its dialogs.
  await row(page, LONG_TITLE).first().click();
  await page.locator(".detail .detail-title").waitFor();
  await look(page, "logins");
  await page.setViewportSize(DEFAULT);
  assert.equal(await page.evaluate(placeholderShown, ".search"), true, "the search box's placeholder is cut off at the default size");
  await page.setViewportSize(MIN);
  await lookAtDialog(page, "login-editor", () => page.locator(".detail").getByRole("button", { name: "Edit", exact: true }).click(),
    "Edit login");
  await lookAtDialog(page, "new-login", press(page, "New login"), "Add a login");
  await row(page, LONG_TITLE).first().click({ button: "right" });
  await page.locator(".ctx-menu").waitFor();
  await look(page, "login-menu");
  await page.keyboard.press("Escape");
  await lookAtDialog(page, "trash-confirm", press(page, "Move to Trash"));
  await lookAtDialog(page, "move-dialog", inPage(page, () => { moveDialog(listed.values().next().value); }));
  await lookAtDialog(page, "new-vault", press(page, "New vault"), "New vault");
  const vaultMenu = (name, item) => async () => {
    await page.locator(".vault-drop").filter({ hasText: name }).click({ button: "right" });
    await page.getByRole("menuitem", { name: item }).click();
  };
  await lookAtDialog(page, "rename-vault", vaultMenu(VAULT_WORD, "Rename…"));
  await lookAtDialog(page, "delete-vault", vaultMenu(VAULT_WORDS, "Delete…"));
  await drawnAfter(page, "logins", () => page.locator(".vault-drop").filter({ hasText: VAULT_WORD }).click());
  await look(page, "logins-one-vault");
  await page.evaluate(() => toast("Moved the vault “" + S.vaults[2].name + "” and its 12 logins to the Trash. You can " +
    "restore it from there for 30 days. Press Ctrl+Z to undo."));
  await look(page, "toast");
  await page.evaluate(() => hideToast());

  // The Trash: a login and a deleted vault.
  await drawnAfter(page, "trash", () => page.evaluate(() => go({ name: "trash" })));
  await row(page, TRASHED_TITLE).click();
  await look(page, "trash-login");
  await row(page, DELETED_VAULT).click();
  await look(page, "trash-vault");
  await lookAtDialog(page, "empty-trash", press(page, "Empty Trash"));

  // The generator, and the browser step.
  await drawnAfter(page, "generator", () => page.evaluate(() => go({ name: "generator" })));
  await look(page, "generator");
  await drawnAfter(page, "browser-step", () => page.evaluate(() => go({ name: "browser-step" })));
  await page.locator(".browser-tile").first().click();
  await look(page, "browser-step");

  // Settings, section by section, with their dialogs and screens.
  for (const [title, name] of [["Security", "security"], ["Secret Key", "secret-key"], ["Sync", "sync"],
    ["Demo logins", "demo"], ["Browser extension", "browser"]]) {
    await toSection(page, title);
    await look(page, "settings-" + name);
  }
  await toSection(page, "Security");
  await lookAtDialog(page, "change-password", press(page, "Change master password"), "Change master password");

  await toSection(page, "Secret Key");
  await page.getByRole("button", { name: "Print my Emergency Kit again…" }).click();
  await page.getByRole("dialog").waitFor();
  await look(page, "password-again");
  await page.getByRole("dialog").getByLabel("Master password").fill(PASSWORD);
  await drawnAfter(page, "kit", () => page.getByRole("dialog").getByRole("button", { name: "Continue" }).click());
  await look(page, "kit-reprint");
  await drawnAfter(page, "settings", () => page.getByRole("button", { name: "Done" }).click());
  await page.getByRole("button", { name: "Set up another computer…" }).click();
  await page.getByRole("dialog").getByLabel("Master password").fill(PASSWORD);
  await drawnAfter(page, "setup-qr", () => page.getByRole("dialog").getByRole("button", { name: "Show the QR code" }).click());
  await look(page, "setup-qr");
  await drawnAfter(page, "settings", () => page.getByRole("button", { name: "Done" }).click());
  await lookAtDialog(page, "replace-key-confirm", press(page, "Replace my Secret Key…"));

  await toSection(page, "Backups");
  await look(page, "settings-backups");
  await lookAtDialog(page, "folder-chooser", press(page, "Choose a different folder…"));
  const keep = page.getByLabel("How many backup copies to keep");
  await keep.fill("12");
  await toastAfter(page, "Saved.", () => keep.press("Tab"));
  await look(page, "backups-saved-toast");
  await page.evaluate(() => hideToast());
  await drawnAfter(page, "restore", () => page.getByRole("button", { name: "Restore from a backup…" }).click());
  await look(page, "restore-pick");
  await ann.control("POST", "dialog", backup);
  await page.getByRole("button", { name: "Choose a backup file…" }).click();
  await page.getByLabel("Master password for this backup").waitFor();
  await look(page, "restore-password");
  await page.getByLabel("Master password for this backup").fill(PASSWORD);
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("button", { name: "Replace my vault with this backup" }).waitFor();
  await look(page, "restore-confirm");
  await drawnAfter(page, "settings", () => page.getByRole("button", { name: "Cancel" }).click());

  await toSection(page, "Import");
  await look(page, "settings-import");
  const csv = path.join(world.dir, FILE_NAME + ".csv");
  const cell = (t) => "\"" + t.replaceAll("\"", "\"\"") + "\"";
  fs.writeFileSync(csv, ["Name of the account at the credit union", "Web address of the sign-in page", "Username", "Password",
    "Notes and security questions"].map(cell).join(",") + "\n" +
    [LONG_TITLE, LONG_URL, LONG_USER, "pw1", LONG_NOTES].map(cell).join(",") + "\n" +
    ["Mail", "https://" + LONG_HOST, LONG_USER, "pw2", ""].map(cell).join(",") + "\n");
  await drawnAfter(page, "import", () => page.getByRole("button", { name: "Import from a spreadsheet…" }).click());
  await look(page, "import-pick");
  await ann.control("POST", "dialog", csv);
  await page.getByRole("button", { name: "Choose file…" }).click();
  await page.locator(".steps").filter({ hasText: "Step 2 of 3" }).waitFor();
  await look(page, "import-map");
  await page.getByRole("button", { name: "Next: review" }).click();
  await page.locator(".steps").filter({ hasText: "Step 3 of 3" }).waitFor();
  await look(page, "import-review");
  await drawnAfter(page, "settings", () => page.getByRole("button", { name: "Cancel" }).click());
  await page.getByRole("button", { name: "Import from Bitwarden or 1Password…" }).click();
  const pm = page.getByRole("dialog");
  await pm.getByRole("heading", { name: "Which password manager are you moving from?" }).waitFor();
  await look(page, "pm-import-1");
  await pm.getByRole("button", { name: "Next" }).click();
  await pm.getByRole("heading", { name: "Save your logins from Bitwarden as a file" }).waitFor();
  await look(page, "pm-import-2");
  await ann.control("POST", "dialog", bitwardenExport(path.join(world.dir, FILE_NAME + ".json")));
  await pm.getByRole("button", { name: "Choose the exported file…" }).click();
  await pm.getByRole("heading", { name: "Here’s what’s in the file" }).waitFor();
  await look(page, "pm-import-3");
  await pm.getByRole("button", { name: "Next" }).click();
  await pm.getByRole("heading", { name: "Where should they go?" }).waitFor();
  await pm.getByText("Make a vault for each Bitwarden folder").click();
  await look(page, "pm-import-4");
  await pm.getByRole("button", { name: /^Import / }).click();
  await pm.getByRole("heading", { name: "Your logins are in Elvarin" }).waitFor();
  await look(page, "pm-import-done");
  await drawnAfter(page, "logins", () => pm.getByRole("button", { name: "Done" }).click());

  // Sync: Ann shows a pairing code, the fresh computer (after its first screens) types it.
  const other = await openPage(browser, fresh.base, { viewport: MIN });
  await drawn(other, "welcome");
  await look(other, "welcome");
  await drawnAfter(other, "setup", () => other.getByRole("button", { name: "Continue" }).click());
  await look(other, "setup");
  await drawnAfter(other, "vault-create", () => other.getByRole("button", { name: "Create a vault" }).click());
  await other.getByLabel("Create master password").fill(PASSWORD + " " + LONG_TITLE);
  await look(other, "vault-create");
  await drawnAfter(other, "setup", () => other.getByRole("button", { name: "Back" }).click());
  await lookAtDialog(other, "restore-forgotten", async () => {
    await drawnAfter(other, "restore", () => other.getByRole("button", { name: "Restore a vault from a backup file" }).click());
    await look(other, "restore-pick-first");
    await drawnAfter(other, "setup", () => other.getByRole("button", { name: "Cancel" }).click());
    await other.evaluate(() => { forgotPassword(); });
  });
  await toSection(page, "Sync");
  await page.getByRole("button", { name: "Set up another computer or phone…" }).click();
  await page.getByRole("dialog").getByLabel("Master password").fill(PASSWORD);
  await drawnAfter(page, "sync-pair", () => page.getByRole("dialog").getByRole("button", { name: "Show the QR code" }).click());
  await look(page, "sync-pair");
  const pairing = await page.evaluate(() => view.pair);
  await drawnAfter(other, "sync-join", () => other.getByRole("button", { name: "Set up from my other computer" }).click());
  await other.getByLabel("Pairing code").fill(pairing.code);
  await other.getByLabel("Secret Key").fill(pairing.secret_key);
  await look(other, "sync-join-code");
  await other.getByRole("button", { name: "Continue" }).click();
  await other.getByRole("heading", { name: "Type your master password" }).waitFor();
  await look(other, "sync-join-password");
  await other.getByLabel("Master password").fill(PASSWORD);
  await other.getByRole("button", { name: "Set up this computer" }).click();
  await other.getByRole("heading", { name: /^Setting up this computer…$/ }).waitFor().then(() => look(other, "sync-join-progress"),
    () => {});
  await page.getByRole("heading", { name: "“" + DEVICE + "” is set up" }).waitFor({ timeout: 60000 });
  await look(page, "sync-paired");
  await drawnAfter(page, "settings", () => page.getByRole("button", { name: "Done" }).click());
  await eventually(async () => (await ann.invoke("get_state")).sync.devices.length === 2, "the second device", 30000);
  await toSection(page, "Sync");
  await look(page, "settings-sync-paired");
  await lookAtDialog(page, "remove-device", press(page, "Remove this device"));
  await lookAtDialog(page, "never-servers", () => page.getByLabel("Never use Elvarin servers. Sync only directly between my devices.").check());

  // Sharing: Ann invites Margarethe to one vault (Bob accepts it) and Wilhelmina to another.
  await toSection(page, "Sharing");
  await look(page, "settings-sharing");
  await page.getByRole("button", { name: "Share a vault…" }).click();
  await page.getByRole("dialog").getByRole("heading", { name: "Share a vault" }).waitFor();
  await look(page, "share-pick");
  await page.getByRole("dialog").getByLabel("Vault").selectOption({ label: VAULT_WORDS });
  await page.getByRole("dialog").getByRole("button", { name: "Continue" }).click();
  const share = page.getByRole("dialog");
  await share.getByLabel("Who are you sharing it with?").fill(PERSON);
  await share.getByLabel("Your name, as they’ll see it").fill(ME);
  await look(page, "share-dialog");
  await drawnAfter(page, "share-invite", () => share.getByRole("button", { name: "Make the invite" }).click());
  await look(page, "share-invite");
  const code = (await page.locator(".invite-code").textContent()).trim();
  await page.getByRole("button", { name: "Done" }).click();
  await bob.invoke("share_accept", { code, password: PASSWORD });
  await ann.invoke("share_vault", { vault_id: word, to: PENDING, from: ME });
  await eventually(async () => {
    const owned = (await ann.invoke("get_state")).sharing.owned;
    return owned.some((x) => (x.people || []).length > 0);
  }, "Bob listed as the person the vault is shared with", 60000);
  await toSection(page, "Sharing");
  await look(page, "settings-sharing-owner");
  await lookAtDialog(page, "remove-access", press(page, "Remove access"));
  await lookAtDialog(page, "cancel-invite", press(page, "Cancel invite"));
  await lookAtDialog(page, "accept-invite", press(page, "Accept an invite…"), "Accept an invite");
  await drawnAfter(page, "logins", () => page.locator(".vault-drop").filter({ hasText: VAULT_WORDS }).click());
  await look(page, "logins-shared-vault");
  const bobs = await openPage(browser, bob.base, { viewport: MIN });
  await drawn(bobs, "logins");
  await toSection(bobs, "Sharing");
  await look(bobs, "settings-sharing-member");
  await lookAtDialog(bobs, "leave-share", press(bobs, "Leave this vault"));

  // Updates: a newer version with long release notes, in its banner and in Settings.
  const archive = releaseArchive(updates, "0.12.0", path.join(world.dir, "started"), 4096);
  updates.manifest({ version: "0.12.0", notes: NOTES, platforms: { "linux-x86_64-zip": {
    url: updates.url("/files/" + archive),
    signature: updates.sign(archive, "timestamp:1772355907\tfile:" + archive + "\tversion:0.12.0"),
  } } });
  await toSection(page, "Updates");
  await toastAfter(page, "Elvarin 0.12.0 is available.", () => page.getByRole("button", { name: "Check now" }).click());
  await look(page, "settings-updates");
  await drawnAfter(page, "logins", () => page.evaluate(() => go({ name: "home" })));
  await look(page, "logins-update-banner");

  // The lock screen and its dialogs.
  await drawnAfter(page, "locked", () => ann.invoke("lock"));
  await look(page, "lock-screen");
  await lookAtDialog(page, "forgot-password", press(page, "Forgot your master password?"));
  await lookAtDialog(page, "start-over", async () => {
    await page.getByRole("button", { name: "Forgot your master password?" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Start over…" }).click();
  });

  // A vault without a Secret Key gets one.
  const old = await openPage(browser, older.base, { viewport: MIN });
  await drawn(old, "welcome");
  await drawnAfter(old, "setup", () => old.getByRole("button", { name: "Continue" }).click());
  await look(old, "setup-vault-found");
  await drawnAfter(old, "vault-open", () => old.getByRole("button", { name: "Open my vault" }).click());
  await look(old, "vault-open");
  await old.getByLabel("Master password", { exact: true }).fill(PASSWORD);
  await drawnAfter(old, "browser-step", () => old.getByRole("button", { name: "Unlock" }).click());
  await look(old, "browser-step-none-found");
  await drawnAfter(old, "logins", () => old.getByRole("button", { name: "Skip for now" }).click());
  for (const [title, name] of [["Secret Key", "secret-key-none"], ["Sync", "sync-no-key"], ["Sharing", "sharing-no-key"]]) {
    await toSection(old, title);
    await look(old, "settings-" + name);
  }
  await toSection(old, "Secret Key");
  await drawnAfter(old, "protect", () => old.getByRole("button", { name: "Add extra protection…" }).click());
  await look(old, "protect");
  await old.getByLabel("Type your master password to continue").fill(PASSWORD);
  await drawnAfter(old, "kit", () => old.getByRole("button", { name: "Continue" }).click());
  await look(old, "kit-protect");
  await old.getByRole("button", { name: "Print my Emergency Kit" }).click();
  await old.getByLabel("I’ve printed my Emergency Kit, and I’ll keep it somewhere safe.").check();
  await drawnAfter(old, "protect-done", () => old.getByRole("button", { name: "Finish" }).click());
  await look(old, "protect-done");
  await drawnAfter(old, "logins", () => old.getByRole("button", { name: "Done" }).click());
  await toSection(old, "Secret Key");
  await old.getByRole("heading", { name: "Old copies without a Secret Key" }).waitFor();
  await look(old, "settings-secret-key-old-copies");

  if (found.length) assert.fail("layout faults:\n" + found.join("\n"));
  for (const p of [page, other, bobs, old]) assert.deepEqual(p.problems, []);
});
