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

const root = path.resolve(process.argv[2] || path.join(__dirname, '../../../..'));
const {rate, detail} = require('./reference.js')(root);

const corpus = fs.readFileSync(path.join(__dirname, 'corpus.txt'), 'utf8').split('\n');
corpus.pop();  // after the final line feed

const lines = [];
corpus.forEach((pw, n) => {
  const sets = [0];
  if (n % 4 === 0) sets.push(1);
  if (n % 2 === 0) sets.push(2);
  for (const s of sets) {
    const r = rate(pw, s);
    const fields = [pw, s, String(r.guesses)];
    for (const m of r.sequence) fields.push([m.pattern, m.i, m.j, detail(m), String(m.guesses)].join('|'));
    lines.push(fields.join('\t'));
  }
});
fs.writeFileSync(path.join(__dirname, 'expected.tsv'), lines.join('\n') + '\n');
console.log(`${lines.length} ratings`);
