// Device sync through the page: three ui-harness instances, each a real core with the real sync
// engine, the test sync web service on 127.0.0.1 between them. The first computer pairs the
// second by its typed code and Secret Key, the second pairs the third by its QR code read through
// the third's (fake) camera; the Settings section shows the devices and changes the options; a
// device is removed; a wrong code fails; a login made on one computer reaches the others.
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";
import {
  PASSWORD, drawn, drawnAfter, eventually, hasText, openPage, qrVideo, row, shot, shows, startHarness, syncWorld, toastAfter, toastCount, toastSince, tool, vaultWith,
} from "./support.mjs";

const world = syncWorld("elvarin-page-sync-");
const { browsers, harnesses } = world;

const device = (name) => world.device(name);

const browserWith = (args) => world.browser(args);


async function openSyncSettings(page) {
  await drawnAfter(page, "settings", () => page.keyboard.press("Control+Comma"));
  await drawnAfter(page, "settings", () => row(page, "Sync").click());
}

// Starts a pairing from Settings › Sync; the pairing screen is shown once this returns.
async function showPairing(page) {
  await page.getByRole("button", { name: "Set up another computer or phone…" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("heading", { name: "Set up another computer or phone" }).waitFor();
  await dialog.getByText("Type your master password. Elvarin will then show a QR code for your other device to scan. " +
    "It works once, for 10 minutes.").waitFor();
  await dialog.getByLabel("Master password").fill(PASSWORD);
  await drawnAfter(page, "sync-pair", () => dialog.getByRole("button", { name: "Show the QR code" }).click());
  await page.getByRole("heading", { name: "Set up another computer or phone" }).waitFor();
}

// A computer just set up from another one still offers to add Elvarin to its browser.
async function pastBrowserStep(page) {
  await drawn(page, "browser-step");
  await drawnAfter(page, "logins", () => page.getByRole("button", { name: "Skip for now" }).click());
}

async function titles(h) {
  const state = await h.invoke("get_state");
  if (state.lock !== "unlocked") return [];
  return (await h.invoke("list_entries", { query: "", vaultId: "" })).map((e) => e.title).sort();
}

let first;
let second;
let firstPage;
let secondPage;

test("pairing a second computer by its code and Secret Key", async () => {
  first = await device("Office PC");
  second = await device("Laptop");
  await vaultWith(first, [{ title: "Bank", username: "ann", password: "one" }, { title: "Mail", username: "ann" }]);
  const b = await browserWith([]);

  // The first computer, before any pairing.
  firstPage = await openPage(b, first.base);
  await drawn(firstPage, "logins");
  await openSyncSettings(firstPage);
  assert.equal(await row(firstPage, "Sync").locator(".s").textContent(), "Not set up yet");
  await firstPage.getByText("To start, set up another computer from this one.").waitFor();
  assert.equal(await firstPage.getByLabel("Sync between my devices").isDisabled(), true);
  assert.equal(await firstPage.locator(".sync-devices").count(), 0);
  await shot(firstPage, "sync-settings-not-paired");

  await showPairing(firstPage);
  await firstPage.getByText("On the other device, install Elvarin from elvarin.app and open it.").waitFor();
  const code = (await firstPage.locator(".pair-code").textContent()).trim();
  const key = (await firstPage.locator(".pair-key").textContent()).trim();
  assert.match(code, /^[0-9A-Z]{4}-[0-9A-Z]{4}$/);
  assert.match(key, /^EV1-/);
  await firstPage.locator("p.muted").filter({ hasText: /^The code works once\. For your safety, it stops working in \d+:\d\d\.$/ }).waitFor();
  await firstPage.getByRole("img", { name: "QR code for setting up your other device" }).waitFor();
  await shot(firstPage, "sync-pair-waiting");

  // The second computer: from the welcome screen to the joining steps.
  secondPage = await openPage(b, second.base);
  await drawn(secondPage, "welcome");
  await drawnAfter(secondPage, "sync-join", () => secondPage.getByRole("button", { name: "Set up from my other computer" }).click());
  await secondPage.getByRole("heading", { name: "Set up from my other computer" }).waitFor();
  await secondPage.getByText("No camera? Type the pairing code and the Secret Key shown under the QR code instead.").waitFor();
  await shot(secondPage, "sync-join-code");
  // Only a Secret Key: the error.
  await secondPage.getByLabel("Secret Key").fill(key);
  await secondPage.getByRole("button", { name: "Continue" }).click();
  await secondPage.getByText("Type the pairing code and the Secret Key shown on your other device.").waitFor();
  await secondPage.getByLabel("Pairing code").fill(code);
  await drawnAfter(secondPage, "sync-join", () => secondPage.getByRole("button", { name: "Continue" }).click());
  await secondPage.getByRole("heading", { name: "Type your master password" }).waitFor();
  await shot(secondPage, "sync-join-password");
  await secondPage.getByLabel("Master password").fill(PASSWORD);
  await toastAfter(secondPage, "This computer is set up. Your logins are here, and changes will sync with Office PC.",
    () => secondPage.getByRole("button", { name: "Set up this computer" }).click(), 60000);
  await shot(secondPage, "sync-joined");
  await pastBrowserStep(secondPage);
  await row(secondPage, "Bank").waitFor();
  await shot(secondPage, "sync-joined-logins");

  // The first computer's pairing screen learns of it by polling.
  await firstPage.getByRole("heading", { name: "“Laptop” is set up" }).waitFor({ timeout: 30000 });
  await firstPage.getByText("Your logins are on it now. From now on, changes on either device show up on both.").waitFor();
  await shot(firstPage, "sync-pair-done");
  await drawnAfter(firstPage, "settings", () => firstPage.getByRole("button", { name: "Done" }).click());
  await firstPage.getByRole("heading", { name: "Your devices" }).waitFor();
  const rows = firstPage.locator(".sync-device");
  await eventually(async () => (await rows.count()) === 2, "two devices listed");
  const mine = rows.filter({ hasText: "Office PC" });
  await mine.getByText("This computer", { exact: true }).waitFor();
  assert.equal(await mine.getByRole("button", { name: "Remove this device" }).count(), 0);
  const other = rows.filter({ hasText: "Laptop" });
  assert.match(await other.locator("p.muted").textContent(), /^(Not seen yet|Last seen today at .+)$/);
  await other.getByRole("button", { name: "Remove this device" }).waitFor();
  await shot(firstPage, "sync-settings-paired");

  // An edit on either computer reaches the other.
  await second.invoke("save_entry", { entry: { title: "Made on the laptop", websites: [], username: "", password: "x", notes: "" } });
  await eventually(async () => (await titles(first)).includes("Made on the laptop"), "the laptop's login on the office PC", 30000);
  assert.deepEqual(await titles(first), await titles(second));
  assert.deepEqual(firstPage.problems, []);
  assert.deepEqual(secondPage.problems, []);
});

test("the sync options", async () => {
  const page = firstPage;
  await page.reload();
  await drawn(page, "logins");
  await openSyncSettings(page);
  await page.locator("[data-sync-status]").waitFor();
  await shot(page, "sync-settings-status");

  await toastAfter(page, "Sync is off. Changes on this computer stay here until you turn it on again.", () => page.getByLabel("Sync between my devices").uncheck());
  await hasText(row(page, "Sync").locator(".s"), "Off");
  await hasText(page.locator("[data-sync-status]"), "Sync is off.");
  assert.equal((await first.invoke("get_state")).sync.enabled, false);
  await toastAfter(page, "Sync is on.", () => page.getByLabel("Sync between my devices").check());
  assert.equal((await first.invoke("get_state")).sync.enabled, true);

  const mailbox = page.getByLabel("When my devices can’t connect, hold encrypted changes on the Elvarin server until they do");
  const wasMailbox = (await first.invoke("get_state")).sync.mailbox;
  const mailboxToast = (on) => on ? "Saved. When your devices can’t connect, Elvarin will hold their encrypted changes until they can."
    : "Saved. Your devices will only sync when they can connect to each other.";
  await toastAfter(page, mailboxToast(!wasMailbox), () => (wasMailbox ? mailbox.uncheck() : mailbox.check()));
  assert.equal((await first.invoke("get_state")).sync.mailbox, !wasMailbox);
  // Back as it was. The change is over once the page says so: its toast, after the page is drawn
  // again, would otherwise replace the toast of the next change.
  await toastAfter(page, mailboxToast(wasMailbox), () => (wasMailbox ? mailbox.check() : mailbox.uncheck()));
  assert.equal((await first.invoke("get_state")).sync.mailbox, wasMailbox);

  // Never use the servers: a no leaves everything as it was.
  const never = page.getByLabel("Never use Elvarin servers. Sync only directly between my devices.");
  await never.click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("heading", { name: "Never use Elvarin servers?" }).waitFor();
  await dialog.getByText(/Usually that means being on the same Wi\u2011Fi or network\./).waitFor();
  await shot(page, "sync-never-servers-confirm");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await never.isChecked(), false);
  assert.equal(await mailbox.isDisabled(), false);
  assert.equal((await first.invoke("get_state")).sync.no_servers, false);
  await never.click();
  await toastAfter(page, "Elvarin won’t use its servers for sync. Anything it held for your devices was deleted.", () => dialog.getByRole("button", { name: "Never use Elvarin servers" }).click());
  assert.equal((await first.invoke("get_state")).sync.no_servers, true);
  await eventually(async () => await mailbox.isDisabled(), "the mailbox option disabled");
  await page.getByText("Your devices sync only when both are switched on, with Elvarin open, and can reach each other, usually on the same network.").waitFor();
  await page.getByRole("heading", { name: "Options" }).scrollIntoViewIfNeeded();
  await shot(page, "sync-settings-no-servers");
  await toastAfter(page, "Elvarin can use its servers again to help your devices find each other.", () => never.uncheck());
  assert.equal((await first.invoke("get_state")).sync.no_servers, false);
  await page.getByText("Even without this, the server only helps your devices find each other. It never gets your logins.").waitFor();
  assert.deepEqual(page.problems, []);
});

let third;

test("pairing a third computer by its camera, from the second", async () => {
  third = await device("Tablet");
  await openSyncSettings(secondPage);
  await showPairing(secondPage);
  // What the QR code on the screen reads as, through a real QR reader.
  const png = path.join(world.dir, "pair-qr.png");
  await secondPage.locator(".pair-box .qr").screenshot({ path: png });
  const text = tool("zbarimg", ["--quiet", "--raw", png]).toString("utf8").trim();
  assert.ok(text.length > 0);
  const video = qrVideo(text, path.join(world.dir, "pair.y4m"));
  const camBrowser = await browserWith(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
    "--use-file-for-fake-video-capture=" + video]);
  const page = await openPage(camBrowser, third.base, { permissions: ["camera"] });
  await drawn(page, "welcome");
  await drawnAfter(page, "sync-join", () => page.getByRole("button", { name: "Set up from my other computer" }).click());
  await page.getByText("Scan that QR code with this computer’s camera.").waitFor();
  await page.getByRole("button", { name: "Scan the QR code with the camera" }).click();
  await page.getByRole("heading", { name: "Type your master password" }).waitFor({ timeout: 30000 });
  await page.getByLabel("Master password").fill(PASSWORD);
  const joined = await toastCount(page);
  await page.getByRole("button", { name: "Set up this computer" }).click();
  // The progress screen, while the second computer sends the vault.
  await page.getByRole("heading", { name: /^Setting up this computer…$/ }).waitFor().then(() => shot(page, "sync-join-progress"),
    () => {});
  await toastSince(page, "This computer is set up. Your logins are here, and changes will sync with Laptop.", joined, 60000);
  await pastBrowserStep(page);
  await row(page, "Made on the laptop").waitFor();
  await secondPage.getByRole("heading", { name: "“Tablet” is set up" }).waitFor({ timeout: 30000 });
  await drawnAfter(secondPage, "settings", () => secondPage.getByRole("button", { name: "Done" }).click());

  // The first computer learns of the third from the second.
  await eventually(async () => (await first.invoke("get_state")).sync.devices.length === 3, "three devices on the first", 30000);
  await firstPage.reload();
  await drawn(firstPage, "logins");
  await openSyncSettings(firstPage);
  await firstPage.locator(".sync-device").filter({ hasText: "Tablet" }).waitFor();
  await shot(firstPage, "sync-settings-three");
  assert.deepEqual(page.problems, []);
});

