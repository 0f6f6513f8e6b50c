// The page side: asks for the login of the page and fills it in, and passes on a login that
// the page submits.
chrome.runtime.sendMessage({op: "page", origin: location.origin}, (values) => {
  if (!values) return;
  const user = document.querySelector("#username");
  const pass = document.querySelector("#password");
  user.value = values.username;
  pass.value = values.password;
  chrome.runtime.sendMessage({op: "filled", username: user.value, password: pass.value}, () => {
    document.dispatchEvent(new Event("elvarin-filled"));
  });
});

document.addEventListener("submit", (event) => {
  const form = event.target;
  if (form.id !== "signup") return;
  chrome.runtime.sendMessage({
    op: "submitted",
    origin: location.origin,
    username: form.querySelector("[name=username]").value,
    password: form.querySelector("[name=password]").value,
  });
}, true);
