// Large files from the page go through /resumable/: a dropped connection is tried again while the
// row says so, and after a reload the page offers to go on with what did not finish.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {tempDir} from '../http/harness.mjs';
import {dialog, goTo, listed, noDialogs, openFileBrowser, recordRequests} from './browser.mjs';

describe('resumable uploads from the page', {timeout: 180000}, () => {
  let s, scratch;
  before(async () => {
    s = await openFileBrowser({tree: {'docs/': null}});
    scratch = tempDir('vexo-resumable-page-');
  });
  after(async () => {
    if (s) await s.close();
    fs.rmSync(scratch, {recursive: true, force: true});
  });

  const source = (name, mib) => {
    const file = path.join(scratch, name);
    fs.writeFileSync(file, crypto.randomBytes(mib << 20));
    return file;
  };
  const stored = (...names) => path.join(s.vexo.dir, 'docs', ...names);
  const same = (a, b) => fs.readFileSync(a).equals(fs.readFileSync(b));
  // Every text the upload rows' bars have shown since this was called.
  const watchBars = () => s.page.evaluate(() => {
    window.barTexts = [];
    new MutationObserver(() => {
      for (const bar of document.querySelectorAll('#progressModal .progress-bar'))
        if (window.barTexts[window.barTexts.length - 1] !== bar.innerText) window.barTexts.push(bar.innerText);
    }).observe(document.getElementById('progressModal'), {subtree: true, childList: true, characterData: true, attributes: true});
  });
  const doneRow = () => s.page.locator('#progressModal .progress-bar', {hasText: '上传成功'}).waitFor();

  test('a large file goes through /resumable/, outlasts a dropped connection, and arrives whole', async () => {
    const {page} = s;
    await goTo(page, '/docs');
    const file = source('大.bin', 12);
    const sent = recordRequests(page);
    // The first piece's connection drops: the page tries again and goes on.
    let cut = 0;
    await page.route('**/resumable/*', (route) => {
      if (route.request().method() === 'PATCH' && cut++ === 0) return route.abort('connectionreset');
      return route.continue();
    });
    await watchBars();
    await listed(page, () => page.setInputFiles('#fileChooser', file));
    await doneRow();
    await page.unroute('**/resumable/*');
    assert.ok(same(file, stored('大.bin')));
    assert.ok((await page.evaluate(() => window.barTexts)).includes('正在重试'));
    assert.ok(sent.includes('POST /resumable/'));
    assert.ok(sent.filter((r) => r.startsWith('PATCH /resumable/')).length >= 2);
    assert.ok(!sent.includes('POST /upload'));
    // Small files keep the one request to /upload.
    const small = source('small.txt', 1);
    const sentSmall = recordRequests(page);
    await listed(page, () => page.setInputFiles('#fileChooser', small));
    assert.ok(same(small, stored('small.txt')));
    assert.ok(sentSmall.includes('POST /upload'));
    assert.ok(!sentSmall.some((r) => r.includes('/resumable/')));
    await page.locator('#progressModal').waitFor({state: 'hidden'});
  });

  test('after a reload the page offers the unfinished upload, and the same file goes on with it', async () => {
    const {page} = s;
    await goTo(page, '/docs');
    const file = source('later.bin', 10);
    // Every piece fails until the reload: the upload is created and never finished.
    await page.route('**/resumable/*', (route) =>
      route.request().method() === 'PATCH' ? route.abort('connectionreset') : route.continue());
    await page.setInputFiles('#fileChooser', file);
    await page.locator('#progressModal .progress-bar', {hasText: '正在重试'}).waitFor();
    await page.goto(`${s.vexo.base}/`);
    await page.unroute('**/resumable/*');
    const offer = await dialog(page, 'later.bin');
    assert.equal(offer.title, '有未完成的上传');
    assert.deepEqual(offer.buttons, ['继续上传', '放弃', '稍后']);
    await listed(page, () => offer.click('继续上传'));  // goes to the upload's folder
    assert.equal(await page.evaluate(() => window.location.hash), '#/docs');
    await noDialogs(page);
    const sent = recordRequests(page);
    await page.setInputFiles('#fileChooser', file);
    await doneRow();
    assert.ok(same(file, stored('later.bin')));
    // It went on with the upload it had: no new one was created.
    assert.ok(!sent.includes('POST /resumable/'), sent.join(', '));
    assert.ok(sent.some((r) => r.startsWith('PATCH /resumable/')));
    // Finished uploads are forgotten: the next load offers nothing.
    await listed(page, () => page.reload());
    await page.waitForTimeout(300);
    await noDialogs(page);
    assert.deepEqual(s.errors, []);
  });
});
