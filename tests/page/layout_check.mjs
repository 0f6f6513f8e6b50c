// The layout check of the page tests: what a person would find broken on screen, read from the
// laid-out page. layoutProblems runs inside the page (page.evaluate) and answers a list of
// sentences, one per fault:
// - an element or a piece of text that sticks out of the box it sits in (a pane, a card, a
//   notice, a row, a button…) or out of a box that clips it, unless that box scrolls sideways by
//   design (tables) or ends its text in an ellipsis;
// - a box that scrolls sideways although it is not meant to, or a page wider than the window;
// - a control (button, field, link) outside the window where nothing scrolls it into view;
// - a list pane narrower than 270 or wider than 350 pixels;
// - a word broken between two letters although it would fit on one line of its box.
// The argument names the part of the page to look at (the screen, or the open dialog).

export function layoutProblems(rootSelector) {
  const BOXES = [
    ".sidebar", ".toolbar", ".list-pane", ".detail", ".page", ".gen-page", ".modal", ".lock-card", ".card", ".notice",
    ".ctx-menu", "#toast", ".item", ".frow", ".row", ".keep-row", ".gen-output", ".backup-folder", ".sync-device",
    ".benefit", ".browser-tile", ".conn-box", ".kit-key", ".share-line", ".pw-wrap", ".detail-head", ".pair-box",
    ".setup-qr", "button", "li", "p", "label", "h1", "h2", "h3", "td", "th",
  ].join(", ");
  const SIDEWAYS = ".tablewrap, textarea, select, input";
  const CONTROLS = "button, input, select, textarea, a[href]";
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const root = document.querySelector(rootSelector);
  const problems = [];
  const seen = new Set();
  // One sentence per fault: the same text or element against the same box is told once.
  const say = (text, key) => {
    if (!seen.has(key || text)) {
      seen.add(key || text);
      problems.push(text);
    }
  };
  // Elements found sticking out: what lies inside them is not told again.
  const offenders = new Set();
  const insideOffender = (el) => {
    for (let a = el; a; a = a.parentElement) if (offenders.has(a)) return true;
    return false;
  };
  const name = (el) => {
    let s = el.tagName.toLowerCase();
    if (el.id) s += "#" + el.id;
    if (typeof el.className === "string" && el.className.trim()) s += "." + el.className.trim().split(/\s+/).join(".");
    const text = (el.getAttribute("aria-label") || el.textContent || "").trim().replace(/\s+/g, " ");
    return text ? s + " “" + (text.length > 40 ? text.slice(0, 40) + "…" : text) + "”" : s;
  };
  const style = (el) => getComputedStyle(el);
  const hiddenEl = (el) => {
    for (let a = el; a && a !== document.body; a = a.parentElement) {
      if (a.classList.contains("sr-only") || a.tagName === "OPTION" || a.id === "print-root") return true;
      const s = style(a);
      if (s.display === "none" || s.visibility === "hidden") return true;
    }
    return false;
  };
  // The padding box of an element, in the window's coordinates.
  const inner = (el) => {
    const r = el.getBoundingClientRect();
    const s = style(el);
    return {
      left: r.left + parseFloat(s.borderLeftWidth), right: r.right - parseFloat(s.borderRightWidth),
      top: r.top + parseFloat(s.borderTopWidth), bottom: r.bottom - parseFloat(s.borderBottomWidth),
    };
  };
  const clipsX = (s) => s.overflowX !== "visible";
  const scrollsY = (s) => s.overflowY === "auto" || s.overflowY === "scroll";
  // A box that ends its text in an ellipsis, or after a number of lines, cuts it short by design.
  const ellipsis = (s) => (s.textOverflow === "ellipsis" && s.overflowX === "hidden") ||
    (s.webkitLineClamp && s.webkitLineClamp !== "none");

  // Checks one rectangle (an element's or a line of text) against the boxes around it.
  const within = (what, rect, from, el) => {
    let reachable = false; // a box that scrolls vertically lies between it and the window
    // How far the rectangle passes the box a on the axis (left/right or top/bottom); told when it does.
    const past = (a, low, high, fault) => {
      const b = inner(a);
      const out = Math.max(b[low] - rect[low], rect[high] - b[high]);
      if (out <= 1.5) return false;
      say(what + fault + name(a) + " (" + Math.round(out) + " px)", what + fault + name(a));
      if (el) offenders.add(el);
      return true;
    };
    for (let a = from; a && a !== document.documentElement; a = a.parentElement) {
      const s = style(a);
      if (a.matches(SIDEWAYS) || ellipsis(s)) return;
      if ((a.matches(BOXES) || clipsX(s)) && past(a, "left", "right", " sticks out of ")) return;
      if (!reachable && (s.overflowY === "hidden" || s.overflowY === "clip") && past(a, "top", "bottom", " is cut off by ")) {
        return;
      }
      if (scrollsY(s)) reachable = true;
      if (s.position === "fixed") break;
    }
  };

  const all = [root, ...root.querySelectorAll("*")];
  for (const el of all) {
    if (el instanceof SVGElement && el.tagName !== "svg") continue;
    if (hiddenEl(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    const s = style(el);
    if (el !== root && el.parentElement && !insideOffender(el.parentElement)) within(name(el), r, el.parentElement, el);
    // A box that scrolls sideways, though only tables and fields are meant to.
    if (clipsX(s) && s.overflowX !== "hidden" && !el.matches(SIDEWAYS) && el.scrollWidth > el.clientWidth + 1) {
      say(name(el) + " scrolls sideways (" + el.scrollWidth + " px of content in " + el.clientWidth + " px)");
    }
    if (el.matches(CONTROLS) && s.position !== "absolute" && (r.left < -1 || r.right > vw + 1)) {
      say(name(el) + " lies outside the window (" + Math.round(r.left) + " to " + Math.round(r.right) + " px of " + vw + ")");
    }
    if (el.classList.contains("list-pane") && (r.width < 269.5 || r.width > 350.5)) {
      say(name(el) + " is " + Math.round(r.width) + " px wide");
    }
  }
  if (document.documentElement.scrollWidth > vw + 1) {
    say("the page is " + document.documentElement.scrollWidth + " px wide in a window of " + vw);
  }
  if (style(document.body).overflowY === "hidden") {
    for (const el of root.querySelectorAll(CONTROLS)) {
      if (hiddenEl(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.height > 0 && style(el).position !== "absolute" && (r.top < -1 || r.bottom > vh + 1)) {
        let scrolled = false;
        for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) if (scrollsY(style(a))) scrolled = true;
        if (!scrolled) say(name(el) + " lies below the window, where nothing scrolls");
      }
    }
  }

  // The toast hides no control that could be seen where it stands.
  const toastEl = document.getElementById("toast");
  if (toastEl && !toastEl.hidden && toastEl.textContent) {
    const t = toastEl.getBoundingClientRect();
    const was = toastEl.style.visibility;
    toastEl.style.visibility = "hidden";
    for (const el of document.querySelectorAll(CONTROLS)) {
      const r = el.getBoundingClientRect();
      if (!r.width || r.left >= t.right || r.right <= t.left || r.top >= t.bottom || r.bottom <= t.top) continue;
      const x = Math.min(Math.max((r.left + r.right) / 2, t.left + 1), t.right - 1);
      const y = Math.min(Math.max((r.top + r.bottom) / 2, t.top + 1), t.bottom - 1);
      const at = document.elementFromPoint(x, y);
      if (at && (at === el || el.contains(at))) say("the toast covers " + name(el));
    }
    toastEl.style.visibility = was;
  }

  // Text: every line of it inside its boxes, and no word broken between letters where it fits.
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  const letter = /[\p{L}\p{N}]/u;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.data;
    if (!text.trim()) continue;
    const parent = node.parentElement;
    if (!parent || parent instanceof SVGElement || hiddenEl(parent) || insideOffender(parent)) continue;
    range.selectNodeContents(node);
    const snippet = "the text “" + (text.trim().length > 40 ? text.trim().slice(0, 40) + "…" : text.trim()) + "”";
    for (const r of range.getClientRects()) if (r.width > 0) within(snippet, r, parent);
    const words = /\S+/g;
    for (let m = words.exec(text); m; m = words.exec(text)) {
      if (m[0].length < 2) continue;
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      const rects = Array.from(range.getClientRects()).filter((r) => r.width > 0);
      if (rects.length < 2) continue;
      let prevTop = null;
      let broken = false;
      for (let i = 0; i < m[0].length; i++) {
        range.setStart(node, m.index + i);
        range.setEnd(node, m.index + i + 1);
        const top = range.getBoundingClientRect().top;
        if (prevTop !== null && top > prevTop + 2 && letter.test(m[0][i - 1]) && letter.test(m[0][i])) broken = true;
        prevTop = top;
      }
      if (!broken) continue;
      const width = rects.reduce((sum, r) => sum + r.width, 0);
      const box = parent.closest(BOXES.replace(/, (button|li|p|label|h1|h2|h3|td|th)\b/g, "")) || root;
      const b = inner(box);
      const s = style(box);
      let room = b.right - b.left - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      // A box on the way that is held to a width of its own (a table cell's text) is the room there is.
      for (let a = parent; a && a !== box; a = a.parentElement) {
        const max = parseFloat(style(a).maxWidth);
        if (max) room = Math.min(room, max);
      }
      if (width <= room) {
        say("the word “" + (m[0].length > 40 ? m[0].slice(0, 40) + "…" : m[0]) + "” is broken between letters though it fits " +
          name(box).split(" ")[0] + " (" + Math.round(width) + " of " + Math.round(room) + " px)");
      }
    }
  }
  return problems;
}

// Whether a text box shows its whole placeholder (in the page: the box's selector).
export function placeholderShown(selector) {
  const box = document.querySelector(selector);
  const s = getComputedStyle(box);
  const ctx = document.createElement("canvas").getContext("2d");
  ctx.font = s.font;
  const room = box.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
  return ctx.measureText(box.placeholder).width <= room;
}
