// The operator's limits as the create page shows them: it offers only the
// view limits and lifetimes the service takes, and tells a client outside
// --create-from that it may not create before anything is sealed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { apiRequests, cli, errorKind, openPage, serviceAndBrowser, startServer } from
    './harness.mjs';

// The browser connects from 127.0.0.1, inside --create-from here.
const env = serviceAndBrowser(
    ['--max-views', '3', '--max-expiry-days', '7', '--create-from', '127.0.0.0/8']);

const choices = (page, select) =>
  page.$$eval(`${select} option`, (options) => options.map((o) => [o.value, o.selected]));

test('offers only the view limits and lifetimes the service takes', async () => {
  const { page, context, record } = await openPage(env.browser, `${env.server.url}/`);
  // "No limit" and "Never" go; the largest choice left stands in for them.
  assert.deepEqual(await choices(page, '#max-views'), [['1', false], ['3', true]]);
  assert.deepEqual(await choices(page, '#expires'), [['1', false], ['3', false], ['7', true]]);

  await page.fill('#content', 'within the limits');
  await page.click('#create');
  await page.waitForSelector('#result', { state: 'visible' });
  const body = JSON.parse(apiRequests(record.requests)[0].body);
  assert.deepEqual([body.expires_in_days, body.max_views], [7, 3]);
  const view = await cli(env.server.url, ['view', await page.textContent('#share-link')]);
  assert.equal(view.stdout.toString(), 'within the limits');
  await context.close();
});

test('says before sealing that this client may not create', async () => {
  const closed = await startServer(['--create-from', '192.0.2.0/24']);
  try {
    const { page, context, record } = await openPage(env.browser, `${closed.url}/`);
    assert.equal(await errorKind(page), 'create-forbidden');
    assert.equal(await page.textContent('#error'),
        'This service takes new notes only from its own network.');
    assert.ok(await page.isDisabled('#create'));
    assert.ok(await page.isDisabled('#content'));
    assert.deepEqual(apiRequests(record.requests), [], 'nothing was sealed or sent');
    await context.close();
  } finally {
    await closed.stop();
  }
});
