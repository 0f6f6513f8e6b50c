#!/usr/bin/env node
// Writes corpus.txt: a fixed set of ASCII passwords for comparing the estimator with the zxcvbn
// npm package (common passwords, keyboard walks, dates, l33t, repeats, sequences, random text).
// Deterministic: the same script always writes the same file.
// Usage: node make_corpus.js <repository root>
'use strict';
const fs = require('fs');
const path = require('path');

const root = path.resolve(process.argv[2] || path.join(__dirname, '../../../..'));
const graphs = require(path.join(root, 'node_modules/zxcvbn/lib/adjacency_graphs.js'));
const lists = require(path.join(root, 'node_modules/zxcvbn/lib/frequency_lists.js'));
const common = fs.readFileSync(path.join(root, 'core/masterpw/data/common-passwords-10k.txt'), 'utf8')
    .split('\n').filter((l) => l.length > 0);
const effWords = fs.readFileSync(path.join(root, 'core/generator/data/eff-short-wordlist-1.txt'), 'utf8')
    .split('\n').filter((l) => l.length > 0).map((l) => l.split('\t')[1]);

// xorshift32, seeded
let state = 0x2545f491;
function rnd() {
  state ^= state << 13; state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5; state >>>= 0;
  return state / 4294967296;
}
const below = (n) => Math.floor(rnd() * n);
const pick = (a) => a[below(a.length)];

const out = new Set();
// Words that name properties of every JavaScript object make the reference count a function as a
// rank; such texts are left out.
const add = (pw) => {
  if (/[\t\n\r]/.test(pw) || !/^[\x20-\x7e]*$/.test(pw)) return;
  if (/constructor|__proto__/i.test(pw)) return;
  out.add(pw);
};

// 1. Common passwords, most common first, and a spread from further down.
common.slice(0, 700).forEach(add);
for (let k = 0; k < 200; k++) add(common[700 + below(common.length - 700)]);

// 2. Words with the usual decorations: capitals, digits, years, symbols, l33t, reversal.
const l33t = {a: ['4', '@'], b: ['8'], c: ['(', '{', '[', '<'], e: ['3'], g: ['6', '9'], i: ['1', '!', '|'],
  l: ['1', '|', '7'], o: ['0'], s: ['$', '5'], t: ['+', '7'], x: ['%'], z: ['2']};
const sources = [lists.passwords, lists.english_wikipedia, lists.female_names, lists.surnames,
  lists.us_tv_and_film, lists.male_names];
function word() {
  const list = pick(sources);
  return list[below(Math.min(list.length, 5000))];
}
function decorate(w) {
  switch (below(9)) {
    case 0: return w[0].toUpperCase() + w.slice(1);
    case 1: return w.toUpperCase();
    case 2: return w + below(100);
    case 3: return w + (1900 + below(200));
    case 4: return w + pick(['!', '?', '#', '$', '1!', '123', '.']);
    case 5: return w.split('').reverse().join('');
    case 6: return w.slice(0, -1) + w.slice(-1).toUpperCase();
    case 7: return w.split('').map((c) => (rnd() < 0.3 ? c.toUpperCase() : c)).join('');
    default: return w;
  }
}
function leet(w, p) {
  return w.split('').map((c) => (l33t[c] && rnd() < p ? pick(l33t[c]) : c)).join('');
}
for (let k = 0; k < 350; k++) add(decorate(word()));
for (let k = 0; k < 350; k++) add(decorate(leet(word(), 0.3 + rnd() * 0.7)));
for (let k = 0; k < 60; k++) add(leet(pick(common.slice(0, 2000)), 1));

// 3. Keyboard walks on each graph, some with shifted keys.
const graphNames = Object.keys(graphs);
for (let k = 0; k < 350; k++) {
  const g = graphs[pick(graphNames)];
  const keys = Object.keys(g);
  let cur = pick(keys);
  let s = cur;
  const len = 3 + below(14);
  let dir = below(6);
  while (s.length < len) {
    const adj = g[cur];
    if (rnd() < 0.3) dir = below(adj.length);
    let next = adj[dir];
    if (!next) { next = adj.filter((a) => a); if (!next.length) break; next = pick(next); }
    const shifted = next.length > 1 && rnd() < 0.15;
    const ch = shifted ? next[1] : next[0];
    s += ch;
    cur = ch;
    if (!g[cur]) cur = next[0];
  }
  add(rnd() < 0.2 ? decorate(s) : s);
}
['qwerty', 'qwertyuiop', 'asdfghjkl', 'zxcvbnm', '1qaz2wsx', 'qazwsx', '!QAZ2wsx', 'poiuytrewq', '741852963',
  '159753', '789456123', 'aoeuidhtns', '1q2w3e4r5t', 'zaq12wsx', 'QWERTY123', 'asdf;lkj', '-=[];,./'].forEach(add);

