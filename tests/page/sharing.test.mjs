// Sharing a vault between two people through the page: two ui-harness programs (each the real
// core, bridge, sync engine and sharing service) and the test sync web service on 127.0.0.1.
// Ann shares "Family" from Settings › Sharing, the invite screen shows the code once, Bob
// accepts it in his page, the shared login arrives, and Ann's section lists Bob. Then Bob
// looks at leaving, Ann removes him, and an invite for someone else is made and cancelled.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  HARNESS, PASSWORD, drawn, drawnAfter, eventually, launch, openPage, shot, startHarness, toastAfter, vaultWith,
} from "./support.mjs";

const SERVICE = process.env.ELVARIN_SYNC_SERVICE ||
  path.resolve(path.dirname(HARNESS), "../syncservice/elvarin-test-sync-service");

function startService() {
  const proc = spawn(SERVICE, [], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let text = "";
    proc.stdout.on("data", (chunk) => {
      text += chunk;
      const line = text.split("\n")[0];
      if (text.includes("\n")) resolve({ base: line.trim(), stop: () => proc.kill("SIGTERM") });
    });
    proc.on("exit", (code) => reject(new Error("the test sync service ended with " + code)));
  });
}

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

async function toSharing(page) {
  await page.evaluate(() => go({ name: "settings", section: "sharing" }));
  await page.getByRole("button", { name: "Share a vault…" }).waitFor();
}

// Ann's and Bob's vaults, and Ann's vault "Family" with one login: its id.
async function annsFamily(ann, bob) {
  await vaultWith(ann);
  await vaultWith(bob);
  const family = await ann.invoke("create_vault", { name: "Family" });
  await ann.invoke("save_entry", { entry: { vault_id: family, title: "Netflix", websites: [], username: "ann",
    password: "pw-netflix", notes: "" } });
  return family;
}