test("removing a device", async () => {
  const page = firstPage;
  const tablet = page.locator(".sync-device").filter({ hasText: "Tablet" });
  await tablet.getByRole("button", { name: "Remove this device" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("heading", { name: "Remove “Tablet”?" }).waitFor();
  await dialog.getByText("“Tablet” will stop syncing. Your other devices won’t send it changes any more, or take changes from it.").waitFor();
  await dialog.getByText("It keeps the logins it already has. Elvarin can’t erase them from here.").waitFor();
  await shot(page, "sync-remove-confirm");
  await toastAfter(page, "“Tablet” was removed. It won’t sync any more.", () => dialog.getByRole("button", { name: "Remove this device" }).click());
  await eventually(async () => (await page.locator(".sync-device").filter({ hasText: "Tablet" }).count()) === 0, "the row gone");

  // The removed computer learns it, and a change made afterwards does not reach it.
  await eventually(async () => (await third.invoke("get_state")).sync.removed === true, "the tablet removed", 30000);
  await first.invoke("save_entry", { entry: { title: "After the removal", websites: [], username: "", password: "y", notes: "" } });
  await eventually(async () => (await titles(second)).includes("After the removal"), "the laptop has the new login", 30000);
  assert.equal((await titles(third)).includes("After the removal"), false);
  const b = browsers[browsers.length - 1];
  const page3 = await openPage(b, third.base);
  await drawn(page3, "logins");
  await openSyncSettings(page3);
  assert.equal(await row(page3, "Sync").locator(".s").textContent(), "This computer was removed");
  assert.equal(await page3.getByRole("button", { name: "Set up another computer or phone…" }).isDisabled(), true);
  await shot(page3, "sync-settings-removed");
});

test("a wrong pairing code, and cancelling a pairing", async () => {
  const h = await device("Spare");
  const b = browsers[0];
  const page = await openPage(b, h.base);
  await drawn(page, "welcome");
  await drawnAfter(page, "sync-join", () => page.getByRole("button", { name: "Set up from my other computer" }).click());
  await page.getByLabel("Pairing code").fill("ZZZZ-ZZZZ");
  await page.getByLabel("Secret Key").fill((await first.invoke("emergency_kit", { password: PASSWORD })).secret_key);
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByLabel("Master password").fill(PASSWORD);
  await page.getByRole("button", { name: "Set up this computer" }).click();
  await page.getByRole("heading", { name: "This computer wasn’t set up" }).waitFor({ timeout: 60000 });
  await page.getByText("That pairing code has expired or was already used. Make a new one on your other device.").waitFor();
  await shot(page, "sync-join-failed");
  await page.getByRole("button", { name: "Try again" }).click();
  await page.getByRole("heading", { name: "Set up from my other computer" }).waitFor();
  await drawnAfter(page, "welcome", () => page.getByRole("button", { name: "Back" }).last().click());

  // Cancelling on the pairing screen ends the pairing and returns to Settings › Sync.
  await showPairing(firstPage);
  await drawnAfter(firstPage, "settings", () => firstPage.getByRole("button", { name: "Cancel" }).click());
  assert.notEqual((await first.invoke("sync_pair_status")).state, "waiting");
  assert.deepEqual(page.problems, []);
  assert.deepEqual(firstPage.problems, []);
});

test("a pairing code that expires while its screen is shown", async () => {
  const h = await startHarness(["--sync-service", world.url, "--device-name", "Short", "--pairing-life", "5"]);
  harnesses.push(h);
  await vaultWith(h, [{ title: "Only here", username: "ann" }]);
  const page = await openPage(await browserWith([]), h.base);
  await drawn(page, "logins");
  await openSyncSettings(page);
  await showPairing(page);
  await shows(page.locator("p.muted strong"), /0:0[0-5]/);
  // The expiry is the program's word, asked for while the code is shown and once the countdown
  // runs out (how often it asks: the next test).
  await page.getByRole("heading", { name: "The code has expired" }).waitFor({ timeout: 20000 });
  await page.getByText("For your safety, a code only works for 10 minutes. Make a new one to try again.").waitFor();
  await shot(page, "sync-pair-expired");
  // A new code from here: the password again, then a waiting pairing.
  await page.getByRole("button", { name: "Make a new code…" }).click();
  await page.getByRole("dialog").getByLabel("Master password").fill(PASSWORD);
  await page.getByRole("dialog").getByRole("button", { name: "Show the QR code" }).click();
  await page.locator(".pair-code").waitFor();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await drawnAfter(page, "settings", () => page.getByRole("button", { name: "Cancel" }).click());
  assert.deepEqual(page.problems, []);
});

test("the pairing screen asks for the pairing's state every other second", async () => {
  const h = await device("Poller");
  await vaultWith(h, []);
  const page = await openPage(await browserWith([]), h.base, { clock: true });
  await drawn(page, "logins");
  await openSyncSettings(page);
  await showPairing(page);
  // The screen held where it is, its code good for ten minutes: from here its timer ticks only
  // when the test moves the page's clock on, a second at a time. (The page's clock runs on until
  // it is paused: the pause is a little ahead of it, where it cannot have got to meanwhile.)
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 3000));
  const questions = () => page.evaluate(() => window.__seen.calls.filter((c) => c.name === "sync_pair_status").length);
  const unanswered = () => page.evaluate(() => window.__seen.calls.some((c) => c.answered === null));
  const left = async () => {
    const [m, sec] = (await page.locator("p.muted strong").textContent()).split(":").map(Number);
    return m * 60 + sec;
  };
  await eventually(async () => !(await unanswered()), "the questions asked so far answered");
  const before = await questions();
  const leftBefore = await left();
  const asked = [];
  for (let tick = 0; tick < 8; tick++) {
    const n = await questions();
    await page.clock.runFor(1000);
    // A question a tick asks is answered before the next tick (one still out would be skipped).
    await eventually(async () => !(await unanswered()), "the answer to the tick's question");
    asked.push((await questions()) - n);
  }
  // Every other tick asks, one question each: four in eight seconds, never two ticks in a row.
  assert.equal((await questions()) - before, 4, "questions in 8 ticks: " + JSON.stringify(asked));
  assert.ok(asked.every((a, i) => (a === 0 || a === 1) && (i === 0 || a + asked[i - 1] === 1)),
    "every other tick: " + JSON.stringify(asked));
  assert.equal(leftBefore - (await left()), 8, "the countdown follows the ticks");
  await page.getByRole("heading", { name: "Set up another computer or phone" }).waitFor();
  await page.clock.resume();
  await drawnAfter(page, "settings", () => page.getByRole("button", { name: "Cancel" }).click());
  assert.deepEqual(page.problems, []);
});
