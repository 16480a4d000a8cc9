import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startVexo, rawExchange, parseResponses, runVexo, onWine } from './harness.mjs';

let vexo;
const big = crypto.randomBytes(3 * 1024 * 1024 + 17);
const huge = crypto.randomBytes(13 * 1024 * 1024);
const digits = '0123456789abcdefghij';

before(async () => {
  vexo = await startVexo({
    tree: {
      'a/b.txt': 'bee',
      'digits.txt': digits,
      'big.bin': big,
      'huge.bin': huge,
      'page': '<html><body>sniffed</body></html>',
      'blob': Buffer.from([0, 1, 2, 3, 0xff]),
      'withindex/index.html': '<p>index page</p>',
      'list/x y.txt': '1',
      'list/100%.txt': '2',
      'list/x#y': '3',
      'list/a&b<"c>.txt': '4',
      'list/B.txt': '5',
      'list/2017/': null,
      'empty/': null,
      '\\\\evil.example/': null,
      'q': 'the file q',
      'q?mark#hash.txt': 'the file with marks',
      'a:b/': null,
      'm/p.html': '<p>page</p>',
      'm/doc.xhtml': '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"/>',
      'm/p.svg': '<svg xmlns="http://www.w3.org/2000/svg"/>',
      'm/x.xml': '<?xml version="1.0"?><a/>',
      'm/s.wav': 'RIFF....WAVE', 'm/v.webm': '\x1a\x45\xdf\xa3', 'm/v.mp4': 'mp4', 'm/i.png': 'png',
      'm/d.pdf': '%PDF-1.4', 'm/s.css': 'p{}', 'm/s.js': '1;', 'm/a.zip': 'PK',
    },
  });
});
after(() => vexo.stop());

const get = (p, headers = {}) => fetch(vexo.base + p, { redirect: 'manual', headers });

test('files are served byte for byte, with type, Last-Modified and Accept-Ranges', async () => {
  const r = await get('/shared/big.bin');
  assert.equal(r.status, 200);
  assert.ok(Buffer.from(await r.arrayBuffer()).equals(big));
  assert.equal(r.headers.get('accept-ranges'), 'bytes');
  assert.equal(r.headers.get('content-length'), String(big.length));
  const mtime = fs.statSync(path.join(vexo.dir, 'big.bin')).mtime;
  mtime.setMilliseconds(0);
  assert.equal(r.headers.get('last-modified'), mtime.toUTCString());

  const types = [
    ['/shared/digits.txt', 'text/plain; charset=utf-8'],
    ['/shared/page', 'text/html; charset=utf-8'],
    ['/shared/blob', 'application/octet-stream'],
    ['/shared//a/b.txt', 'text/plain; charset=utf-8'],
  ];
  for (const [p, type] of types) {
    const res = await get(p);
    assert.equal(res.status, 200, p);
    assert.equal(res.headers.get('content-type'), type, p);
  }
  assert.equal(await (await get('/shared//a/b.txt')).text(), 'bee');
});

test('redirects are relative to the requested path', { skip: onWine('"\\" separates names on Windows, so the path names nothing') }, async () => {
  const cases = [
    ['/shared/a', 'a/'],
    ['/shared/a/b.txt/', '../b.txt'],
    ['/shared/withindex/index.html', './'],
    ['/shared/withindex/index.html?q=1', './?q=1'],
    // Names are escaped: a browser must neither leave for another host nor fetch another file.
    ['/shared/%5C%5Cevil.example', '%5C%5Cevil.example/'],
    ['/shared/q%3Fmark%23hash.txt/', '../q%3Fmark%23hash.txt'],
    ['/shared/a:b', './a:b/'],
  ];
  for (const [p, location] of cases) {
    const r = await get(p);
    assert.equal(r.status, 301, p);
    assert.equal(r.headers.get('location'), location, p);
  }
  const index = await get('/shared/withindex/');
  assert.equal(await index.text(), '<p>index page</p>');
  const followed = await fetch(new URL('../q%3Fmark%23hash.txt', `${vexo.base}/shared/q%3Fmark%23hash.txt/`));
  assert.equal(await followed.text(), 'the file with marks');
});

