// Updates through the page, with the program's own updater against a local HTTPS update server:
// checks that find nothing, fail or find a newer version with its notes; a download with its
// progress, installed into a temporary install folder and restarted; a stalled download and a
// tampered package refused; a copy from a system package; and the automatic-check setting.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  drawn, drawnAfter, eventually, hasText, hold, launch, openPage, row, settled, shot, shows, startHarness, tempDir, toastAfter, toastCount, toastSince, vaultWith,
} from "./support.mjs";
import { OLD_VERSION, installFolder, releaseArchive, startUpdateServer } from "./update_server.mjs";

const RESTART = "Elvarin will close and open again, and you’ll unlock it with your master password.";
const NOTES = "Unlocking is faster.\nBackups name the computer they came from.";

let browser;
let server;
before(async () => {
  browser = await launch();
  server = await startUpdateServer();
});
after(async () => {
  await browser.close();
  await server.close();
});

function updateHarness(...extra) {
  return startHarness(["--update-endpoint", server.endpoint, "--update-ca", server.ca, "--update-key", server.publicKey,
    ...extra]);
}

// A manifest offering the archive at the address (a path on the server) with the signature.
function offer(version, archive, { notes = NOTES, route = "/files/", signature } = {}) {
  const sig = signature || server.sign(archive, "timestamp:1772355907\tfile:" + archive + "\tversion:" + version);
  server.manifest({
    version, notes,
    platforms: { "linux-x86_64-zip": { url: server.url(route + archive), signature: sig } },
  });
  return sig;
}

const banner = (page) => page.locator(".content > .notice.ok, .content > .notice.error");
const stateLine = (page) => page.locator("[data-update-status]");

const listLine = (page) => row(page, "Updates").locator(".s");
const cardInstall = (page) => page.locator(".section-body .row").getByRole("button", { name: "Install and restart" });

async function openUpdates(page) {
  await drawnAfter(page, "settings", () => page.locator(".nav").filter({ hasText: "Settings" }).click());
  await drawnAfter(page, "settings", () => row(page, "Updates").click());
}


// Records every "update-progress" the page receives, with what each progress place on screen
// shows once the page has handled it.
async function recordProgress(page) {
  await page.evaluate(() => {
    window.__progress = [];
    window.elvarin.on("update-progress", (p) => {
      const places = [...document.querySelectorAll("[data-update-progress]")].map((el) => el.textContent);
      window.__progress.push({ p, places });
    });
  });
}

