// One quorrel-server instance: started, killed, paused and restarted by the
// schedule, its output appended to its own log, and every exit recorded
// together with whether the schedule asked for it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createInterface } from 'node:readline';

// A process's command line as /proc/PID/cmdline holds it. The cleanup kills
// a recorded PID only while this is its command line: once an instance has
// exited, its PID may soon belong to another test's server (PIDs wrap at
// 32768 on a busy machine), whose database differs.
export function commandLine(binary, args) {
  return [binary, ...args].map((arg) => `${arg}\0`).join('');
}

export class Instance {
  constructor({ name, binary, db, logPath, history, cleanup, extraArgs = [] }) {
    Object.assign(this, { name, binary, db, logPath, history, cleanup, extraArgs });
    this.url = null;
    this.child = null;
    this.offset = 0;
    this.expectExit = false;
    this.paused = false;
  }

  // Starts the service with its clock `offset` seconds ahead; resolves once
  // it prints the address it serves.
  async start(offset = 0) {
    this.offset = offset;
    this.expectExit = false;
    const log = fs.openSync(this.logPath, 'a');
    // The workload is one client at full speed: the rate limits are off.
    const args = ['--listen', '127.0.0.1:0', '--db', this.db, '--purge-interval', '1',
      '--rate-writes', '0', '--rate-reads', '0',
      ...(offset ? ['--clock-offset', String(offset)] : []), ...this.extraArgs];
    fs.writeSync(log, `--- ${new Date().toISOString()} start ${args.join(' ')}\n`);
    const child = spawn(this.binary, args, { stdio: ['ignore', 'pipe', log] });
    fs.closeSync(log);
    this.child = child;
    this.cleanup.add({ pid: child.pid, match: commandLine(this.binary, args) });
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
      this.history.exits.push({ instance: this.name, time: Date.now(), code, signal,
        expected: this.expectExit });
      const life = this.lifetime();
      if (life && life.end === null) life.end = Date.now();
      if (this.child === child) this.child = null;
      resolve({ code, signal });
    }));
    child.exited = exited;
    const url = await new Promise((resolve) => {
      createInterface({ input: child.stdout }).once('line', resolve);
      exited.then(() => resolve(null));
    });
    if (!url) throw new Error(`${this.name} exited before serving: see ${this.logPath}`);
    this.url = url;
    this.history.lifetimes.push({ instance: this.name, offset, start: Date.now(), end: null });
    return url;
  }

  lifetime() {
    return this.history.lifetimes.findLast((life) => life.instance === this.name);
  }

  // Sends `signal` as the schedule's own doing and waits for the exit.
  async stop(signal) {
    const child = this.child;
    if (!child) return;
    this.expectExit = true;
    if (this.paused) this.resume();
    child.kill(signal);
    return child.exited;
  }

  pause() {
    this.child?.kill('SIGSTOP');
    this.paused = true;
  }

  resume() {
    this.child?.kill('SIGCONT');
    this.paused = false;
  }
}
