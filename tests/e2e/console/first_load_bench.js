// First-load figures of the console's heaviest pages in Chromium: time
// from navigation start until amis has rendered the page's data (cold:
// a fresh browser context with an empty cache; warm: the same page again
// in that context), and the bytes that crossed the network for it.
'use strict';
const { launch, baseUrl } = require('./browser.js');

const rounds = Number(process.env.ROUNDS || 5);
// What shows that the page is rendered with its data.
const ready = {
  '/dashboard': '.cxd-Card',
  '/rule': '.cxd-Table-table tbody tr, .cxd-Table-placeholder',
};

async function load(context, path) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  let bytes = 0;
  cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength; });
  await page.goto(baseUrl + path);
  await page.locator(ready[path]).first().waitFor();
  const ms = await page.evaluate(() => performance.now());
  await page.close();
  return { ms, bytes };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

(async () => {
  const browser = await launch();
  console.log(`console first load (Chromium, through the tunnel; median of ${rounds})`);
  for (const path of Object.keys(ready)) {
    const cold = [];
    const warm = [];
    for (let i = 0; i < rounds; i++) {
      const context = await browser.newContext();
      cold.push(await load(context, path));
      warm.push(await load(context, path));
      await context.close();
    }
    for (const [label, runs] of [['cold', cold], ['warm', warm]]) {
      console.log(`  ${path.padEnd(11)} ${label}: ${median(runs.map((r) => r.ms)).toFixed(0).padStart(6)} ms to rendered, ` +
        `${(median(runs.map((r) => r.bytes)) / 1024).toFixed(1).padStart(8)} KiB transferred`);
    }
  }
  await browser.close();
})().catch((e) => { console.error(e); process.exit(1); });
