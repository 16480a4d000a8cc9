import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { startVexo } from './harness.mjs';

let vexo;
before(async () => {
  vexo = await startVexo({ tree: { 'in/': null, 'docs/my files/': null, 'taken.txt': 'original', 'afile': 'f' } });
});
after(() => vexo.stop());

const INVALID = '{"error":"invalid parameter"}';
const BOUNDARY = 'uploadTestBoundary';

// A multipart body from [name, value] fields and [name, fileName, content] file parts, in order.
function multipart(parts) {
  const pieces = [];
  for (const part of parts) {
    if (part.length === 2) {
      pieces.push(Buffer.from(`--${BOUNDARY}\r\nContent-Disposition: form-data; name="${part[0]}"\r\n\r\n${part[1]}\r\n`));
    } else {
      pieces.push(Buffer.from(`--${BOUNDARY}\r\nContent-Disposition: form-data; name="${part[0]}"; filename="${part[1]}"\r\n` +
        'Content-Type: application/octet-stream\r\n\r\n'), Buffer.from(part[2]), Buffer.from('\r\n'));
    }
  }
  pieces.push(Buffer.from(`--${BOUNDARY}--\r\n`));
  return Buffer.concat(pieces);
}

function post(body, contentType = `multipart/form-data; boundary=${BOUNDARY}`) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: vexo.port, method: 'POST', path: '/upload', agent: false,
      headers: { 'content-type': contentType, 'content-length': body.length },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}
const upload = (folder, fileName, content) => post(multipart([['file', fileName, content], ['folder', folder]]));

const read = (rel) => fs.readFileSync(path.join(vexo.dir, rel));
const exists = (rel) => fs.existsSync(path.join(vexo.dir, rel));
const names = (rel) => fs.readdirSync(path.join(vexo.dir, rel)).sort();
async function logLine(pattern) {
  for (let i = 0; i < 100 && !pattern.test(vexo.stderr()); i++) await new Promise((r) => setTimeout(r, 20));
  assert.match(vexo.stderr(), pattern);
}
const STAMP = String.raw`\d{4}-\d\d-\d\d \d\d:\d\d`;

test('files are stored under the last element of their name', async () => {
  // [folder as the page sends it, file name, where it lands]
  const cases = [
    ['in', 'empty.txt', 'in/empty.txt', ''],
    ['in', 'a &#+%.txt', 'in/a &#+%.txt', 'special'],
    ['/in/', 'docs/x.txt', 'in/x.txt', 'slash'],
    ['in', 'C:\\docs\\y.txt', 'in/y.txt', 'backslash'],
    ['/docs/my%20files', 'z.txt', 'docs/my files/z.txt', 'decoded folder'],
    ['%zz', 'root.txt', 'root.txt', 'undecodable folder'],
  ];
  for (const [folder, fileName, where, content] of cases) {
    const r = await upload(folder, fileName, content);
    assert.equal(r.status, 201, fileName);
    assert.equal(r.body, '', fileName);
    assert.equal(read(where).toString(), content, fileName);
  }
  const two = await post(multipart([['folder', 'in'], ['file', 'first.txt', 'one'], ['file', 'second.txt', 'two']]));
  assert.equal(two.status, 201);
  assert.equal(read('in/first.txt').toString(), 'one');
  assert.ok(!exists('in/second.txt'));
});

test('the escapes browsers write for a quote, CR and LF in a file name are turned back', async () => {
  // Browsers send "say \"hi\".txt" as say %22hi%22.txt; a "%" of the name itself stays as it is.
  const cases = [
    ['say %22hi%22.txt', 'say "hi".txt'],
    ['two%0D%0Alines.txt', 'two\r\nlines.txt'],
    ['100%25 %41 %0d.txt', '100%25 %41 %0d.txt'],
  ];
  for (const [sent, stored] of cases) {
    assert.equal((await upload('in', sent, sent)).status, 201, sent);
    assert.equal(read(`in/${stored}`).toString(), sent, sent);
    // The same file again is refused as taken, as the page's existence check expects.
    const again = await upload('in', sent, 'other');
    assert.deepEqual([again.status, again.body], [400, INVALID], sent);
    assert.equal(read(`in/${stored}`).toString(), sent, sent);
  }
});

