import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startVexo, send, multipart, uploadForm, exists, logLine, sleep, onWine } from './harness.mjs';

let vexo;
before(async () => {
  vexo = await startVexo({ tree: { 'in/': null, 'docs/my files/': null, 'taken.txt': 'original', 'afile': 'f' } });
});
after(() => vexo.stop());

const INVALID = '{"error":"invalid parameter"}';

const post = (form) => send(vexo, 'POST', '/upload', form);
const upload = (folder, fileName, content) => post(uploadForm(folder, fileName, content));

const read = (rel) => fs.readFileSync(path.join(vexo.dir, rel));
const names = (rel) => fs.readdirSync(path.join(vexo.dir, rel)).sort();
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
});

test('every file part of one request is stored, or none is when a name is taken', async () => {
  fs.mkdirSync(path.join(vexo.dir, 'many'));
  const parts = (...files) => multipart([
    { name: 'folder', value: 'many' },
    ...files.map(([filename, content]) => ({ name: 'file', filename, content })),
  ]);
  const two = await post(parts(['first.txt', 'one'], ['second.txt', 'two']));
  assert.deepEqual([two.status, two.body], [201, '']);
  assert.equal(read('many/first.txt').toString(), 'one');
  assert.equal(read('many/second.txt').toString(), 'two');
  // A big part spills to disk and is linked into place beside one held in memory.
  const big = crypto.randomBytes(33 * 1024 * 1024);
  assert.equal((await post(parts(['small.txt', 's'], ['big.bin', big]))).status, 201);
  assert.ok(read('many/big.bin').equals(big));

  // The second name taken beforehand, or the same name twice: refused whole, nothing stored.
  for (const [label, files, taken] of [
    ['second taken', [['third.txt', '3'], ['first.txt', 'replacement']], 'first.txt'],
    ['one name twice', [['twice.txt', 'a'], ['sub/twice.txt', 'b']], 'twice.txt'],
  ]) {
    const r = await post(parts(...files));
    assert.deepEqual([r.status, r.body], [400, INVALID], label);
    await logLine(vexo, new RegExp(`^${STAMP} \\|  it's exist: .*/many/${taken.replace('.', '\\.')}$`, 'm'));
  }
  assert.deepEqual(names('many'), ['big.bin', 'first.txt', 'second.txt', 'small.txt']);
  assert.equal(read('many/first.txt').toString(), 'one');
});

test('the escapes browsers write for a quote, CR and LF in a file name are turned back', { skip: onWine('a quote is refused in Windows names') }, async () => {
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
  await logLine(vexo, new RegExp(`^${STAMP} \\|  it's exist: .*/taken\\.txt$`, 'm'));

  const missing = await upload('nowhere', 'a.txt', 'x');
  assert.equal(missing.status, 500);
  assert.equal(missing.body, '{"error":"internal server error"}');
  assert.equal(missing.headers['content-type'], 'application/json');
  await logLine(vexo, new RegExp(`^${STAMP} \\| openFile\\(.*/nowhere/a\\.txt\\) fail: No such file or directory$`, 'm'));
  assert.ok(!exists(vexo, 'nowhere'));

  const before = vexo.stderr();
  const listed = names('in');
  const urlEncoded = { body: 'folder=in&file=x', headers: { 'content-type': 'application/x-www-form-urlencoded', 'content-length': 16 } };
  for (const [form, label] of [
    [multipart([{ name: 'folder', value: 'in' }, { name: 'other', filename: 'x.txt', content: 'x' }]), 'no file part'],
    [multipart({ folder: 'in' }), 'no parts but fields'],
    [urlEncoded, 'not multipart'],
    [multipart([{ name: 'folder', value: '../..' }, { name: 'file', filename: 'x.txt', content: 'x' }]), 'outside'],
  ]) {
    const r = await post(form);
    assert.equal(r.status, 400, label);
    assert.equal(r.body, INVALID, label);
  }
  assert.equal(vexo.stderr(), before, 'refusals without a log line');
  assert.deepEqual(names('in'), listed);
});

