// The asset's login done directly by playwright-core, for the auto-login
// benchmark's comparison: the same Chromium (over its DevTools port), a
// fresh context per login, the same form filled and submitted, until the
// asset's session cookie is there. Prints one line: logins per second, p50
// and p99 in milliseconds and the number of failed logins.
//
// usage: node playwright_login.js DEVTOOLS_ADDRESS LOGIN_URL USERS ROUNDS
'use strict';
const { chromium } = require('playwright-core');

const [devtools, loginUrl, usersText, roundsText] = process.argv.slice(2);
const users = Number(usersText);
const rounds = Number(roundsText);
// The route's own limit for one run.
const kLoginTimeoutMs = 15000;

async function loginOnce(browser, name) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(kLoginTimeoutMs);
    await page.goto(loginUrl);
    await page.fill('#user', name);
    await page.fill('#pass', `pw-${name}`);
    await Promise.all([page.waitForURL((u) => u.pathname === '/do'), page.click('#go')]);
    return (await context.cookies()).some((c) => c.name === 'sid' && c.value === `${name}-token`);
  } catch (e) {
    return false;
  } finally {
    await context.close();
  }
}

// Nearest rank, as the benchmark's own figures.
function percentile(sorted, p) {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length, Math.max(1, Math.ceil((p * sorted.length) / 100))) - 1];
}

(async () => {
  const browser = await chromium.connectOverCDP(`http://${devtools}`);
  const times = [];
  let failed = 0;
  const started = Date.now();
  await Promise.all(Array.from({ length: users }, async (_, u) => {
    for (let k = 0; k < rounds; k += 1) {
      const t = Date.now();
      if (!(await loginOnce(browser, `user${u}`))) failed += 1;
      times.push(Date.now() - t);
    }
  }));
  const wall = (Date.now() - started) / 1000;
  times.sort((a, b) => a - b);
  // Disconnects only: the browser belongs to the benchmark.
  await browser.close();
  console.log(`${(times.length / wall).toFixed(3)} ${percentile(times, 50)} ${percentile(times, 99)} ${failed}`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
