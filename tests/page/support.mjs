// What the page tests share: ui-harness (the real core and bridge over HTTP, with a temporary
// data folder), Debian's Chromium through playwright-core, and small helpers.
import assert from "node:assert/strict";
import childProcess, { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { watchScreens } from "./axe_screens.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, "../..");
export const HARNESS = process.env.ELVARIN_UI_HARNESS || path.join(root, "build/release/tests/uiharness/ui-harness");
// The assembled page of the build, or (unset) the source folder, which the harness joins itself.
export const PAGE_DIR = process.env.ELVARIN_PAGE_DIR || "";
export const SHOTS = process.env.ELVARIN_SHOTS || path.join(os.tmpdir(), "elvarin-page-shots");
export const PASSWORD = "correct horse battery staple 42";

export const CHROMIUM_ARGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
const CHROMIUM = "/usr/bin/chromium";

// Playwright starts the browser as a detached child, in a session of its own, and Linux (with
// autogroup scheduling, as Debian has it) shares the processors between sessions before threads.
// On a busy machine, with busy processes in the tests' session, the browser's session got so little
// that its pages made no frame for up to half a minute though runnable all the while (a renderer
// had waited 79 s and run 0.9 s): screenshots, clicks and the draw marks of the page tests timed
// out. Started in the tests' own session, the browser shares the processors thread by thread.
const realSpawn = childProcess.spawn;
childProcess.spawn = function spawn(command, args, options) {
  if (command === CHROMIUM && options?.detached) options = { ...options, detached: false };
  return realSpawn.call(this, command, args, options);
};

export async function startHarness(args = []) {
  const full = [...args];
  if (PAGE_DIR) full.push("--ui", PAGE_DIR);
  const proc = spawn(HARNESS, full, { stdio: ["pipe", "pipe", "inherit"] });
  const base = await new Promise((resolve, reject) => {
    let text = "";
    proc.stdout.on("data", (chunk) => {
      text += chunk;
      const m = /listening on (http:\/\/\S+)\//.exec(text);
      if (m) resolve(m[1]);
    });
    proc.on("exit", (code) => reject(new Error("ui-harness ended with " + code + ": " + text)));
  });
  const request = async (method, url, body) => {
    const res = await httpRequest(method, base + url, method === "POST" ? (body ?? "") : undefined);
    return res.text ? JSON.parse(res.text) : null;
  };
  return {
    base,
    async invoke(name, args) {
      const answer = await request("POST", "/__elvarin/invoke/" + encodeURIComponent(name), JSON.stringify(args ?? {}));
      if (!answer.ok) throw new Error(answer.error);
      return answer.result;
    },
    control: (method, what, body) => request(method, "/__test/" + what, body),
    async close() {
      await closePagesOn(base);
      if (proc.exitCode !== null) return;
      const done = new Promise((resolve) => proc.on("exit", resolve));
      proc.stdin.end();
      const timer = setTimeout(() => proc.kill("SIGTERM"), 20000);
      await done;
      clearTimeout(timer);
    },
  };
}

// One request on a connection of its own, closed after the answer. Node's fetch would keep the
// connection open for as long as the server's Keep-Alive hint allows (30 s), and the harness,
// whose every open connection holds one of its threads, would wait for it when it stops.
export function httpRequest(method, url, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, agent: false }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString("utf8") }));
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(body);
  });
}

// The test sync web service on 127.0.0.1: answers { proc, url } once it listens.
export function startSyncService() {
  const program = process.env.ELVARIN_TEST_SYNC_SERVICE ||
    path.join(root, "build/release/tests/syncservice/elvarin-test-sync-service");
  const proc = spawn(program, [], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let text = "";
    proc.stdout.on("data", (chunk) => {
      text += chunk;
      const m = /^(http:\/\/\S+)\n/.exec(text);
      if (m) resolve({ proc, url: m[1] });
    });
    proc.on("exit", (code) => reject(new Error("the test sync service ended with " + code)));
  });
}

