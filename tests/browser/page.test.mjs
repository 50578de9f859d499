// The service's web page in a real headless Chromium against a real
// quorrel-server, with the quorrel client on the other side of every note.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { apiRequests, assertClean as assertCleanFrom, cli, cliCreate, errorKind,
  openPage, serviceAndBrowser } from './harness.mjs';

// A plain-text note that would run script if it were ever parsed as HTML.
const HOSTILE = '<script>window.__ran = "script"</script>\n' +
    '<img src="x" onerror="window.__ran = \'img\'">\n' +
    '  **markdown** stays as its source, CR\r\nLF, tab\t, ünïcødé ✓ 𝄞\n';
const SECURITY_HEADERS = {
  'content-security-policy': "default-src 'none'; script-src 'self'; style-src 'self'; " +
      "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; " +
      "frame-ancestors 'none'",
  'referrer-policy': 'no-referrer',
  'x-content-type-options': 'nosniff',
};

const env = serviceAndBrowser();

const open = (url, options) => openPage(env.browser, url, options);
const assertClean = (record, password) =>
  assertCleanFrom(record, new URL(env.server.url).origin, password);

describe('viewer', () => {
  test('opens a plain-text note made by the client after one click, exactly and as text', async () => {
    const note = await cliCreate(env.server.url, HOSTILE,
        ['--max-views', '3', '--expires', '1', '--content-type', 'plaintext']);
    const { page, context, record } = await open(note.url);
    assert.deepEqual(apiRequests(record.requests), [], 'nothing is fetched before #reveal');
    assert.match(await page.textContent('#before'), /may use up one of its views/);

    await page.click('#reveal');
    await page.waitForSelector('#note', { state: 'visible' });
    assert.equal(await page.$eval('#note', (e) => e.textContent), HOSTILE);
    assert.equal(await page.evaluate(() => window.__ran ?? null), null, 'the note ran nothing');
    assert.equal(await page.$$eval('#note *', (e) => e.length), 0);
    assert.ok(await page.isHidden('#format-switch'), 'plain text has no rendered form');
    assert.match(await page.textContent('#views'), /2 views left \(1 of 3 used\)/);
    assert.match(await page.textContent('#expiry'), /^Expires /);
    assert.ok(await page.isHidden('#last-view'));
    assert.equal(apiRequests(record.requests).length, 1);

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
    const chunks = [];
    for await (const chunk of await download.createReadStream()) chunks.push(chunk);
    const saved = Buffer.concat(chunks);
    assert.equal(saved.toString('utf8'), HOSTILE);
    assert.match(download.suggestedFilename(), /^note-.*\.txt$/);

    // The page and its assets carry the security headers; the API answer is
    // the service's own, unchanged.
    for (const response of record.responses) {
      const headers = await response.allHeaders();
      const url = response.url();
      if (url.includes('/api/v1/')) {
        assert.equal(headers['content-security-policy'], undefined);
        assert.equal(headers['cache-control'], 'no-store');
        continue;
      }
      for (const [name, value] of Object.entries(SECURITY_HEADERS)) {
        assert.equal(headers[name], value, `${name} of ${url}`);
      }
      assert.equal(headers['cache-control'],
          url.includes('/assets/') ? 'public, max-age=31536000, immutable' : 'no-store', url);
      const type = headers['content-type'];
      const expected = url.endsWith('.css') ? 'text/css' : url.endsWith('.js') ?
          'text/javascript' : 'text/html';
      assert.equal(type, `${expected}; charset=utf-8`, url);
    }
    assertClean(record, note.password);
    await context.close();
  });

  test('says when the view was the last and the note is gone', async () => {
    const note = await cliCreate(env.server.url, 'only once', ['--max-views', '1']);
    const first = await open(note.url);
    await first.page.click('#reveal');
    await first.page.waitForSelector('#shown', { state: 'visible' });
    assert.equal(await first.page.textContent('#note'), 'only once');
    assert.ok(await first.page.isVisible('#last-view'));
    assert.match(await first.page.textContent('#views'), /last view \(1 of 1\)/);
    assert.equal(await first.page.textContent('#expiry'), '', 'a gone note no longer expires');
    await first.context.close();

    const second = await open(note.url);
    await second.page.click('#reveal');
    assert.equal(await errorKind(second.page), 'gone');
    assert.match(await second.page.textContent('#error'), /gone/);
    for (const hidden of ['#note', '#reveal', '#before']) {
      assert.ok(await second.page.isHidden(hidden), `${hidden} of a gone note`);
    }
    assertClean(second.record, note.password);
    await second.context.close();
  });

  test('tells a missing note, a wrong password and a damaged answer apart', async () => {
    const note = await cliCreate(env.server.url, 'right one', ['--max-views', '5']);
    const id = note.id;
    const cases = [
      { url: `${env.server.url}/view/AAAAAAAAAAAAAAAAAAAAAA#${note.password}`, kind: 'not-found',
        text: /no such note/ },
      // The password field shows above the message, and the message says so.
      { url: `${env.server.url}/view/${id}#not-the-password`, kind: 'wrong-password',
        text: /password in this link .* in the field above/ },
    ];
    for (const c of cases) {
      const { page, context, record } = await open(c.url);
      await page.click('#reveal');
      assert.equal(await errorKind(page), c.kind, c.url);
      assert.match(await page.textContent('#error'), c.text);
      assert.ok(await page.isHidden('#note'));
      assert.equal(await page.isVisible('#reveal'), c.kind === 'wrong-password');
      assertClean(record, note.password);
      await context.close();
    }

    // After a wrong password the fetched note is kept: the right one typed
    // in opens it without another view.
    const { page, context, record } = await open(`${env.server.url}/view/${id}#wrong`);
    await page.click('#reveal');
    await page.waitForSelector('#password', { state: 'visible' });
    await page.fill('#password', 'still wrong');
    await page.press('#password', 'Enter');
    await page.waitForFunction(() => /Check it and try again/.test(document.querySelector('#error').textContent));
    await page.fill('#password', note.password);
    await page.press('#password', 'Enter');
    await page.waitForSelector('#shown', { state: 'visible' });
    assert.equal(await page.textContent('#note'), 'right one');
    assert.equal(apiRequests(record.requests).length, 1);
    assert.ok(await page.isHidden('#error'));
    await context.close();

    // A link without a password asks for one before fetching.
    const bare = await open(`${env.server.url}/view/${id}`);
    assert.ok(await bare.page.isVisible('#password'));
    await bare.page.fill('#password', note.password);
    await bare.page.click('#reveal');
    await bare.page.waitForSelector('#shown', { state: 'visible' });
    assert.equal(await bare.page.textContent('#note'), 'right one');
    await bare.context.close();

    // A damaged answer: the service's record with its sealed bytes altered
    // on the way.
    const damaged = await open(note.url);
    await damaged.page.route('**/api/v1/notes/*', async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      body.salt = 'not base64!';
      await route.fulfill({ response, json: body });
    });
    await damaged.page.click('#reveal');
    assert.equal(await errorKind(damaged.page), 'corrupt');
    await damaged.context.close();
  });

  test('opens a note whose password the browser percent-encodes in the fragment', async () => {
    const password = 'two words <and> "quotes" `ticks` ünï ✓';
    const note = await cliCreate(env.server.url, 'spaced out', ['--password', password]);
    const { page, context, record } = await open(note.url);
    assert.notEqual(await page.evaluate(() => location.hash.slice(1)), password);
    await page.click('#reveal');
    await page.waitForSelector('#shown', { state: 'visible' });
    assert.equal(await page.textContent('#note'), 'spaced out');
    assertClean(record, password);
    await context.close();
  });

  test('deletes a note through its delete link, after a confirmation', async () => {
    const note = await cliCreate(env.server.url, 'delete me');
    const { page, context, record } = await open(note.delete_url);
    assert.ok(await page.isVisible('#delete'));
    const dialogs = [];
    page.on('dialog', (dialog) => dialogs.push(dialog.message()));
    await page.click('#delete');
    await page.waitForFunction(() => /deleted/.test(document.querySelector('#status').textContent));
    assert.equal(dialogs.length, 1);
    const deletes = apiRequests(record.requests).filter((r) => r.method === 'DELETE');
    assert.equal(deletes.length, 1);
    const token = note.delete_url.split('||')[1];
    assert.deepEqual(JSON.parse(deletes[0].body), { deletion_token: token });
    assert.ok(!deletes[0].url.includes(token));
    assertClean(record, note.password);
    await context.close();

    const view = await cli(env.server.url, ['view', note.url]);
    assert.equal(view.code, 1);
    assert.match(view.stderr, /not found/i);
  });

  test('works from the keyboard alone on a phone-width screen, in the dark', async () => {
    const note = await cliCreate(env.server.url, 'x'.repeat(300) + '\nsmall screen');
    const { page, context } = await open(note.url,
        { viewport: { width: 360, height: 740 }, colorScheme: 'dark', isMobile: true });
    let focused = '';
    for (let i = 0; i < 10 && focused !== 'reveal'; i++) {
      await page.keyboard.press('Tab');
      focused = await page.evaluate(() => document.activeElement?.id ?? '');
    }
    assert.equal(focused, 'reveal');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#rendered', { state: 'visible' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'rendered');
    // The switch to the source is reachable from the keyboard too.
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    assert.ok(await page.isVisible('#note'));
    assert.equal(await page.getAttribute('#show-source', 'aria-pressed'), 'true');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360));
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
        'rgb(251, 251, 250)');
    await context.close();
  });
});

