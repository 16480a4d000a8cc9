// What the upload dialog says when the server refuses or fails an upload, when nobody may write,
// when it is closed early, and names that need escaping on their way to the server.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {dialog, goTo, listed, messageRow, noDialogs, openFileBrowser, recordRequests} from './browser.mjs';

// The guest reads everything and writes in "pub"; alice writes everywhere.
const RULES = '::R:pub:RW|alice:pw:RW';

describe('upload outcomes', {timeout: 180000}, () => {
  let s;
  before(async () => {
    s = await openFileBrowser({
      args: [`--rule=${RULES}`],
      tree: {'pub/gone/': null, 'ro/r.txt': 'r'},
    });
  });
  after(() => s && s.close());

  const pub = (...names) => path.join(s.vexo.dir, 'pub', ...names);
  const go = (hash) => goTo(s.page, hash);
  // Drags files over the window, which opens the upload dialog, and drops them on its drop area;
  // `files` are [name, content] pairs.
  const drop = async (files) => {
    const fire = (type) => s.page.evaluate(([kind, list]) => {
      const data = new DataTransfer();
      for (const [name, content] of list) data.items.add(new File([content], name));
      document.getElementById('file_drop_target')
          .dispatchEvent(new DragEvent(kind, {dataTransfer: data, bubbles: true, cancelable: true}));
    }, [type, files]);
    await fire('dragover');
    await s.page.locator('#uploadModal').waitFor({state: 'visible'});
    await s.page.waitForFunction(() => !document.querySelector('.modal-backdrop:not(.in)'));
    await fire('drop');
  };
  const rows = () => s.page.$$eval(
      '#progressModal .modal-body > div',
      (divs) => divs.map((d) => ({
        row: d.className,
        bar: d.querySelector('.progress-bar').className,
        text: d.querySelector('.progress-bar').innerText.trim(),
      })));
  const abortButton = () => s.page.locator('#progressModal .abort');
  const closeProgress = async () => {
    await abortButton().click();
    await s.page.locator('#progressModal').waitFor({state: 'hidden'});
  };

  test('a drop where the visitor may not write says so and sends nothing', async () => {
    const {page} = s;
    const sent = recordRequests(page);
    await drop([['x.txt', 'x']]);
    const notice = await dialog(page, '你没有在当前目录上传文件的权限');
    assert.deepEqual(notice.buttons, ['关闭']);
    assert.ok(!(await page.locator('#progressModal').isVisible()));
    assert.deepEqual(sent.filter((r) => /exist|upload/.test(r)), []);
    await noDialogs(page);
  });

  test('a refused or failed upload gets a stopped red row with its reason, a one-click close and a new listing',
      async () => {
        const {page, context} = s;
        const cases = [
          {
            label: 'name taken since the check (400)',
            hash: '/pub',
            // Another visitor stores the name between the existence check and the upload.
            arrange: () => page.route('**/upload', (r) => {
              fs.writeFileSync(pub('taken.txt'), 'old');
              return r.continue();
            }),
            file: 'taken.txt',
            text: '上传失败：文件已存在或文件名无效',
          },
          {
            label: 'folder removed after it was listed (500)',
            hash: '/pub/gone',
            arrange: () => fs.rmSync(pub('gone'), {recursive: true}),
            file: 'new.txt',
            text: '上传失败：服务器无法保存（目录可能已不存在）',
            after: async () => assert.equal(await messageRow(page), '目录不存在或无法打开'),
          },
          {
            label: 'connection lost',
            hash: '/pub',
            arrange: () => page.route('**/upload', (r) => r.abort('connectionreset')),
            file: 'lost.txt',
            text: '上传失败：网络错误',
          },
          {
            label: 'session ended in another tab (403)',
            hash: '/ro',
            arrange: async () => {
              // alice lists "ro", where only she may write; then her login cookie goes away.
              await page.click('#userBtn');
              await page.fill('#userInput', 'alice');
              await page.fill('#pwdInput', 'pw');
              await listed(page, () => page.click('#btnLogin'));
              await page.locator('#loginModal').waitFor({state: 'hidden'});
              await context.clearCookies({name: 'JWT'});
            },
            file: 'r2.txt',
            text: '上传失败：没有写入权限',
          },
        ];
        for (const c of cases) {
          await go(c.hash);
          await c.arrange();
          // The listing that follows the failure is the end of the batch.
          await listed(page, () => drop([[c.file, 'new content']]));
          const [row] = await rows();
          assert.equal(row.row, 'upload-row error failed', c.label);
          assert.match(row.bar, /progress-bar-danger/, c.label);
          assert.doesNotMatch(row.bar, /active|striped/, c.label);
          assert.equal(row.text, c.text, c.label);
          assert.equal((await abortButton().innerText()).trim(), '关闭', c.label);
          if (c.after) await c.after();
          await closeProgress();
          await page.unrouteAll({behavior: 'ignoreErrors'});
        }
        assert.equal(fs.readFileSync(pub('taken.txt'), 'utf8'), 'old');
        assert.ok(!fs.existsSync(path.join(s.vexo.dir, 'ro', 'r2.txt')));
        assert.deepEqual(s.errors, []);
      });

  test('closing the dialog while files go up asks first, and cancels them', async () => {
    const {page} = s;
    await go('/pub');
    await page.route('**/upload', () => {});  // held: the uploads stay running
    await drop([['held1.txt', '1'], ['held2.txt', '2']]);
    await page.waitForFunction(
        () => document.querySelectorAll('#progressModal .uploading').length === 2);

    await page.click('#progressModal .close');
    let ask = await dialog(page, '还有文件正在上传');
    await ask.click('取消');
    await noDialogs(page);
    assert.ok(await page.locator('#progressModal').isVisible());
    assert.equal((await rows()).filter((r) => r.row.includes('uploading')).length, 2);

    await page.click('#progressModal .close');
    ask = await dialog(page, '还有文件正在上传');
    await ask.click('确认');
    await page.locator('#progressModal').waitFor({state: 'hidden'});
    await page.unrouteAll({behavior: 'ignoreErrors'});
    assert.ok(!fs.existsSync(pub('held1.txt')) && !fs.existsSync(pub('held2.txt')));
  });

  test('names holding a quote or #&+% are stored as they are and refused as taken the second time',
      async () => {
        const {page} = s;
        await go('/pub');
        const names = ['say "hi".txt', 'a#&+%b.txt'];
        const choose = () => page.setInputFiles(
            '#fileChooser', names.map((name) => ({name, mimeType: 'text/plain', buffer: Buffer.from(name)})));
        const open = async () => {
          await page.click('#uploadBtn');
          await page.locator('#uploadModal').waitFor({state: 'visible'});
        };

        await open();
        await choose();
        await page.waitForFunction(
            () => document.querySelectorAll('#progressModal .progress-bar-success').length === 2);
        for (const name of names) assert.equal(fs.readFileSync(pub(name), 'utf8'), name);
        await page.locator('#progressModal').waitFor({state: 'hidden'});  // closes by itself

        await open();
        await choose();
        await page.waitForFunction(
            () => document.querySelectorAll('#progressModal .error').length === 2);
        assert.deepEqual((await rows()).map((r) => r.text), ['文件已存在！', '文件已存在！']);
        assert.equal((await abortButton().innerText()).trim(), '关闭');
        await closeProgress();
        assert.deepEqual(fs.readdirSync(pub()).filter((n) => names.includes(n)).sort(), [...names].sort());
      });
});
