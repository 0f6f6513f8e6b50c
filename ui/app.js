// A small placeholder page: it draws the set-up, lock and unlocked states from the state
// document and drives the bridge through window.elvarin.
"use strict";

const $ = (id) => document.getElementById(id);

function show(screen, state) {
  for (const id of ["setup", "locked", "unlocked"]) $(id).hidden = id !== screen;
  $("status").textContent =
    screen === "setup" ? "Welcome to Elvarin." : screen === "locked" ? "Unlock to see your logins." : "Unlocked.";
  if (screen === "unlocked") {
    $("counts").textContent = `${state.entry_count} logins in ${state.vaults.length} vaults`;
  }
  document.documentElement.dataset.screen = screen;
  // Marks the screen as drawn once the browser has painted it.
  requestAnimationFrame(() => requestAnimationFrame(() => {
    document.documentElement.dataset.ready = screen;
  }));
}

async function refresh() {
  try {
    const state = await window.elvarin.invoke("get_state", {});
    const screen = state.lock === "setup" ? (state.vault_exists ? "locked" : "setup") : state.lock;
    show(screen, state);
  } catch (e) {
    $("error").textContent = String(e && e.message ? e.message : e);
  }
}

async function run(name, args) {
  $("error").textContent = "";
  try {
    await window.elvarin.invoke(name, args);
  } catch (e) {
    $("error").textContent = String(e && e.message ? e.message : e);
  }
  await refresh();
}

$("create-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const password = $("create-password").value;
  $("create-password").value = "";
  run("vault_create", { password });
});

$("unlock-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const password = $("unlock-password").value;
  $("unlock-password").value = "";
  run("vault_unlock", { password, remember: false, allowPrompt: false });
});

$("lock-button").addEventListener("click", () => run("lock", {}));

window.elvarin.on("state-changed", refresh);
refresh();
