#!/usr/bin/env node
// The fault campaign: a workload from several clients against quorrel-server
// instances while faults are injected on a schedule, every operation
// recorded, and the recorded history checked against the service's promises
// afterwards. Two setups run one after the other: three instances on one
// PostgreSQL (each reaching it through a fault proxy of its own), and one
// instance on SQLite on a small file system of its own.
//
//   node tests/faults/campaign.mjs --server build/server/quorrel-server            # short
//   node tests/faults/campaign.mjs --server ... --minutes 10 --seed 7             # long
//
// Options: --seed N (the short campaign's is fixed), --minutes M (per setup;
// without it every fault kind runs once), --setups postgres,sqlite, --keep
// (keep logs and history.json even when every check passes), --min
// SITUATION=N,... (the least count of each situation a check needs, as
// lib/checker.mjs names them, plus each-fault for every fault kind; 1 when
// not given), --without-full-disk (the SQLite setup then does not promise the
// full-disk check: for a run without root). A check whose situation arose
// less often than promised fails as not exercised. The exit status is 0 when
// every promised check passed, 1 when one failed, 2 for a usage error.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { RECOVERY_SECONDS, check, judge } from './lib/checker.mjs';
import { Cleanup } from './lib/cleanup.mjs';
import { SmallDisk } from './lib/disk.mjs';
import { faultKinds, runSchedule } from './lib/faults.mjs';
import { History } from './lib/history.mjs';
import { Instance } from './lib/instance.mjs';
import { PostgresCluster } from './lib/postgres.mjs';
import { FaultProxy } from './lib/proxy.mjs';
import { Random } from './lib/random.mjs';
import { report } from './lib/report.mjs';
import { Workload } from './lib/workload.mjs';

const SHORT_SEED = 20261217;
const DATABASE = 'quorrel';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The situations --min may set (lib/checker.mjs counts them); each-fault
// stands for every fault kind the setup schedules.
const SITUATIONS = ['notes', 'limited-notes', 'exact-limits', 'deletes', 'each-fault',
  'recoveries', 'disk-full', 'requests-while-full'];
const WAIT_DEADLINE_MS = 60000;

// Resolves once `condition()` holds; throws when it has not within the deadline.
async function until(condition, what) {
  const begin = Date.now();
  while (!condition()) {
    if (Date.now() - begin > WAIT_DEADLINE_MS) throw new Error(`no ${what} within 60 s`);
    await sleep(20);
  }
}

// Whether every instance has answered `count` requests (any answer below 500)
// that started at `from` or later.
function everyInstanceAnswered(history, instances, from, count) {
  return instances.every((member) => history.ops.filter((op) => op.instance === member.name &&
    op.start >= from && op.outcome === 'answered' && op.status < 500).length >= count);
}

// What a setup promises to exercise, per check in the order of CHECKS: the
// least count of each situation, or null for a check the setup cannot run.
function requirements(kinds, fullDisk, minimums) {
  const least = (situation) => minimums[situation] ?? 1;
  return [
    { notes: least('notes') },
    { 'limited-notes': least('limited-notes'), 'exact-limits': least('exact-limits') },
    { deletes: least('deletes') },
    Object.fromEntries(kinds.map((kind) => [`fault:${kind}`, least('each-fault')])),
    { recoveries: least('recoveries') },
    fullDisk ?
      { 'disk-full': least('disk-full'), 'requests-while-full': least('requests-while-full') } :
      null,
  ];
}

function parseMinimums(text) {
  const minimums = {};
  for (const item of text ? text.split(',') : []) {
    const [situation, count] = item.split('=');
    if (!SITUATIONS.includes(situation) || !/^\d+$/.test(count ?? '')) {
      throw new Error(`--min: '${item}' is not SITUATION=N with a situation of ` +
        SITUATIONS.join(', '));
    }
    minimums[situation] = Number(count);
  }
  return minimums;
}

function options() {
  const { values } = parseArgs({
    options: {
      server: { type: 'string', default: process.env.QUORREL_SERVER_BINARY },
      seed: { type: 'string' },
      minutes: { type: 'string' },
      setups: { type: 'string', default: 'postgres,sqlite' },
      keep: { type: 'boolean', default: false },
      min: { type: 'string', default: '' },
      'without-full-disk': { type: 'boolean', default: false },
    },
  });
  const minutes = values.minutes === undefined ? 0 : Number(values.minutes);
  const seed = values.seed === undefined ? SHORT_SEED : Number(values.seed);
  const setups = values.setups.split(',');
  if (!values.server || !Number.isInteger(seed) || !(minutes >= 0) ||
      !setups.every((setup) => ['postgres', 'sqlite'].includes(setup))) {
    throw new Error('usage: campaign.mjs --server PATH [--seed N] [--minutes M] ' +
      '[--setups postgres,sqlite] [--keep] [--min SITUATION=N,...] [--without-full-disk]');
  }
  return { ...values, seed, minutes, setups, minimums: parseMinimums(values.min) };
}

