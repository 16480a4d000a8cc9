// Logging in and out from the page, and a forged login cookie.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {creationButtons, dialog, goTo, listed, noDialogs, openFileBrowser, recordRequests, rowNames, tableRows,} from './browser.mjs';

// The guest reads the root but not "secret"; alice may do anything.
const RULES = '::R:secret:|alice:pw1:RW|张三:pw2:RW';

describe('login state on the page', {timeout: 120000}, () => {
  let s;
  before(async () => {
    s = await openFileBrowser(
        {args: [`--rule=${RULES}`], tree: {'pub.txt': 'p', 'secret/s.txt': 's'}});
  });
  after(() => s && s.close());

  const userLabel = async () => (await s.page.locator('#userBtn').innerText()).trim();
  const cookieNames = async () => (await s.context.cookies()).map((c) => c.name).sort();

  test('a wrong password is refused, the right one logs in, logout asks first', async () => {
    const {page} = s;
    const sent = recordRequests(page);
    assert.equal(await userLabel(), '登陆');
    assert.deepEqual(await rowNames(page), ['pub.txt']);

    await page.click('#userBtn');
    await page.locator('#loginModal').waitFor({state: 'visible'});
    await page.click('#btnLogin');
    let notice = await dialog(page, '用户和密码不能为空！');
    assert.ok(!sent.includes('POST /session'), 'empty fields must send nothing');
    await noDialogs(page);  // closes by itself

    await page.fill('#userInput', 'alice');
    await page.fill('#pwdInput', 'wrong');
    await page.click('#btnLogin');
    notice = await dialog(page, '用户或密码错误，请重新输入');
    assert.deepEqual([notice.title, notice.buttons], ['', ['关闭']]);
    await noDialogs(page);
    assert.ok(await page.locator('#loginModal').isVisible());
    assert.equal(await page.inputValue('#userInput'), 'alice');
    assert.equal(await userLabel(), '登陆');

    await page.fill('#pwdInput', 'pw1');
    await listed(page, () => page.click('#btnLogin'));
    await page.locator('#loginModal').waitFor({state: 'hidden'});
    assert.equal(await userLabel(), 'alice');
    assert.equal(
        await page.locator('#userBtn .glyphicon-user').evaluate((e) => getComputedStyle(e).color),
        'rgb(34, 139, 34)');
    assert.deepEqual(await rowNames(page), ['secret', 'pub.txt']);
    assert.deepEqual(await creationButtons(page), [true, true, true]);

    // Guests may not read below "secret", so its files get no QR button even for alice.
    await listed(page, () => page.locator('#filelist').getByRole('link', {name: 'secret'}).click());
    assert.deepEqual(
        (await tableRows(page)).map((r) => [r.name, r.actions]), [['s.txt', ['下载', '删除']]]);

    // After a reload the name comes from the "user" cookie.
    await listed(page, () => page.reload());
    assert.equal(await userLabel(), 'alice');

    await page.click('#userBtn');
    const confirm = await dialog(page, '确定退出登陆?');
    assert.deepEqual([confirm.title, confirm.buttons], ['确认', ['确认', '取消']]);
    await listed(page, () => confirm.click('确认'));
    assert.equal(await userLabel(), '登陆');
    assert.deepEqual(await cookieNames(), ['dir']);
    // Back to a guest, who sees nothing in "secret".
    assert.deepEqual(await rowNames(page), []);
    assert.deepEqual(await creationButtons(page), [false, false, false]);
  });

  test('a name outside ASCII survives a reload and can log out', async () => {
    const {page, context} = s;
    await goTo(page, '');
    await page.click('#userBtn');
    await page.locator('#loginModal').waitFor({state: 'visible'});
    await page.fill('#userInput', '张三');
    await page.fill('#pwdInput', 'pw2');
    await listed(page, () => page.click('#btnLogin'));
    await page.locator('#loginModal').waitFor({state: 'hidden'});
    const user = (await context.cookies()).find((c) => c.name === 'user');
    assert.equal(user.value, encodeURIComponent('张三'));

    await listed(page, () => page.reload());
    assert.equal(await userLabel(), '张三');
    assert.deepEqual(await rowNames(page), ['secret', 'pub.txt']);
    await page.click('#userBtn');
    const confirm = await dialog(page, '确定退出登陆?');
    await listed(page, () => confirm.click('确认'));
    assert.equal(await userLabel(), '登陆');
    assert.deepEqual(await cookieNames(), ['dir']);
    assert.deepEqual(await rowNames(page), ['pub.txt']);
  });

  test('a forged login cookie brings the expiry notice and a guest listing', async () => {
    const {page, context, vexo} = s;
    await context.addCookies([
      {url: vexo.base, name: 'JWT', value: 'forged.token.value'},
      {url: vexo.base, name: 'user', value: 'mallory'},
    ]);
    const isListing = (status) => (r) =>
        new URL(r.url()).pathname === '/do' && r.status() === status;
    const refused = page.waitForResponse(isListing(401));
    const guest = page.waitForResponse(isListing(200));
    await page.goto(`${vexo.base}/`);
    await refused;
    const notice = await dialog(page, '登陆状态已过期，请重新登陆');
    assert.deepEqual([notice.title, notice.buttons], ['', ['知道了']]);
    await guest;
    await page.waitForFunction(() => !document.querySelector('#filelist .loading-row'));
    assert.equal(await userLabel(), '登陆');
    assert.deepEqual(await rowNames(page), ['pub.txt']);
    assert.deepEqual(await cookieNames(), ['dir']);
    // The notice goes away by itself.
    await noDialogs(page);
    assert.deepEqual(s.errors, []);
  });
});
