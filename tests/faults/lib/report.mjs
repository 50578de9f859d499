// Prints what a setup's campaign did and what the checker found: operations
// by kind and outcome, faults by kind with their recovery times, and each
// check's verdict with the violations that broke it.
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

export function report(history, results, log, origin) {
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
    const violations = results[index];
    log(`check ${index + 1} (${name}): ${violations.length === 0 ? 'passed' :
      `FAILED, ${violations.length} violation(s)`}`);
    for (const violation of violations.slice(0, SHOWN_PER_CHECK)) {
      console.log(describe(violation, history, origin));
    }
  });
}
