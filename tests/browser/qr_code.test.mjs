// The share link as a QR code: drawn only on request, on the create page's
// result and in the viewer of a delete link, and read back by an independent
// decoder to exactly the share link (never the delete link).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { apiRequests, assertClean as assertCleanFrom, cliCreate, openPage, serviceAndBrowser } from
    './harness.mjs';

const jsQR = createRequire(import.meta.url)('jsqr');

const env = serviceAndBrowser();
const open = (url, options) => openPage(env.browser, url, options);
const assertClean = (record, password) =>
  assertCleanFrom(record, new URL(env.server.url).origin, password);

// What the QR code drawn on #share-qr reads as, or null when none reads.
async function decodeShownCode(page) {
  const { width, height, pixels } = await page.$eval('#share-qr', (canvas) => ({
    width: canvas.width,
    height: canvas.height,
    pixels: canvas.width === 0 ? [] :
        Array.from(canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data),
  }));
  if (width === 0) return null;
  return jsQR(Uint8ClampedArray.from(pixels), width, height)?.data ?? null;
}

// Whether the code is hidden and wiped, with its button saying so.
async function assertNoCode(page) {
  assert.ok(await page.isHidden('#share-qr-box'));
  assert.equal(await page.$eval('#share-qr', (canvas) => canvas.width), 0);
  assert.equal(await page.getAttribute('#show-share-qr', 'aria-expanded'), 'false');
}

// Shows the code and gives what it reads as.
async function showCode(page) {
  await page.click('#show-share-qr');
  await page.waitForSelector('#share-qr-box', { state: 'visible' });
  assert.equal(await page.getAttribute('#show-share-qr', 'aria-expanded'), 'true');
  return decodeShownCode(page);
}

describe('QR code of the share link', () => {
  test('on the create page: drawn on request, hidden again, and gone for the next note',
      async () => {
        const { page, context, record } = await open(`${env.server.url}/`);
        await page.fill('#content', 'to a phone');
        await page.click('#create');
        await page.waitForSelector('#result', { state: 'visible' });
        const share = await page.textContent('#share-link');
        await assertNoCode(page);

        assert.equal(await showCode(page), share);
        await page.click('#show-share-qr');
        await assertNoCode(page);

        // A code shown for one note does not stay up for the next.
        assert.equal(await showCode(page), share);
        await page.fill('#content', 'another');
        await page.click('#create');
        await page.waitForFunction((old) =>
          document.querySelector('#share-link').textContent !== old, share);
        await assertNoCode(page);
        const next = await page.textContent('#share-link');
        assert.equal(await showCode(page), next);
        assert.equal(apiRequests(record.requests).length, 2, 'drawing asks the service nothing');
        assertClean(record, next.split('#')[1]);
        await context.close();
      });

  test('in the viewer of a delete link: the share link, without the token', async () => {
    const note = await cliCreate(env.server.url, 'owned', ['--max-views', '3']);
    const { page, context, record } = await open(note.delete_url);
    assert.ok(await page.isVisible('#share-section'));
    await assertNoCode(page);
    assert.equal(await showCode(page), note.url);
    assert.deepEqual(apiRequests(record.requests), [], 'nothing fetched, no view used');

    // Deleting the note takes the code away with it.
    await page.click('#delete');
    await page.waitForFunction(() => /deleted/.test(document.querySelector('#status').textContent));
    assert.ok(await page.isHidden('#share-section'));
    await assertNoCode(page);
    assertClean(record, note.password);
    await context.close();

    // A share link is no delete link: its viewer has no owner's section.
    const shared = await cliCreate(env.server.url, 'shared');
    const reader = await open(shared.url);
    assert.ok(await reader.page.isHidden('#share-section'));
    await reader.context.close();
  });
});
