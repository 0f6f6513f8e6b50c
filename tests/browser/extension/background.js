// The extension's side of the browser test: one native-messaging connection to the host, the
// requests an extension makes for a page (status, the logins for the page, a fill), for a login
// submitted on it (classify, save) and for the page's passkey calls (create; list and sign), each
// reply reported to the test's own server.
const port = chrome.runtime.connectNative("app.elvarin.nativehost");
const waiting = new Map();
const bases = new Set();  // the test servers of the pages seen
let next = 1;

port.onMessage.addListener((reply) => {
  const done = waiting.get(reply.id);
  if (done) {
    waiting.delete(reply.id);
    done(reply);
  }
});

function ask(request) {
  return new Promise((resolve) => {
    const id = "r" + next++;
    waiting.set(id, resolve);
    port.postMessage(Object.assign({v: 1, id}, request));
  });
}

function report(base, body) {
  return fetch(base + "/report", {method: "POST", body: JSON.stringify(body)});
}

port.onDisconnect.addListener(() => {
  const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : "";
  for (const base of bases) report(base, {step: "disconnected", error});
});

chrome.runtime.onMessage.addListener((msg, sender, sendResponse) => {
  const base = new URL(sender.url).origin;
  bases.add(base);
  (async () => {
    if (msg.op === "page") {
      const status = await ask({type: "status"});
      await report(base, {step: "status", reply: status});
      const list = await ask({type: "list_matches", origin: msg.origin});
      await report(base, {step: "list_matches", reply: list});
      const first = list.ok && list.result.matches[0];
      if (!first) return sendResponse(null);
      const fill = await ask({type: "get_fill", entry_id: first.entry_id, origin: msg.origin});
      await report(base, {step: "get_fill", reply: fill});
      sendResponse(fill.ok ? fill.result : null);
    } else if (msg.op === "filled") {
      await report(base, {step: "filled", username: msg.username, password: msg.password});
      sendResponse(true);
    } else if (msg.op === "submitted") {
      const login = {origin: msg.origin, username: msg.username, password: msg.password};
      const kind = await ask(Object.assign({type: "classify_login"}, login));
      await report(base, {step: "classify_login", reply: kind});
      if (kind.ok && kind.result.action === "save") {
        const saved = await ask(Object.assign({type: "save_login"}, login));
        await report(base, {step: "save_login", reply: saved});
      }
      sendResponse(true);
    } else if (msg.op === "passkey_create") {
      // The page's origin is the one the browser names, not one the page could claim.
      const made = await ask(Object.assign({type: "create_passkey", origin: base}, msg.args));
      await report(base, {step: "create_passkey", reply: made});
      sendResponse(made.ok ? made.result : {error: made.error});
    } else if (msg.op === "passkey_get") {
      const scope = {origin: base};
      if (msg.args.rp_id) scope.rp_id = msg.args.rp_id;
      const list = await ask(Object.assign({type: "list_passkeys"}, scope));
      await report(base, {step: "list_passkeys", reply: list});
      const allowed = msg.args.allow_ids;
      const chosen = list.ok && list.result.passkeys.find((p) => !allowed.length || allowed.includes(p.credential_id));
      if (!chosen) return sendResponse({error: {message: "No passkey for this site."}});
      const signed = await ask(Object.assign({type: "assert_passkey", challenge: msg.args.challenge,
                                              allow_ids: allowed, passkey_id: chosen.passkey_id}, scope));
      await report(base, {step: "assert_passkey", reply: signed});
      sendResponse(signed.ok ? signed.result : {error: signed.error});
    }
  })();
  return true;
});