test("checks: none yet, nothing newer, a failed check, a newer version with or without notes", async () => {
  server.remove("latest.json");
  const h = await updateHarness();
  try {
    await vaultWith(h, []);
    const page = await openPage(browser, h.base);
    await drawn(page, "logins");
    assert.equal(await banner(page).count(), 0, "no banner before any check");
    await openUpdates(page);
    assert.equal(await stateLine(page).textContent(), "This is Elvarin " + OLD_VERSION + ".");
    assert.equal(await listLine(page).textContent(), "Version " + OLD_VERSION);
    assert.equal(await page.getByRole("button", { name: "Install and restart" }).count(), 0);

    // While a check runs, the card says so in place.
    server.put("latest.json.delay", "1500");
    const checking = await toastCount(page);
    await page.getByRole("button", { name: "Check now" }).click();
    await shows(stateLine(page), "This is Elvarin " + OLD_VERSION + ". Checking for updates…");
    await shot(page, "updates-settings-checking");
    await toastSince(page, "Elvarin is up to date.", checking);
    server.remove("latest.json.delay");

    const archive = releaseArchive(server, "0.12.0", path.join(server.folder, "unused"), 1024);
    const checkedAt = async () => {
      const at = (await h.invoke("get_state")).update.checked_at;
      return new Date(at).toLocaleTimeString("en-GB", { hour: "numeric", minute: "2-digit", timeZone: "Europe/London" });
    };
    const cases = [
      {
        what: "no manifest (204)", setup: () => server.remove("latest.json"),
        toast: "Elvarin is up to date.", line: async () => "It’s up to date (checked at " + (await checkedAt()) + ").",
      },
      {
        what: "the version running now", setup: () => offer(OLD_VERSION, archive),
        toast: "Elvarin is up to date.", line: async () => "It’s up to date (checked at " + (await checkedAt()) + ").",
      },
      {
        // A failed check is a toast; the line goes back to what it said before.
        what: "an unreadable manifest", setup: () => server.put("latest.json", "{\"version\": "),
        toast: /^Elvarin couldn't check for updates \(.+\)\.$/,
        line: async () => "It’s up to date (checked at " + (await checkedAt()) + ").",
      },
      {
        what: "a bad version", setup: () => server.manifest({ version: "01.2.3" }),
        toast: "Elvarin couldn't check for updates (invalid version \"01.2.3\").",
        line: async () => "It’s up to date (checked at " + (await checkedAt()) + ").",
      },
      {
        what: "no update information (404)", setup: () => server.put("latest.json.status", "404"),
        toast: "127.0.0.1 has no update information right now. Please try again later.",
        line: async () => "It’s up to date (checked at " + (await checkedAt()) + ").",
      },
      {
        what: "notes of blanks only", setup: () => offer("v0.12.0+build.7", archive, { notes: " \n\t " }),
        toast: "Elvarin 0.12.0 is available.", line: async () => "Version 0.12.0 is available. " + RESTART, notes: null,
      },
      {
        what: "a newer version with notes", setup: () => offer("0.12.0", archive),
        toast: "Elvarin 0.12.0 is available.", line: async () => "Version 0.12.0 is available. " + RESTART, notes: NOTES,
      },
    ];
    for (const c of cases) {
      server.remove("latest.json.status");
      c.setup();
      await toastAfter(page, c.toast, () => page.getByRole("button", { name: "Check now" }).click());
      // The line follows the program's update-state event, which may come after the toast (a
      // failed check is only a toast: the line goes back when the state says the check ended).
      const want = "This is Elvarin " + OLD_VERSION + ". " + (await c.line());
      await hasText(stateLine(page), want, c.what);
      const notes = page.locator(".section-body .release-notes");
      if (c.notes === undefined) continue;
      if (c.notes === null) {
        await settled(() => notes.count(), 0, c.what);
      } else {
        await settled(() => notes.evaluate((el) => el.innerText), c.notes, c.what);
      }
      await hasText(listLine(page), "Version 0.12.0 is available", c.what);
      await settled(() => cardInstall(page).count(), 1, c.what);
    }
    await shot(page, "updates-settings-available");
    for (const [p, agent] of server.requests()) {
      assert.equal(p, "/latest/latest.json");
      assert.equal(agent, "Elvarin/" + OLD_VERSION);
    }

    // The banner on every unlocked page, with the notes.
    await drawnAfter(page, "logins", () => page.locator(".nav").filter({ hasText: "Logins" }).click());
    const b = banner(page);
    assert.equal(await b.getAttribute("role"), "status");
    assert.equal(await b.evaluate((el) => el.firstChild.textContent),
      "A new version of Elvarin (0.12.0) is ready to install. " + RESTART + " ");
    assert.equal(await b.getByRole("button", { name: "Install and restart" }).count(), 1);
    assert.equal(await b.locator(".release-notes").evaluate((el) => el.innerText), NOTES);
    await shot(page, "updates-banner-available");
    await drawnAfter(page, "generator", () => page.locator(".nav").filter({ hasText: "Password generator" }).click());
    assert.equal(await banner(page).count(), 1, "the generator shows it too");
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("a download with its progress, installed into the install folder, and the new version started", async () => {
  const install = installFolder();
  const report = path.join(install.dir, "started");
  const archive = releaseArchive(server, "0.12.0", report, 2 << 20);
  offer("0.12.0", archive);
  const h = await updateHarness("--update-program", install.program);
  try {
    await vaultWith(h, []);
    assert.equal(await h.invoke("check_for_update"), "0.12.0");
    const page = await openPage(browser, h.base);
    await drawn(page, "logins");
    await recordProgress(page);
    const before = server.requests().length;
    // Installed: the vault is locked and the program asked to quit.
    await drawnAfter(page, "locked", () => banner(page).getByRole("button", { name: "Install and restart" }).click());
    await eventually(async () => (await h.control("GET", "quits")) === 1, "the program to quit");

    const events = await page.evaluate(() => window.__progress);
    const values = events.map((e) => e.p);
    assert.ok(values.length > 10, "the download came in pieces: " + values.join(" "));
    for (const [i, v] of values.entries()) {
      assert.ok(Number.isInteger(v) && v >= 0 && v <= 100, "a whole percentage: " + v);
      if (i > 0) assert.ok(v > values[i - 1], "each value once, rising: " + values.join(" "));
    }
    assert.equal(values.at(-1), 100);
    assert.ok(events.some((e) => e.places.length > 0), "progress places were on screen");
    for (const e of events) for (const text of e.places) assert.equal(text, e.p + "%");

    const fetched = server.requests().slice(before);
    assert.deepEqual(fetched, [["/files/" + archive, "Elvarin/" + OLD_VERSION, "application/octet-stream"]]);
    assert.equal(install.current(), "elvarin-0.12.0");
    assert.deepEqual(install.entries(), ["current", "elvarin-0.11.1", "elvarin-0.12.0"]);
    assert.ok(fs.existsSync(path.join(install.root, "elvarin-0.12.0/share/filler.bin")));
    assert.deepEqual(page.problems, []);
    await page.context().close();

    // The new version starts once the old one has ended.
    await h.close();
    await eventually(() => fs.existsSync(report), "the new version to start");
    assert.equal(fs.readFileSync(report, "utf8"),
      "0.12.0 " + path.join(fs.realpathSync(install.root), "elvarin-0.12.0/elvarin") + "\n");
  } finally {
    await h.close();
    install.remove();
  }
});

test("a stalled download shows where it stopped, then fails; a tampered package is refused", async () => {
  const install = installFolder();
  const archive = releaseArchive(server, "0.12.0", path.join(install.dir, "started"), 1 << 20);
  const signature = offer("0.12.0", archive, { route: "/stall/" });
  const h = await updateHarness("--update-program", install.program, "--update-stall", "2500");
  try {
    await vaultWith(h, []);
    assert.equal(await h.invoke("check_for_update"), "0.12.0");
    const page = await openPage(browser, h.base);
    await drawn(page, "logins");
    await recordProgress(page);
    const installed = await toastCount(page);
    await banner(page).getByRole("button", { name: "Install and restart" }).click();

    // Half the package arrives, then nothing: the banner keeps the last percentage.
    const installing = banner(page).filter({ hasText: /^Installing Elvarin 0\.12\.0… \d+% / });
    await shows(banner(page), /Installing Elvarin 0\.12\.0… \d+% .+/);
    await eventually(async () => (await page.evaluate(() => window.__progress.length)) > 0 &&
      (await page.evaluate(() => window.__progress.at(-1).p)) >= 49, "half of the download");
    const last = await page.evaluate(() => window.__progress.at(-1).p);
    assert.equal(await installing.textContent(), "Installing Elvarin 0.12.0… " + last + "% " + RESTART);
    assert.equal(await installing.getAttribute("role"), "status");
    await shot(page, "updates-banner-installing");

    const unfinished = "The download didn’t finish. Check your internet connection and try again.";
    await shows(banner(page), unfinished + " Install and restart", "the failed banner", 20000);
    assert.equal(await banner(page).getAttribute("role"), "alert");
    await toastSince(page, unfinished, installed);
    await shot(page, "updates-banner-failed");
    assert.deepEqual(install.entries(), ["current", "elvarin-0.11.1"]);

    // The same release, now whole but with one byte changed: refused by its signature, and the
    // failed banner's button tries again without a new check once the manifest points there.
    const bytes = fs.readFileSync(path.join(server.folder, archive));
    bytes[bytes.length >> 1] ^= 0x01;
    server.put("tampered-" + archive, bytes);
    server.manifest({ version: "0.12.0", notes: NOTES,
      platforms: { "linux-x86_64-zip": { url: server.url("/files/tampered-" + archive), signature } } });
    assert.equal(await h.invoke("check_for_update"), "0.12.0");
    await shows(banner(page), /A new version of Elvarin \(0\.12\.0\) is ready to install\. [\s\S]*/);
    const refused = "The downloaded update failed Elvarin’s security check, so it wasn’t installed. Please try again later.";
    await toastAfter(page, refused, () => banner(page).getByRole("button", { name: "Install and restart" }).click());
    await hasText(banner(page), refused + " Install and restart");
    assert.deepEqual(install.entries(), ["current", "elvarin-0.11.1"]);
    assert.equal(install.current(), "elvarin-0.11.1");
    assert.equal(await h.control("GET", "quits"), 0);
    assert.equal((await h.invoke("get_state")).lock, "unlocked");

    // Pressing it again without a new check: the pending release is kept.
    await toastAfter(page, refused, () => banner(page).getByRole("button", { name: "Install and restart" }).click());
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
    install.remove();
  }
});

test("install before any check, then the server down: the check and the download fail", async () => {
  const own = await startUpdateServer();
  const install = installFolder();
  const h = await startHarness(["--update-endpoint", own.endpoint, "--update-ca", own.ca, "--update-key", own.publicKey,
    "--update-program", install.program]);
  try {
    await vaultWith(h, []);
    await assert.rejects(h.invoke("install_update"), { message: "There’s no update to install. Check for updates first." });
    assert.equal((await h.invoke("get_state")).update.state, "unknown");
    const archive = releaseArchive(own, "0.12.0", path.join(own.folder, "unused"), 1 << 20);
    own.manifest({ version: "0.12.0", notes: null, platforms: { "linux-x86_64-zip": {
      url: own.url("/files/" + archive),
      signature: own.sign(archive, "timestamp:1772355907\tfile:" + archive + "\tversion:0.12.0"),
    } } });
    const page = await openPage(browser, h.base);
    await drawn(page, "logins");
    assert.equal(await banner(page).count(), 0);
    await openUpdates(page);
    await toastAfter(page, "Elvarin 0.12.0 is available.", () => page.getByRole("button", { name: "Check now" }).click());
    const available = "This is Elvarin " + OLD_VERSION + ". Version 0.12.0 is available. " + RESTART;
    await hasText(stateLine(page), available);
    // Finding it downloaded nothing: only the manifest was asked for.
    assert.deepEqual(own.requests().map(([p]) => p), ["/latest/latest.json"]);

    // The server goes away: the check says so and the offer stays as it was.
    await own.close();
    const unreachable = "Couldn't reach 127.0.0.1. Check your internet connection and try again.";
    await toastAfter(page, unreachable, () => page.getByRole("button", { name: "Check now" }).click());
    // Only a toast: the line says "Checking for updates…" until the state says the check ended.
    await hasText(stateLine(page), available);
    assert.equal(await page.getByRole("button", { name: "Check now" }).isEnabled(), true);
    await shot(page, "updates-settings-unreachable");

    // Installing it now cannot download it.
    const unfinished = "The download didn’t finish. Check your internet connection and try again.";
    // The failure is a toast, then the page is drawn again with the new state.
    await toastAfter(page, unfinished, () => drawnAfter(page, "settings", () => cardInstall(page).click()));
    await hasText(stateLine(page), "This is Elvarin " + OLD_VERSION + ". " + unfinished);
    await hasText(banner(page), unfinished + " Install and restart");
    assert.equal(await banner(page).getAttribute("role"), "alert");
    assert.equal(await h.control("GET", "quits"), 0);
    assert.deepEqual(install.entries(), ["current", "elvarin-0.11.1"]);
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
    await own.close();
    install.remove();
  }
});

test("a copy from a system package says its updates come from the package manager", async () => {
  const install = installFolder();
  const lists = tempDir("elvarin-dpkg-");
  fs.writeFileSync(path.join(lists, "elvarin.list"), "/.\n/opt\n" + fs.realpathSync(install.program) + "\n");
  const archive = releaseArchive(server, "0.12.0", path.join(install.dir, "started"), 1024);
  offer("0.12.0", archive);
  const h = await updateHarness("--update-program", install.program, "--update-package-lists", lists);
  try {
    await vaultWith(h, []);
    const page = await openPage(browser, h.base);
    await drawn(page, "logins");
    await openUpdates(page);
    await toastAfter(page, "Elvarin 0.12.0 is available.", () => page.getByRole("button", { name: "Check now" }).click());
    await hasText(listLine(page), "Version 0.12.0 is available");
    const before = server.requests().length;
    const message = "The update couldn’t be installed (this copy of Elvarin came with a system package, so its " +
      "updates come from the package manager). You can download the new version from elvarin.app.";
    const failedLine = "This is Elvarin " + OLD_VERSION + ". " + message;

    // The answer to install_update held back: Settings isn't drawn again until it comes, but the
    // program's state event has said the installation failed. The card's line and the list line
    // say so together.
    const answer = await hold(page, "install_update", { answered: true });
    await cardInstall(page).click();
    await answer.answered;
    await hasText(stateLine(page), failedLine);
    assert.equal(await listLine(page).textContent(), "Version " + OLD_VERSION, "the list line follows the card's");
    await shot(page, "updates-settings-package-held");

    // The answer: a toast, then the page drawn again with its new install button.
    await toastAfter(page, message, () => drawnAfter(page, "settings", () => answer.release()));
    assert.equal(await stateLine(page).textContent(), failedLine);
    assert.equal(await listLine(page).textContent(), "Version " + OLD_VERSION);
    assert.equal(await cardInstall(page).textContent(), "Install and restart");
    assert.equal(answer.count, 1);
    assert.deepEqual(server.requests().slice(before), [], "nothing was downloaded");
    assert.deepEqual(install.entries(), ["current", "elvarin-0.11.1"]);
    await shot(page, "updates-settings-package");
    await drawnAfter(page, "logins", () => page.locator(".nav").filter({ hasText: "Logins" }).click());
    assert.equal(await banner(page).textContent(), message + " Install and restart");
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
    install.remove();
    fs.rmSync(lists, { recursive: true, force: true });
  }
});

test("automatic checks follow the setting", async () => {
  server.remove("latest.json");
  const archive = releaseArchive(server, "0.12.0", path.join(server.folder, "unused"), 1024);
  const manifestChecks = () => server.requests().filter(([p]) => p === "/latest/latest.json").length;
  const start = manifestChecks();
  const requestsBefore = server.requests().length;
  const h = await updateHarness("--update-wake", "150");
  try {
    // On by default: the update task checks on its own, quietly.
    await eventually(async () => (await h.invoke("get_state")).update.state === "up_to_date", "an automatic check");
    assert.ok(manifestChecks() > start);
    await vaultWith(h, []);
    const page = await openPage(browser, h.base);
    await drawn(page, "logins");
    await openUpdates(page);
    const box = page.getByLabel("Check for updates automatically");
    assert.equal(await box.isChecked(), true);

    // Turned off while a round waits at the server for its answer: that round has looked at the
    // setting already and is the last one; no other can be under way unseen.
    // The server counts the requests it holds: a count of all requests taken just after the hold
    // is put may already hold the round that waits there, and then no other round would come.
    const waiting = server.held();
    server.put("latest.json.hold", "");
    await eventually(async () => server.held() > waiting, "a round waiting at the server");
    await toastAfter(page, "Saved.", () => box.uncheck());
    assert.equal((await h.invoke("get_state")).auto_update_check, false);
    const off = manifestChecks();
    server.remove("latest.json.hold");
    await new Promise((r) => setTimeout(r, 1200)); // several rounds of the task
    assert.equal(manifestChecks(), off, "no check while automatic checks are off");
    assert.equal((await h.invoke("get_state")).update.state, "up_to_date");

    offer("0.12.0", archive);
    await toastAfter(page, "Saved.", () => box.check());
    assert.equal(await box.isChecked(), true);
    // The next round finds the new version; the Logins page shows it without being asked.
    await drawnAfter(page, "logins", () => page.locator(".nav").filter({ hasText: "Logins" }).click());
    await shows(banner(page), /A new version of Elvarin \(0\.12\.0\) is ready to install\. [\s\S]*/);
    assert.ok(manifestChecks() > off);
    // Found on its own, it waits to be asked: nothing but the manifest was fetched.
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(server.requests().slice(requestsBefore).filter(([p]) => p !== "/latest/latest.json"), []);
    assert.equal((await h.invoke("get_state")).update.state, "available");
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});
