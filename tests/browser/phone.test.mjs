// The file browser on a phone-sized screen: every action in reach without scrolling sideways.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {dialog, noDialogs, openFileBrowser, tableRows} from './browser.mjs';

const LONG = `a rather long file name that would push the buttons away ${'x'.repeat(40)}.txt`;

describe('file browser at 390x844', {timeout: 120000}, () => {
  let s;
  before(async () => {
    s = await openFileBrowser({
      viewport: {width: 390, height: 844},
      tree: {[LONG]: 'x'.repeat(123456), 'photos 2017/a.jpg': 'a', 'b.txt': 'b'},
    });
  });
  after(() => s && s.close());

  test('every action button is on screen, large enough to touch, with no sideways scrolling',
      async () => {
        const {page} = s;
        const widths = await page.evaluate(() => ({
          page: document.documentElement.scrollWidth,
          table: [...document.querySelectorAll('.table-responsive')].map(
              (t) => t.scrollWidth - t.clientWidth),
        }));
        assert.ok(widths.page <= 390, `page is ${widths.page}px wide`);
        assert.deepEqual(widths.table, [0]);

        const buttons = await page.$$eval('#filelist .fileitem .btn', (bs) => bs.map((b) => {
          const r = b.getBoundingClientRect();
          return {left: r.left, right: r.right, width: r.width, height: r.height};
        }));
        // Three rows: a directory (ZIP, delete) and two files (download, QR, delete).
        assert.equal(buttons.length, 8);
        for (const b of buttons) {
          assert.ok(b.left >= 0 && b.right <= 390, JSON.stringify(b));
          assert.ok(b.width >= 40 && b.height >= 40, JSON.stringify(b));
        }
        // The names stay readable beside their buttons; the time moves under the name.
        const rows = await tableRows(page);
        assert.ok(rows.some((r) => r.name.startsWith(LONG)));
        assert.equal(await page.locator('#table thead th', {hasText: '修改时间'}).isVisible(), false);
        assert.ok(await page.locator('#filelist .entry-meta').first().isVisible());
      });

  test('deleting from the phone names what goes', async () => {
    const {page} = s;
    await page.locator('#filelist tr', {hasText: LONG}).locator('.delete').click();
    const confirm = await dialog(page, '确定删除该文件/目录?');
    assert.equal(await confirm.box.locator('.delete-target').innerText(), `文件：${LONG}`);
    await confirm.click('取消');
    await noDialogs(page);
    assert.deepEqual(s.errors, []);
  });
});
