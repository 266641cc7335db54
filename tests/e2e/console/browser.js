// Shared pieces of the console's browser runs: Chromium from Debian driven
// by playwright-core, and a watch on each page for console errors and
// warnings, page errors, failed requests and API replies with a non-zero
// status.
'use strict';
const { chromium } = require('playwright-core');

const baseUrl = process.env.VEYRA_URL || 'http://100.100.100.1:51922';
const outDir = process.env.OUT_DIR || '.';

async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    // As root Chromium has no sandbox of its own; the lab namespace is it.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'].concat(
      (process.env.CHROMIUM_EXTRA_ARGS || '').split(' ').filter(Boolean)),
  });
}

// Records what went wrong on `page` into `problems`, each line naming the
// page. `expected(url)` tells requests that are meant to end early (a
// download started by navigating to it).
function watch(page, name, problems, expected = () => false) {
  page.inFlight = 0;
  page.on('request', () => { page.inFlight += 1; });
  page.on('requestfinished', () => { page.inFlight -= 1; });
  page.on('requestfailed', () => { page.inFlight -= 1; });
  // amis reports faults of a page description (an expression bound to its
  // own field, an unknown renderer) as warnings: they count as errors.
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`${name}: console ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`${name}: page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    if (!expected(r.url())) problems.push(`${name}: request failed: ${r.method()} ${r.url()} ${r.failure().errorText}`);
  });
  page.on('response', async (r) => {
    if (r.status() >= 400) {
      problems.push(`${name}: HTTP ${r.status()} for ${r.request().method()} ${r.url()}`);
      return;
    }
    const type = r.headers()['content-type'] || '';
    if (!type.includes('json')) return;
    try {
      const body = await r.json();
      if (body && typeof body.status === 'number' && body.status !== 0) {
        problems.push(`${name}: ${r.request().method()} ${r.url()} answered status ${body.status}: ${body.message}`);
      }
    } catch (e) {
      // a body already gone with a navigation: nothing to check
    }
  });
}

// Resolves once `page` (under watch) has had no request in flight for
// `quiet` milliseconds: the page has done what the last action started.
async function settle(page, quiet = 300) {
  let since = Date.now();
  for (;;) {
    await page.waitForTimeout(50);
    if (page.inFlight > 0) since = Date.now();
    else if (Date.now() - since >= quiet) return;
  }
}

module.exports = { launch, watch, settle, baseUrl, outDir };
