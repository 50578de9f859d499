// The cleanup kills what a campaign started and nothing else: a recorded
// PID now held by another process with another command line is spared.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { test } from 'node:test';

import { Cleanup } from './lib/cleanup.mjs';
import { commandLine } from './lib/instance.mjs';

function started(args) {
  const child = spawn('sleep', args, { stdio: 'ignore' });
  child.ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal)));
  return child;
}

test('a recorded PID is killed only while it runs the command recorded for it', async () => {
  const own = started(['300']);
  const other = started(['301']);  // as if it had taken a PID the campaign recorded
  const cleanup = new Cleanup();
  cleanup.add({ pid: own.pid, match: commandLine('sleep', ['300']) });
  cleanup.add({ pid: other.pid, match: commandLine('sleep', ['300']) });
  await cleanup.finish();
  assert.equal(await own.ended, 'SIGKILL');
  assert.equal(other.exitCode, null, 'another process was killed');
  assert.equal(other.signalCode, null, 'another process was killed');
  other.kill();
  await other.ended;
});
