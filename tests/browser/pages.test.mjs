// The pages that share the frame with the file browser, and the tooltips of the browser's rows.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {goTo, openFileBrowser, recordRequests} from './browser.mjs';

describe('the frame around other pages, and row tooltips', {timeout: 60000}, () => {
  let s;
  before(async () => {
    s = await openFileBrowser({tree: {'sub/in.txt': 'in', 'a.txt': 'a', 'b.txt': 'b', 'c.txt': 'c'}});
  });
  after(() => s && s.close());

  test('the contact and donation pages run without an error and list nothing', async () => {
    const {page, context, errors} = s;
    await goTo(page, '/sub');
    const dirCookie = async () => (await context.cookies()).find((c) => c.name === 'dir')?.value;
    assert.equal(await dirCookie(), '%2Fsub');
    const seen = recordRequests(page);
    for (const p of ['/contact', '/donate']) {
      await page.goto(`${s.vexo.base}${p}`);
      await page.waitForLoadState('networkidle');
      // The frame lists on every hash change.
      await page.evaluate(() => { location.hash = '/other'; });
      await page.waitForLoadState('networkidle');
    }
    // Both payment codes are drawn.
    assert.deepEqual(await page.$$eval('img', (imgs) => imgs.map((i) => i.naturalWidth)), [350, 350]);
    assert.deepEqual(errors, []);
    assert.deepEqual(seen.filter((r) => r === 'GET /do'), []);
    // The ZIP download still finds the directory the file browser showed.
    assert.equal(await dirCookie(), '%2Fsub');
  });

  test('a clicked button lets go of its tooltip, so the next click reaches the row above', async () => {
    const {page} = s;
    await page.goto(`${s.vexo.base}/`);
    await goTo(page, '');
    // Downloads are not what this is about: the links stay on the page.
    await page.evaluate(() => document.addEventListener('click', (e) => {
      if (e.target.closest('a[download]')) e.preventDefault();
    }, true));
    const downloads = page.locator('#filelist a[download]');  // a.txt, b.txt, c.txt
    await downloads.nth(1).hover();
    await page.locator('body > .tooltip', {hasText: '下载'}).waitFor();
    await downloads.nth(1).click();

    const above = downloads.nth(0);
    await above.hover({timeout: 5000});
    const box = await above.boundingBox();
    const hit = await page.evaluate(({x, y}) => {
      const at = document.elementFromPoint(x, y);
      return at.closest('a[download]')?.getAttribute('href') ?? at.outerHTML.slice(0, 80);
    }, {x: box.x + box.width / 2, y: box.y + box.height / 2});
    assert.equal(hit, await above.getAttribute('href'));
    // Only the tooltip of the button under the pointer stays.
    await page.waitForFunction(() => document.querySelectorAll('body > .tooltip').length === 1);
  });
});
