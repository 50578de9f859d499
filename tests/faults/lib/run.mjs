// Runs a program to its end; resolves to { code, output } and never rejects.
import { execFile } from 'node:child_process';

export const isRoot = process.getuid?.() === 0;

export function run(program, args, { asPostgres = false, cwd, timeoutMs = 120000 } = {}) {
  const [file, argv] = asPostgres && isRoot ?
    ['runuser', ['-u', 'postgres', '--', program, ...args]] :
    [program, args];
  return new Promise((resolve) => {
    execFile(file, argv, { cwd, timeout: timeoutMs, maxBuffer: 16 << 20 },
        (error, stdout, stderr) => {
          resolve({ code: error ? (error.code ?? 1) : 0, output: `${stdout}${stderr}` });
        });
  });
}

export async function runOrThrow(program, args, options) {
  const result = await run(program, args, options);
  if (result.code !== 0) {
    throw new Error(`${program} ${args.join(' ')} failed (${result.code}):\n${result.output}`);
  }
  return result.output;
}
