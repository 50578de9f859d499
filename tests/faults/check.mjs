#!/usr/bin/env node
// Checks a history a campaign wrote (its folder's history.json) again,
// without rerunning it, against the minimums that campaign promised:
// node tests/faults/check.mjs HISTORY.json
import fs from 'node:fs';
import { RECOVERY_SECONDS, check, judge } from './lib/checker.mjs';
import { History } from './lib/history.mjs';
import { report } from './lib/report.mjs';

const history = new History(JSON.parse(fs.readFileSync(process.argv[2], 'utf8')));
const instances = [...new Set(history.lifetimes.map((life) => life.instance))];
const results = check(history, { instances, recoverySeconds: RECOVERY_SECONDS });
// Judged by what its campaign promised; a history without that record is
// held to every check having arisen at least once.
const required = history.required ?? results.map(({ exercised }) =>
  Object.fromEntries(Object.keys(exercised).map((situation) => [situation, 1])));
const verdicts = judge(results, required);
report(history, results, verdicts, (text) => console.log(text), history.origin);
process.exitCode = verdicts.some(({ failed }) => failed) ? 1 : 0;