// Sends the head and `sent` bytes of the body, then cuts the connection.
function cutUpload({ body, headers }, sent) {
  return new Promise((resolve) => {
    const sock = net.connect(vexo.port, '127.0.0.1', () => {
      sock.write(`POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ${headers['content-type']}\r\n` +
        `Content-Length: ${body.length}\r\n\r\n`);
      sock.write(body.subarray(0, sent), () => setTimeout(() => { sock.destroy(); resolve(); }, 100));
    });
    sock.on('error', () => resolve());
  });
}

test('an upload cut halfway leaves nothing under its name', async () => {
  fs.mkdirSync(path.join(vexo.dir, 'cut'));
  for (const size of [1000, 80 * 1024 * 1024]) {  // in memory, and cut after spilling to disk
    const form = multipart([{ name: 'folder', value: 'cut' }, { name: 'file', filename: `cut-${size}.bin`, content: crypto.randomBytes(size) }]);
    await cutUpload(form, Math.floor(form.body.length / 2));
  }
  await sleep(300);
  assert.deepEqual(names('cut'), []);
  const after = await fetch(`${vexo.base}/exist?file=cut/cut-1000.bin`);
  assert.equal(after.status, 404);
});

test('two overlapping uploads of one name store exactly one whole file', async () => {
  const size = 36 * 1024 * 1024;
  const forms = ['a', 'b'].map((c) => multipart([{ name: 'folder', value: 'in' }, { name: 'file', filename: 'race.bin', content: Buffer.alloc(size, c) }]));
  const results = await Promise.all(forms.map(post));
  assert.deepEqual(results.map((r) => r.status).sort(), [201, 400]);
  const stored = read('in/race.bin');
  assert.equal(stored.length, size);
  assert.ok(stored.equals(Buffer.alloc(size, 'a')) || stored.equals(Buffer.alloc(size, 'b')));
  assert.deepEqual(names('in').filter((n) => n.includes('race') || n.startsWith('.')), ['race.bin']);
});

test('names and paths longer than the file system holds are refused as invalid, not failed', async () => {
  fs.mkdirSync(path.join(vexo.dir, 'long'));
  // Limits count UTF-8 bytes: 85 Chinese characters are 255 bytes, 86 are 258.
  const fits = '文'.repeat(85);
  const tooLong = '文'.repeat(86);
  const fitsDir = '目'.repeat(85);
  // Enough 200-byte folders that the path passes 4,095 bytes with the shared directory's own.
  const deep = Array.from({ length: Math.ceil(4096 / 201) }, (_, i) => `${i}`.padEnd(200, 'd'));
  const enc = (segments) => ['long', ...segments].map(encodeURIComponent).join('/');
  const createDir = (segments) => send(vexo, 'POST', '/do', multipart({ dowhat: 'create_dir', filepath: enc(segments) }));

  assert.equal((await upload('long', fits, 'ok')).status, 201);
  assert.equal((await createDir([fitsDir])).status, 201);
  const before = vexo.stderr();
  for (const [label, request] of [
    ['file name', () => upload('long', tooLong, 'x')],
    ['folder name', () => upload(enc([tooLong]), 'x.txt', 'x')],
    ['whole path', () => upload(enc(deep.slice(0, -1)), deep.at(-1), 'x')],
    ['new folder name', () => createDir([fitsDir, tooLong])],
    ['new folder path', () => createDir(deep)],
  ]) {
    const r = await request();
    assert.deepEqual([r.status, r.body], [400, INVALID], label);
  }
  assert.equal(vexo.stderr(), before, 'refused without a log line');
  assert.deepEqual(names('long'), [fits, fitsDir].sort());
  assert.deepEqual(fs.readdirSync(path.join(vexo.dir, 'long', fitsDir)), []);
});
