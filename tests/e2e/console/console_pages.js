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
// Types `text` key by key and leaves the field: the rows of a repeated
// field (accounts, networks, steps) take their values from key events and
// commit them a moment later; a bare fill can leave the row empty.
async function typeIn(field, text) {
  await field.pressSequentially(text);
  await field.press('Tab');
  await field.page().waitForTimeout(300);
}
const button = (scope, name) => scope.getByRole('button', { name, exact: true });

async function chooseOption(page, scope, label, option) {
  await item(scope, label).locator('.cxd-Select, .cxd-TreeSelect, .cxd-ResultBox').first().click();
  await page.locator('.cxd-PopOver').last().getByText(option, { exact: true }).first().click();
}

// Picks each of `options` (exact labels) in the tree picker labelled
// `label` and closes the picker; a label that occurs under several groups
// is picked where it first shows.
async function pickAll(page, scope, label, options) {
  for (const option of options) {
    await chooseOption(page, scope, label, option);
    await scope.locator('.cxd-Modal-title').click({ force: true });
  }
}

// The dialog opened by `open` starts with every text field empty.
async function opensEmpty(page, title, openDialog) {
  await openDialog();
  const form = dialog(page, title);
  await form.locator('.cxd-Modal-title').waitFor();
  const filled = [];
  for (const field of await form.locator('input[type="text"], input:not([type])').all()) {
    const value = await field.inputValue();
    if (value !== '') filled.push(`${await field.getAttribute('name')}=${value}`);
  }
  check(filled.length === 0, `"${title}" opens with its fields empty${filled.length ? `: ${filled.join(', ')}` : ''}`);
  await button(form, '取消').click();
  await form.waitFor({ state: 'hidden' });
}

