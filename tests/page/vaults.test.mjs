// Several vaults and the Trash: making, renaming, moving, duplicating, dragging, deleting with
// undo, deleted vaults in the Trash, restoring and emptying.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { drawn, drawnAfter, launch, openPage, row, shot, startHarness, toastAfter, vaultWith } from "./support.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

test("vaults in the sidebar, moving and duplicating logins, and the editor's vault choice", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h, [{ title: "Bank", username: "ann" }, { title: "Mail", username: "ann" }]);
    const page = await openPage(browser, h.base);
    await drawn(page, "logins");
    assert.equal(await page.locator(".vaults").count(), 0, "one vault: no Vaults section");
    await page.getByRole("button", { name: "New vault" }).click();
    await page.getByLabel("Vault name").fill("Work");
    await toastAfter(page, "Created the vault “Work”. To move a login into it, right-click the login and choose “Move to vault…”.", () => drawnAfter(page, "logins", () => page.getByLabel("Vault name").press("Enter"), { answer: "create_vault" }));
    assert.equal(await page.locator(".list .empty").textContent(),
      "There are no logins in “Work” yet. Press “New login”, or right-click a login in another vault and choose “Move to vault…”.");
    assert.equal(await page.getByRole("searchbox").getAttribute("placeholder"), "Search “Work” by name, website or username");
    assert.equal(await page.locator(".nav-label").first().textContent(), "All logins");

    // Move through the menu, then drag one onto the vault.
    await drawnAfter(page, "logins", () => page.locator(".nav").filter({ hasText: "All logins" }).click());
    assert.equal(await row(page, "Bank").locator(".vn").textContent(), "My Vault", "vault names with all shown");
    await row(page, "Bank").click({ button: "right" });
    assert.deepEqual(await page.getByRole("menuitem").allTextContents(), ["Move to vault…", "Duplicate to vault…", "Move to Trash"]);
    await page.getByRole("menuitem", { name: "Move to vault…" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("heading", { name: "Move “Bank” to another vault" }).waitFor();
    await toastAfter(page, "Moved “Bank” to “Work”.", () => dialog.getByRole("button", { name: "Move" }).click());
    await toastAfter(page, "Moved “Mail” to “Work”.", () => row(page, "Mail").dragTo(page.locator(".vault-drop").filter({ hasText: "Work" })));
    const state = await h.invoke("get_state");
    assert.deepEqual(state.vaults.map((v) => [v.name, v.count]), [["My Vault", 0], ["Work", 2]]);

    await row(page, "Mail").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Duplicate to vault…" }).click();
    assert.equal(await dialog.getByLabel("Vault").inputValue(), "default", "preset to the first other vault");
    await toastAfter(page, "Made a copy of “Mail” in “My Vault”.", () => dialog.getByRole("button", { name: "Duplicate" }).click());

    // Saving into another vault while one vault is shown switches to that vault.
    await drawnAfter(page, "logins", () => page.locator(".vault-drop").filter({ hasText: "Work" }).click());
    await row(page, "Bank").click();
    await page.getByRole("button", { name: "Edit" }).click();
    assert.equal(await dialog.getByLabel("Vault").inputValue(), (await h.invoke("get_state")).vaults[1].id);
    await dialog.getByLabel("Vault").selectOption({ label: "My Vault" });
    await toastAfter(page, "Saved.", () => drawnAfter(page, "logins", () => dialog.getByRole("button", { name: "Save" }).click(), { answer: "save_entry" }));
    assert.equal(await page.locator(".vault-drop.current .nav-label").textContent(), "My Vault");
    await row(page, "Bank").and(page.locator(".selected")).waitFor();

    // Collapsing the Vaults section.
    await page.getByRole("button", { name: "Vaults" }).click();
    assert.equal(await page.getByRole("button", { name: "Vaults" }).getAttribute("aria-expanded"), "false");
    assert.equal(await page.locator(".vault-list").isVisible(), false);
    await page.getByRole("button", { name: "Vaults" }).click();
    await shot(page, "vaults-two");
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});

