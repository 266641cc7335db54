// The user's browser opening an auto-login address: Debian's Chromium
// driven by playwright-core, in a fresh context per address. Prints one
// JSON line per address: the first answer's status (and its body when it is
// not the landing page), the address the browser ends on, the cookies and
// local-storage entries of that origin and the milliseconds from request to
// arrival there.
//
// usage: node user_opens.js URL...
'use strict';
const { chromium } = require('playwright-core');

// The landing page replaces its location at once; longer than a browser
// run of the server (15.5 s) so a slow run is seen as its own error.
const kArrivalTimeoutMs = 20000;

async function open(browser, url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const started = Date.now();
  try {
    const answer = await page.goto(url, { timeout: kArrivalTimeoutMs });
    const status = answer.status();
    if (status !== 200) return { status, body: await answer.text(), ms: Date.now() - started };
    await page.waitForURL((u) => !u.pathname.startsWith('/veyra-auto-login'), { timeout: kArrivalTimeoutMs });
    const ms = Date.now() - started;
    const cookies = {};
    for (const c of await context.cookies()) cookies[c.name] = c.value;
    const storage = await page.evaluate(() => Object.assign({}, window.localStorage));
    return { status, url: page.url(), cookies, storage, ms };
  } catch (e) {
    return { status: 0, body: String(e.message || e).split('\n')[0], ms: Date.now() - started };
  } finally {
    await context.close();
  }
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    // As root Chromium has no sandbox of its own; the lab namespace is it.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    for (const url of process.argv.slice(2)) console.log(JSON.stringify(await open(browser, url)));
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