test("sharing a vault and accepting the invite in the other person's page", async () => {
  const svc = await startService();
  const ann = await startHarness(["--sync-service", svc.base, "--device-name", "Ann’s laptop"]);
  const bob = await startHarness(["--sync-service", svc.base, "--device-name", "Bob’s laptop"]);
  try {
    const family = await annsFamily(ann, bob);

    const a = await openPage(browser, ann.base);
    await drawn(a, "logins");
    await toSharing(a);
    await shot(a, "sharing-settings-empty");
    await a.getByRole("button", { name: "Share a vault…" }).click();
    const dialog = a.getByRole("dialog");
    await dialog.getByRole("heading", { name: "Share “Family”" }).waitFor();
    await dialog.getByLabel("Who are you sharing it with?").fill("Bob");
    await dialog.getByLabel("Your name, as they’ll see it").fill("Ann");
    assert.match(await dialog.textContent(), /If you ever lost it, Bob’s copy could bring back the logins in “Family”/);
    await shot(a, "sharing-dialog");
    await drawnAfter(a, "share-invite", () => dialog.getByRole("button", { name: "Make the invite" }).click());
    assert.equal(await a.locator("h1").textContent(), "Invite Bob to “Family”");
    const code = (await a.locator(".invite-code").textContent()).trim();
    assert.match(code, /^EVS1(-[0-9A-Z]{5}){5}-[0-9A-Z]{4}$/);
    assert.equal(await a.getByRole("img", { name: "QR code of the invite" }).count(), 1);
    await shot(a, "sharing-invite");
    await toastAfter(a, /Copied\. Paste it into a message to Bob\. Elvarin clears the clipboard in .+\./,
      () => a.getByRole("button", { name: "Copy the message" }).click());
    await a.getByRole("button", { name: "Done" }).click();
    await a.getByText("Sent to Bob").waitFor();

    const b = await openPage(browser, bob.base);
    await drawn(b, "logins");
    await toSharing(b);
    await b.getByRole("button", { name: "Accept an invite…" }).click();
    const accept = b.getByRole("dialog");
    await accept.getByRole("heading", { name: "Accept an invite" }).waitFor();
    await accept.getByLabel("Invite").fill("Ann sent you this: " + code);
    await accept.getByLabel("Your master password").fill(PASSWORD);
    await shot(b, "sharing-accept");
    await toastAfter(b, /“Family” was added\.( .+)?/, () => accept.getByRole("button", { name: "Accept" }).click());
    await b.getByText("Shared with me").waitFor();

    // The login arrives once Ann's device admits Bob's.
    await eventually(async () => {
      const list = await bob.invoke("list_entries", { query: "" });
      return list.some((e) => e.title === "Netflix");
    }, "the shared login on Bob's side", 60000);
    // The section lists the people as it is drawn (its status lines refresh in place).
    await eventually(async () => {
      await toSharing(a);
      return (await a.getByRole("button", { name: "Remove access" }).count()) === 1;
    }, "Bob listed on Ann's side", 30000);
    await toSharing(b);
    await a.mouse.move(0, 0);
    await shot(a, "sharing-settings-owner");
    await shot(b, "sharing-settings-member");
    // The status line carries its tone as it is drawn.
    const tone = await a.evaluate(() => {
      const el = document.querySelector("p[data-share-status]");
      return { want: S.sharing.owned[0].tone, good: el.classList.contains("good"), bad: el.classList.contains("bad") };
    });
    assert.deepEqual([tone.good, tone.bad], [tone.want === "ok", tone.want === "problem"], JSON.stringify(tone));

    // The invite is used: pasted again it says so (not that it was cancelled), and nothing is added.
    await b.getByRole("button", { name: "Accept an invite…" }).click();
    const reuse = b.getByRole("dialog");
    await reuse.getByLabel("Invite").fill(code);
    await reuse.getByLabel("Your master password").fill(PASSWORD);
    await reuse.getByRole("button", { name: "Accept" }).click();
    await reuse.getByText("That invite was already used. Each invite works once. Ask for a new one.").waitFor();
    await reuse.getByRole("button", { name: "Cancel" }).click();
    await reuse.waitFor({ state: "detached" });
    assert.equal((await bob.invoke("get_state")).vaults.filter((v) => v.name.startsWith("Family")).length, 1);

    // Bob thinks about leaving: the confirmation names the owner; cancelled, nothing changes.
    await b.getByRole("button", { name: "Leave this vault" }).click();
    const leave = b.getByRole("dialog");
    await leave.getByRole("heading", { name: "Leave “Family”?" }).waitFor();
    assert.match(await leave.textContent(), /you won’t see Ann’s changes, and Ann won’t see yours\./);
    await shot(b, "sharing-leave-confirm");
    await leave.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await b.getByRole("button", { name: "Leave this vault" }).count(), 1);

    // Ann removes Bob: the shared vault leaves his side (what his device had already read may
    // stay with him as a copy of his own).
    await a.getByRole("button", { name: "Remove access" }).click();
    const remove = a.getByRole("dialog");
    await remove.getByRole("heading", { name: "Remove Bob’s access to “Family”?" }).waitFor();
    assert.match(await remove.textContent(), /Elvarin gives the vault a new key/);
    // It promises no more than happens: what Bob's devices already have may stay with them.
    const removeText = await remove.textContent();
    assert.match(removeText, /Bob’s devices will stop syncing “Family”\. The logins they already have may stay on their computers, in a vault of their own\./);
    assert.doesNotMatch(removeText, /remove it the next time they connect/);
    await shot(a, "sharing-remove-confirm");
    await toastAfter(a, "Bob no longer has access to “Family”.", () => remove.getByRole("button", { name: "Remove access" }).click());
    await eventually(async () => !(await bob.invoke("get_state")).vaults.some((v) => v.id === family),
      "Family gone from Bob's side", 60000);
    // Bob's notice tells what stayed on his computer: the logins as a vault of his own, or nothing.
    const kept = (await bob.invoke("list_entries", { query: "" })).some((e) => e.title === "Netflix");
    const told = kept
      ? "Ann removed access to “Family”. Its logins stay on this computer, in a vault of your own that no longer updates."
      : "Ann removed access to “Family”, so it was removed from this computer.";
    assert.equal((await bob.invoke("get_state")).notice, told);
    await b.evaluate(() => go({ name: "logins" }));
    await b.getByText(told).waitFor();
    assert.equal((await ann.invoke("list_entries", { query: "" })).filter((e) => e.title === "Netflix").length, 1);

    // A new invite for Carol, cancelled before anyone uses it.
    await toSharing(a);
    await a.getByRole("button", { name: "Share a vault…" }).click();
    const again = a.getByRole("dialog");
    await again.getByLabel("Who are you sharing it with?").fill("Carol");
    // The name given last time is offered, though that share is over.
    assert.equal(await again.getByLabel("Your name, as they’ll see it").inputValue(), "Ann");
    await drawnAfter(a, "share-invite", () => again.getByRole("button", { name: "Make the invite" }).click());
    await a.getByRole("button", { name: "Done" }).click();
    await a.getByText("Sent to Carol").waitFor();
    await a.getByRole("button", { name: "Cancel invite" }).click();
    const cancel = a.getByRole("dialog");
    await cancel.getByRole("heading", { name: "Cancel the invite for Carol?" }).waitFor();
    await toastAfter(a, "The invite for Carol was cancelled.", () => cancel.getByRole("button", { name: "Cancel the invite" }).click());
    await eventually(async () => (await a.getByText("Sent to Carol").count()) === 0, "the invite gone from the list");
    assert.deepEqual(a.problems, []);
    assert.deepEqual(b.problems, []);
  } finally {
    await ann.close();
    await bob.close();
    svc.stop();
  }
});