// What a test file shares: a temporary folder, the harnesses (real cores) and browsers its tests
// start, closed after them, and with sync, the test sync web service, started before the file's
// tests and stopped after them, whose computers (device) have the real sync engine.
export function testWorld(prefix, { sync = false } = {}) {
  let service;
  const world = {
    dir: "",
    url: "",
    browsers: [],
    harnesses: [],
    async harness(...args) {
      const h = await startHarness(args);
      world.harnesses.push(h);
      return h;
    },
    device(name, args = []) {
      return world.harness("--sync-service", world.url, "--device-name", name, ...args);
    },
    async browser(args = []) {
      const b = await launch(args);
      world.browsers.push(b);
      return b;
    },
  };
  before(async () => {
    world.dir = tempDir(prefix);
    if (sync) ({ proc: service, url: world.url } = await startSyncService());
  });
  after(async () => {
    for (const b of world.browsers) await b.close();
    for (const h of world.harnesses) await h.close();
    if (service && service.exitCode === null) {
      const done = new Promise((resolve) => service.on("exit", resolve));
      service.kill("SIGTERM");
      await done;
    }
    fs.rmSync(world.dir, { recursive: true, force: true });
  });
  return world;
}

// The same for computers that sync.
export function syncWorld(prefix) {
  return testWorld(prefix, { sync: true });
}

export function launch(extraArgs = []) {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...extraArgs] });
}

// The browser contexts opened on each harness. Chromium keeps a context's idle connections open
// for reuse, and the harness, which serves each connection on a thread of its own until the
// connection ends, would wait up to its keep-alive time for them when it stops; closing the
// contexts first ends them.
const pagesOn = new Map();

async function closePagesOn(base) {
  const contexts = pagesOn.get(base) ?? new Set();
  pagesOn.delete(base);
  for (const context of contexts) await context.close().catch(() => {});
}

// A fresh page on the harness; errors in the page's script fail the test that reads them. Every
// screen state it reaches is checked with axe-core (axe_screens.mjs).
export async function openPage(browser, base, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1180, height: 800 },
    deviceScaleFactor: options.scale || 1,
    reducedMotion: options.reducedMotion || "no-preference",
    locale: "en-GB",
    timezoneId: "Europe/London",
    permissions: options.permissions || [],
  });
  if (!pagesOn.has(base)) pagesOn.set(base, new Set());
  pagesOn.get(base).add(context);
  context.on("close", () => pagesOn.get(base)?.delete(context));
  const page = await context.newPage();
  watchScreens(page);
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") page.problems.push(m.text());
  });
  // The web view's print dialog is counted instead of opened; page.pdf() prints the page itself.
  await page.addInitScript(() => {
    window.print = () => {
      window.__printed = (window.__printed || 0) + 1;
    };
  });
  await page.addInitScript(watchPage);
  if (options.clock) await page.clock.install();
  // The page hears only the events sent after its event stream opened: a test that makes the
  // program send one right after the page has drawn must not send it into nothing.
  const streams = () => httpRequest("GET", base + "/__test/streams").then((r) => Number(r.text));
  const before = await streams();
  await page.goto(base + "/");
  await eventually(async () => (await streams()) > before, "the page's event stream", 30000);
  return page;
}

// What the page did, as the waits below read it (window.__seen, in every document the page loads):
//   calls   each bridge call in the order the page made them: { name, asked, answered, askedAt,
//           answeredAt }: when it was made and when the page got its answer, in a count of these
//           events (asked, answered), and the page's draw count (data-draw) then (askedAt,
//           answeredAt). The answer is marked just before the page's own code goes on with it, so
//           no draw of the page comes between; answered and answeredAt are null while unanswered;
//   toasts  the text of each toast shown, in order (the page sets the text of #toast each time
//           it shows one, so a toast shown again with the same text counts again).
// The bridge script calls the program through fetch, looked up at each call.
function watchPage() {
  const calls = [];
  const toasts = [];
  let events = 0;
  Object.defineProperty(window, "__seen", { value: { calls, toasts } });
  const draw = () => Number(document.documentElement.dataset.draw || 0);
  const realFetch = window.fetch;
  window.fetch = async function fetch(input, init) {
    const url = typeof input === "string" ? input : input.url;
    const m = /\/__elvarin\/invoke\/([^?#]+)$/.exec(url);
    if (!m) return realFetch.call(this, input, init);
    const call = { name: decodeURIComponent(m[1]), asked: ++events, askedAt: draw(), answered: null, answeredAt: null };
    calls.push(call);
    let res;
    try {
      res = await realFetch.call(this, input, init);
    } catch (e) {
      call.answered = ++events;
      call.answeredAt = draw();
      throw e;
    }
    const json = res.json.bind(res);
    res.json = async () => {
      try {
        return await json();
      } finally {
        call.answered = ++events;
        call.answeredAt = draw();
      }
    };
    return res;
  };
  const watchToasts = () => {
    const el = document.getElementById("toast");
    if (!el) return;
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) toasts.push(n.textContent);
    }).observe(el, { childList: true });
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", watchToasts);
  else watchToasts();
}

