// The password generator page and the generator controls of the login editor.

const KINDS = [
  { kind: "password", label: "Password",
    tip: "Random letters, numbers and symbols, like “q3Tz%mL8!rB5+ys6KdWa”. Best for website logins, since Elvarin fills " +
      "them in for you." },
  { kind: "passcode", label: "Passcode",
    tip: "Random words with spaces between them, like “cloud 58 stone parcel!”. Easier to type and remember." },
];

function kindChoice(kind, onChange) {
  const group = "k" + Math.random().toString(36).slice(2, 10);
  const box = h("div", { class: "pills", role: "radiogroup", "aria-label": "Kind to generate" });
  for (const k of KINDS) {
    const input = h("input", { type: "radio", name: group, value: k.kind, checked: k.kind === kind || null });
    input.addEventListener("change", () => {
      if (input.checked) onChange(k.kind);
    });
    put(box, h("label", { title: k.tip }, input, h("span", null, k.label)));
  }
  return box;
}

function clampNumber(box, low, high) {
  let n = Math.round(Number(box.value));
  if (box.value.trim() === "" || !Number.isFinite(n)) n = low;
  n = Math.min(high, Math.max(low, n));
  box.value = String(n);
  return n;
}

function numberBox(value, low, high) {
  return h("input", { type: "number", min: low, max: high, step: 1, value: String(value), inputmode: "numeric" });
}

function checkBox(label, checked) {
  const input = h("input", { type: "checkbox", checked: checked || null });
  return { input, el: h("label", { class: "check" }, input, h("span", null, label)) };
}

function passwordOptions(onChange) {
  const length = numberBox(20, 5, 128);
  const kinds = [checkBox("A-Z", true), checkBox("a-z", true), checkBox("0-9", true), checkBox("!@#$%^&*?-_+=~", true)];
  const [upper, lower, digits, symbols] = kinds;
  const minNumbers = numberBox(1, 0, 9);
  const minSymbols = numberBox(1, 0, 9);
  const avoid = checkBox("Avoid look-alike characters (like I, l and 1, or O and 0)", true);
  const update = (changed, quiet) => {
    if (changed && kinds.every((k) => !k.input.checked)) changed.input.checked = true;
    minNumbers.disabled = !digits.input.checked;
    minSymbols.disabled = !symbols.input.checked;
    let required = (upper.input.checked ? 1 : 0) + (lower.input.checked ? 1 : 0);
    const nums = clampNumber(minNumbers, 0, 9);
    const syms = clampNumber(minSymbols, 0, 9);
    if (digits.input.checked) required += nums;
    if (symbols.input.checked) required += syms;
    clampNumber(length, Math.max(5, required), 128);
    if (!quiet) onChange();
  };
  for (const k of kinds) k.input.addEventListener("change", () => update(k));
  for (const box of [length, minNumbers, minSymbols, avoid.input]) box.addEventListener("change", () => update(null));
  update(null, true);
  const el = h("div", { class: "gen-options" },
    card(field("Length", length), muted("Between 5 and 128 characters.", true)),
    card(h("h3", null, "Include"),
      h("div", { class: "includes" }, kinds.map((k) => k.el)),
      h("div", { class: "pair" }, h("div", null, field("Minimum numbers", minNumbers)),
        h("div", null, field("Minimum symbols", minSymbols))),
      avoid.el));
  return {
    el,
    args: () => ({
      length: Number(length.value), uppercase: upper.input.checked, lowercase: lower.input.checked,
      numbers: digits.input.checked, symbols: symbols.input.checked, minNumbers: Number(minNumbers.value),
      minSymbols: Number(minSymbols.value), avoidAmbiguous: avoid.input.checked,
    }),
  };
}

function passcodeOptions(onChange) {
  const count = h("span", null, "3");
  const slider = h("input", { type: "range", min: 3, max: 8, step: 1, value: "3" });
  slider.id = freshId();
  const number = checkBox("Include a number", true);
  const symbol = checkBox("Include a symbol", true);
  slider.addEventListener("input", () => {
    count.textContent = slider.value;
    onChange();
  });
  number.input.addEventListener("change", onChange);
  symbol.input.addEventListener("change", onChange);
  return {
    el: h("div", { class: "passcode-options" },
      h("label", { for: slider.id }, "Number of words: ", count), slider, number.el, symbol.el),
    args: () => ({ words: Number(slider.value), number: number.input.checked, symbol: symbol.input.checked }),
  };
}