// Bob already has a vault "family" when he accepts Ann's "Family": his page shows it as
// "Family (copy)", and Ann's page keeps "Family" once Bob's changes have reached her.
test("a name taken on the other person's computer stays theirs", async () => {
  const svc = await startService();
  const ann = await startHarness(["--sync-service", svc.base, "--device-name", "Ann’s laptop"]);
  const bob = await startHarness(["--sync-service", svc.base, "--device-name", "Bob’s laptop"]);
  try {
    const family = await annsFamily(ann, bob);
    await bob.invoke("create_vault", { name: "family" });
    const invite = await ann.invoke("share_vault", { vault_id: family, to: "Bob", from: "Ann" });

    const b = await openPage(browser, bob.base);
    await drawn(b, "logins");
    await toSharing(b);
    await b.getByRole("button", { name: "Accept an invite…" }).click();
    const accept = b.getByRole("dialog");
    await accept.getByLabel("Invite").fill(invite.message);
    await accept.getByLabel("Your master password").fill(PASSWORD);
    await toastAfter(b, /“Family \(copy\)” was added\.( .+)?/, () => accept.getByRole("button", { name: "Accept" }).click());
    await eventually(async () => (await bob.invoke("list_entries", { query: "" })).some((e) => e.title === "Netflix"),
      "the shared login on Bob's side", 60000);
    await bob.invoke("save_entry", { entry: { vault_id: family, title: "Disney", websites: [], username: "bob",
      password: "pw-disney", notes: "" } });
    await eventually(async () => (await ann.invoke("list_entries", { query: "" })).some((e) => e.title === "Disney"),
      "Bob's login on Ann's side", 60000);

    const names = (await ann.invoke("get_state")).vaults.map((v) => v.name);
    assert.ok(names.includes("Family") && !names.includes("Family (copy)"), JSON.stringify(names));
    const a = await openPage(browser, ann.base);
    await drawn(a, "logins");
    await toSharing(a);
    await a.getByRole("heading", { name: "Family", exact: true }).waitFor();
    assert.equal(await a.getByText("Family (copy)").count(), 0);
    await toSharing(b);
    await b.getByText("Family (copy)", { exact: true }).first().waitFor();
    assert.deepEqual(a.problems, []);
    assert.deepEqual(b.problems, []);
  } finally {
    await ann.close();
    await bob.close();
    svc.stop();
  }
});