// Whether a text is want as a whole: a string, the same text (case and all); a RegExp, a match
// of the whole text. (Playwright's string hasText is a case-insensitive substring match: a wait for
// "Saved." is met by "Encrypted copy saved.".)
function wholeText(want) {
  if (want instanceof RegExp) {
    const whole = new RegExp("^(?:" + want.source + ")$", want.flags.replace(/[gy]/g, ""));
    return (got) => typeof got === "string" && whole.test(got);
  }
  return (got) => got === want;
}

// The form of want that page.waitForFunction can carry into the page.
function wantForPage(want) {
  return want instanceof RegExp ? { source: want.source, flags: want.flags.replace(/[gy]/g, "") } : { text: want };
}

// The toasts shown since `since` (a count of toasts, see toastCount).
export function toastsSince(page, since) {
  return page.evaluate((n) => window.__seen.toasts.slice(n), since);
}

export function toastCount(page) {
  return page.evaluate(() => window.__seen.toasts.length);
}

// Waits for a toast shown after `since` (a toastCount) whose whole text is want; an earlier
// toast, still shown or not, doesn't count, nor does a later one that only contains the text.
export async function toastSince(page, want, since, ms = 30000) {
  try {
    await page.waitForFunction(([w, n]) => {
      const match = w.text !== undefined ? (t) => t === w.text : (t) => new RegExp("^(?:" + w.source + ")$", w.flags).test(t);
      return window.__seen.toasts.slice(n).some(match);
    }, [wantForPage(want), since], { timeout: ms });
  } catch (e) {
    const seen = await toastsSince(page, since).catch((err) => [String(err)]);
    e.message += ` (waiting for the toast ${want} after toast ${since}; shown since: ${JSON.stringify(seen)})`;
    throw e;
  }
}

// Polls fn in the page until it answers true.
export function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: 30000, polling: 50 });
}

// Waits for a toast shown after `since` whose whole text is want (see toastSince), and then until
// it stands still (a toast moves aside from what it would cover).
export async function settledToast(page, want, since) {
  await toastSince(page, want, since);
  await until(page, () => {
    const r = document.getElementById("toast").getBoundingClientRect();
    const at = r.top + "," + r.left;
    const same = window.__toastAt === at;
    window.__toastAt = at;
    return same;
  });
}

// Does the action, then waits for the toast it raised: one shown after the action began whose
// whole text is want.
export async function toastAfter(page, want, action, ms = 30000) {
  const since = await toastCount(page);
  await action();
  await toastSince(page, want, since, ms);
}

// Holds every call of the bridge command on the page until release(); counts them and tells when
// the first arrived. With { answered: true } the program gets the call at once and only its
// answer is held back from the page (what the command did, and the events it sent, show first).
export async function hold(page, command, { answered: holdAnswer = false } = {}) {
  let release;
  const gate = new Promise((resolve) => {
    release = resolve;
  });
  let arrived;
  let answered;
  const state = {
    count: 0,
    arrived: new Promise((resolve) => {
      arrived = resolve;
    }),
    // With { answered: true }: the program has answered the first call (the page hasn't got it).
    answered: new Promise((resolve) => {
      answered = resolve;
    }),
    release,
  };
  await page.route("**/__elvarin/invoke/" + command, async (route) => {
    state.count++;
    arrived();
    if (holdAnswer) {
      const response = await route.fetch();
      answered();
      await gate;
      await route.fulfill({ response });
      return;
    }
    await gate;
    await route.continue();
  });
  return state;
}

