// What the browser tests share: a real quorrel-server on a free loopback
// port with a throwaway in-memory database, the built quorrel client, and
// Debian's Chromium driven headless through playwright-core (which never
// downloads a browser of its own here: it is pointed at the system's).
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { spawn, execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

// How long a page may take to load or a step to happen on a loaded machine.
const kPatience = 180_000;

const SERVER = process.env.QUORREL_SERVER_BINARY;
const CLI = process.env.QUORREL_BINARY;
const BROWSER = process.env.QUORREL_CHROMIUM ?? '/usr/bin/chromium';
if (!SERVER || !CLI) {
  throw new Error('QUORREL_SERVER_BINARY and QUORREL_BINARY must name the built programs');
}

// A host name the browser resolves to loopback: served under it over plain
// HTTP, the page is not a secure context (as for a remote reader).
export const INSECURE_HOST = 'insecure.quorrel.test';

// Starts quorrel-server with `args` added; resolves to { url, stop() } once
// it prints its base URL.
export async function startServer(args = []) {
  const child = spawn(SERVER, ['--listen', '127.0.0.1:0', '--db', ':memory:', ...args], {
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
    // A command that reads no input may be gone before its input is closed:
    // that pipe's EPIPE is no failure; any other error is.
    child.stdin.on('error', (error) => {
      if (error.code !== 'EPIPE') throw error;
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
      `--host-resolver-rules=MAP ${INSECURE_HOST} 127.0.0.1`,
    ],
  });
}

// A new page whose every request, answer and console error is recorded, so a
// test can check what left the page and that nothing was refused.
export async function recordedPage(browser, options = {}) {
  const context = await browser.newContext(options);
  // The tests share two cores with the sanitizer build's service and the
  // fault campaign: a page's loads and waits get minutes, not the driver's
  // default half minute, and each test's own checks say what must happen.
  context.setDefaultTimeout(kPatience);
  context.setDefaultNavigationTimeout(kPatience);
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

// For a test file: a quorrel-server (started with `serverArgs`) and a
// browser, both up before its first test and stopped after its last. Returns
// { server, browser }, filled in once they run.
export function serviceAndBrowser(serverArgs = []) {
  const shared = { server: null, browser: null };
  before(async () => {
    shared.server = await startServer(serverArgs);
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.stop();
  });
  return shared;
}

// Opens `url` in a fresh recorded page that accepts every dialog, once the
// page has settled; the caller closes the context.
export async function openPage(browser, url, options) {
  const opened = await recordedPage(browser, options);
  opened.page.on('dialog', (dialog) => dialog.accept());
  await opened.page.goto(url);
  await opened.page.waitForLoadState('networkidle');
  return opened;
}

// What every test checks of the traffic: nothing left `origin`, no URL or
// body carried the password, every page file loaded, and the page logged no
// error (a script or style the policy refused would show there). The API's
// own failure answers are expected in some tests.
export function assertClean(record, origin, password) {
  for (const response of record.responses) {
    if (!response.url().includes('/api/v1/')) assert.equal(response.status(), 200, response.url());
  }
  const problems = record.problems.filter((p) => !p.startsWith('Failed to load resource'));
  assert.deepEqual(problems, []);
  for (const request of record.requests) {
    if (request.url.startsWith('blob:')) continue;
    assert.equal(new URL(request.url).origin, origin, `request left the origin: ${request.url}`);
    for (const form of [password, encodeURIComponent(password)]) {
      assert.ok(!request.url.includes(form), `password in ${request.url}`);
      assert.ok(!request.body.includes(form), `password in the body of ${request.url}`);
    }
  }
}

// Waits for #error to show and returns its kind.
export async function errorKind(page) {
  await page.waitForSelector('#error', { state: 'visible' });
  return page.getAttribute('#error', 'data-kind');
}

let axeSource;
// The accessibility audit's violations on the page as it is now, as
// "rule: element" strings. axe-core is evaluated through the driver, which
// the page's Content-Security-Policy does not restrict.
export async function accessibilityViolations(page) {
  axeSource ??= await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () =>
    (await window.axe.run(document, { resultTypes: ['violations'] })).violations.map(
        (v) => ({ id: v.id, targets: v.nodes.map((n) => n.target.join(' ')) })));
  return violations.flatMap((v) => v.targets.map((target) => `${v.id}: ${target}`));
}
