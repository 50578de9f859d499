// Decides whether a recorded history is one the service's promises allow.
// Each check returns violations: a message and the few operations that
// together break the promise (the shortest stretch of history that shows it).
//
// An operation may have taken effect when it was answered with success, when
// its outcome is unknown (sent, no answer) or when it was answered 5xx (the
// database may have committed before the answer failed). Only an operation
// refused before it reached a service, or answered with a definite 4xx, is
// known to have done nothing.

// Seconds after a fault ends within which every instance must answer again,
// and within which a 503 still counts as the fault's.
export const RECOVERY_SECONDS = 15;
const SLACK_MS = 2000;  // clock rounding and scheduling between the processes

const mayHaveActed = (op) => op.outcome === 'unknown' ||
  (op.outcome === 'answered' && (op.status < 300 || op.status >= 500));
const answered = (op, status) => op.outcome === 'answered' && op.status === status;
const definite = (op) => op.outcome === 'answered' && op.status < 500;

// Faults as windows [start, end], the recovery time added after the end.
function windows(history, recoveryMs) {
  return history.faults.map((fault) => ({
    fault, start: fault.start, end: (fault.end ?? Infinity) + recoveryMs,
  }));
}

const overlaps = (op, window) => op.start <= window.end && op.end >= window.start;

// Every created note with what the history did to it.
function notesOf(history) {
  const notes = new Map();
  for (const op of history.ops) {
    if (op.kind === 'create' && answered(op, 201)) {
      notes.set(op.body.id, { id: op.body.id, create: op, views: [], deletes: [], takedowns: [] });
    }
  }
  for (const op of history.ops) {
    const note = notes.get(op.note);
    if (!note) continue;
    if (op.kind === 'view') note.views.push(op);
    else if (op.kind === 'delete') note.deletes.push(op);
    else if (op.kind === 'takedown') note.takedowns.push(op);
  }
  return notes;
}

// The earliest time at which some instance's clock (skewed or not) may have
// passed the note's expiry, after which it may answer "gone" everywhere (a
// skewed instance's purge erases it for all).
function expiredFrom(note, history) {
  const days = note.create.request.expires_in_days;
  if (!days) return Infinity;
  const shown = note.views.find((view) => answered(view, 200));
  let expiresAt = shown?.body?.expires_at;
  if (expiresAt === undefined) {
    const creator = offsetAt(history, note.create.instance, note.create.start);
    expiresAt = Math.floor(note.create.start / 1000) + creator + days * 86400;
  }
  let earliest = Infinity;
  for (const life of history.lifetimes) {
    const from = Math.max(life.start, (expiresAt - life.offset) * 1000);
    if (from <= (life.end ?? Infinity)) earliest = Math.min(earliest, from);
  }
  return earliest - SLACK_MS;
}

function offsetAt(history, instance, time) {
  const life = history.lifetimes.findLast((l) => l.instance === instance && l.start <= time);
  return life?.offset ?? 0;
}

// 1. Every create answered 201 reads back with its sealed bytes, unless the
// history shows it deleted, used up, expired or taken down.
function checkDurable(history, notes) {
  const violations = [];
  for (const note of notes.values()) {
    const { request } = note.create;
    const limit = request.max_views;
    const expiry = expiredFrom(note, history);
    for (const view of note.views) {
      const before = (op) => op.start <= view.end && op.outcome !== 'refused';
      if (answered(view, 200)) {
        if (view.body?.sealed !== request.sealed) {
          violations.push({ message: `note ${note.id} was shown with other sealed bytes`,
            ops: [note.create, view] });
        }
      } else if (answered(view, 404)) {
        if (!note.deletes.some((op) => op.right_token && before(op) && mayHaveActed(op))) {
          violations.push({ message: `note ${note.id} answered 404 but was never deleted: lost`,
            ops: [note.create, view] });
        }
      } else if (answered(view, 410)) {
        const counted = note.views.filter((op) => op !== view && before(op) && mayHaveActed(op));
        const usedUp = limit && counted.length >= limit;
        const takenDown = note.takedowns.some(before);
        if (!usedUp && !takenDown && expiry > view.end) {
          violations.push({
            message: `note ${note.id} answered 410 but was not used up, expired or taken ` +
              'down: lost',
            ops: [note.create, ...counted, view],
          });
        }
      }
    }
    const readBack = note.views.filter((view) => view.phase === 'readback');
    if (readBack.length > 0 && !readBack.some(definite)) {
      violations.push({ message: `note ${note.id} could not be read back after the faults`,
        ops: [note.create, ...readBack] });
    }
  }
  return violations;
}

