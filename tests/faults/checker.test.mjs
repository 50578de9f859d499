// The checker against small histories, each with one planted fault, beside
// the same history without it: every check must catch its fault and pass
// the clean history.
import assert from 'node:assert/strict';
import { describe as group, test } from 'node:test';
import { check, judge } from './lib/checker.mjs';
import { History } from './lib/history.mjs';

const SEALED = { sealed: 'digest-of-the-sealed-fields' };

// A history on instances a and b from time 0, built by a few verbs; times
// are in milliseconds from the start.
function story(build) {
  const history = new History();
  history.lifetimes = [{ instance: 'a', offset: 0, start: 0, end: null },
    { instance: 'b', offset: 0, start: 0, end: null }];
  let seq = 0;
  const op = (kind, start, fields) => {
    const record = { kind, instance: 'a', start, end: start + 10, outcome: 'answered', seq: seq++,
      ...fields };
    history.ops.push(record);
    return record;
  };
  const verbs = {
    create: (start, id, request = {}) => op('create', start, { status: 201,
      request: { ...SEALED, max_views: null, expires_in_days: null, ...request },
      body: { id, deletion_token: 't' } }),
    view: (start, id, status, fields = {}) => op('view', start, { note: id, status,
      body: status === 200 ? { ...SEALED } : { error: 'x', code: 'X' }, ...fields }),
    remove: (start, id, status, fields = {}) => op('delete', start, { note: id, status,
      right_token: true, ...fields }),
    fault: (kind, start, end, target = 'a') => history.faults.push({ kind, target, start, end }),
  };
  build({ ...verbs, history });
  return history;
}

// The checks' numbers (1 to 6) that found something in `history`.
function failing(history) {
  const results = check(history, { instances: ['a', 'b'], recoverySeconds: 5 });
  return results.flatMap(({ violations }, index) => (violations.length > 0 ? [index + 1] : []));
}

// Both instances answer within the recovery time after every fault.
const answerAfter = ({ view }, time, id = 'n') => {
  view(time, id, 200);
  view(time, id, 200, { instance: 'b' });
};

