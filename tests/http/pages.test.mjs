import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startVexo, tempDir } from './harness.mjs';

const root = path.resolve(import.meta.dirname, '../..');
const own = (name) => fs.readFileSync(path.join(root, name));

// A stand-in for the maker's version endpoint: redirects once, then answers `body` with a 404.
function versionEndpoint(body) {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    if (req.url === '/vexo/api/curver') {
      res.writeHead(302, { Location: '/vexo/api/latest' });
      res.end();
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end(body);
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    resolve({ server, hits, host: `127.0.0.1:${server.address().port}` });
  }));
}

async function waitFor(check, what, deadlineMs = 20000) {
  const start = Date.now();
  for (;;) {
    if (await check()) return;
    if (Date.now() - start > deadlineMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const footerOf = (html) => html.slice(html.indexOf('<footer'), html.indexOf('</footer>'));

let newer, same, vexo, vexoSame;

before(async () => {
  newer = await versionEndpoint('1.1');
  same = await versionEndpoint('1.1\n');
  // Started in the source tree, where asset/ holds the files on disk.
  vexo = await startVexo({
    cwd: root,
    env: { VEXO_MAKER_HOST: newer.host, VEXO_MAKER_CONTACT: 'bugs@maker.test' },
  });
  vexoSame = await startVexo({ cwd: tempDir(), env: { VEXO_MAKER_HOST: same.host } });
});

after(async () => {
  await vexo?.stop();
  await vexoSame?.stop();
  newer?.server.close();
  same?.server.close();
});

test('the three pages are the frame around their content', async () => {
  const pages = {
    '/': { nav: 'homeBtn', content: own('asset/filelist.html').toString() },
    '/contact': { nav: 'contactBtn' },
    '/donate': { nav: 'donateBtn', content: own('asset/donate.html').toString() },
  };
  for (const [url, { content }] of Object.entries(pages)) {
    const res = await fetch(vexo.base + url + '?x=1');
    assert.equal(res.status, 200, url);
    assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
    const html = await res.text();
    assert.ok(html.startsWith('<!DOCTYPE html>'), url);
    assert.ok(!html.includes('{{'), url);
    assert.ok(html.includes('<title>Vexo</title>'));
    for (const id of ['homeBtn', 'contactBtn', 'donateBtn']) assert.ok(html.includes(`id="${id}"`));
    if (content) assert.ok(html.includes(content), `${url} holds its content page`);
  }
  const contact = await (await fetch(vexo.base + '/contact')).text();
  const website = `http://${newer.host}/vexo`;
  assert.ok(contact.includes(`<a href="${website}" target="_blank">${website}</a>`));
  assert.ok(contact.includes('<a href="mailto:bugs@maker.test">bugs@maker.test</a>'));
  const donate = await (await fetch(vexo.base + '/donate')).text();
  for (const image of ['alipayqr', 'wechatqr'])
    assert.match(donate, new RegExp(`<img src="/asset/images/${image}.png" width="250" height="300"`));
});

test('assets are served from the executable', async () => {
  const cases = [
    ['/asset/js/jquery.min.js', 'node_modules/jquery/dist/jquery.min.js', 'text/javascript; charset=utf-8'],
    ['/asset/bootstrap/3.3.7/bootstrap.min.css', 'node_modules/bootstrap/dist/css/bootstrap.min.css', 'text/css; charset=utf-8'],
    ['/asset/bootstrap/fonts/glyphicons-halflings-regular.woff2', 'node_modules/bootstrap/dist/fonts/glyphicons-halflings-regular.woff2', 'font/woff2'],
    ['/asset/images/wechatqr.png', 'asset/images/wechatqr.png', 'image/png'],
    ['/asset/css/ie10-viewport-bug-workaround.css', 'asset/css/ie10-viewport-bug-workaround.css', 'text/css; charset=utf-8'],
  ];
  for (const [url, file, type] of cases) {
    const res = await fetch(vexo.base + url);
    assert.equal(res.status, 200, url);
    assert.equal(res.headers.get('content-type'), type, url);
    assert.deepEqual(Buffer.from(await res.arrayBuffer()), own(file), url);
  }
  const missing = await fetch(vexo.base + '/asset/nope.js');
  assert.equal(missing.status, 404);
  assert.equal(await missing.text(), '404 page not found\n');
  const ranged = await fetch(vexo.base + '/asset/js/vexo.js', { headers: { Range: 'bytes=0-9' } });
  assert.equal(ranged.status, 206);
  assert.deepEqual(Buffer.from(await ranged.arrayBuffer()), own('asset/js/vexo.js').subarray(0, 10));
});

test('/asset/ is the raw frame and /asset/css/ a listing', async () => {
  const frame = await fetch(vexo.base + '/asset/');
  assert.equal(frame.status, 200);
  assert.equal(await frame.text(), own('asset/index.html').toString());

  const index = await fetch(vexo.base + '/asset/index.html', { redirect: 'manual' });
  assert.equal(index.status, 301);
  assert.equal(index.headers.get('location'), './');

  const bare = await fetch(vexo.base + '/asset/css', { redirect: 'manual' });
  assert.equal(bare.status, 301);
  assert.equal(bare.headers.get('location'), 'css/');

  const listing = await fetch(vexo.base + '/asset/css/');
  assert.equal(listing.headers.get('content-type'), 'text/html; charset=utf-8');
  const links = [...(await listing.text()).matchAll(/<a href="([^"]+)">/g)].map((m) => m[1]);
  assert.deepEqual(links, ['ie10-viewport-bug-workaround.css', 'vexo.css']);

  const top = await (await fetch(vexo.base + '/asset/bootstrap/')).text();
  assert.deepEqual([...top.matchAll(/<a href="([^"]+)">/g)].map((m) => m[1]), ['3.3.7/', 'fonts/']);
});

test('an asset copy under the working directory lends its modification time', async () => {
  const onDisk = fs.statSync(path.join(root, 'asset/js/vexo.js')).mtime;
  const res = await fetch(vexo.base + '/asset/js/vexo.js');
  assert.equal(res.headers.get('last-modified'), new Date(Math.floor(onDisk / 1000) * 1000).toUTCString());

  // Elsewhere the time is the process start: within this test run, and the same for every file.
  const a = (await fetch(vexoSame.base + '/asset/js/vexo.js')).headers.get('last-modified');
  const b = (await fetch(vexoSame.base + '/asset/donate.html')).headers.get('last-modified');
  assert.equal(a, b);
  assert.ok(Math.abs(Date.parse(a) - Date.now()) < 10 * 60 * 1000, a);
});

test('the footer offers the download once the endpoint answers a newer version', async () => {
  let footer = '';
  await waitFor(async () => {
    footer = footerOf(await (await fetch(vexo.base + '/')).text());
    return footer.includes('去下载');
  }, 'the version note');
  assert.match(footer, new RegExp(`<p>v1\\.0（已有新版本，<a href="http://${newer.host}/vexo" target="_blank">去下载</a>\\)</p>`));
  assert.deepEqual(newer.hits.slice(0, 2), ['/vexo/api/curver', '/vexo/api/latest']);

  // "1.1" with a line break reads as 1.0: no note.
  await waitFor(() => same.hits.length >= 2, 'the second endpoint');
  await new Promise((r) => setTimeout(r, 500));  // the answer is stored once it has been read
  const plain = footerOf(await (await fetch(vexoSame.base + '/contact')).text());
  assert.match(plain, /<p>v1\.0<\/p>/);
});