async function runSetup(setup, opts, base, cleanup) {
  const dir = path.join(base, setup);
  fs.mkdirSync(dir, { recursive: true });
  const origin = Date.now();
  const log = (text) =>
    console.log(`[${setup} ${((Date.now() - origin) / 1000).toFixed(1)}s] ${text}`);
  const random = new Random(opts.seed + (setup === 'postgres' ? 0 : 1));
  // The SQLite setup promises the full-disk fault: without a disk to fill,
  // its check fails as not exercised rather than passing untried.
  const promisesFullDisk = setup === 'sqlite' && !opts['without-full-disk'];
  const required = requirements(
      faultKinds({ postgres: setup === 'postgres', disk: promisesFullDisk }), promisesFullDisk,
      opts.minimums);
  const history = new History({ setup, seed: opts.seed, origin, required });
  const ctx = { history, random, log, database: DATABASE, proxies: new Map(), instances: [] };
  const instance = (name, db, extraArgs) => new Instance({ name, binary: opts.server, db,
    logPath: path.join(dir, `${name}.log`), history, cleanup, extraArgs });

  let adminDb;
  if (setup === 'postgres') {
    ctx.cluster = await PostgresCluster.start(path.join(dir, 'postgres'), cleanup);
    await ctx.cluster.sql(`CREATE DATABASE ${DATABASE}`);
    adminDb = ctx.cluster.uri(DATABASE);
    for (const name of ['pg-1', 'pg-2', 'pg-3']) {
      const proxy = new FaultProxy(ctx.cluster.port);
      ctx.proxies.set(name, proxy);
      ctx.instances.push(instance(name, ctx.cluster.uri(DATABASE, await proxy.listen()),
          ['--db-connections', '4']));
    }
  } else {
    const mounted = promisesFullDisk ?
      await SmallDisk.mount(path.join(dir, 'disk'), cleanup) :
      { disk: null, reason: '--without-full-disk' };
    ctx.disk = mounted.disk;
    if (!ctx.disk) {
      log(`no full-disk fault: ${mounted.reason}; the rest of this setup runs` +
        (promisesFullDisk ? ', and the full-disk check fails as not exercised' : ''));
      fs.mkdirSync(path.join(dir, 'disk'));
    }
    adminDb = path.join(dir, 'disk', 'notes.db');
    ctx.instances.push(instance('sqlite-1', adminDb, []));
  }
  for (const member of ctx.instances) await member.start();
  log(`serving: ${ctx.instances.map((member) => `${member.name} ${member.url}`).join(', ')}`);

  const workload = new Workload({ instances: ctx.instances, history, random, clients: 4,
    serverBinary: opts.server, adminDb });
  workload.start();
  // Faults begin once there are notes for them to act on.
  await until(() => workload.notes.length >= 20 &&
    everyInstanceAnswered(history, ctx.instances, origin, 1), 'notes created on every instance');
  const long = opts.minutes > 0;
  await runSchedule(ctx, faultKinds({ postgres: setup === 'postgres', disk: Boolean(ctx.disk) }), {
    durationMs: opts.minutes * 60000,
    faultMs: long ? [2000, 8000] : [1500, 2500],
    gapMs: long ? [1000, 5000] : [500, 1000],
  });
  // The workload goes on until every instance has answered it again after the
  // last fault, so that its recovery is measured and requests run with no
  // fault open.
  const calm = Date.now();
  await until(() => everyInstanceAnswered(history, ctx.instances, calm, 20),
    'answers from every instance after the last fault');
  await workload.stop();
  log(`read back ${workload.notes.length} notes`);
  await workload.readBack();
  for (const member of ctx.instances) await member.stop('SIGTERM');
  for (const proxy of ctx.proxies.values()) await proxy.close();
  if (ctx.cluster) await ctx.cluster.stopServer('fast');
  if (ctx.disk) await ctx.disk.unmount();
  fs.writeFileSync(path.join(dir, 'history.json'), JSON.stringify(history));

  const results = check(history, {
    instances: ctx.instances.map((member) => member.name),
    recoverySeconds: RECOVERY_SECONDS,
  });
  const verdicts = judge(results, history.required);
  report(history, results, verdicts, log, origin);
  return verdicts;
}

async function main() {
  let opts;
  try {
    opts = options();
  } catch (error) {
    console.error(error.message);
    return 2;
  }
  const length = opts.minutes ? `${opts.minutes} min per setup` : 'short';
  console.log(`fault campaign: seed ${opts.seed}, ${length}`);
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quorrel-faults-'));
  fs.chmodSync(base, 0o755);  // PostgreSQL's own user works below it
  const cleanup = new Cleanup();
  let passed = 0;
  let failed = 0;
  let inapplicable = 0;
  try {
    for (const setup of opts.setups) {
      const verdicts = await runSetup(setup, opts, base, cleanup);
      verdicts.forEach(({ verdict, failed: broken }) => {
        if (broken) ++failed;
        else if (verdict === 'passed') ++passed;
        else ++inapplicable;
      });
    }
  } catch (error) {
    console.error(`campaign failed to run: ${error.stack}`);
    ++failed;
  }
  if (failed > 0 || opts.keep) {
    console.log(`logs and histories kept in ${base}`);
  } else {
    cleanup.add({ remove: base });
  }
  await cleanup.finish();
  if (failed > 0) {
    const minutes = (opts.minutes ? ` --minutes ${opts.minutes}` : '') +
      (opts.min ? ` --min ${opts.min}` : '') +
      (opts['without-full-disk'] ? ' --without-full-disk' : '');
    console.log(`FAILED: rerun with --seed ${opts.seed}${minutes} --setups ${opts.setups}`);
  }
  console.log(`checks: ${passed} passed, ${failed} failed, ${inapplicable} not applicable`);
  return failed > 0 ? 1 : 0;
}

process.exitCode = await main();