// 4. Dates and years in many forms.
const seps = ['', '', '/', '-', '.', '_', ' ', '\\'];
for (let k = 0; k < 350; k++) {
  const y = 1900 + below(200);
  const m = 1 + below(12);
  const d = 1 + below(31);
  const pad = (n) => (rnd() < 0.5 && n < 10 ? '0' + n : String(n));
  const yy = rnd() < 0.4 ? String(y).slice(2) : String(y);
  const sep = pick(seps);
  let parts;
  switch (below(3)) {
    case 0: parts = [pad(d), pad(m), yy]; break;
    case 1: parts = [pad(m), pad(d), yy]; break;
    default: parts = [yy, pad(m), pad(d)];
  }
  let s = parts.join(sep);
  if (rnd() < 0.3) s = word() + s;
  if (rnd() < 0.2) s = s + pick(['!', 'x', '#1']);
  add(s);
}
for (let k = 0; k < 60; k++) add(String(1900 + below(200)));

// 5. Repeats of letters, digits, words and random units.
for (let k = 0; k < 350; k++) {
  let unit;
  switch (below(4)) {
    case 0: unit = pick('abcdefghijklmnopqrstuvwxyz0123456789!@#'.split('')); break;
    case 1: unit = word().slice(0, 1 + below(5)); break;
    case 2: unit = String(below(1000)); break;
    default: unit = Array.from({length: 2 + below(4)}, () => String.fromCharCode(33 + below(94))).join('');
  }
  let s = unit.repeat(2 + below(6));
  if (rnd() < 0.3) s = word() + s;
  if (rnd() < 0.3) s = s + below(100);
  add(s);
}

// 6. Sequences, ascending and descending, with skips.
const alphabets = ['abcdefghijklmnopqrstuvwxyz', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', '0123456789'];
for (let k = 0; k < 200; k++) {
  const a = pick(alphabets);
  const step = (1 + below(3)) * (rnd() < 0.3 ? -1 : 1);
  let i = below(a.length);
  let s = '';
  const len = 2 + below(10);
  while (s.length < len && i >= 0 && i < a.length) { s += a[i]; i += step; }
  if (rnd() < 0.4) s = decorate(word()) + s;
  add(s);
}

// 7. Random text over printable ASCII and over smaller alphabets.
for (let k = 0; k < 400; k++) {
  const len = 1 + below(40);
  const alpha = pick([
    ' !"#$%&\'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~',
    'abcdefghijklmnopqrstuvwxyz', 'abcdefghijklmnopqrstuvwxyz0123456789', '0123456789', 'aeiou13$@']);
  add(Array.from({length: len}, () => alpha[below(alpha.length)]).join(''));
}

// 8. Phrases of words, also the generator's passphrases, and words joined to numbers and names.
for (let k = 0; k < 250; k++) {
  const n = 2 + below(4);
  const ws = Array.from({length: n}, () => (rnd() < 0.5 ? pick(effWords) : word()));
  const sep = pick(['', ' ', '-', '.', '_']);
  let s = ws.join(sep);
  if (rnd() < 0.5) s += pick(['', '1', '42', '!', '2019', '#']);
  add(s);
}
for (let k = 0; k < 150; k++) {
  const ws = Array.from({length: 4}, () => pick(effWords));
  ws.splice(below(5), 0, String(10 + below(90)));
  add(ws.join(' ') + pick('~!@#$%^&*?'.split('')));
}

// 9. Texts that name the program or its fixed words, and a few long ones.
['elvarin', 'Elvarin2024', 'elvarin1987!', 'el varin', 'ElVarin', 'masterpassword', 'MasterPassword1',
  'password master', 'nirav le', 'elvarinmaster', 'Master-Elvarin-2031', 'p4ssw0rd', 'P@$$w0rd!', 'correcthorsebatterystaple',
  'Tr0ub4dor&3', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'abcabcabcabcabcabcabcabcabcabc',
  'qwertyqwertyqwertyqwerty', '1234567890123456789012345678901234567890', '', 'a', 'ab', '!', '  ', 'x y z'].forEach(add);
for (let k = 0; k < 40; k++) {
  let s = '';
  while (s.length < 60 + below(60)) s += pick([word(), String(below(10000)), pick(['!', ' ', '-']), leet(word(), 0.5)]);
  add(s);
}

const lines = [...out];
fs.writeFileSync(path.join(__dirname, 'corpus.txt'), lines.join('\n') + '\n');
console.log(`${lines.length} passwords`);
