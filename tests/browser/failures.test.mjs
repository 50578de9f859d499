// The page fails loudly: without the cryptography of a secure context, with a
// note larger than the service accepts, and on an error nothing expected.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { INSECURE_HOST, apiRequests, cliCreate, errorKind, openPage, serviceAndBrowser } from
    './harness.mjs';

const MAX_BODY = 64 * 1024;
const env = serviceAndBrowser(['--max-body', String(MAX_BODY)]);

test('says the page needs HTTPS when served over plain HTTP to a remote reader', async () => {
  const note = await cliCreate(env.server.url, 'never fetched');
  const insecure = new URL(env.server.url);
  insecure.hostname = INSECURE_HOST;
  const view = new URL(note.url);
  view.host = insecure.host;

  const create = await openPage(env.browser, insecure.href);
  assert.equal(await create.page.evaluate(() => window.isSecureContext), false);
  assert.equal(await errorKind(create.page), 'insecure');
  assert.match(await create.page.textContent('#error'), /https:\/\//);
  assert.ok(await create.page.isDisabled('#create'));
  await create.context.close();

  const viewer = await openPage(env.browser, view.href);
  assert.equal(await errorKind(viewer.page), 'insecure');
  assert.ok(await viewer.page.isHidden('#reveal'));
  assert.deepEqual(apiRequests(viewer.record.requests), []);
  await viewer.context.close();
});

// The request body the page sends for a note of `bytes` UTF-8 bytes with the
// form's defaults: the sealed text (plus its 16-byte tag), the salt and the
// nonce in Base64, and the other fields.
function requestSize(bytes) {
  const fields = JSON.stringify({ encrypted_content: '', salt: '', nonce: '',
    content_type: 'markdown', expires_in_days: 7, max_views: null });
  return fields.length + 4 * Math.ceil((bytes + 16) / 3) + 24 + 32;
}

test('refuses a note larger than the service accepts before sealing it', async () => {
  let largest = MAX_BODY;
  while (requestSize(largest) > MAX_BODY) largest--;
  // Two-byte characters: the limit is on bytes, not characters.
  const text = (bytes) => 'é'.repeat(bytes >> 1) + 'x'.repeat(bytes & 1);

  const { page, context, record } = await openPage(env.browser, `${env.server.url}/`);
  await page.fill('#content', text(largest + 1));
  await page.click('#create');
  assert.equal(await errorKind(page), 'too-large');
  assert.match(await page.textContent('#error'), /at most 64\.0 KiB/);
  assert.deepEqual(apiRequests(record.requests), [], 'nothing was sent');

  await page.fill('#content', text(largest));
  await page.click('#create');
  await page.waitForSelector('#share-link', { state: 'visible' });
  assert.equal(apiRequests(record.requests)[0].body.length, requestSize(largest));
  await context.close();
});

test('shows an error nothing expected as such, on both pages', async () => {
  const note = await cliCreate(env.server.url, 'cannot be opened here');
  const breakCrypto = () => {
    crypto.subtle.deriveBits = () => Promise.reject(new TypeError('key derivation is broken'));
  };
  for (const [url, act] of [
    [`${env.server.url}/`, async (page) => {
      await page.fill('#content', 'some text');
      await page.click('#create');
    }],
    [note.url, (page) => page.click('#reveal')],
  ]) {
    const { page, context } = await openPage(env.browser, 'about:blank');
    await page.addInitScript(breakCrypto);
    await page.goto(url);
    await act(page);
    assert.equal(await errorKind(page), 'unexpected', url);
    assert.match(await page.textContent('#error'), /went wrong in this page: key derivation is broken/);
    assert.ok(await page.isEnabled('#create, #reveal'));
    await context.close();
  }
});
