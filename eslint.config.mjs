// ESLint for the page's scripts (plain browser scripts joined into one app.js, so each file sees
// the top-level names of the others) and for the page tests and benchmarks (Node modules).
import fs from "node:fs";
import path from "node:path";
import js from "@eslint/js";
import globals from "globals";

const srcDir = "ui/src";
const pageNames = {};
for (const file of fs.readdirSync(srcDir).filter((f) => f.endsWith(".js"))) {
  const text = fs.readFileSync(path.join(srcDir, file), "utf8");
  for (const m of text.matchAll(/^(?:async\s+)?(?:function\*?|const|let|var|class)\s+([A-Za-z_$][\w$]*)/gm)) {
    pageNames[m[1]] = "writable";
  }
}

// Text reaches the page only as text nodes: no markup from strings, no code from strings.
const noMarkup = [
  "error",
  { object: "document", property: "write", message: "Insert text through put()." },
  { property: "innerHTML", message: "Insert text through put()." },
  { property: "outerHTML", message: "Insert text through put()." },
  { property: "insertAdjacentHTML", message: "Insert text through put()." },
  { property: "createContextualFragment", message: "Insert text through put()." },
];

export default [
  js.configs.recommended,
  {
    files: ["ui/src/**/*.js"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "script",
      globals: { ...globals.browser, ...pageNames },
    },
    rules: {
      "no-redeclare": ["error", { builtinGlobals: false }],
      "no-unused-vars": ["error", { vars: "local", args: "none", caughtErrors: "none" }],
      "no-restricted-properties": noMarkup,
      "no-restricted-globals": ["error", "event", "name", "status"],
      "no-implied-eval": "error",
      "no-eval": "error",
      "no-new-func": "error",
      "no-script-url": "error",
      eqeqeq: ["error", "always"],
      strict: "off",
    },
  },
  {
    files: ["tests/page/**/*.mjs", "bench/page/**/*.mjs", "eslint.config.mjs"],
    languageOptions: {
      ecmaVersion: 2024,
      sourceType: "module",
      // Functions passed to page.evaluate() run in the page and see its names.
      globals: { ...globals.node, ...globals.browser, ...pageNames },
    },
    rules: {
      "no-unused-vars": ["error", { args: "none", caughtErrors: "none" }],
      eqeqeq: ["error", "always"],
    },
  },
];
