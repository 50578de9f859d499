// Figures for the web page: its weight (HTML, CSS and JavaScript as served,
// uncompressed) and the time from pressing "Show note" to the text of a
// 1 KiB Markdown note on screen, rendered: the median of several runs in
// headless Chromium against a loopback quorrel-server. Run after building:
//   QUORREL_SERVER_BINARY=build/server/quorrel-server QUORREL_BINARY=build/cli/quorrel \
//     node bench/web/page_bench.mjs
import { cliCreate, launchBrowser, recordedPage, startServer } from '../../tests/browser/harness.mjs';

const RUNS = 9;
const server = await startServer();
const browser = await launchBrowser();
try {
  for (const [name, path] of [['create page', '/'], ['viewer', '/view/x#y']]) {
    const { page, context, record } = await recordedPage(browser);
    await page.goto(server.url + path);
    await page.waitForLoadState('networkidle');
    let total = 0;
    let scripts = 0;
    for (const response of record.responses) {
      const size = (await response.body()).length;
      total += size;
      if (response.url().endsWith('.js')) scripts += size;
    }
    console.log(`${name}: ${record.responses.length} files, ${total} bytes ` +
        `(${(total / 1024).toFixed(1)} KiB; scripts ${(scripts / 1024).toFixed(1)} KiB)`);
    await context.close();
  }

  const times = [];
  for (let run = 0; run < RUNS; run++) {
    const note = await cliCreate(server.url, '# A note\n\n' + 'n'.repeat(1013) + '\n');
    const { page, context } = await recordedPage(browser);
    await page.goto(note.url);
    await page.waitForLoadState('networkidle');
    times.push(await page.evaluate(() => new Promise((resolve) => {
      const shown = document.querySelector('#shown');
      const start = performance.now();
      new MutationObserver(() => {
        if (!shown.hidden) resolve(performance.now() - start);
      }).observe(shown, { attributes: true });
      document.querySelector('#reveal').click();
    })));
    await context.close();
  }
  times.sort((a, b) => a - b);
  console.log(`click to text, 1 KiB Markdown note: median ${times[RUNS >> 1].toFixed(1)} ms ` +
      `(min ${times[0].toFixed(1)}, max ${times[RUNS - 1].toFixed(1)}, ${RUNS} runs)`);
} finally {
  await browser.close();
  await server.stop();
}
