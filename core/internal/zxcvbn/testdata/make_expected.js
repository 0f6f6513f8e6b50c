#!/usr/bin/env node
// Runs the zxcvbn npm package (the published algorithm's reference implementation) over
// corpus.txt and writes expected.tsv, which the estimator's test compares against. The reference
// year is set to the estimator's fixed one. Every fourth password is also rated with the
// program's fixed user inputs.
// Usage: node make_expected.js <repository root>
//
// expected.tsv, one line per rating, fields separated by tabs:
//   password, inputs (0 none, 1 the fixed ones), guesses, then one field per match of the chosen
//   sequence: pattern|i|j|detail|guesses, where detail is
//     dictionary: name:reversed:l33t:rank    spatial: graph:turns:shifted_count
//     repeat: repeat_count:base_guesses       sequence: name:ascending
//     regex: name                             date: year:month:day:separator code
'use strict';
const fs = require('fs');
const path = require('path');

const REFERENCE_YEAR = 2026;
const USER_INPUTS = ['elvarin', 'el varin', 'password', 'master'];

const root = path.resolve(process.argv[2] || path.join(__dirname, '../../../..'));
const lib = path.join(root, 'node_modules/zxcvbn/lib');
const scoring = require(path.join(lib, 'scoring.js'));
scoring.REFERENCE_YEAR = REFERENCE_YEAR;
const zxcvbn = require(path.join(lib, 'main.js'));

const corpus = fs.readFileSync(path.join(__dirname, 'corpus.txt'), 'utf8').split('\n');
corpus.pop();  // after the final line feed

const b = (x) => (x ? 1 : 0);
function detail(m) {
  switch (m.pattern) {
    case 'dictionary': return [m.dictionary_name, b(m.reversed), b(m.l33t), m.rank].join(':');
    case 'spatial': return [m.graph, m.turns, m.shifted_count].join(':');
    case 'repeat': return [m.repeat_count, String(m.base_guesses)].join(':');
    case 'sequence': return [m.sequence_name, b(m.ascending)].join(':');
    case 'regex': return m.regex_name;
    case 'date': return [m.year, m.month, m.day, m.separator ? m.separator.charCodeAt(0) : 0].join(':');
    default: return '';
  }
}

const lines = [];
corpus.forEach((pw, n) => {
  const sets = n % 4 === 0 ? [0, 1] : [0];
  for (const s of sets) {
    const r = zxcvbn(pw, s ? USER_INPUTS : []);
    const fields = [pw, s, String(r.guesses)];
    for (const m of r.sequence) fields.push([m.pattern, m.i, m.j, detail(m), String(m.guesses)].join('|'));
    lines.push(fields.join('\t'));
  }
});
fs.writeFileSync(path.join(__dirname, 'expected.tsv'), lines.join('\n') + '\n');
console.log(`${lines.length} ratings`);