// The number of draws the page has begun (data-draw). A test takes it before an action and waits
// for a draw past it: the mark of a draw before the action (the same screen, already on) must not
// pass for the draw the action brings.
export function drawCount(page) {
  return page.evaluate(() => Number(document.documentElement.dataset.draw || 0));
}

// Waits until the page has drawn the named screen in a draw past `since` (a drawCount). Without
// it, any draw passes: only for a page just loaded (openPage, reload), which has drawn nothing else.
export async function drawn(page, name, since = 0) {
  try {
    await page.waitForFunction(([n, after]) => {
      const d = document.documentElement.dataset;
      return d.ready === n && Number(d.draw) > after;
    }, [name, since], { timeout: 30000 });
  } catch (e) {
    // What the page showed instead, so that a failure says which wait it was.
    const seen = await page.evaluate(() => {
      const d = document.documentElement.dataset;
      return `ready ${d.ready ?? "(none)"}, draw ${d.draw}, ${document.visibilityState}`;
    }).catch((err) => String(err));
    e.message += ` (waiting for ${name} after draw ${since}; the page: ${seen})`;
    throw e;
  }
}

// Does the action, then waits until the page has taken a state document asked for after it began
// (the page's own count of get_state answers it took): what the page did with it is done by then.
export async function stateTakenAfter(page, action) {
  const asked = await page.evaluate(() => stateAsked);
  await action();
  await page.waitForFunction((n) => stateTaken > n, asked, { timeout: 30000 });
}

// Does the action, then waits until the page has drawn the named screen after it.
// An action that draws only once a bridge call it sends is answered (a change, then the page
// drawn afresh) names that command as `answer`: the draw waited for is then one begun after the
// page got the command's answer and, when the page asked for a state document after that answer,
// after it got that state document too. Any other draw of the same screen meanwhile (window
// focus and state events draw the Logins page, the Trash and the browser step again, from a
// state document asked for before the change) doesn't pass for it.
export async function drawnAfter(page, name, action, { answer } = {}) {
  const since = await drawCount(page);
  const calls = answer ? await page.evaluate(() => window.__seen.calls.length) : 0;
  await action();
  if (!answer) {
    await drawn(page, name, since);
    return;
  }
  const after = await answeredSince(page, answer, calls);
  await drawn(page, name, Math.max(since, after));
}

// The draw count from which the page's draw after `command`'s answer counts (see drawnAfter): the
// draw count when the first call of it made after `calls` (a count of calls) was answered, or when
// the first state document asked for after that answer came, if the page asked for one before
// drawing again. Waits for that answer.
async function answeredSince(page, command, calls, ms = 30000) {
  try {
    const handle = await page.waitForFunction(([cmd, n]) => {
      const all = window.__seen.calls;
      const i = all.findIndex((c, at) => at >= n && c.name === cmd);
      if (i < 0 || all[i].answered === null) return false;
      const done = all[i];
      const state = all.find((c, at) => at > i && c.name === "get_state" && c.asked > done.answered);
      if (!state) return done.answeredAt + 1;
      return state.answered === null ? false : state.answeredAt + 1;
    }, [command, calls], { timeout: ms });
    return (await handle.jsonValue()) - 1;
  } catch (e) {
    const seen = await page.evaluate((n) => window.__seen.calls.slice(n), calls).catch((err) => String(err));
    e.message += ` (waiting for the answer to ${command}; the page's calls since: ${JSON.stringify(seen)})`;
    throw e;
  }
}

