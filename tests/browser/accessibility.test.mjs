// An accessibility audit (axe-core) of every state of both pages, in the
// light and the dark scheme: the create form, its result and its errors, and
// the viewer before and after revealing a note and in each of its errors.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { INSECURE_HOST, accessibilityViolations, cliCreate, openPage, serviceAndBrowser } from
    './harness.mjs';

const env = serviceAndBrowser();

const showNote = async (page) => {
  await page.click('#reveal');
  await page.waitForSelector('#shown', { state: 'visible' });
};
const showError = async (page) => {
  await page.click('#reveal');
  await page.waitForSelector('#error', { state: 'visible' });
};

// Each state: a name, the page to open and what to do there first.
async function states() {
  const markdown = await cliCreate(env.server.url,
      '# A note\n\nWith a [link](https://example.invalid/), `code` and\n\n> a quote\n',
      ['--max-views', '3']);
  const plain = await cliCreate(env.server.url, 'plain text', ['--content-type', 'plaintext']);
  const once = await cliCreate(env.server.url, 'once', ['--max-views', '1']);
  const insecure = new URL(env.server.url);
  insecure.hostname = INSECURE_HOST;
  return [
    ['create form', `${env.server.url}/`, async () => {}],
    ['create result', `${env.server.url}/`, async (page) => {
      await page.fill('#content', 'audited');
      await page.click('#create');
      await page.waitForSelector('#result', { state: 'visible' });
    }],
    ['create: empty note', `${env.server.url}/`, async (page) => {
      await page.click('#create');
      await page.waitForSelector('#error', { state: 'visible' });
    }],
    ['create: insecure context', insecure.href, async () => {}],
    ['viewer before revealing', markdown.delete_url, async () => {}],
    ['viewer: Markdown rendered', markdown.url, showNote],
    ['viewer: Markdown source', markdown.url, async (page) => {
      await showNote(page);
      await page.click('#show-source');
    }],
    ['viewer: plain text', plain.url, showNote],
    ['viewer: last view', once.url, showNote],
    ['viewer: gone', once.url, showError],
    ['viewer: not found', `${env.server.url}/view/AAAAAAAAAAAAAAAAAAAAAA#x`, showError],
    ['viewer: wrong password', `${env.server.url}/view/${plain.id}#wrong`, showError],
    ['viewer: no password in the link', `${env.server.url}/view/${plain.id}`, async () => {}],
  ];
}

test('the accessibility audit finds nothing in any state, light or dark', async () => {
  const found = [];
  for (const colorScheme of ['light', 'dark']) {
    for (const [name, url, act] of await states()) {
      const { page, context } = await openPage(env.browser, url, { colorScheme });
      await act(page);
      for (const violation of await accessibilityViolations(page)) {
        found.push(`${name} (${colorScheme}): ${violation}`);
      }
      await context.close();
    }
  }
  assert.deepEqual(found, []);
});