const cases = [
  ['a created note answers 404 without a delete', 1, ({ create, view }) => {
    create(0, 'n');
    view(100, 'n', 404, { phase: 'readback' });
  }, ({ create, view }) => {
    create(0, 'n');
    view(100, 'n', 200, { phase: 'readback' });
  }],
  ['a note is shown with other bytes', 1, ({ create, view }) => {
    create(0, 'n');
    view(100, 'n', 200).body.sealed = 'another-digest';
  }, null],
  ['a note answers 410 before its views were used up', 1, ({ create, view }) => {
    create(0, 'n', { max_views: 3 });
    view(100, 'n', 200);
    view(200, 'n', 410);
  }, ({ create, view }) => {
    create(0, 'n', { max_views: 1 });
    view(100, 'n', 200);
    view(200, 'n', 410);
  }],
  ['a one-day note answers 410 with no clock two days ahead', 1, ({ create, view }) => {
    create(0, 'n', { expires_in_days: 1 });
    view(1000, 'n', 410, { instance: 'b' });
  }, ({ create, view, history }) => {
    create(0, 'n', { expires_in_days: 1 });
    history.lifetimes.push({ instance: 'b', offset: 2 * 86400, start: 500, end: 2000 });
    view(1000, 'n', 410, { instance: 'b' });
  }],
  ['a one-view note is shown twice', 2, ({ create, view }) => {
    create(0, 'n', { max_views: 1 });
    view(100, 'n', 200);
    view(105, 'n', 200, { instance: 'b' });
  }, ({ create, view }) => {
    create(0, 'n', { max_views: 1 });
    view(100, 'n', 200);
    view(105, 'n', 410, { instance: 'b' });
  }],
  ['a three-view note is shown twice in four undisturbed views', 2, ({ create, view }) => {
    create(0, 'n', { max_views: 3 });
    view(100, 'n', 200);
    view(200, 'n', 200);
    view(300, 'n', 410);
    view(400, 'n', 410);
  }, null],
  ['a deleted note is shown again', 3, ({ create, view, remove }) => {
    create(0, 'n');
    remove(100, 'n', 204);
    view(200, 'n', 200);
  }, ({ create, view, remove }) => {
    create(0, 'n');
    remove(100, 'n', 204);
    view(200, 'n', 404);
  }],
  ['a 500 answer', 4, ({ create, view, fault }) => {
    create(0, 'n');
    fault('pg-stop-fast', 50, 150);
    view(100, 'n', 500);
    answerAfter({ view }, 200);
  }, ({ create, view, fault }) => {
    create(0, 'n');
    fault('pg-stop-fast', 50, 150);
    view(100, 'n', 503);
    answerAfter({ view }, 200);
  }],
  ['a 503 long after the fault ended', 4, ({ create, view, fault }) => {
    create(0, 'n');
    fault('pg-stop-fast', 50, 150);
    answerAfter({ view }, 200);
    view(60000, 'n', 503);
  }, null],
  ['an instance never answers again after a fault', 4, ({ create, view, fault }) => {
    create(0, 'n');
    fault('kill', 50, 150);
    view(200, 'n', 200, { instance: 'b' });
  }, null],
  ['an instance dies unasked', 5, ({ history }) => {
    history.exits.push({ instance: 'a', code: null, signal: 'SIGSEGV', expected: false });
  }, ({ history }) => {
    history.exits.push({ instance: 'a', code: null, signal: 'SIGKILL', expected: true });
  }],
  ['an instance stopped by the schedule exits with a failure', 5, ({ history }) => {
    history.exits.push({ instance: 'a', code: 1, signal: null, expected: true });
  }, null],
  ["an instance's health never returns", 5, ({ history }) => {
    history.health.push({ instance: 'a', after: 'kill on a', ok: false, seconds: 60, last: 503 });
  }, null],
  ['a full disk answers 500', 6, ({ create, view, fault }) => {
    fault('disk-full', 0, 1000);
    create(100, 'm').status = 500;
    answerAfter({ view }, 1100);
  }, ({ create, view, fault }) => {
    fault('disk-full', 0, 1000);
    Object.assign(create(100, 'm'), { status: 507, body: { error: 'full', code: 'STORAGE_FULL' } });
    create(1500, 'n');
    answerAfter({ view }, 1600);
  }],
  ['a full disk leaves a request hanging', 6, ({ create, view, fault }) => {
    fault('disk-full', 0, 1000);
    Object.assign(create(100, 'm'), { outcome: 'unknown', error: 'timeout' });
    create(1500, 'n');
    answerAfter({ view }, 1600);
  }, null],
];

group('each check catches its planted fault and passes the clean history', () => {
  for (const [name, number, planted, clean] of cases) {
    test(name, () => {
      const bad = story(planted);
      assert.ok(failing(bad).includes(number), `check ${number} missed it: ${failing(bad)}`);
      if (clean) assert.deepEqual(failing(story(clean)), []);
    });
  }
});

test('unknown outcomes may have taken effect: a timed-out delete explains a 404', () => {
  const history = story(({ create, view, remove, fault }) => {
    create(0, 'n');
    fault('link-stall', 50, 300);
    Object.assign(remove(100, 'n', undefined), { outcome: 'unknown', error: 'timeout', end: 250 });
    create(10, 'o');
    answerAfter({ view }, 400, 'o');
    view(500, 'n', 404, { phase: 'readback' });
  });
  assert.deepEqual(failing(history), []);
});

