'use strict';
const { launch, watch, baseUrl, outDir } = require('./browser.js');
(async () => {
  const browser = await launch();
  const problems = [];
  for (const p of (process.argv[2] || 'dashboard,user,asset,connector,rule,webrule').split(',')) {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    watch(page, p, problems);
    if (process.env.DEV) await require(process.env.DEV)(page);
    const r = await page.goto(`${baseUrl}/${p}`);
    await page.waitForTimeout(2500);
    await page.screenshot({ path: `${outDir}/smoke-${p}.png`, fullPage: true });
    console.log(p, r.status(), await page.title());
    await page.close();
  }
  console.log(problems.join('\n'));
  await browser.close();
})();
