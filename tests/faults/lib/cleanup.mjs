// The campaign's side of the watcher: every resource it makes is announced
// here before use, so a killed campaign leaves no server, cluster or mount
// behind (its folder stays, with the logs).
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

export class Cleanup {
  constructor() {
    this.child = spawn(process.execPath, [fileURLToPath(new URL('watcher.mjs', import.meta.url))], {
      stdio: ['pipe', 'ignore', 'inherit'],
      detached: true,  // outlives a signal sent to the campaign's process group
    });
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
  }

  add(step) {
    this.child.stdin.write(`${JSON.stringify(step)}\n`);
  }

  // Undoes everything announced, and waits until it is done.
  async finish() {
    this.child.stdin.end();
    await this.exited;
  }
}
