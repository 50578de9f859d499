// Prints what a setup's campaign did and what the checker found: operations
// by kind and outcome, faults by kind with their recovery times, and each
// check's verdict with how often its situation arose and the violations
// that broke it.
import { CHECKS, describe } from './checker.mjs';

const SHOWN_PER_CHECK = 5;

function tally(values) {
  const counts = new Map();
  for (const value of values) counts.set(value, (counts.get(value) ?? 0) + 1);
  return [...counts].sort().map(([value, count]) => `${value}: ${count}`).join(', ');
}

const seconds = (values) => {
  const known = values.filter((value) => value !== null && value !== undefined);
  return known.length === 0 ? '-' : `${Math.max(...known).toFixed(2)}`;
};

// "notes 512, exact-limits 3 (at least 5)": each situation's count, with
// its minimum where it fell short.
function counts(exercised, shortfalls) {
  const entries = Object.entries(exercised);
  for (const { situation } of shortfalls) {
    if (!(situation in exercised)) entries.push([situation, 0]);
  }
  if (entries.length === 0) return 'nothing counted';
  return entries.map(([situation, count]) => {
    const short = shortfalls.find((shortfall) => shortfall.situation === situation);
    return `${situation} ${count}${short ? ` (at least ${short.least})` : ''}`;
  }).join(', ');
}

// Logs what the campaign did and each check's verdict: passed, FAILED (with
// its violations), NOT EXERCISED (its situation arose less often than the
// setup promised) or not applicable (the setup never promised it), each
// with how often its situation arose.
export function report(history, results, verdicts, log, origin) {
  const kinds = [...new Set(history.ops.map((op) => op.kind))];
  log(`operations recorded and checked: ${history.ops.length}; notes created: ` +
    `${history.stats.notes}, of which ${history.stats.exactLimits} limited notes were viewed ` +
    'past their limit with no fault open');
  for (const kind of kinds) {
    const ops = history.ops.filter((op) => op.kind === kind);
    log(`  ${kind}: ${ops.length} (${tally(ops.map((op) =>
      (op.outcome === 'answered' ? op.status : op.outcome)))})`);
  }
  log('faults injected (kind, count, longest recovery to an answer on every instance, ' +
    'latest 503 after the end, longest wait for /healthz 200):');
  for (const kind of [...new Set(history.faults.map((fault) => fault.kind))]) {
    const faults = history.faults.filter((fault) => fault.kind === kind);
    const health = history.health.filter((probe) => probe.after.startsWith(`${kind} on `));
    log(`  ${kind}: ${faults.length}, ${seconds(faults.map((fault) => fault.recovery))} s, ` +
      `${seconds(faults.map((fault) => fault.last503))} s, ` +
      `${seconds(health.map((probe) => probe.seconds))} s`);
  }
  CHECKS.forEach((name, index) => {
    const { violations, exercised } = results[index];
    const { verdict, shortfalls } = verdicts[index];
    const said = verdict === 'failed' ? `FAILED, ${violations.length} violation(s)` :
      verdict === 'not exercised' ? 'NOT EXERCISED' : verdict;
    log(`check ${index + 1} (${name}): ${said}; exercised: ${counts(exercised, shortfalls)}`);
    for (const violation of violations.slice(0, SHOWN_PER_CHECK)) {
      console.log(describe(violation, history, origin));
    }
  });
}