// 2. Answered views never exceed a note's limit; with more attempts than the
// limit and no fault open, exactly the limit are answered.
function checkViewLimit(history, notes) {
  const violations = [];
  const faultWindows = windows(history, 0);
  for (const note of notes.values()) {
    const limit = note.create.request.max_views;
    if (!limit) continue;
    const shown = note.views.filter((view) => answered(view, 200));
    if (shown.length > limit) {
      violations.push({
        message: `note ${note.id} with a limit of ${limit} views was shown ${shown.length} times`,
        ops: [note.create, ...shown],
      });
      continue;
    }
    const attempts = note.views.filter((view) => view.outcome !== 'refused');
    const undisturbed = attempts.length > limit && attempts.every(definite) &&
      !attempts.some((view) => faultWindows.some((window) => overlaps(view, window))) &&
      !note.deletes.some((op) => op.right_token && op.outcome !== 'refused') &&
      !note.takedowns.some((op) => op.outcome !== 'refused') &&
      expiredFrom(note, history) > Math.max(...attempts.map((view) => view.end));
    if (undisturbed) ++history.stats.exactLimits;
    if (undisturbed && shown.length !== limit) {
      violations.push({
        message: `note ${note.id} with a limit of ${limit} views was shown ${shown.length} ` +
          `times in ${attempts.length} attempts with no fault open`,
        ops: [note.create, ...attempts],
      });
    }
  }
  return violations;
}

// 3. After a delete was answered, the note is never shown again (nor deleted again).
function checkDeleted(notes) {
  const violations = [];
  for (const note of notes.values()) {
    for (const deleted of note.deletes.filter((op) => answered(op, 204))) {
      const after = [...note.views.filter((view) => answered(view, 200)),
        ...note.deletes.filter((op) => op !== deleted && answered(op, 204))]
          .filter((op) => op.start > deleted.end);
      for (const op of after) {
        const what = op.kind === 'view' ? 'shown' : 'deleted again';
        violations.push({ message: `note ${note.id} was ${what} after its delete was answered`,
          ops: [note.create, deleted, op] });
      }
    }
  }
  return violations;
}

// For every fault that ended: seconds from its end to the first answered,
// non-5xx request on every instance (null when an instance never answered),
// and to the end of the last 503 answered before the next fault.
function measureRecovery(history, instances) {
  history.faults.forEach((fault, index) => {
    if (fault.end === null) return;
    const after = instances.map((instance) => history.ops.find((op) =>
      op.instance === instance && op.start >= fault.end && definite(op)));
    fault.recovery = after.every(Boolean) ?
      Math.max(0, ...after.map((op) => op.end - fault.end)) / 1000 :
      null;
    const next = history.faults[index + 1]?.start ?? Infinity;
    fault.last503 = history.ops.reduce((latest, op) =>
      (answered(op, 503) && op.end > fault.end && op.end < next ?
        Math.max(latest, op.end - fault.end) : latest), 0) / 1000;
  });
}

