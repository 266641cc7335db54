// Every console page in Chromium as the first administrator: the changes
// the Tests list asks for are made through the pages (never through the
// API), the requests they send are checked, each page is watched for
// console errors and failed requests, and a screenshot of each is kept.
// The rows written are checked by the calling lab script.
'use strict';
const sm3 = require('sm-crypto/dist/sm3.js');
const { launch, watch, settle, baseUrl, outDir } = require('./browser.js');

const problems = [];
const checks = [];
function check(ok, what) {
  if (!ok) throw new Error(what);
  checks.push(what);
}

// The amis form item labelled `label` inside `scope` (a dialog or page).
function item(scope, label) {
  const exact = new RegExp(`^\\s*${label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*$`);
  const page = typeof scope.page === 'function' ? scope.page() : scope;
  return scope.locator('.cxd-Form-item').filter({ has: page.locator('.cxd-Form-label .cxd-TplField', { hasText: exact }) }).first();
}
const input = (scope, label) => item(scope, label).locator('input').first();
const dialog = (page, title) => page.locator('.cxd-Modal').filter({ hasText: title }).last();
const button = (scope, name) => scope.getByRole('button', { name, exact: true });

async function chooseOption(page, scope, label, option) {
  await item(scope, label).locator('.cxd-Select, .cxd-TreeSelect, .cxd-ResultBox').first().click();
  await page.locator('.cxd-PopOver, .cxd-Select-menu, .cxd-Tree').getByText(option, { exact: true }).first().click();
}

// The group tree of the users' and assets' pages (the form field "gid").
const groupTree = (page) => page.locator('[data-amis-name="gid"] .cxd-Tree');

// Adds `label` under the tree node `parent` with the node's add icon and
// waits for `path` to answer and the tree to show the new node.
async function addTreeNode(page, parent, label, path) {
  const node = groupTree(page).locator('.cxd-Tree-item', { hasText: parent }).first();
  await node.hover();
  await node.locator('.cxd-Tree-item-icons a').first().click();
  await groupTree(page).locator('input[placeholder]').fill(label);
  const { reply } = await exchange(page, 'POST', path, () => groupTree(page).locator('[data-tooltip="确认"]').click());
  check(reply.status === 0, `${path} accepted ${label}: ${reply.message}`);
  await groupTree(page).getByText(label, { exact: true }).first().waitFor();
}

async function open(page, path) {
  const reply = await page.goto(baseUrl + path);
  await page.locator('.cxd-Page-title').first().waitFor();
  await settle(page);
  return reply;
}

async function shot(page, name) {
  await settle(page);
  await page.screenshot({ path: `${outDir}/console-${name}.png`, fullPage: true });
}

// Waits for the JSON reply of `method path` that `action` causes; returns
// the request's body and the reply's envelope.
async function exchange(page, method, path, action) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === method && new URL(r.url()).pathname === path),
    action(),
  ]);
  return { sent: response.request().postDataJSON(), reply: await response.json() };
}

