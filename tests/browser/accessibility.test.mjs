// An accessibility audit (axe-core) of every state of both pages, in the
// light and the dark scheme: the create form, its result and its errors, and
// the viewer before and after revealing a note and in each of its errors,
// the share link's QR code on both, and the form closed to a client outside
// --create-from.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { INSECURE_HOST, accessibilityViolations, cliCreate, openPage, serviceAndBrowser,
  startServer } from './harness.mjs';

const env = serviceAndBrowser();

const showNote = async (page) => {
  await page.click('#reveal');
  await page.waitForSelector('#shown', { state: 'visible' });
};
const showError = async (page) => {
  await page.click('#reveal');
  await page.waitForSelector('#error', { state: 'visible' });
};
const showQrCode = async (page) => {
  await page.click('#show-share-qr');
  await page.waitForSelector('#share-qr-box', { state: 'visible' });
};

// Each state: a name, the page to open and what to do there first. `closed`
// is a service that takes no notes from this client.
async function states(closed) {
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
    ['create result: QR code', `${env.server.url}/`, async (page) => {
      await page.fill('#content', 'audited');
      await page.click('#create');
      await page.waitForSelector('#result', { state: 'visible' });
      await showQrCode(page);
    }],
    ['create: not from this network', `${closed.url}/`, async () => {}],
    ['create: empty note', `${env.server.url}/`, async (page) => {
      await page.click('#create');
      await page.waitForSelector('#error', { state: 'visible' });
    }],
    ['create: insecure context', insecure.href, async () => {}],
    ['viewer before revealing', markdown.delete_url, async () => {}],
    ['viewer: delete link, QR code', markdown.delete_url, showQrCode],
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
  const closed = await startServer(['--create-from', '192.0.2.0/24']);
  try {
    for (const colorScheme of ['light', 'dark']) {
      for (const [name, url, act] of await states(closed)) {
        const { page, context } = await openPage(env.browser, url, { colorScheme });
        await act(page);
        for (const violation of await accessibilityViolations(page)) {
          found.push(`${name} (${colorScheme}): ${violation}`);
        }
        await context.close();
      }
    }
  } finally {
    await closed.stop();
  }
  assert.deepEqual(found, []);
});
