// Browsing as a guest who may read everything and write only in "pub": navigation, sorting,
// what the masks show, the QR dialog and the ZIP link.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {breadcrumb, creationButtons, listed, openFileBrowser, rowNames, tableRows} from './browser.mjs';

const AWKWARD = ['a b', '100%', 'x#y', '2017'];
const tree = {
  'a#b/z.txt': 'zip me',
  'pub/p.txt': 'pp',
  '9': 'x'.repeat(5000),
  '10': 'x'.repeat(300),
  'b.txt': 'b',
};
for (const name of AWKWARD) tree[`${name}/sub/in.txt`] = name;

const DIRS = ['100%', '2017', 'a b', 'a#b', 'pub', 'x#y'];
const FILES_BY_NAME = ['9', '10', 'b.txt'];

describe('file browser as a guest', {timeout: 120000}, () => {
  let s;
  before(async () => {
    s = await openFileBrowser({
      args: ['--rule=::R:pub:RW'],
      tree,
      prepare: (dir) => {
        const day = (y) => new Date(`${y}-06-01T12:00:00Z`);
        fs.utimesSync(path.join(dir, 'b.txt'), day(2017), day(2017));
        fs.utimesSync(path.join(dir, '9'), day(2018), day(2018));
        fs.utimesSync(path.join(dir, '10'), day(2019), day(2019));
      },
    });
  });
  after(() => s && s.close());

  test('rows and breadcrumb lead into directories with awkward names and back', async () => {
    const {page} = s;
    const root = await rowNames(page);
    assert.deepEqual(await breadcrumb(page), [['根目录', null]]);
    for (const name of AWKWARD) {
      const enc = encodeURIComponent(name);
      const rowLink = page.locator('#filelist').getByRole('link', {name, exact: true});
      assert.equal(await rowLink.getAttribute('href'), `/#/${enc}`);

      let r = await listed(page, () => rowLink.click());
      assert.equal(new URL(r.url()).searchParams.get('filepath'), `/${name}`);
      assert.deepEqual(await breadcrumb(page), [['根目录', '#'], [name, null]]);
      assert.deepEqual(await rowNames(page), ['sub']);

      r = await listed(
          page, () => page.locator('#filelist').getByRole('link', {name: 'sub'}).click());
      assert.equal(new URL(r.url()).searchParams.get('filepath'), `/${name}/sub`);
      assert.deepEqual(await breadcrumb(page), [['根目录', '#'], [name, `#${enc}`], ['sub', null]]);
      assert.deepEqual(await rowNames(page), ['in.txt']);

      r = await listed(page, () => page.locator('#breadcrumb a', {hasText: name}).click());
      assert.equal(new URL(r.url()).searchParams.get('filepath'), name);
      assert.equal(new URL(page.url()).hash, `#${enc}`);
      assert.deepEqual(await rowNames(page), ['sub']);

      await listed(page, () => page.locator('#breadcrumb a', {hasText: '根目录'}).click());
      assert.deepEqual(await rowNames(page), root);
    }
  });

  test(
      'every column but the actions sorts both ways, and the choice survives a new listing',
      async () => {
        const {page} = s;
        const head = (label) => page.locator('#table thead th', {hasText: label});
        const marked = () => page.$$eval(
            '#table thead th',
            (ths) => ths.map(
                (th) => `${th.className}:${th.querySelector('.glyphicon-chevron-up') ? 'up' : ''}${
                    th.querySelector('.glyphicon-chevron-down') ? 'down' : ''}`));
        const files = async () => (await rowNames(page)).filter((n) => !DIRS.includes(n));
        const dirsFirst = async () =>
            assert.deepEqual((await rowNames(page)).slice(0, DIRS.length).sort(), [...DIRS].sort());

        // The page starts sorted by name: directories first, "9" before "10" as numbers.
        assert.deepEqual(await rowNames(page), [...DIRS, ...FILES_BY_NAME]);
        assert.deepEqual(await marked(), ['sort_asc:up', ':', ':', ':']);
        const sizes = Object.fromEntries((await tableRows(page)).map((r) => [r.name, r.size]));
        assert.deepEqual(
            [sizes['9'], sizes['10'], sizes['b.txt']], ['4.88 KB', '300 Bytes', '1 Bytes']);

        await head('文件').click();
        assert.deepEqual(await rowNames(page), [...DIRS, ...FILES_BY_NAME].reverse());
        assert.deepEqual(await marked(), ['sort_desc:down', ':', ':', ':']);

        await head('大小').click();
        await dirsFirst();
        assert.deepEqual(await files(), ['b.txt', '10', '9']);
        await head('大小').click();
        assert.deepEqual((await rowNames(page)).slice(0, 3), ['9', '10', 'b.txt']);

        await head('修改时间').click();
        await dirsFirst();
        assert.deepEqual(await files(), ['b.txt', '9', '10']);
        await head('修改时间').click();
        assert.deepEqual((await rowNames(page)).slice(0, 3), ['10', '9', 'b.txt']);
        assert.deepEqual(await marked(), [':', ':', 'sort_desc:down', ':']);

        const before = await rowNames(page);
        await head('操作').click();
        assert.deepEqual(await rowNames(page), before);
        assert.deepEqual(await marked(), [':', ':', 'sort_desc:down', ':']);

        // Directories share one modification minute, so only the files' order is fixed here.
        await listed(page, () => page.evaluate(() => list()));
        assert.deepEqual((await rowNames(page)).slice(0, 3), ['10', '9', 'b.txt']);
        assert.deepEqual(await marked(), [':', ':', 'sort_desc:down', ':']);

        await head('文件').click();
        assert.deepEqual(await rowNames(page), [...DIRS, ...FILES_BY_NAME]);
      });

  test('the masks decide the creation, delete and QR buttons', async () => {
    const {page} = s;
    const actions = async () =>
        Object.fromEntries((await tableRows(page)).map((r) => [r.name, r.actions]));
    assert.deepEqual(await creationButtons(page), [false, false, false]);
    let a = await actions();
    assert.deepEqual(a['a b'], ['打包下载']);
    assert.deepEqual(a.pub, ['打包下载', '删除']);
    assert.deepEqual(a['b.txt'], ['下载', '扫码下载']);

    await listed(
        page,
        () => page.locator('#filelist').getByRole('link', {name: 'pub', exact: true}).click());
    assert.deepEqual(await creationButtons(page), [true, true, true]);
    a = await actions();
    assert.deepEqual(a['p.txt'], ['下载', '扫码下载', '删除']);
    const links = await page.$$eval(
        '#filelist tr a',
        (as) => as.map((x) => [x.getAttribute('href'), x.target, x.hasAttribute('download')]));
    assert.deepEqual(links, [
      ['/shared//pub/p.txt', '_blank', false],
      ['/shared//pub/p.txt', '_blank', true],
    ]);

    await listed(page, () => page.locator('#breadcrumb a', {hasText: '根目录'}).click());
    assert.deepEqual(await creationButtons(page), [false, false, false]);
  });

  test('the QR dialog draws the file address and the copy button holds it', async () => {
    const {page, context, vexo} = s;
    const address = `${vexo.base}/shared//b.txt`;
    await page.locator('#filelist tr', {hasText: 'b.txt'})
        .locator('[data-target="#qrModal"]')
        .click();
    await page.locator('#qrModal').waitFor({state: 'visible'});
    assert.equal(await page.locator('#btnCopyDlLink').getAttribute('data-clipboard-text'), address);

    // The drawing must equal a fresh drawing of the address with the same settings.
    const same = await page.evaluate((text) => {
      const holder = document.createElement('div');
      const reference =
          new QRCode(holder, {width: 268, height: 268, correctLevel: QRCode.CorrectLevel.L});
      reference.makeCode(text);
      const drawn = document.querySelector('#qrcode canvas');
      return drawn.width === 268 &&
          drawn.toDataURL() === holder.querySelector('canvas').toDataURL();
    }, address);
    assert.ok(same, 'the QR code does not encode the file address');

    await context.grantPermissions(['clipboard-read', 'clipboard-write'], {origin: vexo.base});
    await page.locator('#btnCopyDlLink').click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);

    const file = await context.request.get(address);
    assert.equal(await file.text(), 'b');
    await page.locator('#qrModal button', {hasText: '关闭窗口'}).click();
    await page.locator('#qrModal').waitFor({state: 'hidden'});
  });

  test('the ZIP link of a#b names the directory and downloads it', async () => {
    const {page, context, vexo} = s;
    const zipLink = page.locator('#filelist tr', {hasText: 'a#b'})
                        .locator('a[title="打包下载"], a[data-original-title="打包下载"]');
    const href = await zipLink.getAttribute('href');
    assert.equal(href, '/downloaddir/a%23b.zip');
    assert.equal(await zipLink.getAttribute('target'), '_blank');
    // The listing just drawn told the server which directory holds a#b.
    const zip = await context.request.get(vexo.base + href);
    assert.equal(zip.status(), 200);
    const body = await zip.body();
    assert.equal(body.subarray(0, 2).toString(), 'PK');
    assert.ok(body.includes('z.txt'));
    assert.deepEqual(s.errors, []);
  });
});
