// Drawing a large listing in the page: the file browser's own drawing of 2,000 and 20,000 entries
// against a plain DOM build of the same rows (createElement, one row at a time into the live
// table; the columns are the page's own), in the same headless chromium and the same run. Both
// times include the layout that follows (forced by reading the table's height). Prints the median
// of the rounds and the ratio page/plain. Run through bench/page_draw.sh.
import fs from 'node:fs';
import path from 'node:path';
import {chromium} from 'playwright-core';

import {CHROMIUM} from '../tests/browser/browser.mjs';
import {startVexo, tempDir} from '../tests/http/harness.mjs';

const SIZES = (process.env.SIZES || '2000,20000').split(',').map(Number);
const ROUNDS = Number(process.env.ROUNDS || 5);
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const dir = tempDir('vexo-bench-page-');
for (const n of SIZES) {
  const folder = path.join(dir, `d${n}`);
  fs.mkdirSync(folder);
  for (let i = 0; i < n; i++) {
    // Names of mixed kinds (numbers, text, non-ASCII), a tenth of them directories.
    const name = i % 3 === 0 ? String(i) : i % 3 === 1 ? `file ${i}.txt` : `文件-${i}&x.dat`;
    if (i % 10 === 0) fs.mkdirSync(path.join(folder, `dir ${name}`));
    else fs.writeFileSync(path.join(folder, name), 'x'.repeat(i % 5000));
  }
}

const vexo = await startVexo({dir});
const profile = tempDir('vexo-bench-chromium-');
const context = await chromium.launchPersistentContext(
    profile, {executablePath: CHROMIUM, args: FLAGS, viewport: {width: 1366, height: 768}});
try {
  const page = context.pages()[0] || (await context.newPage());
  await page.goto(`${vexo.base}/`);
  await page.waitForFunction(() => !document.querySelector('#filelist .loading-row'));
  console.log('entries   page ms   plain ms   page/plain   (whole listing incl. request, ms)');
  for (const n of SIZES) {
    const r = await page.evaluate(async ({hash, rounds}) => {
      const data = await (await fetch(`/do?dowhat=list&filepath=${hash}`)).json();
      const table = document.getElementById('table');
      const body = document.getElementById('filelist');
      const settle = () => new Promise((done) => setTimeout(done, 50));
      const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

      // The same rows as the page draws: the cells, their classes and sort keys come from the
      // page's own column list (COLUMNS); only each cell's content is built here, per column.
      const el = (tag, attrs, text) => {
        const e = document.createElement(tag);
        for (const k in attrs) e.setAttribute(k, attrs[k]);
        if (text !== undefined) e.textContent = text;
        return e;
      };
      const button = (tag, icon, title, attrs) => {
        const b = el(tag, {class: 'btn btn-default btn-xs', 'data-tip': 'tooltip', title, ...attrs});
        b.appendChild(el('span', {class: `glyphicon ${icon}`}));
        return b;
      };
      // A cell's content: a text, or the elements to append.
      const content = {
        name: (e, p) => [
          el('span', {class: `glyphicon fileicon ${e.dir ? 'glyphicon-folder-close' : 'glyphicon-file'}`}),
          el('a', {href: e.dir ? `/#${p}` : `/shared/${p}`}, e.name),
          el('span', {class: 'entry-meta'}, e.modified),
        ],
        size: (e) => formatFileSize(e.size, 2),
        modified: (e) => e.modified,
        actions: (e, p) => [
          ...(e.dir ?
            [button('a', 'glyphicon-compressed', '打包下载', {href: `/downloaddir/${encodeURIComponent(e.name)}.zip?dir=${hash}`})] :
            [button('a', 'glyphicon-download-alt', '下载', {href: `/shared/${p}`}),
              button('button', 'glyphicon-qrcode', '扫码下载', {'data-url': `/shared/${p}`})]),
          button('button', 'glyphicon-trash', '删除', {'data-path': p}),
        ],
      };
      const missing = COLUMNS.filter((c) => !content[c.id]).map((c) => c.id);
      if (missing.length) throw new Error(`no plain cells for the column(s) ${missing.join(', ')}`);
      const plainBuild = () => {
        body.textContent = '';
        for (const e of data.files) {
          const p = `${hash}/${encodeURIComponent(e.name)}`;
          const tr = document.createElement('tr');
          for (const c of COLUMNS) {
            const td = el('td', {class: c.cellClass ? `fileitem ${c.cellClass}` : 'fileitem'});
            if (c.sortKey) td.setAttribute('data-sort', c.sortKey(e));
            const made = content[c.id](e, p);
            if (typeof made === 'string') td.textContent = made;
            else for (const child of made) td.appendChild(child);
            tr.appendChild(td);
          }
          body.appendChild(tr);
        }
      };
      const timed = (draw) => {
        const t0 = performance.now();
        draw();
        void table.offsetHeight;  // the layout of the new rows
        return performance.now() - t0;
      };

      const pageTimes = [];
      const plainTimes = [];
      let laidOut = true;
      for (let i = 0; i < rounds; i++) {
        await settle();
        pageTimes.push(timed(() => drawListing(data, hash)));
        laidOut = laidOut && getComputedStyle(body).display !== 'none';
        await settle();
        plainTimes.push(timed(plainBuild));
      }
      // The whole listing as a visitor triggers it: request, answer, drawing and layout.
      const whole = [];
      for (let i = 0; i < Math.min(rounds, 3); i++) {
        await settle();
        const t0 = performance.now();
        const listed = new Promise((done) => {
          const watch = new MutationObserver(() => {
            if (body.rows.length === data.files.length && !body.querySelector('.loading-row')) {
              watch.disconnect();
              done();
            }
          });
          watch.observe(body, {childList: true});
        });
        location.hash = hash;
        if (i > 0) list();  // the hash is unchanged after the first round
        await listed;
        void table.offsetHeight;
        whole.push(performance.now() - t0);
      }
      return {rows: data.files.length, page: median(pageTimes), plain: median(plainTimes), whole: median(whole), laidOut};
    }, {hash: `/d${n}`, rounds: ROUNDS});
    if (r.rows !== n) throw new Error(`listed ${r.rows} rows, expected ${n}`);
    if (!r.laidOut) console.log('warning: the table was hidden when its layout was forced');
    console.log(`${String(n).padStart(7)} ${r.page.toFixed(1).padStart(9)} ${r.plain.toFixed(1).padStart(10)} ${(r.page / r.plain).toFixed(2).padStart(12)}   (${r.whole.toFixed(0)})`);
  }
} finally {
  await context.close();
  await vexo.stop();
  fs.rmSync(profile, {recursive: true, force: true});
  fs.rmSync(dir, {recursive: true, force: true});
}
