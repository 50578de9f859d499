// Cleans up after a campaign whose process died without doing so itself.
// It reads one JSON line per thing to undo from standard input (a process
// to kill, a PostgreSQL data folder to stop, a mount, a folder to remove)
// and undoes them all, last first, when its input closes: at the
// campaign's normal end, or when the campaign is killed.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createInterface } from 'node:readline';

const undo = [];
createInterface({ input: process.stdin })
    .on('line', (line) => undo.push(JSON.parse(line)))
    .on('close', () => {
      for (const step of undo.reverse()) {
        try {
          if (step.pid) {
            // Only a process that is still the service it started as.
            const cmdline = fs.readFileSync(`/proc/${step.pid}/cmdline`, 'utf8');
            if (cmdline.includes(step.match)) process.kill(step.pid, 'SIGKILL');
          } else if (step.pgctl) {
            if (fs.existsSync(`${step.data}/postmaster.pid`)) {
              execFileSync(step.runas ? 'runuser' : step.pgctl,
                  [...(step.runas ? ['-u', 'postgres', '--', step.pgctl] : []),
                    '-D', step.data, '-m', 'immediate', '-w', 'stop'], { stdio: 'ignore' });
            }
          } else if (step.umount) {
            execFileSync('umount', ['-l', step.umount], { stdio: 'ignore' });
          } else if (step.remove) {
            fs.rmSync(step.remove, { recursive: true, force: true });
          }
        } catch {
          // Already undone.
        }
      }
    });
