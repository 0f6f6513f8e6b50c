// Between the page's world and the extension: passkey calls of webauthn.js go to the background
// worker, and its answers come back.
window.addEventListener("message", (event) => {
  if (event.source !== window || !event.data || event.data.elvarin !== "call") return;
  const {id, op, args} = event.data;
  chrome.runtime.sendMessage({op, args}, (result) => {
    window.postMessage({elvarin: "reply", id, result}, location.origin);
  });
});