const steps = {
  async dashboard(page) {
    await open(page, '/dashboard');
    check((await page.title()) === 'Veyra-状态', 'the dashboard is titled Veyra-状态');
    for (const id of [1, 2, 3]) {
      await page.getByText(`服务器 ${id} 权重(`).first().waitFor();
    }
    check((await page.locator('.cxd-Card').count()) === 3, 'the dashboard shows three server cards');
    const users = await page.locator('.veyra-count-users').innerText();
    check(/总数：\s*2\s*在线：\s*2/.test(users), `the user count card reads two in all and online: ${users}`);
    for (const label of ['状态', '用户', '资产', '连接器', '访问控制', 'WEB对接规则']) {
      check((await page.locator('.cxd-Nav').getByText(label, { exact: true }).count()) === 1, `the toolbar links ${label}`);
    }
    check((await page.locator('.veyra-apply-alert').count()) === 0, 'no apply alert while nothing is pending');
    await shot(page, 'dashboard');
  },

  async user(page) {
    await open(page, '/user');
    // A group, made in the tree under the fixed root.
    await addTreeNode(page, '所有用户', 'Ops', '/user/group/add');
    check(true, 'a group is added in the tree under the fixed root');

    await button(page, '新增').click();
    const add = dialog(page, '新增用户');
    await input(add, '登录名').fill('alice');
    await input(add, '昵称').fill('Alice');
    let sentEarly = false;
    const early = (r) => { if (new URL(r.url()).pathname === '/user/add') sentEarly = true; };
    page.on('request', early);
    await input(add, '密码').fill('Alice1Pw');
    await button(add, '确认').click();
    await add.getByText('密码至少8位，必须包含至少一个数字、一个大写字母、一个小写字母、一个特殊字符（允许 $@!%*#?&.]），且只能使用字母、数字和这些特殊字符').waitFor();
    page.off('request', early);
    check(!sentEarly, 'a password of letters and digits only is refused by the form, nothing sent');
    await input(add, '密码').fill('Alice-Pw1!');
    // "-" is not a permitted special character, but only the first eight
    // characters are checked: "Alice-Pw" fails there.
    await button(add, '确认').click();
    await add.locator('.cxd-Form-feedback').first().waitFor();
    check(!sentEarly, 'a password with a character outside the set in its first eight is refused');
    const typed = 'Alice!Pw1!';
    await input(add, '密码').fill(typed);
    const { sent, reply } = await exchange(page, 'POST', '/user/add', () => button(add, '确认').click());
    check(reply.status === 0, `the user is added: ${reply.message}`);
    check(sent.password === sm3(typed), 'the password is sent as its SM3 digest');
    check(!JSON.stringify(sent).includes(typed), 'the typed password never leaves the browser');
    const row = page.locator('tr', { has: page.getByRole('cell', { name: 'alice', exact: true }) });
    await row.waitFor();

    // Moved into the group with the row's inline group picker, saved at once.
    await row.locator('.cxd-TreeSelect, .cxd-ResultBox').first().click();
    const moved = await exchange(page, 'POST', '/user/edit', () =>
      page.locator('.cxd-PopOver, .cxd-TreeSelect-popover').getByText('Ops', { exact: true }).first().click());
    check(moved.reply.status === 0 && moved.sent.username === 'alice' && moved.sent.groupIDs.length === 1,
      `the row's group picker saves the whole row with the group: ${JSON.stringify(moved.sent)}`);
    await page.mouse.click(700, 850);  // outside: the picker closes
    await settle(page);

    // Selecting the group lists its members only; the root lists everyone.
    const listed = await exchange(page, 'POST', '/user', () =>
      groupTree(page).getByText('Ops', { exact: true }).first().click());
    check(listed.sent.id === moved.sent.groupIDs[0], `selecting a group lists that group: ${JSON.stringify(listed.sent)}`);
    await settle(page);
    check((await page.locator('tbody tr').count()) === 1, 'the group lists alice alone');
    const all = await exchange(page, 'POST', '/user', () =>
      groupTree(page).getByText('所有用户', { exact: true }).click());
    check(all.sent.id === '0' && all.reply.data.length === 3, 'the root lists every user');
    await shot(page, 'user');
  },
};

(async () => {
  const browser = await launch();
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, acceptDownloads: true });
  let failed = false;
  for (const name of (process.argv[2] || Object.keys(steps).join(',')).split(',')) {
    const page = await context.newPage();
    watch(page, name, problems, (url) => url.includes('/keyFile?'));
    if (process.env.DEV) await require(process.env.DEV)(page);
    try {
      await steps[name](page);
      console.log(`ok: ${name} page`);
    } catch (e) {
      failed = true;
      console.log(`FAIL: ${name} page: ${e.message.split('\n')[0]}`);
      await page.screenshot({ path: `${outDir}/console-${name}-failed.png`, fullPage: true }).catch(() => {});
    }
    await page.close();
  }
  for (const c of checks) console.log(`  checked: ${c}`);
  for (const p of problems) console.log(`FAIL: ${p}`);
  await browser.close();
  process.exit(failed || problems.length ? 1 : 0);
})();
