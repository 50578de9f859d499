// A small file system of its own for the SQLite database (a tmpfs, which
// needs root to mount), filled up to the last page and freed on command.
import fs from 'node:fs';
import path from 'node:path';
import { isRoot, runOrThrow } from './run.mjs';

export class SmallDisk {
  // Resolves to a mounted disk at `dir`, or to null (with the reason) when
  // this process may not mount one.
  static async mount(dir, cleanup, size = '256m') {
    if (!isRoot) return { disk: null, reason: 'mounting a tmpfs needs root' };
    fs.mkdirSync(dir, { recursive: true });
    cleanup.add({ umount: dir });
    await runOrThrow('mount', ['-t', 'tmpfs', '-o', `size=${size},mode=0700`, 'tmpfs', dir]);
    return { disk: new SmallDisk(dir) };
  }

  constructor(dir) {
    this.dir = dir;
    this.filler = path.join(dir, 'filler');
  }

  // Writes the filler until not one more page fits; resolves to its size.
  fill() {
    const fd = fs.openSync(this.filler, 'w');
    let written = 0;
    try {
      for (let chunk = 8 << 20; chunk >= 512; chunk >>= 1) {
        const zeros = Buffer.alloc(chunk);
        for (;;) {
          try {
            written += fs.writeSync(fd, zeros);
          } catch (error) {
            if (error.code !== 'ENOSPC') throw error;
            break;
          }
        }
      }
    } finally {
      fs.closeSync(fd);
    }
    return written;
  }

  free() {
    fs.rmSync(this.filler, { force: true });
  }

  unmount() {
    return runOrThrow('umount', [this.dir]);
  }
}