// 4. No answer is a 500; 503 only while a fault is open or within the
// recovery time after it; every fault recovered within that time; no request
// outside a fault went unanswered.
function checkAvailable(history, recoveryMs) {
  const violations = [];
  const faultWindows = windows(history, recoveryMs);
  const inFault = (op) => faultWindows.some((window) => overlaps(op, window));
  const diskFull = (op) => history.faults.some((fault) => fault.kind === 'disk-full' &&
    overlaps(op, { start: fault.start, end: fault.end ?? Infinity }));
  for (const op of history.ops) {
    if (op.instance === 'admin') continue;
    if (op.outcome === 'answered' && op.status >= 500) {
      const allowed = op.status === 503 || (op.status === 507 && diskFull(op));
      if (!allowed) {
        violations.push({ message: `${op.kind} answered ${op.status}`, ops: [op] });
      } else if (!inFault(op)) {
        violations.push({ message: `${op.kind} answered ${op.status} with no fault open`,
          ops: [op] });
      }
    } else if (op.outcome === 'unknown' && !inFault(op)) {
      violations.push({ message: `${op.kind} got no answer (${op.error}) with no fault open`,
        ops: [op] });
    }
  }
  for (const fault of history.faults) {
    if (fault.end !== null && (fault.recovery === null || fault.recovery * 1000 > recoveryMs)) {
      violations.push({
        message: `${fault.kind} on ${fault.target}: not every instance answered within ` +
          `${recoveryMs / 1000} s of its end (${fault.recovery ?? 'never'})`,
        ops: [], faults: [fault],
      });
    }
  }
  return violations;
}

// 5. No instance died unless the schedule stopped it, a stop asked for
// ended cleanly, and every instance's health returned to 200 by itself.
function checkInstances(history) {
  const violations = [];
  for (const exit of history.exits) {
    if (!exit.expected) {
      violations.push({ message: `${exit.instance} died (code ${exit.code}, signal ` +
        `${exit.signal}) without the schedule stopping it`, ops: [] });
    } else if (exit.signal === null && exit.code !== 0) {
      violations.push({ message: `${exit.instance} was stopped and exited with status ${exit.code}`,
        ops: [] });
    }
  }
  for (const probe of history.health.filter((probe) => !probe.ok)) {
    violations.push({ message: `${probe.instance}'s /healthz did not return to 200 after ` +
      `${probe.after} (last: ${probe.last})`, ops: [] });
  }
  return violations;
}

// 6. A full file system gets a clear answer (507 or 503 with an ApiError,
// never a 500, never a hang), and the service serves again once freed.
function checkFullDisk(history, recoveryMs) {
  const violations = [];
  for (const fault of history.faults.filter((f) => f.kind === 'disk-full')) {
    const window = { start: fault.start, end: fault.end ?? Infinity };
    const during = history.ops.filter((op) => op.instance === fault.target && overlaps(op, window));
    for (const op of during) {
      if (op.outcome === 'unknown') {
        violations.push({ message: `${op.kind} got no answer (${op.error}) while the disk was full`,
          ops: [op] });
      } else if (op.outcome === 'answered' && op.status >= 500) {
        const clear = (op.status === 503 || op.status === 507) &&
          typeof op.body?.error === 'string' && typeof op.body?.code === 'string';
        if (!clear) {
          violations.push({
            message: `${op.kind} answered ${op.status} while the disk was full, not a 507 or ` +
              '503 with an ApiError',
            ops: [op],
          });
        }
      }
    }
    if (fault.end !== null && (fault.recovery === null || fault.recovery * 1000 > recoveryMs)) {
      violations.push({ message: `${fault.target} did not serve again within ` +
        `${recoveryMs / 1000} s of the space being freed`, ops: [], faults: [fault] });
    }
  }
  return violations;
}

export const CHECKS = [
  'acknowledged notes read back', 'view limits hold', 'deleted notes stay deleted',
  'no 500, 503 only in or near faults', 'instances survive and recover',
  'a full disk gets a clear answer',
];