// Loads `path` `times` times over; each load must list `rows` rows of group
// "0" by itself, without a click, with the rows' groups by name.
async function listsOnEveryLoad(page, path, rows, times = 10) {
  for (let i = 1; i <= times; ++i) {
    await page.goto(baseUrl + path);
    const table = page.locator('.cxd-Table-table tbody');
    try {
      await page.waitForFunction(
        ([n]) => document.querySelectorAll('.cxd-Table-table tbody tr:not(.cxd-Table-placeholder)').length === n,
        [rows], { timeout: 10000 });
    } catch (e) {
      check(false, `load ${i} of ${path} lists ${rows} rows: shows "${(await table.innerText()).slice(0, 80)}"`);
    }
    await settle(page);
    const shown = await table.innerText();
    check(!/[0-9a-f]{32}/.test(shown), `load ${i} of ${path} names groups, not their ids: ${shown.match(/[0-9a-f]{32}/)}`);
  }
  check(true, `${path} lists group "0" (${rows} rows) on ${times} consecutive loads, with group names`);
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
    // Online counts come from the servers' heartbeats (every 3 s) after
    // the clients' handshakes: reload until they are in, for a while.
    const countsRead = /总数：\s*2\s*在线：\s*2/;
    let users = '';
    for (let attempt = 0; attempt < 15; ++attempt) {
      users = await page.locator('.veyra-count-users').innerText();
      if (countsRead.test(users)) break;
      await page.waitForTimeout(1000);
      await page.reload();
      await page.getByText('服务器 1 权重(').first().waitFor();
    }
    check(countsRead.test(users), `the user count card reads two in all and online: ${users}`);
    for (const label of ['状态', '用户', '资产', '连接器', '访问控制', 'WEB对接规则']) {
      check((await page.locator('.cxd-Nav').getByText(label, { exact: true }).count()) === 1, `the toolbar links ${label}`);
    }
    check((await page.locator('.veyra-apply-alert').count()) === 0, 'no apply alert while nothing is pending');
    await shot(page, 'dashboard');
  },

  async user(page) {
    await open(page, '/user');
    check((await page.getByText('添加一级节点').count()) === 0, 'the users page names no "添加一级节点"');
    // Groups, made in the tree under the fixed root: three for one user,
    // and one that will hold exactly one member.
    for (const group of ['Ops', 'Dev', 'QA', 'Solo']) await addTreeNode(page, '所有用户', group, '/user/group/add');
    check(true, 'groups are added in the tree under the fixed root');

    await opensEmpty(page, '新增用户', () => button(page, '新增').click());
    await button(page, '新增').click();
    const add = dialog(page, '新增用户');
    await input(add, '登录名').fill('alice');
    await input(add, '昵称').fill('Alice');
    let sentEarly = false;
    const early = (r) => { if (new URL(r.url()).pathname === '/user/add') sentEarly = true; };
    page.on('request', early);
    await input(add, '密码').fill('Alice1Pw');
    await button(add, '确认').click();
    const refusal = '密码至少8位，必须包含至少一个数字、一个大写字母、一个小写字母、一个特殊字符（允许 $@!%*#?&.]），且只能使用字母、数字和这些特殊字符';
    await add.getByText(refusal).waitFor();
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
    await add.getByText(refusal).waitFor({ state: 'hidden' });
    check((await page.getByText('依赖的部分字段没有通过验证').count()) === 0, 'a fixed field leaves no validation message behind');
    await pickAll(page, add, '用户组', ['Ops', 'Dev', 'QA']);
    const { sent, reply } = await exchange(page, 'POST', '/user/add', () => button(add, '确认').click());
    check(reply.status === 0, `the user is added: ${reply.message}`);
    check(sent.password === sm3(typed), 'the password is sent as its SM3 digest');
    check(!JSON.stringify(sent).includes(typed), 'the typed password never leaves the browser');
    check(Array.isArray(sent.groupIDs) && sent.groupIDs.length === 3, `the form sends the three groups: ${JSON.stringify(sent.groupIDs)}`);
    const row = (name) => page.locator('tr', { has: page.getByRole('cell', { name, exact: true }) });
    await row('alice').waitFor();

    // bob alone in Solo, with the row's inline group picker, saved at once.
    await row('bob').locator('.cxd-TreeSelect, .cxd-ResultBox').first().click();
    const moved = await exchange(page, 'POST', '/user/edit', () =>
      page.locator('.cxd-PopOver, .cxd-TreeSelect-popover').getByText('Solo', { exact: true }).first().click());
    check(moved.reply.status === 0 && moved.sent.username === 'bob' && moved.sent.groupIDs.length === 1,
      `the row's group picker saves the whole row with the group: ${JSON.stringify(moved.sent)}`);
    await page.mouse.click(700, 850);  // outside: the picker closes
    await settle(page);

    // Selecting a group lists its members only; the root lists everyone.
    for (const [group, members] of [['Solo', ['bob']], ['Dev', ['alice']]]) {
      const listed = await exchange(page, 'POST', '/user', () =>
        groupTree(page).getByText(group, { exact: true }).first().click());
      await settle(page);
      const names = listed.reply.data.map((u) => u.username);
      check(JSON.stringify(names) === JSON.stringify(members) && (await page.locator('tbody tr').count()) === members.length,
        `selecting ${group} lists ${members.join(', ')} alone: ${names}`);
    }
    const all = await exchange(page, 'POST', '/user', () =>
      groupTree(page).getByText('所有用户', { exact: true }).click());
    check(all.sent.id === '0' && all.reply.data.length === 3, 'the root lists every user');
    await shot(page, 'user');
    await listsOnEveryLoad(page, '/user', 3);
  },

  async asset(page) {
    await open(page, '/asset');
    for (const group of ['Servers', 'Other']) await addTreeNode(page, '所有资产', group, '/asset/group/add');
    await opensEmpty(page, '新增资产', () => button(page, '新增').click());

    // svc, the one asset of Servers, and closed, the one of Other: both on
    // the lab's asset host, on two ports.
    for (const [name, port, group] of [['svc', 7000, 'Servers'], ['closed', 7002, 'Other']]) {
      await button(page, '新增').click();
      const add = dialog(page, '新增资产');
      await input(add, '名称').fill(name);
      await input(add, '地址').fill('10.216.0.9');
      const portField = input(add, '端口');
      if (name === 'svc') {
        for (const [app, expected] of [['SSH', '22'], ['WEB', '80'], ['RDP', '3389'], ['TCP', '3389'], ['UDP', '3389']]) {
          await chooseOption(page, add, '应用类型', app);
          check((await portField.inputValue()) === expected, `choosing ${app} leaves the port at ${expected}`);
        }
      }
      await chooseOption(page, add, '应用类型', 'TCP');
      await portField.fill(String(port));
      await pickAll(page, add, '资产组', [group]);
      const added = await exchange(page, 'POST', '/asset/add', () => button(add, '确认').click());
      check(added.reply.status === 0 && added.sent.app === 'tcp' && added.sent.port === port && added.sent.groupIDs.length === 1,
        `the asset form sends app, port and group: ${JSON.stringify(added.sent)}`);
      await page.locator('tr', { has: page.getByRole('cell', { name, exact: true }) }).waitFor();
      await settle(page);
    }
    const row = page.locator('tr', { has: page.getByRole('cell', { name: 'svc', exact: true }) });

    await button(row, '账号').click();
    const accounts = dialog(page, '编辑资产账号');
    for (const [i, [user, password]] of [['root', 'Root-pw-1'], ['admin', 'Admin-pw-2']].entries()) {
      await button(accounts, '新增账号').click();
      const pair = accounts.locator('.cxd-Combo-item').nth(i);
      await typeIn(input(pair, '账号'), user);
      await typeIn(input(pair, '密码'), password);
    }
    const saved = await exchange(page, 'POST', '/account/update', () => button(accounts, '确认').click());
    check(saved.reply.status === 0 && saved.sent.account.length === 2 && saved.sent.account.every((a) => a.assetId === saved.sent.assetId),
      `the accounts are sent with the asset id: ${JSON.stringify(saved.sent.account.map((a) => a.username))}`);
    await row.getByText('admin', { exact: true }).waitFor();
    check((await row.innerText()).includes('root'), 'the asset row lists its accounts');

    const [download] = await Promise.all([page.waitForEvent('download'), button(row, '密钥文件').click()]);
    check(download.suggestedFilename() !== '', `the asset's key file downloads as ${download.suggestedFilename()}`);
    await settle(page);
    await shot(page, 'asset');
    await listsOnEveryLoad(page, '/asset', 2);
  },

  async rule(page) {
    await open(page, '/rule');
    check((await page.locator('.veyra-apply-alert').count()) === 1, 'the rule page shows the apply alert after the changes');
    await opensEmpty(page, '新增规则', () => button(page, '新增规则').click());
    // The one user of Solo and the one asset of Servers, picked as members:
    // the rule must name them, not their groups.
    const listing = (await (await page.request.get(`${baseUrl}/rule/list`)).json()).data;
    const leafOf = (trees, label) => {
      for (const n of trees || []) {
        if (n.value && n.label === label) return n.value;
        const inner = leafOf(n.children, label);
        if (inner) return inner;
      }
      return undefined;
    };
    const bobLabel = '用户(bob 昵称:bob)';
    const bobId = leafOf(listing.userSelectTree, bobLabel);
    const svcId = leafOf(listing.assetSelectTree, 'svc');
    check(bobId && svcId, `the pickers offer bob and svc (${bobId}, ${svcId})`);
    await button(page, '新增规则').click();
    const add = dialog(page, '新增规则');
    await pickAll(page, add, '用户', [bobLabel]);
    await pickAll(page, add, '资产', ['svc']);
    const added = await exchange(page, 'POST', '/rule/add', () => button(add, '确认').click());
    const none = (list) => list === undefined || list === null || list.length === 0;
    check(added.reply.status === 0 && JSON.stringify(added.sent.userId) === JSON.stringify([bobId]) &&
      JSON.stringify(added.sent.assetId) === JSON.stringify([svcId]) && none(added.sent.userGroupId) &&
      none(added.sent.assetGroupId) && added.sent.enable === true,
      `a member picked in a group of one is sent as the member: ${JSON.stringify(added.sent)}`);
    await settle(page);
    const ruleRow = page.locator('.cxd-Table-table tbody tr').first();
    await ruleRow.getByText(bobLabel).first().waitFor();
    check((await ruleRow.getByText('Solo', { exact: true }).count()) === 0, 'the rule row shows bob, not his group');
    const fits = await page.evaluate(() => {
      const del = [...document.querySelectorAll('.cxd-Table-table tbody button')].find((b) => b.innerText.trim() === '删除');
      return del ? del.getBoundingClientRect().right <= window.innerWidth : false;
    });
    check(fits, 'the rule table fits a 1400-pixel window up to its 删除 button');
    const spilled = await page.evaluate(() => [...document.querySelectorAll('.cxd-Table-table tbody td')]
      .filter((td) => [...td.querySelectorAll('.cxd-TreeSelect')].some((p) => p.getBoundingClientRect().right > td.getBoundingClientRect().right + 1))
      .length);
    check(spilled === 0, `each picker of the rule row stays inside its column (${spilled} spill over)`);
    await settle(page);
    await open(page, '/rule');
    await page.locator('.veyra-apply-alert').waitFor();
    await shot(page, 'rule');
    // A successful apply reloads the page (which ends the reply's body in
    // the browser): the reload is the sign of status 0.
    await Promise.all([
      page.waitForRequest((r) => new URL(r.url()).pathname === '/rule/apply'),
      page.waitForEvent('load'),
      button(page, '更新访问控制').click(),
    ]);
    await page.locator('.cxd-Page-title').first().waitFor();
    await settle(page);
    check((await page.locator('.veyra-apply-alert').count()) === 0, 'after the apply and reload the alert is gone');

    // The mode: the section's title names it; the choice is sent as "mode".
    await page.getByText('系统模式：', { exact: false }).first().click();
    await page.getByText('路由模式', { exact: true }).first().click();
    const changed = await exchange(page, 'POST', '/rule/changeMode', () => button(page, '修改').first().click());
    check(changed.reply.status === 0 && changed.sent.mode === 'router', `the mode change sends ${JSON.stringify(changed.sent)}`);
    await page.getByText('系统模式：路由模式').first().waitFor();
    check(true, 'the section title shows the new mode');
  },

  // The "可访问" views after the apply: bob reaches svc through the rule
  // clicked above, alice nothing; svc is reached by bob alone, closed by
  // nobody.
  async reach(page) {
    const views = [
      ['/user', 'bob', '/user/reach', (rows) => rows.length === 1 && rows[0].name === 'svc' && rows[0].ruleIds.length === 1, 'svc'],
      ['/user', 'alice', '/user/reach', (rows) => rows.length === 0, '没有可访问的资产'],
      ['/asset', 'svc', '/asset/reach', (rows) => rows.length === 1 && rows[0].username === 'bob', 'bob'],
      ['/asset', 'closed', '/asset/reach', (rows) => rows.length === 0, '没有用户可以访问'],
    ];
    for (const [path, name, route, expected, shown] of views) {
      await open(page, path);
      const row = page.locator('tr', { has: page.getByRole('cell', { name, exact: true }) });
      const { reply } = await exchange(page, 'POST', route, () => button(row, '可访问').click());
      check(reply.status === 0 && expected(reply.data || []), `${route} for ${name}: ${JSON.stringify(reply.data)}`);
      const view = dialog(page, `可访问：${name}`);
      await view.getByText(shown, { exact: true }).first().waitFor();
      if (name === 'bob') await shot(page, 'reach');
      await button(view, '关闭').click();
      await view.waitFor({ state: 'hidden' });
    }
  },

  async connector(page) {
    await open(page, '/connector');
    await opensEmpty(page, '新增连接器', () => button(page, '新增').last().click());
    await button(page, '新增').last().click();
    const add = dialog(page, '新增连接器');
    await input(add, '名称').fill('edge1');
    await input(add, '权重').fill('5');
    await item(add, '联结网络').getByText('新增').first().click();
    await typeIn(add.getByPlaceholder('如 10.0.0.0/24'), '10.215.0.0/24');
    const added = await exchange(page, 'POST', '/connector/add', () => button(add, '确认').click());
    check(added.reply.status === 0 && added.sent.weight === 5 && added.sent.proxyNet[0] === '10.215.0.0/24',
      `the connector form sends name, weight and networks: ${JSON.stringify(added.sent)}`);
    const row = page.locator('tr', { has: page.getByRole('cell', { name: 'edge1' }) });
    await row.waitFor();
    await settle(page);
    const [download] = await Promise.all([page.waitForEvent('download'), button(row, '密钥文件').click()]);
    const path = await download.path();
    check(path && require('fs').statSync(path).size > 0, `the connector's key file downloads (${download.suggestedFilename()})`);
    await settle(page);
    await shot(page, 'connector');
  },

  async webrule(page) {
    // Asked outside the page, so that a build without the routes leaves
    // no failed request on it.
    if ((await page.request.get(`${baseUrl}/webrule`)).status() === 404) {
      page.skipped = true;
      return;
    }
    await open(page, '/webrule');
    await opensEmpty(page, '新增规则', () => button(page, '新增规则').click());
    await button(page, '新增规则').click();
    const add = dialog(page, '新增规则');
    await input(add, '名称').fill('portal');
    await input(add, '登录URL').fill('/login');
    await input(add, '登录成功跳转URL').fill('/home');
    await button(add, '新增步骤').click();
    await chooseOption(page, add, '动作', '[ID]设置值');
    await typeIn(add.locator('input[name="key"]').last(), '#user');
    await typeIn(add.locator('input[name="value"]').last(), '{' + '{username}}');
    const added = await exchange(page, 'POST', '/webrule/add', () => button(add, '确认').click());
    check(added.reply.status === 0 && added.sent.rules[0].action === 'SetValueByID' && added.sent.loginUrl === '/login',
      `the web rule form sends its steps: ${JSON.stringify(added.sent)}`);
    await page.getByRole('cell', { name: 'portal', exact: true }).waitFor();
    await settle(page);
    await shot(page, 'webrule');
  },
};

async function main() {
  const browser = await launch();
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, acceptDownloads: true });
  let failed = false;
  for (const name of (process.argv[2] || Object.keys(steps).join(',')).split(',')) {
    const page = await context.newPage();
    watch(page, name, problems, (url) => url.includes('/keyFile?'));
    if (process.env.DEV) await require(process.env.DEV)(page);
    try {
      await steps[name](page);
      console.log(page.skipped ? `skip: ${name} page: this build has no such route` : `ok: ${name} page`);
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
}

if (require.main === module) main();
module.exports = { steps, checks, problems };