describe('create page', () => {
  test('makes notes the client opens, sealed in the page', async () => {
    const text = '# Browser note\n\nwith ünïcødé ✓ 𝄞, <b>tags</b> & "quotes"\n  indented\n';
    const { page, context, record } = await open(`${env.server.url}/`);
    const password = await page.inputValue('#password');
    assert.match(password, /^[A-Za-z0-9_-]{24}$/);
    await page.fill('#content', text);
    await page.selectOption('#content-type', 'plaintext');
    await page.selectOption('#expires', '30');
    await page.selectOption('#max-views', '5');
    await page.click('#create');
    await page.waitForSelector('#share-link', { state: 'visible' });
    const share = await page.textContent('#share-link');
    const deleteLink = await page.textContent('#delete-link');
    assert.equal(share, `${env.server.url}/view/${share.split('/view/')[1].split('#')[0]}#${password}`);
    assert.ok(deleteLink.startsWith(`${share}||`));

    const posts = apiRequests(record.requests).filter((r) => r.method === 'POST');
    assert.equal(posts.length, 1);
    const body = JSON.parse(posts[0].body);
    assert.deepEqual(Object.keys(body),
        ['encrypted_content', 'salt', 'nonce', 'content_type', 'expires_in_days', 'max_views']);
    assert.deepEqual([body.content_type, body.expires_in_days, body.max_views],
        ['plaintext', 30, 5]);
    assert.equal(Buffer.from(body.salt, 'base64').length, 16);
    assert.equal(Buffer.from(body.nonce, 'base64').length, 24);
    assert.equal(Buffer.from(body.encrypted_content, 'base64').length,
        Buffer.byteLength(text) + 16);
    assertClean(record, password);

    const view = await cli(env.server.url, ['view', share]);
    assert.equal(view.code, 0, view.stderr);
    assert.ok(view.stdout.equals(Buffer.from(text, 'utf8')), 'the client reads the same bytes');

    await context.close();
  });

  test('leaves every choice at the client\'s defaults unless changed', async () => {
    const { page, context, record } = await open(`${env.server.url}/`);
    const first = await page.inputValue('#password');
    await page.click('#new-password');
    assert.notEqual(await page.inputValue('#password'), first);
    await page.fill('#content', 'defaults');
    await page.click('#create');
    await page.waitForSelector('#share-link', { state: 'visible' });
    const body = JSON.parse(apiRequests(record.requests)[0].body);
    assert.deepEqual([body.content_type, body.expires_in_days, body.max_views],
        ['markdown', 7, null]);
    const share = await page.textContent('#share-link');
    const view = await cli(env.server.url, ['view', share]);
    assert.equal(view.stdout.toString(), 'defaults');

    // The field keeps the password of the link just made, until the next note is begun.
    const password = share.split('#')[1];
    assert.equal(await page.inputValue('#password'), password);
    await page.type('#content', 'next');
    assert.notEqual(await page.inputValue('#password'), password);
    await context.close();
  });

  test('refuses an empty note without asking the service', async () => {
    const { page, context, record } = await open(`${env.server.url}/`);
    await page.click('#create');
    assert.equal(await errorKind(page), 'empty');
    assert.deepEqual(apiRequests(record.requests), []);
    await context.close();
  });
});