test('what a browser runs script from is sandboxed; everything is never sniffed', { skip: onWine('the folder holds a name with <">, which Windows cannot spell') }, async () => {
  const sandbox = 'sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads';
  const cases = [
    // Documents: by name, by content, the directory list, and pieces of them.
    ['/shared/m/p.html', true], ['/shared/page', true], ['/shared/m/doc.xhtml', true],
    ['/shared/m/p.svg', true], ['/shared/m/x.xml', true], ['/shared/list/', true],
    ['/shared/withindex/', true], ['/shared/m/p.html', true, { range: 'bytes=0-3' }],
    ['/shared/digits.txt', true, { range: 'bytes=0-1,3-4' }],
    // Media, images, text, styles, scripts, downloads; answers without a body to run.
    ['/shared/m/s.wav', false], ['/shared/m/s.wav', false, { range: 'bytes=0-' }],
    ['/shared/m/v.webm', false], ['/shared/m/v.mp4', false], ['/shared/m/i.png', false],
    ['/shared/m/d.pdf', false], ['/shared/m/s.css', false], ['/shared/m/s.js', false],
    ['/shared/m/a.zip', false], ['/shared/a/b.txt', false], ['/shared/blob', false],
    ['/shared/missing', false], ['/shared/a', false],
  ];
  for (const [p, sandboxed, headers] of cases) {
    const r = await get(p, headers);
    assert.ok(r.status < 400 || p === '/shared/missing', `${p} ${r.status}`);
    assert.equal(r.headers.get('content-security-policy'), sandboxed ? sandbox : null, p);
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff', p);
  }
  // The page itself and its own files are not sandboxed.
  for (const p of ['/', '/asset/js/vexo.js']) assert.equal((await get(p)).headers.get('content-security-policy'), null, p);
  // A revalidation says nothing of the policy: the stored answer keeps what it came with.
  const page = await get('/shared/m/p.html');
  const again = await get('/shared/m/p.html', { 'if-modified-since': page.headers.get('last-modified') });
  assert.equal(again.status, 304);
  assert.equal(again.headers.get('content-security-policy'), null);
});

test('an owner who trusts the writers serves the share\'s pages as ordinary pages', { skip: onWine('the folder holds a name with <">, which Windows cannot spell') }, async () => {
  const trusted = await startVexo({ dir: vexo.dir, env: { VEXO_SHARED_PAGES: 'trusted' } });
  try {
    for (const p of ['/shared/m/p.html', '/shared/m/p.svg', '/shared/list/']) {
      const r = await fetch(trusted.base + p);
      assert.equal(r.status, 200, p);
      assert.equal(r.headers.get('content-security-policy'), null, p);
      assert.equal(r.headers.get('x-content-type-options'), 'nosniff', p);
    }
  } finally {
    await trusted.stop();
  }
  for (const value of ['Trusted', 'yes']) {
    const r = await runVexo([`--path=${vexo.dir}`, '--port=0'], { env: { VEXO_SHARED_PAGES: value } });
    assert.equal(r.code, 1, value);
    assert.equal(r.stderr, `VEXO_SHARED_PAGES="${value}" is neither "sandboxed" nor "trusted"\n`);
    assert.equal(r.stdout, '');
  }
});

