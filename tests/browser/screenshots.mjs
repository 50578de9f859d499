// Takes the README's screenshots of the web page (docs/web-create.png and
// docs/web-viewer.png) in headless Chromium against a loopback service. Run
// after building:
//   QUORREL_SERVER_BINARY=build/server/quorrel-server QUORREL_BINARY=build/cli/quorrel \
//     node tests/browser/screenshots.mjs
import { fileURLToPath } from 'node:url';
import { cliCreate, launchBrowser, recordedPage, startServer } from './harness.mjs';

const docs = fileURLToPath(new URL('../../docs/', import.meta.url));
const viewport = { width: 760, height: 900 };
const server = await startServer();
const browser = await launchBrowser();
try {
  const create = await recordedPage(browser, { viewport });
  await create.page.goto(`${server.url}/`);
  await create.page.fill('#content', 'The spare key is under the blue flowerpot.\n');
  await create.page.selectOption('#max-views', '1');
  await create.page.click('#create');
  await create.page.waitForSelector('#share-link', { state: 'visible' });
  await create.page.screenshot({ path: `${docs}web-create.png`, fullPage: true });
  await create.context.close();

  const note = await cliCreate(server.url,
      '## Guest Wi-Fi\n\n- Network: `harbour-guest`\n- Password: `correct horse battery staple`\n\n' +
      'The router is **behind the bookshelf**; its manual is at https://example.org/router.\n',
      ['--max-views', '3', '--expires', '7']);
  const view = await recordedPage(browser, { viewport });
  await view.page.goto(note.delete_url);
  await view.page.click('#reveal');
  await view.page.waitForSelector('#shown', { state: 'visible' });
  await view.page.evaluate(() => document.activeElement.blur());
  await view.page.screenshot({ path: `${docs}web-viewer.png`, fullPage: true });
  await view.context.close();
} finally {
  await browser.close();
  await server.stop();
}