// A history where every check's situation arose once: a note read back, a
// one-view note raced past its limit with no fault open, a delete, a kill and
// a full disk (each lifted, with /healthz awaited) and a create while full.
const exercisedEverywhere = ({ create, view, remove, fault, history }) => {
  create(0, 'n');
  create(0, 'one', { max_views: 1 });
  create(0, 'p');
  view(100, 'one', 200);
  view(100, 'one', 410, { instance: 'b' });
  remove(200, 'n', 204);
  fault('kill', 1000, 1100);
  fault('disk-full', 2000, 2100);
  Object.assign(create(2050, 'full'), { status: 507, body: { error: 'full', code: 'FULL' } });
  answerAfter({ view }, 2200, 'p');
  history.health.push({ instance: 'a', after: 'kill on a', ok: true, seconds: 0.1, last: 200 });
  view(3000, 'p', 200, { phase: 'readback' });
};

// The verdicts on `history` when the setup promises `required`.
function verdicts(history, required) {
  return judge(check(history, { instances: ['a', 'b'], recoverySeconds: 5 }), required)
    .map(({ verdict }) => verdict);
}

const everyCheckOnce = [{ notes: 1 }, { 'limited-notes': 1, 'exact-limits': 1 }, { deletes: 1 },
  { 'fault:kill': 1, 'fault:disk-full': 1 }, { recoveries: 1 },
  { 'disk-full': 1, 'requests-while-full': 1 }];

group('a check passes only when its situation arose as often as the setup promised', () => {
  test('each situation is counted', () => {
    const results = check(story(exercisedEverywhere), { instances: ['a', 'b'],
      recoverySeconds: 5 });
    assert.deepEqual(results.map(({ violations }) => violations), [[], [], [], [], [], []]);
    assert.deepEqual(results.map(({ exercised }) => exercised), [
      { notes: 1 }, { 'limited-notes': 1, 'exact-limits': 1 }, { deletes: 1 },
      { 'fault:kill': 1, 'fault:disk-full': 1 }, { recoveries: 1 },
      { 'disk-full': 1, 'requests-while-full': 1 }]);
    assert.deepEqual(verdicts(story(exercisedEverywhere), everyCheckOnce),
      Array(6).fill('passed'));
  });

  // Each row: what is missing from the history, and the check that must
  // fail as not exercised because of it.
  const unexercised = [
    ['no note read back', 1, (history) => history.ops.pop()],
    ['no limited note past its limit with no fault open', 2,
      (history) => history.ops.splice(4, 1)],
    ['no delete answered', 3, (history) => { history.ops[5].status = 404; }],
    ['no fault of a promised kind', 4, (history) => history.faults.shift()],
    ['no wait for /healthz', 5, (history) => history.health.pop()],
    ['no full disk', 6, (history) => history.faults.pop()],
  ];
  for (const [name, number, remove] of unexercised) {
    test(`${name}: check ${number} is not exercised and fails`, () => {
      const history = story(exercisedEverywhere);
      remove(history);
      const results = check(history, { instances: ['a', 'b'], recoverySeconds: 5 });
      const judged = judge(results, everyCheckOnce);
      assert.equal(judged[number - 1].verdict, 'not exercised', name);
      assert.ok(judged[number - 1].failed);
      assert.deepEqual(results[number - 1].violations, []);
    });
  }

  test('a minimum above what arose fails too', () => {
    const required = structuredClone(everyCheckOnce);
    required[0].notes = 2;
    assert.equal(verdicts(story(exercisedEverywhere), required)[0], 'not exercised');
  });

  test('a check the setup does not promise is not applicable, neither passed nor failed', () => {
    const history = story(exercisedEverywhere);
    history.faults.pop();
    history.ops[6].status = 201;
    const required = [...everyCheckOnce.slice(0, 3), { 'fault:kill': 1 }, { recoveries: 1 }, null];
    const judged = judge(check(history, { instances: ['a', 'b'], recoverySeconds: 5 }), required);
    assert.deepEqual(judged.map(({ verdict }) => verdict),
      [...Array(5).fill('passed'), 'not applicable']);
    assert.ok(!judged[5].failed);
  });
});