test('directories are listed sorted, escaped, with "/" after directories', { skip: onWine('the folder holds a name with <">, which Windows cannot spell') }, async () => {
  const r = await get('/shared/list/');
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.equal(await r.text(),
    '<!doctype html>\n<meta name="viewport" content="width=device-width">\n<pre>\n' +
    '<a href="100%25.txt">100%.txt</a>\n' +
    '<a href="2017/">2017/</a>\n' +
    '<a href="B.txt">B.txt</a>\n' +
    '<a href="a&amp;b%3C%22c%3E.txt">a&amp;b&lt;&#34;c&gt;.txt</a>\n' +
    '<a href="x%20y.txt">x y.txt</a>\n' +
    '<a href="x%23y">x#y</a>\n' +
    '</pre>\n');
  const empty = await get('/shared/empty/');
  assert.equal(await empty.text(), '<!doctype html>\n<meta name="viewport" content="width=device-width">\n<pre>\n</pre>\n');
});

test('missing paths get the plain 404; paths cannot climb out of the share', async () => {
  const r = await get('/shared/nope.txt');
  assert.equal(r.status, 404);
  assert.equal(await r.text(), '404 page not found\n');
  const { text } = await rawExchange(vexo.port, 'GET /shared/../../../../etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n');
  const [res] = parseResponses(text);
  assert.equal(res.status, 404);
  const escaped = await rawExchange(vexo.port, 'GET /shared/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n');
  assert.equal(parseResponses(escaped.text)[0].status, 404);
});

test('conditional requests answer 304 and 412 in the standard order', async () => {
  const lm = (await get('/shared/digits.txt')).headers.get('last-modified');
  const past = 'Sat, 01 Jan 2000 00:00:00 GMT';
  const cases = [
    [{ 'If-Modified-Since': lm }, 304],
    [{ 'If-Modified-Since': past }, 200],
    [{ 'If-Unmodified-Since': past }, 412],
    [{ 'If-Unmodified-Since': lm }, 200],
    [{ 'If-None-Match': '*' }, 304],
    [{ 'If-None-Match': '"abc"', 'If-Modified-Since': lm }, 200],
    [{ 'If-Match': '"abc"' }, 412],
    [{ 'If-Match': '*', 'If-Unmodified-Since': past }, 200],
    [{ 'If-Modified-Since': 'garbage' }, 200],
  ];
  for (const [headers, status] of cases) {
    const r = await get('/shared/digits.txt', headers);
    assert.equal(r.status, status, JSON.stringify(headers));
    if (status === 304) {
      assert.equal(await r.text(), '');
      assert.equal(r.headers.get('content-type'), null);
    }
  }
});

test('byte ranges: one, several, unsatisfiable, malformed, If-Range', async () => {
  const lm = (await get('/shared/digits.txt')).headers.get('last-modified');
  const one = await get('/shared/digits.txt', { Range: 'bytes=2-5' });
  assert.equal(one.status, 206);
  assert.equal(one.headers.get('content-range'), 'bytes 2-5/20');
  assert.equal(await one.text(), '2345');

  const suffix = await get('/shared/digits.txt', { Range: 'bytes=-3' });
  assert.equal(await suffix.text(), 'hij');
  const open = await get('/shared/digits.txt', { Range: 'bytes=18-' });
  assert.equal(open.headers.get('content-range'), 'bytes 18-19/20');

  const many = await get('/shared/digits.txt', { Range: 'bytes=0-1, 5-6' });
  assert.equal(many.status, 206);
  const type = many.headers.get('content-type');
  const boundary = type.match(/^multipart\/byteranges; boundary=(.+)$/)[1];
  const body = await many.text();
  assert.equal(body,
    `--${boundary}\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01` +
    `\r\n--${boundary}\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56` +
    `\r\n--${boundary}--\r\n`);
  assert.equal(many.headers.get('content-length'), String(Buffer.byteLength(body)));

  const none = await get('/shared/digits.txt', { Range: 'bytes=50-60' });
  assert.equal(none.status, 416);
  assert.equal(none.headers.get('content-range'), 'bytes */20');

  for (const ignored of ['bytes=5-2', 'lines=1-2', 'bytes=abc']) {
    const r = await get('/shared/digits.txt', { Range: ignored });
    assert.equal(r.status, 200, ignored);
    assert.equal(await r.text(), digits);
  }
  // Overlapping and adjacent ranges merge: each byte goes once.
  const merged = await get('/shared/digits.txt', { Range: 'bytes=0-15,5-19,0-0' });
  assert.equal(merged.status, 206);
  assert.equal(merged.headers.get('content-range'), 'bytes 0-19/20');
  assert.equal(await merged.text(), digits);
  const ifRangeHit = await get('/shared/digits.txt', { Range: 'bytes=0-0', 'If-Range': lm });
  assert.equal(ifRangeHit.status, 206);
  const ifRangeMiss = await get('/shared/digits.txt', { Range: 'bytes=0-0', 'If-Range': 'Sat, 01 Jan 2000 00:00:00 GMT' });
  assert.equal(ifRangeMiss.status, 200);

  const middle = await get('/shared/big.bin', { Range: 'bytes=1000000-2999999' });
  assert.equal(middle.status, 206);
  assert.ok(Buffer.from(await middle.arrayBuffer()).equals(big.subarray(1000000, 3000000)));
});

