// What the browser tests share: a real quorrel-server on a free loopback
// port with a throwaway in-memory database, the built quorrel client, and
// Debian's Chromium driven headless through playwright-core (which never
// downloads a browser of its own here: it is pointed at the system's).
import { spawn, execFile } from 'node:child_process';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const SERVER = process.env.QUORREL_SERVER_BINARY;
const CLI = process.env.QUORREL_BINARY;
const BROWSER = process.env.QUORREL_CHROMIUM ?? '/usr/bin/chromium';
if (!SERVER || !CLI) {
  throw new Error('QUORREL_SERVER_BINARY and QUORREL_BINARY must name the built programs');
}

// Starts quorrel-server; resolves to { url, stop() } once it prints its base URL.
export async function startServer() {
  const child = spawn(SERVER, ['--listen', '127.0.0.1:0', '--db', ':memory:'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (chunk) => (log += chunk));
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`quorrel-server exited (${code}): ${log}`)));
  });
  // Stops the service; a failed exit (a sanitizer's report, say) fails the run.
  const stop = async () => {
    const exited = child.exitCode !== null ?
        Promise.resolve(child.exitCode) :
        new Promise((resolve) => child.once('exit', (code) => resolve(code)));
    if (child.exitCode === null) child.kill('SIGTERM');
    const code = await exited;
    if (code !== 0) throw new Error(`quorrel-server exited with ${code}: ${log}`);
  };
  return { url, stop, log: () => log };
}

// Runs the quorrel client against `server`; resolves to { code, stdout, stderr }.
export function cli(server, args, input = null) {
  return new Promise((resolve) => {
    const child = execFile(CLI, ['--server', server, ...args], { encoding: 'buffer' },
        (error, stdout, stderr) => {
          resolve({ code: error ? error.code : 0, stdout, stderr: stderr.toString() });
        });
    child.stdin.end(input ?? '');
  });
}

// Creates a note with the client; resolves to { url, delete_url, password, id }.
export async function cliCreate(server, text, options = []) {
  const result = await cli(server, ['create', '-o', 'json', ...options], text);
  if (result.code !== 0) throw new Error(`quorrel create failed: ${result.stderr}`);
  return JSON.parse(result.stdout.toString());
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: BROWSER,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// A new page whose every request, answer and console error is recorded, so a
// test can check what left the page and that nothing was refused.
export async function recordedPage(browser, options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  const record = { requests: [], responses: [], problems: [] };
  page.on('request', (request) => record.requests.push({
    url: request.url(),
    method: request.method(),
    body: request.postData() ?? '',
  }));
  page.on('response', (response) => record.responses.push(response));
  page.on('console', (message) => {
    if (message.type() === 'error') record.problems.push(message.text());
  });
  page.on('pageerror', (error) => record.problems.push(String(error)));
  return { page, context, record };
}

// The API requests among `requests`.
export const apiRequests = (requests) => requests.filter((r) => r.url.includes('/api/v1/'));
