#!/usr/bin/env node
// Checks a history a campaign wrote (its folder's history.json) again,
// without rerunning it: node tests/faults/check.mjs HISTORY.json
import fs from 'node:fs';
import { RECOVERY_SECONDS, check } from './lib/checker.mjs';
import { History } from './lib/history.mjs';
import { report } from './lib/report.mjs';

const history = new History(JSON.parse(fs.readFileSync(process.argv[2], 'utf8')));
const instances = [...new Set(history.lifetimes.map((life) => life.instance))];
const results = check(history, { instances, recoverySeconds: RECOVERY_SECONDS });
report(history, results, (text) => console.log(text), history.origin);
process.exitCode = results.some((violations) => violations.length > 0) ? 1 : 0;