test('sixteen ranges come back intact, though the answer outgrows the socket buffers', async () => {
  const ranges = Array.from({ length: 16 }, (_, i) => [i * 800000, i * 800000 + 749999]);
  // The client reads nothing for a while, so the server finds the socket full and must wait.
  const raw = await new Promise((resolve, reject) => {
    const sock = net.connect(vexo.port, '127.0.0.1');
    const chunks = [];
    sock.on('connect', () => {
      sock.pause();
      sock.write(`GET /shared/huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n` +
        `Range: bytes=${ranges.map(([a, b]) => `${a}-${b}`).join(',')}\r\n\r\n`);
      setTimeout(() => sock.resume(), 500);
    });
    sock.on('data', (d) => chunks.push(d));
    sock.on('end', () => resolve(Buffer.concat(chunks)));
    sock.on('error', reject);
  });
  const headEnd = raw.indexOf('\r\n\r\n');
  const head = raw.subarray(0, headEnd).toString('latin1');
  const body = raw.subarray(headEnd + 4);
  assert.match(head, /^HTTP\/1\.1 206 /);
  const boundary = head.match(/boundary=(\S+)/)[1];
  assert.match(head, new RegExp(`\r\nContent-Length: ${body.length}(\r|$)`));
  const parts = body.toString('latin1').split(`--${boundary}`);
  assert.equal(parts.shift(), '');
  assert.equal(parts.pop(), '--\r\n');
  assert.equal(parts.length, ranges.length);
  parts.forEach((part, i) => {
    const [a, b] = ranges[i];
    const [head, data] = [part.slice(0, part.indexOf('\r\n\r\n')), part.slice(part.indexOf('\r\n\r\n') + 4)];
    assert.match(head, new RegExp(`Content-Range: bytes ${a}-${b}/${huge.length}`));
    assert.ok(Buffer.from(data.replace(/\r\n$/, ''), 'latin1').equals(huge.subarray(a, b + 1)), `range ${i}`);
  });
});

test('more than sixteen ranges that stay apart get the whole file', async () => {
  const ranges = Array.from({ length: 17 }, (_, i) => `${i * 1000}-${i * 1000 + 9}`).join(',');
  const r = await get('/shared/huge.bin', { Range: `bytes=${ranges}` });
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-length'), String(huge.length));
  await r.arrayBuffer();
});

test('HTTP/1.0 and keep-alive clients get whole files', async () => {
  const { text, closed } = await rawExchange(vexo.port,
    'GET /shared/digits.txt HTTP/1.0\r\n\r\n');
  const [res] = parseResponses(text);
  assert.equal(res.status, 200);
  assert.equal(res.body, digits);
  assert.ok(closed);
  const pipelined = await rawExchange(vexo.port,
    'GET /shared/digits.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /shared/a/b.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n');
  const answers = parseResponses(pipelined.text);
  assert.deepEqual(answers.map((a) => a.body), [digits, 'bee']);
});