describe('note format in the page', () => {
  // The worked example of docs/protocol.md, sealed by the page's own module.
  test('seals the known example byte for byte and reads Base64 strictly', async () => {
    const { page, context } = await open(`${env.server.url}/`);
    const result = await page.evaluate(async () => {
      const script = document.querySelector('script[type=module]').src;
      const crypto = await import(script.replace(/create\.js$/, 'note_crypto.js'));
      const hex = (h) => Uint8Array.from(h.match(/../g), (b) => parseInt(b, 16));
      const sealed = await crypto.sealNote('The vault code is 4512.', 'Nq3vX8-kTz_5bWc2LmR9yHdA',
          hex('5d1a9c37e4b2086f13ca7e59d0248b6f'),
          hex('c4e1073a9f5b2d68e0147ac39b5f2e8d61a7c0f34b9e2d05'));
      const opened = await crypto.openSealed(crypto.decodeSealed(sealed), 'Nq3vX8-kTz_5bWc2LmR9yHdA');
      const base64 = ['', 'Zg==', 'Zm8=', 'Zm9v', 'Zg', 'Zh==', 'Zm9=', 'Zm9v\n', 'Zm-v', 'Z===',
        '=Zm9', 'Zg=='.repeat(2)].map((t) => {
        const bytes = crypto.fromBase64(t);
        return bytes === null ? null : new TextDecoder().decode(bytes);
      });
      return { sealed, opened, base64 };
    });
    assert.deepEqual(result.sealed, {
      encrypted_content: '1WglxTqjaI8nkDf/1tFNE4m8lURKMeHRpPeXg9LKJWs8sbs3B7a7',
      salt: 'XRqcN+SyCG8Tyn5Z0CSLbw==',
      nonce: 'xOEHOp9bLWjgFHrDm18ujWGnwPNLni0F',
    });
    assert.equal(result.opened, 'The vault code is 4512.');
    assert.deepEqual(result.base64,
        ['', 'f', 'fo', 'foo', null, null, null, null, null, null, null, null]);
    await context.close();
  });
});
