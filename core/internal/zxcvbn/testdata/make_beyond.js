#!/usr/bin/env node
// Writes beyond.tsv: what the zxcvbn npm package (4.4.2) answers for texts beyond ASCII and texts
// longer than the 256 bytes that the estimator's matchers look at, in the layout of expected.tsv
// (see make_expected.js), each text rated with no user inputs (0) and as the master-password rules
// rate it (2). Positions are turned into UTF-8 byte offsets.
//
// The reference works on a JavaScript string, so it is used in one of three ways:
//   text      on the text itself, which JavaScript sees character for character as the estimator
//             does (every character in the Basic Multilingual Plane);
//   stand-in  on another text with a character for each of the text's, where each character beyond
//             the Basic Multilingual Plane (which JavaScript counts twice, as two halves) is
//             replaced by one that it counts once and that the matchers treat alike (no word, key,
//             digit or letter of A-Z); positions are mapped back character by character;
//   scaled    for a unit repeated so many times that the reference would take minutes (its repeat
//             matcher tries every length of the repeated part): the reference rates the unit twice,
//             which gives the unit's guesses, and the text is one repeat match, the unit's guesses
//             times the count, plus 1 for a sequence of one match.
// Usage: node make_beyond.js <repository root>
'use strict';
const fs = require('fs');
const path = require('path');

const root = path.resolve(process.argv[2] || path.join(__dirname, '../../../..'));
const {rate, detail} = require('./reference.js')(root);

const times = (s, n) => s.repeat(n);
let cjk = '';
for (let c = 0x4e00; c < 0x4e00 + 100; ++c) cjk += String.fromCharCode(c);

// 50 CJK ideographs, each at least 6 code points from the one before it (no sequence).
let scattered = '';
for (let k = 0, c = 0x4e00; k < 50; ++k) {
  c = 0x4e00 + ((c - 0x4e00) * 37 + 101) % 2000;
  scattered += String.fromCharCode(c);
}

const cases = [
  // The Russian word for password, twice.
  {text: 'парольпароль'},
  {text: 'пароль'},
  {text: 'Пароль2024!'},
  {text: '日本日本日本'},
  {text: 'абвгдежзийкл'},
  {text: 'ΑΒΓΔΕΖΗΘ'},
  {text: 'passwordпароль'},
  {text: 'ñandú1987'},
  {text: 'Straße1234'},
  {text: 'éééééé'},
  // © and é end in the same byte.
  {text: '©ééé'},
  {text: 'Mañana Mañana'},
  {text: 'qwertyй'},
  {text: 'ü'},
  {text: 'жжж123456'},
  {text: '😀😀😀', standIn: 'ééé'},
  {text: '😀😁😂😃😄', standIn: 'ÀÁÂÃÄ'},
  {text: '🔑🔑password', standIn: 'éépassword'},
  // 263 letters a: the seven past the first 256 bytes must not count as random.
  {text: times('a', 263)},
  {text: times('abc', 100)},
  {text: 'password' + times('1', 300)},
  {text: times('a', 300) + times('b', 300)},
  {text: times('qwertyuiop', 30)},
  {text: times('correct horse battery staple ', 10)},
  {text: times('Tr0ub4dor&3', 30)},
  {text: cjk},
  {text: times('é', 300)},
  {text: times('пароль', 50)},
  {text: times('😀', 100), standIn: times('é', 100)},
  {text: times('1', 5000), unit: '1'},
  {text: times('пароль', 1000), unit: 'пароль'},
  // Units longer than 128 bytes: a word and a run of digits (once rated Strong), the run split
  // around the word, one letter and a run, and CJK characters with no sequence among them.
  {text: times('password' + times('1', 121), 2)},
  {text: times(times('1', 60) + 'password' + times('1', 61), 2)},
  {text: 'xy' + times('x' + times('1', 128), 2) + 'z'},
  {text: times(scattered, 2)},
  {text: times('password' + times('1', 121), 1000), unit: 'password' + times('1', 121)},
];

// Byte offset of each character of a text (and of its end).
function offsets(text) {
  const out = [];
  let b = 0;
  for (const ch of text) {
    out.push(b);
    b += Buffer.byteLength(ch);
  }
  out.push(b);
  return out;
}

const lines = [];
for (const c of cases) {
  for (const inputs of [0, 2]) {
    let guesses;
    let fields;
    if (c.unit) {
      const twice = rate(c.unit + c.unit, inputs);
      const m = twice.sequence[0];
      if (twice.sequence.length !== 1 || m.pattern !== 'repeat' || m.base_token !== c.unit) {
        throw new Error('the unit twice is not one repeat: ' + c.unit);
      }
      const count = [...c.text].length / [...c.unit].length;
      const g = m.base_guesses * count;
      guesses = g + 1;
      fields = [['repeat', 0, Buffer.byteLength(c.text) - 1, [count, String(m.base_guesses)].join(':'), String(g)].join('|')];
    } else {
      const rated = c.standIn || c.text;
      if (c.standIn && [...c.standIn].length !== [...c.text].length) throw new Error('stand-in length: ' + c.text);
      // UTF-16 index of the rated text -> character index -> byte offset in the text.
      const units = [];
      let k = 0;
      for (const ch of rated) {
        for (let u = 0; u < ch.length; ++u) units.push(k);
        ++k;
      }
      units.push(k);
      const at = offsets(c.text);
      const r = rate(rated, inputs);
      guesses = r.guesses;
      fields = r.sequence.map((m) =>
        [m.pattern, at[units[m.i]], at[units[m.j + 1]] - 1, detail(m), String(m.guesses)].join('|'));
    }
    lines.push([c.text, inputs, String(guesses), ...fields].join('\t'));
  }
}
fs.writeFileSync(path.join(__dirname, 'beyond.tsv'), lines.join('\n') + '\n');
console.log(`${lines.length} ratings`);
