// The fault kinds and their schedule. Each fault is recorded from the moment
// it is injected until it is lifted (for a killed instance: until its
// replacement serves), and after each one the schedule waits until every
// instance's /healthz says 200 again, which it records as well.
import { call } from './client.mjs';

const DAY = 86400;
const HEALTH_DEADLINE_MS = 60000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What each kind does to `target` (an instance) in the setup `ctx`, for
// `ms`; each resolves once the fault is lifted.
const KINDS = {
  async kill(ctx, target, ms) {
    const fault = ctx.history.openFault('kill', target.name);
    await target.stop('SIGKILL');
    await sleep(ms);
    await target.start();
    return fault;
  },
  async pause(ctx, target, ms) {
    const fault = ctx.history.openFault('pause', target.name);
    target.pause();
    await sleep(ms);
    target.resume();
    return fault;
  },
  async 'clock-skew'(ctx, target, ms) {
    // Two days ahead, every one-day note is expired to this instance (and its
    // purge erases them for all); two days behind, one made here is expired
    // at birth.
    const offset = ctx.random.pick([2 * DAY, -2 * DAY]) + ctx.random.int(0, 3600);
    const fault = ctx.history.openFault('clock-skew', target.name, { offset });
    await target.stop('SIGTERM');
    await target.start(offset);
    await sleep(ms);
    await target.stop('SIGTERM');
    await target.start();
    return fault;
  },
  async 'pg-stop-fast'(ctx, target, ms) {
    return pgStop(ctx, 'fast', ms);
  },
  async 'pg-stop-immediate'(ctx, target, ms) {
    return pgStop(ctx, 'immediate', ms);
  },
  async 'pg-terminate'(ctx) {
    const fault = ctx.history.openFault('pg-terminate', 'postgres');
    fault.terminated = await ctx.cluster.terminateBackends(ctx.database);
    return fault;
  },
  'link-delay': (ctx, target, ms) =>
    link(ctx, target, ms, 'link-delay', { delayMs: ctx.random.int(100, 600) }),
  'link-stall': (ctx, target, ms) =>
    link(ctx, target, Math.min(ms, 6000), 'link-stall', { stall: true }),
  'link-drop': (ctx, target, ms) => link(ctx, target, ms, 'link-drop', { refuse: 'drop' }),
  'link-reset': (ctx, target, ms) => link(ctx, target, ms, 'link-reset', { refuse: 'reset' }),
  async 'disk-full'(ctx, target, ms) {
    const fault = ctx.history.openFault('disk-full', target.name);
    fault.filled = ctx.disk.fill();
    await sleep(ms);
    ctx.disk.free();
    return fault;
  },
};

async function pgStop(ctx, mode, ms) {
  const fault = ctx.history.openFault(`pg-stop-${mode}`, 'postgres');
  await ctx.cluster.stopServer(mode);
  await sleep(ms);
  await ctx.cluster.startServer();
  return fault;
}

async function link(ctx, target, ms, kind, setting) {
  const fault = ctx.history.openFault(kind, target.name, setting);
  const proxy = ctx.proxies.get(target.name);
  proxy.set(setting);
  await sleep(ms);
  proxy.set({});
  return fault;
}

export function faultKinds({ postgres, disk }) {
  return postgres ?
    ['kill', 'pause', 'clock-skew', 'pg-stop-fast', 'pg-stop-immediate', 'pg-terminate',
      'link-delay', 'link-stall', 'link-drop', 'link-reset'] :
    ['kill', 'pause', 'clock-skew', ...(disk ? ['disk-full'] : [])];
}

// Polls every instance's /healthz until it answers 200, and records how long
// that took.
async function awaitHealth(ctx, after) {
  await Promise.all(ctx.instances.map(async (instance) => {
    const begin = Date.now();
    let last = 'no answer';
    while (Date.now() - begin < HEALTH_DEADLINE_MS) {
      const result = await call(instance.url, 'GET', '/healthz', undefined, 5000);
      last = result.outcome === 'answered' ? result.status : result.error;
      if (last === 200) break;
      await sleep(100);
    }
    ctx.history.health.push({ instance: instance.name, after, ok: last === 200,
      seconds: (Date.now() - begin) / 1000, last });
  }));
}

// Runs faults one after another: every kind once in a seeded order (a short
// campaign), or kinds drawn in shuffled rounds until `durationMs` has passed.
export async function runSchedule(ctx, kinds, { durationMs = 0, faultMs, gapMs }) {
  const begin = Date.now();
  let round = [];
  let done = 0;
  for (;;) {
    if (round.length === 0) {
      if (done > 0 && Date.now() - begin >= durationMs) break;
      round = ctx.random.shuffle([...kinds]);
    }
    const kind = round.shift();
    const target = ctx.random.pick(ctx.instances);
    const ms = ctx.random.int(...faultMs);
    ctx.log(`fault ${kind} on ${kind.startsWith('pg-') ? 'postgres' : target.name}`);
    const fault = await KINDS[kind](ctx, target, ms);
    fault.end = Date.now();
    await awaitHealth(ctx, `${kind} on ${target.name}`);
    ++done;
    if (round.length === 0 && durationMs === 0) break;
    await sleep(ctx.random.int(...gapMs));
  }
}
