// Folder uploads: a tree dropped on the page or picked with the folder chooser arrives whole and
// byte-identical, a few files at a time; names taken, refused or unusable are reported on their
// rows while the rest goes on; a cancel stops the batch.
//
// The drop is a real one: the browser's own drag machinery (CDP Input.dispatchDragEvent with the
// path of a directory on disk) hands the page a real directory entry, so webkitGetAsEntry and the
// batches of readEntries (Chromium's 100 at a time) are exercised as a visitor's drop does.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {tempDir, writeTree} from '../http/harness.mjs';
import {goTo, noDialogs, openFileBrowser} from './browser.mjs';

// The guest writes everywhere but in "docs", which it may only read.
const RULES = '::RW:docs:R';
const ALBUM = '相册 2024';

// 1,000 files in ten folders of ten folders each, beside an empty folder (one at the top, one
// nested); one file is empty; names are Chinese and one needs escaping on its way.
function albumTree() {
  const tree = {'空目录/': null, '年份 0/空/': null};
  let n = 0;
  for (let a = 0; a < 10; a++) {
    for (let b = 0; b < 10; b++) {
      for (let c = 0; c < 10; c++, n++) {
        const name = n === 500 ? '特殊 #&+%.txt' : `照片-${c}.bin`;
        tree[`年份 ${a}/第${b}组/${name}`] = crypto.randomBytes((n * 131) % 6000);
      }
    }
  }
  return tree;
}

// The tree below `root` as sorted [relative path, "dir" or the content's SHA-256].
function snapshot(root) {
  const out = [];
  (function walk(rel) {
    for (const entry of fs.readdirSync(path.join(root, rel), {withFileTypes: true})) {
      const p = rel ? `${rel}/${entry.name}` : entry.name;
      if (entry.isDirectory()) {
        out.push([p, 'dir']);
        walk(p);
      } else {
        out.push([p, crypto.createHash('sha256').update(fs.readFileSync(path.join(root, p))).digest('hex')]);
      }
    }
  })('');
  return out.sort((x, y) => (x[0] < y[0] ? -1 : 1));
}

const mtimes = (root) => snapshot(root).map(([p]) => [p, fs.statSync(path.join(root, p)).mtimeMs]);

