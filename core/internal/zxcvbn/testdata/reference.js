// The zxcvbn npm package (4.4.2, pinned in the lock file) as the estimator's tests use it: the
// reference year set to the estimator's fixed one, the program's fixed user inputs, the way the
// master-password rules rate a text (`master`) and the detail field of expected.tsv.
'use strict';
const path = require('path');

const REFERENCE_YEAR = 2026;
const USER_INPUTS = ['elvarin', 'el varin', 'password', 'master'];

module.exports = function reference(root) {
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
  // The rules' rating: the package's matches without its own years, years 1900 to 2099 instead, a
  // fixed order of matches.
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

  // inputs: 0 none, 1 the fixed ones, 2 as the master-password rules.
  function rate(pw, inputs) {
    return inputs === 2 ? master(pw) : zxcvbn(pw, inputs ? USER_INPUTS : []);
  }
  return {rate, detail};
};