test("deleting vaults with undo, the Trash page, restoring a vault and emptying the Trash", async () => {
  const h = await startHarness();
  try {
    await vaultWith(h, []);
    const work = await h.invoke("create_vault", { name: "Work" });
    await h.invoke("create_vault", { name: "Empty" });
    for (const title of ["Payroll", "Timesheet"]) {
      const id = await h.invoke("save_entry", { entry: { title, websites: ["hr.example"], username: "ann", password: "p", notes: "" } });
      await h.invoke("move_entry", { id, vaultId: work });
    }
    await h.invoke("save_entry", { entry: { title: "Loose", websites: [], username: "", password: "", notes: "" } });
    const page = await openPage(browser, h.base);
    await drawn(page, "logins");

    // The main vault cannot be deleted; an empty one goes for good and undo makes it again.
    await page.locator(".vault-drop").filter({ hasText: "My Vault" }).click({ button: "right" });
    assert.equal(await page.getByRole("menuitem", { name: "Delete…" }).isDisabled(), true);
    await page.keyboard.press("Escape");
    await page.locator(".vault-drop").filter({ hasText: "Empty" }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Delete…" }).click();
    await page.getByText("“Empty” has no logins in it, so it will be deleted for good rather than kept in the Trash.").waitFor();
    await toastAfter(page, "Deleted the vault “Empty”. Press Ctrl+Z to undo.", () => page.getByRole("button", { name: "Delete vault" }).click());
    await toastAfter(page, "Put back the vault “Empty”.", () => page.locator("body").press("Control+z"));
    assert.ok((await h.invoke("get_state")).vaults.some((v) => v.name === "Empty"));

    // A vault with logins, dragged onto the Trash entry.
    await page.locator(".vault-drop").filter({ hasText: "Work" }).dragTo(page.locator(".side-trash"));
    const dialog = page.getByRole("dialog");
    await dialog.getByText("“Work” and the 2 logins in it will be moved to the Trash.").waitFor();
    await toastAfter(page, "Moved the vault “Work” and its 2 logins to the Trash. You can restore it from there for 30 days. Press Ctrl+Z to undo.", () => dialog.getByRole("button", { name: "Move vault and 2 logins to the Trash" }).click());
    // A login dropped on the Trash entry goes there without a question.
    await drawnAfter(page, "logins", () => page.locator(".nav").filter({ hasText: "All logins" }).click());
    await toastAfter(page, "Moved to the Trash. You can restore it from there for 30 days, or press Ctrl+Z to undo.", () => row(page, "Loose").dragTo(page.locator(".side-trash")));

    await drawnAfter(page, "trash", () => page.locator(".side-trash").click());
    assert.deepEqual(await page.locator(".list .item .tt").allTextContents(), ["Work", "Loose"], "deleted vaults first");
    assert.equal(await row(page, "Work").locator(".s").textContent(), "Vault · 2 logins");
    await row(page, "Work").click();
    await page.getByText("Restoring it brings back the vault “Work” with all 2 logins that were in it:").waitFor();
    await shot(page, "vaults-trash");
    await row(page, "Loose").click();
    await page.getByText("It was in the vault “My Vault”. Restoring it puts it back there.").waitFor();
    await row(page, "Work").click({ button: "right" });
    await toastAfter(page, "Restored the vault “Work” with its 2 logins.",
      () => drawnAfter(page, "logins", () => page.getByRole("menuitem", { name: "Restore vault" }).click(),
        { answer: "restore_deleted_vault" }));
    assert.equal(await page.locator(".vault-drop.current .nav-label").textContent(), "Work");
    // Its undo record went with the restore: Ctrl+Z now undoes the loose login only.
    await toastAfter(page, "Put “Loose” back.", () => page.locator("body").press("Control+z"));

    await h.invoke("trash_entry", { id: (await h.invoke("list_entries", { query: "Loose", vaultId: "" }))[0].id });
    await drawnAfter(page, "trash", () => page.locator(".side-trash").click());
    await page.getByRole("button", { name: "Empty Trash" }).click();
    await dialog.getByText("This deletes the login in the Trash for good. This can’t be undone unless you restore a backup.").waitFor();
    await toastAfter(page, "The Trash is empty.", () => drawnAfter(page, "trash", () => dialog.getByRole("button", { name: "Empty Trash" }).click(),
      { answer: "empty_trash" }));
    assert.equal(await page.locator(".list .empty").textContent(),
      "The Trash is empty. Drag a login here, or press “Move to Trash” on a login, and it stays here for 30 days.");
    assert.equal(await page.getByRole("button", { name: "Empty Trash" }).isDisabled(), true);
    assert.equal(await h.control("GET", "sounds"), 1, "the trash sound played once");
    assert.deepEqual(page.problems, []);
  } finally {
    await h.close();
  }
});
