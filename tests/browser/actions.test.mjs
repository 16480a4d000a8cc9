// Uploads, new directories and texts, and deletion, inside a directory whose name needs encoding.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {dialog, listed, noDialogs, openFileBrowser, recordRequests, rowNames} from './browser.mjs';

const BOX = 'in box';

describe('actions of the file browser', {timeout: 120000}, () => {
  let s;
  let box;
  before(async () => {
    s = await openFileBrowser(
        {tree: {[`${BOX}/exists.txt`]: 'old'}, hash: `/${encodeURIComponent(BOX)}`});
    box = path.join(s.vexo.dir, BOX);
  });
  after(() => s && s.close());

  const progress = () => s.page.$$eval(
      '#progressModal .modal-body > div',
      (rows) => rows.map(
          (r) => [r.className, r.querySelector('.progress-bar').className, r.innerText.trim()]));
  const abortButton = () => s.page.locator('#progressModal .abort');
  // Closing the dialog empties it once its fade has ended.
  const progressClosed = async () => {
    await s.page.locator('#progressModal').waitFor({state: 'hidden'});
    await s.page.waitForFunction(
        () => !document.querySelector(
            '#progressModal .modal-body > div, #progressModal .modal-footer'));
  };
  const openUpload = async () => {
    await s.page.click('#uploadBtn');
    await s.page.locator('#uploadModal').waitFor({state: 'visible'});
  };

  test('three chosen files upload, turn green, and the dialog closes', async () => {
    const {page} = s;
    const files = [
      {name: 'a&b.txt', content: 'one'},
      {name: 'c#d +e.txt', content: 'two'},
      {name: 'f%g.txt', content: 'three'},
    ];
    let listings = 0;
    page.on('response', (r) => {
      if (new URL(r.url()).pathname === '/do') listings += 1;
    });
    await openUpload();
    await page.setInputFiles(
        '#fileChooser',
        files.map((f) => ({name: f.name, mimeType: 'text/plain', buffer: Buffer.from(f.content)})));
    await page.waitForFunction(
        () => document.querySelectorAll('#progressModal .progress-bar-success').length === 3);
    // The chooser's dialog fades out; fast uploads can finish before its animation does.
    await page.locator('#uploadModal').waitFor({state: 'hidden'});
    await page.locator('#progressModal').waitFor({state: 'visible'});  // after its backdrop fades in
    const rows = await progress();
    assert.deepEqual(
        rows.map((r) => r[2].split('\n').pop().trim()), ['上传成功', '上传成功', '上传成功']);
    assert.ok(rows.every(([rowClass]) => !rowClass.includes('uploading')));
    assert.deepEqual(
        rows.map((r) => r[2].split('\n')[0].trim()),
        ['a&b.txt (3 Bytes)', 'c#d +e.txt (3 Bytes)', 'f%g.txt (5 Bytes)']);
    assert.equal((await abortButton().innerText()).trim(), '关闭');
    assert.ok(await abortButton().evaluate((b) => !b.classList.contains('btn-danger')));

    await progressClosed();
    for (const f of files) assert.equal(fs.readFileSync(path.join(box, f.name), 'utf8'), f.content);
    await page.waitForFunction(() => !document.querySelector('#filelist .loading-row'));
    assert.equal(listings, 3);
    assert.deepEqual(
        (await rowNames(page)).sort(), ['a&b.txt', 'c#d +e.txt', 'exists.txt', 'f%g.txt']);
  });

  test(
      'a name that exists, or a file over the size limit, gets a red row and is not sent',
      async () => {
        const {page} = s;
        const sent = recordRequests(page);
        await openUpload();
        await page.setInputFiles(
            '#fileChooser',
            {name: 'exists.txt', mimeType: 'text/plain', buffer: Buffer.from('new')});
        await page.locator('#progressModal .error').waitFor();
        const [row] = await progress();
        assert.equal(row[0], 'upload-row error');
        assert.match(row[1], /progress-bar-danger/);
        assert.equal(row[2].split('\n').pop().trim(), '文件已存在！');
        assert.equal(
            await page.locator('#progressModal .error').evaluate((e) => getComputedStyle(e).color),
            'rgb(170, 0, 0)');
        assert.equal((await abortButton().innerText()).trim(), '关闭');

        // Too large to pick from disk here: a stand-in with only a name and a size.
        const outcome =
            await page.evaluate(() => uploadFile({name: 'huge.iso', size: 1000000000001}));
        assert.equal(outcome, 'error');
        const rows = await progress();
        assert.equal(rows[1][2].split('\n').pop().trim(), '超出最大文件大小限制： 931.32 GB');
        assert.deepEqual(
            sent.filter((r) => r === 'GET /exist' || r === 'POST /upload'), ['GET /exist']);
        assert.equal(fs.readFileSync(path.join(box, 'exists.txt'), 'utf8'), 'old');

        await abortButton().click();
        await progressClosed();
      });

  test('dropped files can be cancelled while they upload', async () => {
    const {page} = s;
    // Hold the uploads in the browser so that they are still running at the click.
    await page.route('**/upload', () => {});
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(['x'.repeat(1000)], 'slow1.txt'));
      data.items.add(new File(['y'], 'slow2.txt'));
      const target = document.getElementById('file_drop_target');
      const fire = (type) => target.dispatchEvent(
          new DragEvent(type, {dataTransfer: data, bubbles: true, cancelable: true}));
      fire('dragover');
      fire('drop');
    });
    await page.waitForFunction(
        () => document.querySelectorAll('#progressModal .uploading').length === 2);
    assert.equal((await abortButton().innerText()).trim(), '取消');
    assert.ok(await abortButton().evaluate((b) => b.classList.contains('btn-danger')));

    await abortButton().click();
    const rows = await progress();
    assert.deepEqual(rows.map((r) => r[2].split('\n').pop().trim()), ['已取消', '已取消']);
    assert.ok(rows.every((r) => /progress-bar-danger/.test(r[1]) && !/active/.test(r[1])));
    assert.equal((await abortButton().innerText()).trim(), '关闭');

    await abortButton().click();
    await progressClosed();
    await page.unrouteAll({behavior: 'ignoreErrors'});
    assert.ok(!fs.existsSync(path.join(box, 'slow1.txt')));
  });

  test('new directory, new text and delete', async () => {
    const {page} = s;
    const dirName = 'new dir#1';

    await page.click('#createdirBtn');
    const create = await dialog(page, '新建目录');
    assert.equal(await create.box.locator('input').getAttribute('placeholder'), '输入目录名称');
    await create.click('创建');
    const empty = await dialog(page, '不能为空！');
    await empty.click('关闭');
    assert.ok(await create.box.isVisible(), 'an empty name keeps the dialog');
    await create.box.locator('input').fill(dirName);
    await listed(page, () => create.click('创建'));
    await noDialogs(page);
    assert.ok(fs.statSync(path.join(box, dirName)).isDirectory());
    assert.ok((await rowNames(page)).includes(dirName));

    const before = new Set(fs.readdirSync(box));
    await page.click('#createTextBtn');
    const text = await dialog(page, '新建文本');
    assert.equal(await text.box.locator('textarea').getAttribute('rows'), '6');
    await text.box.locator('textarea').fill('hello 世界\nline 2');
    await listed(page, () => text.click('创建'));
    const added = fs.readdirSync(box).filter((n) => !before.has(n));
    assert.equal(added.length, 1);
    // The browser sends the text area's line breaks as CRLF.
    assert.equal(fs.readFileSync(path.join(box, added[0]), 'utf8'), 'hello 世界\r\nline 2');
    assert.ok((await rowNames(page)).includes(added[0]));

    const deleteButton = page.locator('#filelist tr', {hasText: dirName}).locator('.delete');
    await deleteButton.click();
    let confirm = await dialog(page, '确定删除该文件/目录?');
    assert.deepEqual([confirm.title, confirm.buttons], ['确认', ['确认', '取消']]);
    // The confirmation names its target and says that it is a directory.
    assert.match(
        await confirm.box.locator('.delete-target').innerText(), new RegExp(`^目录：${dirName}\\b`));
    await confirm.click('取消');
    await noDialogs(page);
    assert.ok(fs.existsSync(path.join(box, dirName)));

    await deleteButton.click();
    confirm = await dialog(page, '确定删除该文件/目录?');
    await listed(page, () => confirm.click('确认'));
    assert.ok(!fs.existsSync(path.join(box, dirName)));
    assert.ok(!(await rowNames(page)).includes(dirName));
    assert.deepEqual(s.errors, []);
  });

  test('a text larger than the server takes is told so and kept in the dialog', async () => {
    const {page} = s;
    const before = fs.readdirSync(box).sort();
    await page.click('#createTextBtn');
    const text = await dialog(page, '新建文本');
    const area = text.box.locator('textarea');
    // Hidden while it holds the text: laying out 11 MiB of text takes the browser many seconds.
    await area.evaluate((t) => {
      t.style.display = 'none';
      t.value = 'x'.repeat(11 * 1024 * 1024);
    });
    // The notice closes itself after a few seconds, which a busy machine can let pass before a
    // look finds it: what the page shows is recorded as it comes.
    await page.evaluate(() => {
      window.seenNotices = [];
      new MutationObserver(() => {
        for (const box of document.querySelectorAll('.jconfirm-box'))
          window.seenNotices.push(box.innerText);
      }).observe(document.body, {childList: true, subtree: true});
    });
    const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/newtext',
                                        {timeout: 120000});
    await text.click('创建');
    assert.equal((await answer).status(), 413);
    await page.waitForFunction(() => window.seenNotices.some((t) => t.includes('文本太大')));
    assert.ok(await text.box.isVisible(), 'the dialog stays');
    assert.equal(await area.evaluate((t) => t.value.length), 11 * 1024 * 1024);
    await text.click('取消');
    await noDialogs(page);
    assert.deepEqual(fs.readdirSync(box).sort(), before);
  });

  test('a failed delete or creation lists again and keeps what was typed', async () => {
    const {page} = s;
    fs.writeFileSync(path.join(box, 'victim.txt'), 'v');
    await listed(page, () => page.evaluate(() => list()));
    // Someone else deletes the file while it is still shown here.
    fs.rmSync(path.join(box, 'victim.txt'));
    await page.locator('#filelist tr', {hasText: 'victim.txt'}).locator('.delete').click();
    const confirm = await dialog(page, '确定删除该文件/目录?');
    assert.equal(await confirm.box.locator('.delete-target').innerText(), '文件：victim.txt');
    await listed(page, () => confirm.click('确认'));
    await dialog(page, '操作失败，请联系管理员');
    assert.ok(!(await rowNames(page)).includes('victim.txt'));
    await noDialogs(page);

    await page.click('#createdirBtn');
    const create = await dialog(page, '新建目录');
    await create.box.locator('input').fill('exists.txt');
    await listed(page, () => create.click('创建'));
    await dialog(page, '操作失败，请联系管理员');
    assert.ok(await create.box.isVisible(), 'the dialog stays');
    assert.equal(await create.box.locator('input').inputValue(), 'exists.txt');
    await create.click('取消');
    await noDialogs(page);
    assert.ok(fs.statSync(path.join(box, 'exists.txt')).isFile());
  });
});
