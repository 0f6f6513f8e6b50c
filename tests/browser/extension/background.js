// The extension's side of the browser test: one native-messaging connection to the host, the
// requests an extension makes for a page (status, the logins for the page, a fill) and for a
// login submitted on it (classify, save), each reply reported to the test's own server.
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
    }
  })();
  return true;
});