test('a file larger than the memory budget is stored whole', async () => {
  const big = crypto.randomBytes(33 * 1024 * 1024 + 5);
  const r = await upload('in', 'big.bin', big);
  assert.equal(r.status, 201);
  assert.ok(read('in/big.bin').equals(big));
  assert.equal(fs.statSync(path.join(vexo.dir, 'in/big.bin')).mode & 0o777, 0o644 & ~process.umask());
});

test('refusals and failures answer as documented and leave the tree as it was', async () => {
  const taken = await upload('', 'taken.txt', 'replacement');
  assert.equal(taken.status, 400);
  assert.equal(taken.body, INVALID);
  assert.equal(read('taken.txt').toString(), 'original');
  await logLine(new RegExp(`^${STAMP} \\|  it's exist: .*/taken\\.txt$`, 'm'));

  const missing = await upload('nowhere', 'a.txt', 'x');
  assert.equal(missing.status, 500);
  assert.equal(missing.body, '{"error":"internal server error"}');
  assert.equal(missing.headers['content-type'], 'application/json');
  await logLine(new RegExp(`^${STAMP} \\| openFile\\(.*/nowhere/a\\.txt\\) fail: No such file or directory$`, 'm'));
  assert.ok(!exists('nowhere'));

  const before = vexo.stderr();
  const listed = names('in');
  for (const [body, type, label] of [
    [multipart([['folder', 'in'], ['other', 'x.txt', 'x']]), undefined, 'no file part'],
    [multipart([['folder', 'in']]), undefined, 'no parts but fields'],
    [Buffer.from('folder=in&file=x'), 'application/x-www-form-urlencoded', 'not multipart'],
    [multipart([['folder', '../..'], ['file', 'x.txt', 'x']]), undefined, 'outside'],
  ]) {
    const r = await post(body, type);
    assert.equal(r.status, 400, label);
    assert.equal(r.body, INVALID, label);
  }
  assert.equal(vexo.stderr(), before, 'refusals without a log line');
  assert.deepEqual(names('in'), listed);
});

// Sends the head and `sent` bytes of the body, then cuts the connection.
function cutUpload(body, sent) {
  return new Promise((resolve) => {
    const sock = net.connect(vexo.port, '127.0.0.1', () => {
      sock.write(`POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=${BOUNDARY}\r\n` +
        `Content-Length: ${body.length}\r\n\r\n`);
      sock.write(body.subarray(0, sent), () => setTimeout(() => { sock.destroy(); resolve(); }, 100));
    });
    sock.on('error', () => resolve());
  });
}

test('an upload cut halfway leaves nothing under its name', async () => {
  fs.mkdirSync(path.join(vexo.dir, 'cut'));
  for (const size of [1000, 80 * 1024 * 1024]) {  // in memory, and cut after spilling to disk
    const body = multipart([['folder', 'cut'], ['file', `cut-${size}.bin`, crypto.randomBytes(size)]]);
    await cutUpload(body, Math.floor(body.length / 2));
  }
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(names('cut'), []);
  const after = await fetch(`${vexo.base}/exist?file=cut/cut-1000.bin`);
  assert.equal(after.status, 404);
});

test('two overlapping uploads of one name store exactly one whole file', async () => {
  const size = 36 * 1024 * 1024;
  const bodies = ['a', 'b'].map((c) => multipart([['folder', 'in'], ['file', 'race.bin', Buffer.alloc(size, c)]]));
  const results = await Promise.all(bodies.map((b) => post(b)));
  assert.deepEqual(results.map((r) => r.status).sort(), [201, 400]);
  const stored = read('in/race.bin');
  assert.equal(stored.length, size);
  assert.ok(stored.equals(Buffer.alloc(size, 'a')) || stored.equals(Buffer.alloc(size, 'b')));
  assert.deepEqual(names('in').filter((n) => n.includes('race') || n.startsWith('.')), ['race.bin']);
});