// How often each check's situation arose in the history, by name: a check
// with no violations proves nothing unless these are above zero.
//   1. notes: created notes read back after the faults
//   2. limited-notes: notes with a view limit viewed at least once;
//      exact-limits: such notes viewed past their limit with no fault open
//   3. deletes: deletes answered 204
//   4. fault:<kind>: faults of each kind injected and lifted
//   5. recoveries: waits for an instance's /healthz after a fault
//   6. disk-full: full-disk faults lifted; requests-while-full: requests
//      that reached the instance while its disk was full
function exercised(history, notes) {
  const counted = (items, predicate) => items.filter(predicate).length;
  const faults = {};
  for (const fault of history.faults.filter((f) => f.end !== null)) {
    faults[`fault:${fault.kind}`] = (faults[`fault:${fault.kind}`] ?? 0) + 1;
  }
  const full = history.faults.filter((f) => f.kind === 'disk-full');
  const whileFull = counted(history.ops, (op) => op.instance !== 'admin' &&
    op.outcome !== 'refused' && full.some((fault) => op.instance === fault.target &&
      overlaps(op, { start: fault.start, end: fault.end ?? Infinity })));
  const all = [...notes.values()];
  return [
    { notes: counted(all, (note) => note.views.some((view) => view.phase === 'readback')) },
    {
      'limited-notes': counted(all, (note) => note.create.request.max_views &&
        note.views.some((view) => view.outcome !== 'refused')),
      'exact-limits': history.stats.exactLimits,
    },
    { deletes: counted(history.ops, (op) => op.kind === 'delete' && answered(op, 204)) },
    faults,
    { recoveries: history.health.length },
    { 'disk-full': counted(full, (fault) => fault.end !== null), 'requests-while-full': whileFull },
  ];
}

// Runs every check; returns one result per check, in the order of
// CHECKS: its violations, and how often its situation arose (`exercised`).
// `instances` names the service instances of the history.
export function check(history, { instances, recoverySeconds }) {
  const recoveryMs = recoverySeconds * 1000;
  measureRecovery(history, instances);
  const notes = notesOf(history);
  history.stats = { notes: notes.size, exactLimits: 0 };
  const violations = [
    checkDurable(history, notes),
    checkViewLimit(history, notes),
    checkDeleted(notes),
    checkAvailable(history, recoveryMs),
    checkInstances(history),
    checkFullDisk(history, recoveryMs),
  ];
  const counts = exercised(history, notes);
  return violations.map((found, index) => ({ violations: found, exercised: counts[index] }));
}

// The verdict on each check: `required` holds, per check, the least count of
// each situation the setup promised (situations as exercised() names them),
// or null when the setup does not promise that check at all (a full disk on
// PostgreSQL). A promised check passes only with no violations and every
// situation at its minimum; a check seen too seldom is 'not exercised' and
// fails, since passing it would claim what was never tried.
export function judge(results, required) {
  return results.map(({ violations, exercised: counts }, index) => {
    const minimums = required[index];
    if (violations.length > 0) return { verdict: 'failed', failed: true, shortfalls: [] };
    if (minimums === null) return { verdict: 'not applicable', failed: false, shortfalls: [] };
    const shortfalls = Object.entries(minimums)
      .filter(([situation, least]) => (counts[situation] ?? 0) < least)
      .map(([situation, least]) => ({ situation, count: counts[situation] ?? 0, least }));
    return shortfalls.length > 0 ?
      { verdict: 'not exercised', failed: true, shortfalls } :
      { verdict: 'passed', failed: false, shortfalls };
  });
}

// A violation as text: its message, the operations that show it in time
// order and the faults open around them, times in seconds from `origin`.
export function describe(violation, history, origin) {
  const at = (time) => ((time - origin) / 1000).toFixed(3);
  const lines = [`  ${violation.message}`];
  const ops = [...violation.ops].sort((a, b) => a.start - b.start);
  for (const op of ops) {
    const result = op.outcome === 'answered' ? `${op.status}` : `${op.outcome} (${op.error})`;
    lines.push(`    ${at(op.start)}..${at(op.end)} #${op.seq} ${op.instance} ${op.kind}` +
      `${op.note ? ` ${op.note}` : ''}${op.right_token === false ? ' (wrong token)' : ''}` +
      `${op.phase === 'readback' ? ' (read back)' : ''} -> ${result}`);
  }
  const span = ops.length > 0 ?
    { start: ops[0].start, end: Math.max(...ops.map((op) => op.end)) } :
    null;
  const faults = violation.faults ?? (span ? history.faults.filter((fault) =>
    overlaps(span, { start: fault.start, end: fault.end ?? Infinity })) : []);
  for (const fault of faults) {
    const end = fault.end === null ? 'open' : at(fault.end);
    lines.push(`    fault ${fault.kind} on ${fault.target}: ${at(fault.start)}..${end}`);
  }
  return lines.join('\n');
}