describe('folder upload', {timeout: 600000}, () => {
  let s;
  let local;  // the folders the tests upload
  before(async () => {
    local = tempDir('vexo-folders-');
    writeTree(path.join(local, ALBUM), albumTree());
    s = await openFileBrowser({args: [`--rule=${RULES}`], tree: {'docs/': null, 'drop/': null, 'pick/': null}});
  });
  after(async () => {
    if (s) await s.close();
    fs.rmSync(local, {recursive: true, force: true});
  });

  // Opens the upload dialog and waits until it has stopped moving in.
  const openUploadDialog = async () => {
    const shown = s.page.evaluate(() => new Promise((resolve) => $('#uploadModal').one('shown.bs.modal', resolve)));
    await s.page.click('#uploadBtn');
    await shown;
  };
  // Drops the directories at `paths` on the drop area through the browser's drag machinery.
  const drop = async (paths) => {
    await openUploadDialog();
    const box = await s.page.locator('#file_drop_target').boundingBox();
    const cdp = await s.context.newCDPSession(s.page);
    const data = {items: [], files: paths, dragOperationsMask: 1};
    // Near the area's top edge: over its heading, the class the area takes while something is
    // dragged over it makes the heading flicker in and out of the drag's way.
    const at = {x: box.x + box.width / 2, y: box.y + 30};
    for (const type of ['dragEnter', 'dragOver', 'drop']) {
      await cdp.send('Input.dispatchDragEvent', {type, ...at, data});
    }
    await cdp.detach();
    await s.page.locator('#progressModal .folder-batch').waitFor();
  };
  const pick = async (dir) => {
    await openUploadDialog();
    await s.page.setInputFiles('#folderChooser', dir);
  };
  // Counts the batch's requests from now on: those sent of each kind, and in the page (where its
  // own requests start and end) how many were in flight at once; `inFlight()` reads the latter.
  const watchInFlight = async () => {
    const sent = {exist: 0, create: 0, upload: 0};
    s.page.on('request', (r) => {
      const p = new URL(r.url()).pathname;
      if (p === '/exist') sent.exist++;
      else if (p === '/upload') sent.upload++;
      else if (p === '/do' && r.method() === 'POST') sent.create++;
    });
    await s.page.evaluate(() => {
      const flight = window.vexoTestFlight = {now: 0, max: 0};
      const XHR = XMLHttpRequest.prototype;
      if (!XHR.vexoTestSend) {
        XHR.vexoTestSend = XHR.send;
        XHR.send = function(body) {
          const f = window.vexoTestFlight;
          f.max = Math.max(f.max, ++f.now);
          // Done is told before load and loadend, whose handlers may start the next request.
          let ended = false;
          this.addEventListener('readystatechange', () => {
            if (this.readyState === 4 && !ended) {
              ended = true;
              window.vexoTestFlight.now--;
            }
          });
          return this.vexoTestSend(body);
        };
      }
      return flight;
    });
    return {sent, inFlight: () => s.page.evaluate(() => window.vexoTestFlight)};
  };
  const batchBar = () => s.page.$eval('#progressModal .folder-bar', (b) => b.textContent.trim());
  const batchEnded = () => s.page.waitForFunction(() => {
    const bar = document.querySelector('#progressModal .folder-bar');
    return bar && !bar.classList.contains('active');
  }, null, {timeout: 300000});
  // The batch part of the dialog while it runs: counts, bar and the rows of files in flight.
  const progressSeen = () => s.page.waitForFunction(() => {
    const counts = document.querySelector('#progressModal .folder-counts');
    const m = counts && counts.textContent.match(/^文件 (\d+) \/ (\d+)/);
    const current = document.querySelectorAll('#progressModal .folder-file.uploading');
    if (!m || +m[1] === 0 || +m[1] >= +m[2] || current.length === 0) return null;
    return {
      counts: counts.textContent,
      current: [...current].map((r) => r.querySelector('h5').textContent.trim()),
      bar: document.querySelector('#progressModal .folder-bar').textContent.trim(),
    };
  }, null, {polling: 'raf', timeout: 120000}).then((h) => h.jsonValue());
  // The failure rows as the visitor can scroll to them: [path, text], from the top to the end.
  const failureRows = () => s.page.evaluate(async () => {
    const list = document.querySelector('#progressModal .failure-list');
    const seen = new Map();
    for (list.scrollTop = 0;; list.scrollTop += list.clientHeight) {
      list.dispatchEvent(new Event('scroll'));
      for (const row of list.querySelectorAll('.folder-failure')) {
        seen.set(parseInt(row.style.top, 10), [row.querySelector('.failure-path').textContent,
          row.querySelector('.failure-text').textContent]);
      }
      if (list.scrollTop + list.clientHeight >= list.scrollHeight) break;
    }
    const drawn = list.querySelectorAll('.folder-failure').length;
    return {rows: [...seen.keys()].sort((a, b) => a - b).map((k) => seen.get(k)), drawn};
  });
  const closeDialog = async () => {
    await s.page.click('#progressModal .abort');
    await s.page.locator('#progressModal').waitFor({state: 'hidden'});
  };

  test('a dropped folder of 1,000 files arrives whole, a few at a time; dropped again, every name is taken',
      async () => {
        const {page} = s;
        await goTo(page, '/drop');
        const flight = await watchInFlight();
        await drop([path.join(local, ALBUM)]);
        const midway = await progressSeen();
        assert.match(midway.counts, /^文件 \d+ \/ 1000（成功 \d+，失败 0）　大小 .+ \/ .+$/);
        assert.ok(midway.current.length >= 1 && midway.current.length <= 3, midway.current.join());
        assert.match(midway.bar, /^\d+%$/);
        await batchEnded();
        assert.equal(await batchBar(), '上传成功');
        assert.match(await page.$eval('#progressModal .folder-counts', (c) => c.textContent),
            /^文件 1000 \/ 1000（成功 1000，失败 0）/);
        await page.locator('#progressModal').waitFor({state: 'hidden'});  // closes by itself
        const server = path.join(s.vexo.dir, 'drop', ALBUM);
        assert.deepEqual(snapshot(server), snapshot(path.join(local, ALBUM)));
        assert.equal((await flight.inFlight()).max, 3, 'three requests at once, never more');
        assert.equal(flight.sent.upload, 1000);
        // The new folder is listed once the batch is over.
        await page.waitForFunction((name) => [...document.querySelectorAll('#filelist a')]
            .some((a) => a.textContent === name), ALBUM);

        const before = mtimes(server);
        const again = await watchInFlight();
        await drop([path.join(local, ALBUM)]);
        await batchEnded();
        assert.equal(await batchBar(), '完成，1000 项未能上传');
        assert.equal(await page.$eval('#progressModal .folder-failures-title', (t) => t.textContent),
            '未能上传（1000）');
        const {rows, drawn} = await failureRows();
        assert.ok(drawn < 100, `only the rows in view are drawn, not ${drawn}`);
        const files = snapshot(path.join(local, ALBUM)).filter(([, kind]) => kind !== 'dir').map(([p]) => `${ALBUM}/${p}`);
        // Rows come in the order the answers came.
        assert.deepEqual(rows.map(([p, t]) => `${p}|${t}`).sort(), files.map((p) => `${p}|文件已存在！`).sort());
        assert.equal(again.sent.upload, 0);
        assert.equal((await page.locator('#progressModal .abort').innerText()).trim(), '关闭');
        await closeDialog();
        assert.deepEqual(mtimes(server), before);
        assert.deepEqual(s.errors, []);
      });

  test('a picked folder arrives whole but for its empty folders, which the chooser does not give',
      async () => {
        const {page} = s;
        await goTo(page, '/pick');
        const flight = await watchInFlight();
        await pick(path.join(local, ALBUM));
        await progressSeen();
        await batchEnded();
        assert.equal(await batchBar(), '上传成功');
        const withoutEmpty = snapshot(path.join(local, ALBUM))
                                 .filter(([p]) => !/(^|\/)(空目录|空)$/.test(p));
        assert.deepEqual(snapshot(path.join(s.vexo.dir, 'pick', ALBUM)), withoutEmpty);
        assert.equal((await flight.inFlight()).max, 3, 'three requests at once, never more');
        await page.locator('#progressModal').waitFor({state: 'hidden'});
        assert.deepEqual(s.errors, []);
      });

  test('names that cannot be stored and folders that may not be written are reported on their rows; the rest goes up',
      async () => {
        const {page} = s;
        const mixed = path.join(local, 'mixed');
        writeTree(mixed, {
          'good.txt': 'good', 'sub/ok.txt': 'ok', 'bad\u0001name.txt': 'ctl', 'back\\slash.txt': 'bs',
          'sub/.vexo-upload-x': 'reserved', 'taken.txt': 'new', '\u0007dir/in.txt': 'in', '\u0007dir/empty/': null,
        });
        const docs = path.join(local, 'docs');
        writeTree(docs, {'d.txt': 'd', 'inner/e.txt': 'e'});
        writeTree(s.vexo.dir, {'mixed/taken.txt': 'old'});
        await goTo(page, '');
        await drop([mixed, docs]);
        await batchEnded();
        assert.equal(await batchBar(), '完成，8 项未能上传');
        const {rows} = await failureRows();
        assert.deepEqual(rows.sort(), [
          ['\u0007dir/empty/', '名称含有控制字符'],
          ['\u0007dir/in.txt', '名称含有控制字符'],
          ['docs/d.txt', '上传失败：没有写入权限'],
          ['docs/inner/e.txt', '上传失败：没有写入权限'],
          ['mixed/back\\slash.txt', '名称含有反斜杠'],
          ['mixed/bad\u0001name.txt', '名称含有控制字符'],
          ['mixed/sub/.vexo-upload-x', '名称为服务器保留'],
          ['mixed/taken.txt', '文件已存在！'],
        ].map(([p, t]) => [p.startsWith('\u0007') ? `mixed/${p}` : p, t]).sort());
        const stored = (p) => fs.readFileSync(path.join(s.vexo.dir, 'mixed', p), 'utf8');
        assert.deepEqual(snapshot(path.join(s.vexo.dir, 'mixed')).map(([p]) => p),
            ['good.txt', 'sub', 'sub/ok.txt', 'taken.txt']);
        assert.deepEqual(['good.txt', 'sub/ok.txt', 'taken.txt'].map(stored), ['good', 'ok', 'old']);
        assert.deepEqual(fs.readdirSync(path.join(s.vexo.dir, 'docs')), []);
        await closeDialog();
        assert.deepEqual(s.errors, []);
      });

  test('every segment of a relative path is checked before anything is sent', async () => {
    const cases = [
      ['a/文件.txt', ''],
      ['a/../b.txt', '名称不能是 . 或 ..'],
      ['./b.txt', '名称不能是 . 或 ..'],
      ['a//b.txt', '路径中有空的名称'],
      ['a/', '路径中有空的名称'],
      ['/etc/passwd', '不能是绝对路径或空路径'],
      ['C:/x.txt', '不能是绝对路径或空路径'],
      ['', '不能是绝对路径或空路径'],
      ['a/b\u0000c', '名称含有控制字符'],
      ['a\u007f', '名称含有控制字符'],
      ['a\\b', '名称含有反斜杠'],
      ['x/.VEXO-upload-1', '名称为服务器保留'],
      ['x/\ud800.txt', '名称含有无效字符'],
      ['文'.repeat(85), ''],
      ['文'.repeat(86), '名称过长'],
      [Array(20).fill('d'.repeat(200)).join('/'), ''],
      [Array(21).fill('d'.repeat(200)).join('/'), '路径过长'],
    ];
    const got = await s.page.evaluate((list) => list.map(([p]) => relativePathProblem(p, '')), cases);
    assert.deepEqual(got, cases.map(([, problem]) => problem));
    // The directory the batch goes into counts towards the path.
    assert.equal(await s.page.evaluate(
        (p) => relativePathProblem(p, '/' + encodeURIComponent('文'.repeat(40))),
        Array(20).fill('d'.repeat(200)).join('/')), '路径过长');
  });

  test('cancel aborts the files in flight and sends no more', async () => {
    const {page} = s;
    const many = path.join(local, 'many');
    writeTree(many, Object.fromEntries(Array.from({length: 30}, (_, i) => [`f${i}.txt`, `${i}`])));
    await goTo(page, '/drop');
    await page.route('**/upload', () => {});  // held: the uploads stay in flight
    const flight = await watchInFlight();
    await drop([many]);
    await page.waitForFunction(
        () => document.querySelectorAll('#progressModal .folder-file.uploading').length === 3);
    await page.click('#progressModal .abort');
    await batchEnded();
    assert.equal(await batchBar(), '已取消');
    assert.deepEqual(await page.$$eval('#progressModal .folder-file .progress-bar', (bars) =>
      bars.map((b) => b.textContent)), ['已取消', '已取消', '已取消']);
    assert.equal((await page.locator('#progressModal .abort').innerText()).trim(), '关闭');
    // Every request in flight has ended (aborted) though its answer is held.
    assert.equal((await flight.inFlight()).now, 0, 'the requests in flight were aborted');
    await page.unrouteAll({behavior: 'ignoreErrors'});
    assert.equal(flight.sent.upload, 3);
    await closeDialog();
    assert.ok(!fs.existsSync(path.join(s.vexo.dir, 'drop', 'many')) ||
              fs.readdirSync(path.join(s.vexo.dir, 'drop', 'many')).length === 0);
    await noDialogs(page);
    assert.deepEqual(s.errors, []);
  });
});