// Waits until read() gives want (deep equality; a RegExp: a text it matches), reading again
// while it doesn't, up to the limit; then fails with what it read last. For what the page shows
// after an action whose effects come in steps (an answer, a state event, the draw after them).
export async function settled(read, want, message, ms = 15000) {
  const holds = (got) => {
    if (want instanceof RegExp) return typeof got === "string" && want.test(got);
    try {
      assert.deepEqual(got, want);
      return true;
    } catch {
      return false;
    }
  };
  const end = Date.now() + ms;
  for (;;) {
    const got = await read();
    if (holds(got)) return got;
    if (Date.now() > end) {
      if (want instanceof RegExp) assert.match(String(got), want, message);
      assert.deepEqual(got, want, message);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Waits until the element's whole text is want (a RegExp: matches it whole).
export async function hasText(locator, want, message) {
  const holds = wholeText(want);
  const end = Date.now() + 15000;
  for (;;) {
    const got = await locator.textContent();
    if (holds(got)) return got;
    if (Date.now() > end) assert.fail((message ? message + ": " : "") + `the text is ${JSON.stringify(got)}, not ${want}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Waits until one of the elements the locator finds has the whole text want (a RegExp: matches it
// whole): for a status line or an alert, which may be one of several of its kind on the screen.
export async function shows(locator, want, message, ms = 30000) {
  const holds = wholeText(want);
  const end = Date.now() + ms;
  for (;;) {
    const got = await locator.allTextContents();
    if (got.some(holds)) return;
    if (Date.now() > end) assert.fail((message ? message + ": " : "") + `shown ${JSON.stringify(got)}, not ${want}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A screenshot waits for the browser to make a frame: one that is slow to come says so, with the
// time it took (a page that draws all the time, or a browser starved of the processors).
export async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const start = Date.now();
  await page.screenshot({ path: path.join(SHOTS, name + ".png"), fullPage: false });
  const took = Date.now() - start;
  if (took > 5000) console.log(`# the screenshot ${name} took ${took} ms`);
}

// Sets up a vault directly through the bridge (for tests that start unlocked).
export async function vaultWith(h, logins = []) {
  await h.invoke("vault_create", { password: PASSWORD });
  await h.invoke("confirm_kit");
  await h.invoke("finish_browser_step");
  const ids = [];
  for (const l of logins) {
    ids.push(await h.invoke("save_entry", { entry: Object.assign({ websites: [], username: "", password: "", notes: "" }, l) }));
  }
  return ids;
}


export function tool(cmd, args, input) {
  return execFileSync(cmd, args, { input, maxBuffer: 64 << 20 });
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The Emergency Kit as printed: the text of the PDF and what the QR code in it reads back.
export async function printedKit(page) {
  const dir = tempDir("elvarin-kit-");
  try {
    const pdf = path.join(dir, "kit.pdf");
    fs.writeFileSync(pdf, await page.pdf({ format: "A4" }));
    const text = tool("pdftotext", ["-layout", pdf, "-"]).toString("utf8");
    tool("pdftoppm", ["-r", "150", "-png", "-f", "1", "-l", "1", pdf, path.join(dir, "page")]);
    const png = fs.readdirSync(dir).find((f) => f.endsWith(".png"));
    const scanned = tool("zbarimg", ["--quiet", "--raw", path.join(dir, png)]).toString("utf8").trim();
    const pages = Number(/Pages:\s+(\d+)/.exec(tool("pdfinfo", [pdf]).toString("utf8"))[1]);
    return { text, scanned, pages };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// A video for Chromium's fake camera: the QR code of the text, made by qrencode, on a grey frame.
export function qrVideo(text, file) {
  const png = file + ".png";
  tool("qrencode", ["-o", png, "-s", "8", "-m", "4", text]);
  const W = 640;
  const H = 480;
  const grey = tool("convert", [png, "-filter", "point", "-resize", "400x400", "-gravity", "center", "-background", "white",
    "-extent", W + "x" + H, "-colorspace", "Gray", "-depth", "8", "gray:-"]);
  const chroma = Buffer.alloc((W / 2) * (H / 2) * 2, 128);
  const frames = [Buffer.from(`YUV4MPEG2 W${W} H${H} F10:1 Ip A1:1 C420jpeg\n`)];
  for (let i = 0; i < 10; i++) frames.push(Buffer.from("FRAME\n"), grey, chroma);
  fs.writeFileSync(file, Buffer.concat(frames));
  fs.rmSync(png);
  return file;
}

// A row of the list pane (Logins, Trash or Settings) by its title.
export function row(page, title) {
  return page.locator(".list .item").filter({ has: page.locator(".tt").getByText(title, { exact: true }) });
}

// Waits until check() answers true (polling), for state that a page reaches after a bridge call.
export async function eventually(check, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}
