// Markdown notes in the viewer: rendered, with nothing in a note able to run
// script, load anything or lead off to a script or to the service's own paths.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { apiRequests, assertClean, cliCreate, openPage, serviceAndBrowser } from './harness.mjs';

// Each line tries one way out of the page; none may work.
const ATTACKS = [
  '<script>window.__ran = "script"</script>',
  '<img src="x" onerror="window.__ran = \'img\'">',
  '<svg onload="window.__ran = \'svg\'"></svg>',
  '<iframe src="https://example.invalid/frame"></iframe>',
  '<a href="https://example.invalid/html">an HTML link</a>',
  '[a script link](javascript:window.__ran=\'link\')',
  '[a mixed-case one](JaVaScRiPt:window.__ran=1)',
  '[an entity-split one](jav&#x09;ascript:window.__ran=1)',
  '[a data link](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)',
  '[the API](/api/v1/notes/AAAAAAAAAAAAAAAAAAAAAA)',
  '[a relative one](../x)',
  '[by reference][ref]',
  '<javascript:window.__ran=1>',
  '![a remote image](https://example.invalid/pixel.png)',
  '![a same-origin image](/api/v1/notes/AAAAAAAAAAAAAAAAAAAAAA)',
  '![a data image](data:image/png;base64,iVBORw0KGgo=)',
  'www.example.invalid/fuzzy and someone@example.invalid',
];
const NOTE = `# Heading

Some **bold**, _emphasis_, \`code\` and a list:

- [a web link](https://example.invalid/page)
- an autolink <https://example.invalid/auto> and a bare one https://example.invalid/bare
- [mail](mailto:someone@example.invalid)

${ATTACKS.join('\n\n')}

[ref]: javascript:window.__ran=1
`;
const SAFE_TAGS = new Set(['H1', 'P', 'STRONG', 'EM', 'CODE', 'UL', 'LI', 'A', 'SPAN']);

const env = serviceAndBrowser();

test('renders Markdown with nothing in the note able to run or load', async () => {
  const note = await cliCreate(env.server.url, NOTE, ['--content-type', 'markdown']);
  const { page, context, record } = await openPage(env.browser, note.url);
  await page.click('#reveal');
  await page.waitForSelector('#rendered', { state: 'visible' });
  assert.ok(await page.isHidden('#note'));
  assert.equal(await page.getAttribute('#show-rendered', 'aria-pressed'), 'true');

  const rendered = await page.$eval('#rendered', (root) => ({
    tags: [...root.querySelectorAll('*')].map((e) => e.tagName),
    links: [...root.querySelectorAll('a')].map((a) => ({
      href: a.getAttribute('href'), rel: a.rel, target: a.target, attributes: a.attributes.length,
    })),
    text: root.textContent,
  }));
  assert.deepEqual([...new Set(rendered.tags)].filter((t) => !SAFE_TAGS.has(t)), []);
  assert.deepEqual(rendered.links.map((l) => l.href), [
    'https://example.invalid/page', 'https://example.invalid/auto',
    'https://example.invalid/bare', 'mailto:someone@example.invalid',
    // The addresses in the HTML, shown as text, are links like any written out.
    'https://example.invalid/frame', 'https://example.invalid/html',
  ]);
  for (const link of rendered.links) {
    assert.deepEqual([link.rel, link.target, link.attributes], ['noopener noreferrer', '_blank', 3]);
  }
  // What was not rendered shows as text: the tags, the refused links, the images' descriptions.
  for (const shown of ['<script>', '<iframe', 'javascript:window.__ran', '[image: a remote image]',
    '[a relative one](../x)', 'www.example.invalid/fuzzy']) {
    assert.ok(rendered.text.includes(shown), shown);
  }
  assert.equal(await page.evaluate(() => window.__ran ?? null), null, 'the note ran nothing');

  // The source is the note exactly.
  await page.click('#show-source');
  assert.ok(await page.isVisible('#note'));
  assert.ok(await page.isHidden('#rendered'));
  assert.equal(await page.textContent('#note'), NOTE);
  assert.equal(await page.$$eval('#note *', (e) => e.length), 0);

  assert.equal(apiRequests(record.requests).length, 1);
  assertClean(record, new URL(env.server.url).origin, note.password);
  await context.close();
});
