#!/usr/bin/env node
// Runs the zxcvbn npm package (the published algorithm's reference implementation) over
// corpus.txt and writes expected.tsv, which the estimator's test compares against. The reference
// year is set to the estimator's fixed one. Every fourth password is also rated with the
// program's fixed user inputs.
// Usage: node make_expected.js <repository root>
//
// expected.tsv, one line per rating, fields separated by tabs:
//   password, inputs (0 none, 1 the fixed ones, 2 as the master-password rules), guesses, then one field per match of the chosen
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
const matching = require(path.join(lib, 'matching.js'));

const DICTIONARY_ORDER = ['passwords', 'english_wikipedia', 'female_names', 'surnames', 'us_tv_and_film',
  'male_names', 'user_inputs'];
function rank(m) {
  if (m.pattern !== 'dictionary') return 28;
  let r = DICTIONARY_ORDER.indexOf(m.dictionary_name);
  if (r < 0) r = 7;
  return r + (m.l33t ? 16 : m.reversed ? 8 : 0);
}
function master(pw) {
  matching.set_user_input_dictionary(USER_INPUTS.map((s) => s.toLowerCase()));
  const ms = matching.omnimatch(pw).filter((m) => !(m.pattern === 'regex' && m.regex_name === 'recent_year'));
  const re = /19\d\d|20\d\d/g;
  let r;
  while ((r = re.exec(pw))) {
    ms.push({pattern: 'regex', regex_name: 'recent_year', token: r[0], i: r.index, j: r.index + 3, regex_match: r});
  }
  const sorted = ms.map((m, k) => [m, k])
      .sort((a, b) => a[0].i - b[0].i || a[0].j - b[0].j || rank(a[0]) - rank(b[0]) || a[1] - b[1])
      .map((x) => x[0]);
  return scoring.most_guessable_match_sequence(pw, sorted);
}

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
  const sets = [0];
  if (n % 4 === 0) sets.push(1);
  if (n % 2 === 0) sets.push(2);
  for (const s of sets) {
    const r = s === 2 ? master(pw) : zxcvbn(pw, s ? USER_INPUTS : []);
    const fields = [pw, s, String(r.guesses)];
    for (const m of r.sequence) fields.push([m.pattern, m.i, m.j, detail(m), String(m.guesses)].join('|'));
    lines.push(fields.join('\t'));
  }
});
fs.writeFileSync(path.join(__dirname, 'expected.tsv'), lines.join('\n') + '\n');
console.log(`${lines.length} ratings`);
