// Browsing as a guest who may read everything and write only in "pub": navigation, sorting,
// what the masks show, messages in place of rows, the QR dialog and the ZIP links.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {breadcrumb, creationButtons, goTo, listed, messageRow, openFileBrowser, rowNames, tableRows} from './browser.mjs';

const AWKWARD = ['a b', '100%', 'x#y', '2017'];
const tree = {
  'a#b/z.txt': 'zip me',
  'pub/p.txt': 'pp',
  '9': 'x'.repeat(5000),
  '10': 'x'.repeat(300),
  'b.txt': 'b',
  'pub/empty/': null,
  'docs/root.txt': 'the root docs',
  'ziptest/docs/inner.txt': 'the inner docs',
  '深/深.txt': 'deep',
};
const MIXED = ['1', '10', '20', '100', '2b', '30', '3c', '5a', '9'];
tree['mixed/sub/'] = null;
MIXED.forEach((name, i) => { tree[`mixed/${name}`] = 'x'.repeat(i * 37 % 5); });
for (const name of AWKWARD) tree[`${name}/sub/in.txt`] = name;

// Whole numbers by value before other names, then code-unit order.
const DIRS = ['2017', '100%', 'a b', 'a#b', 'docs', 'mixed', 'pub', 'x#y', 'ziptest', '深'];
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

  test('names of mixed kinds sort in one order: descending mirrors ascending in every column',
      async () => {
        const {page} = s;
        await goTo(page, '/mixed');
        const head = (label) => page.locator('#table thead th', {hasText: label});
        const sortedBy = async (label, direction) => {
          // A click sorts descending when the column is sorted ascending, else ascending.
          for (let i = 0; i < 2; i++) {
            const cls = await head(label).getAttribute('class');
            if ((cls || '').includes(direction === 'asc' ? 'sort_asc' : 'sort_desc')) break;
            await head(label).click();
          }
          return rowNames(page);
        };
        assert.deepEqual(
            await sortedBy('文件', 'asc'), ['sub', '1', '9', '10', '20', '30', '100', '2b', '3c', '5a']);
        for (const label of ['文件', '大小', '修改时间']) {
          const ascending = await sortedBy(label, 'asc');
          const descending = await sortedBy(label, 'desc');
          assert.deepEqual(descending, [...ascending].reverse(), label);
          assert.deepEqual(await sortedBy(label, 'asc'), ascending, `${label} again`);
        }
        await sortedBy('文件', 'asc');
        await goTo(page, '');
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
      ['/#/pub/empty', '', false],
      ['/downloaddir/empty.zip?dir=/pub', '_blank', false],
      ['/shared//pub/p.txt', '_blank', false],
      ['/shared//pub/p.txt', '_blank', true],
    ]);

    await listed(page, () => page.locator('#breadcrumb a', {hasText: '根目录'}).click());
    assert.deepEqual(await creationButtons(page), [false, false, false]);
  });

  test('an empty, an unreadable or a missing directory says so in one row', async () => {
    const {page} = s;
    const go = (hash) => goTo(page, hash);
    await go('/pub/empty');
    assert.equal(await messageRow(page), '此目录为空');
    assert.deepEqual(await creationButtons(page), [true, true, true]);
    // A failed listing leaves none of the previous directory's buttons.
    await go('/pub/nothere');
    assert.equal(await messageRow(page), '目录不存在或无法打开');
    assert.deepEqual(await rowNames(page), []);
    assert.deepEqual(await creationButtons(page), [false, false, false]);
    assert.deepEqual(await breadcrumb(page), [['根目录', '#'], ['pub', '#pub'], ['nothere', null]]);
    await go('');
    assert.equal(await messageRow(page), null);
  });

  test('the QR dialog draws the file address, names the file and warns about loopback addresses',
      async () => {
        const {page, context, vexo} = s;
        const address = `${vexo.base}/shared//b.txt`;
        await page.locator('#filelist tr', {hasText: 'b.txt'})
            .locator('[data-target="#qrModal"]')
            .click();
        await page.locator('#qrModal').waitFor({state: 'visible'});
        assert.equal(
            await page.locator('#btnCopyDlLink').getAttribute('data-clipboard-text'), address);
        assert.equal(await page.locator('#qrName').innerText(), 'b.txt');
        assert.equal(await page.locator('#qrAddress').innerText(), address);
        // Opened through 127.0.0.1, the code cannot work on a phone.
        assert.ok(await page.locator('#qrLoopback').isVisible());
        assert.deepEqual(
            await page.evaluate(
                () => ['localhost', '127.0.0.1', '127.8.9.10', '[::1]', '192.168.1.20', 'nas.local',
                  '10.0.0.127', 'localhost.example']
                    .map(isLoopbackHost)),
            [true, true, true, true, false, false, false, false]);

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
        assert.ok(!(await page.locator('#qrCopied').isVisible()));
        await page.locator('#btnCopyDlLink').click();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);
        await page.locator('#qrCopied').waitFor({state: 'visible'});

        const file = await context.request.get(address);
        assert.equal(await file.text(), 'b');
        await page.locator('#qrModal button', {hasText: '关闭窗口'}).click();
        await page.locator('#qrModal').waitFor({state: 'hidden'});
      });

  test('a ZIP link packs the directory beside it, whatever another tab listed since', async () => {
    const {page, context, vexo} = s;
    const zipHref = (name) => page.locator('#filelist tr', {hasText: name})
                                  .locator('a[title="打包下载"], a[data-original-title="打包下载"]')
                                  .first()
                                  .getAttribute('href');
    const entries = async (href) => {
      const zip = await context.request.get(vexo.base + href);
      assert.equal(zip.status(), 200, href);
      const body = await zip.body();
      assert.equal(body.subarray(0, 2).toString(), 'PK');
      return body;
    };

    assert.equal(await zipHref('a#b'), '/downloaddir/a%23b.zip?dir=');
    assert.ok((await entries(await zipHref('a#b'))).includes('z.txt'));
    const deep = await zipHref('深');
    assert.equal(deep, `/downloaddir/${encodeURIComponent('深')}.zip?dir=`);
    assert.ok((await entries(deep)).includes(Buffer.from('深.txt')));

    await goTo(page, '/ziptest');
    const inner = await zipHref('docs');
    // A second tab lists the root: the "dir" cookie now names the root, which has a "docs" too.
    const other = await context.newPage();
    await listed(other, () => other.goto(`${vexo.base}/`));
    await other.close();
    const body = await entries(inner);
    assert.ok(body.includes('inner.txt') && !body.includes('root.txt'));
    await goTo(page, '');
    assert.deepEqual(s.errors, []);
  });
});