function showGenerated(el, value) {
  el.replaceChildren();
  for (const ch of String(value)) {
    if (ch >= "0" && ch <= "9") el.appendChild(h("span", { class: "digit" }, ch));
    else if ((ch >= "A" && ch <= "Z") || (ch >= "a" && ch <= "z") || ch === " ") el.appendChild(document.createTextNode(ch));
    else el.appendChild(h("span", { class: "symbol" }, ch));
  }
}

function generatedStrength() {
  const bar = strengthBar();
  const text = h("p", { class: "strength-text" });
  let seq = 0;
  return {
    el: h("div", { class: "meter" }, bar, text),
    async rate(value, kind) {
      const mine = ++seq;
      let r;
      try {
        r = await call("password_strength", { password: value, generated: true });
      } catch {
        return;
      }
      if (mine !== seq) return;
      bar.set(r.score);
      const weak = typeof r.score === "number" && r.score < 3;
      text.textContent = weak
        ? r.label + ". " + (kind === "passcode" ? "Add another word to make it stronger." : "Make it longer to make it stronger.")
        : r.label;
    },
  };
}

// ---- The generator page -----------------------------------------------------------------------

function generatorScreen() {
  let kind = "password";
  let current = "";
  let seq = 0;
  const value = h("div", { class: "gen-value", "aria-live": "polite" });
  const strength = generatedStrength();
  const make = async (quiet) => {
    const mine = ++seq;
    const args = { kind };
    if (kind === "password") args.password = pwOptions.args();
    else args.passcode = pcOptions.args();
    let v;
    try {
      v = await call("generate_password", args);
    } catch (e) {
      if (mine === seq && !quiet) toast(errText(e));
      return;
    }
    if (mine !== seq) return;
    current = v;
    showGenerated(value, v);
    strength.rate(v, kind);
  };
  const pwOptions = passwordOptions(() => make(false));
  const pcOptions = passcodeOptions(() => make(false));
  const pcCard = h("section", { class: "card hidden" }, pcOptions.el);
  const kinds = kindChoice(kind, (k) => {
    kind = k;
    pwOptions.el.classList.toggle("hidden", k !== "password");
    pcCard.classList.toggle("hidden", k !== "passcode");
    make(false);
  });
  const copyButton = h("button", { type: "button", class: "primary" }, "Copy");
  copyButton.addEventListener("click", () => withButton(copyButton, null, async () => {
    const seconds = await call("copy_generated", { password: current });
    toast("Copied. It will be cleared from the clipboard in " + countText(seconds, "second") + ".");
  }));
  const again = h("button", {
    type: "button", class: "ficon", title: "Generate a new one", "aria-label": "Generate a new one",
    onclick: () => make(false),
  }, "↻");
  const body = h("div", { class: "page gen-page" },
    h("p", null, "Make up a new random password or passcode, for a website or anything else. Nothing here is saved " +
      "unless you add it as a login."),
    kinds,
    h("div", { class: "gen-output" }, value, again, copyButton),
    strength.el,
    h("h2", null, "Options"),
    pwOptions.el,
    pcCard,
    h("div", { class: "row" }, h("button", {
      type: "button",
      onclick: async () => {
        if (await editEntry(null, current)) {
          view = { name: "home" };
          render();
        }
      },
    }, "Add as a new login…")));
  make(true);
  return shell("generator", toolbarTitle("Password generator"), body);
}

defineView("generator", generatorScreen);

// ---- The editor's controls --------------------------------------------------------------------

function generatorControls(startKind, input, after) {
  let kind = startKind;
  let made = null;
  const button = h("button", { type: "button" }, "Generate");
  const fill = () => withButton(button, null, async () => {
    const v = await call("generate_password", { kind });
    input.value = v;
    made = v;
    button.textContent = "↻ Generate another";
    after();
  });
  button.addEventListener("click", fill);
  const kinds = kindChoice(kind, (k) => {
    kind = k;
    if (made !== null && input.value === made) fill();
  });
  return h("div", { class: "gen-controls row" }, kinds, button);
}
