import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { startVexo, tempDir } from './harness.mjs';

// Guest: read at the root, nothing in private.
const RULES = '::r:private:';
const TREE = {
  't/a/x.txt': 'x'.repeat(1000),
  't/b/': null,
  't/名 字/ü b.txt': 'unicode and blanks',
  'empty/': null,
  'plain.txt': 'not a directory',
  'Up.ZIP/in.txt': 'capital',
  'public/p.txt': 'p',
  'private/s.txt': 's',
  'secret.txt': 'outside the downloaded directory',
  '深/深.txt': 'deep',
};
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const EMPTY_ZIP = Buffer.concat([Buffer.from('PK\x05\x06'), Buffer.alloc(18)]);

let vexo;
let tmp;  // the server's temporary directory, where the archives are built
before(async () => {
  tmp = tempDir('vexo-zip-tmp-');
  vexo = await startVexo({ args: [`--rule=${RULES}`], tree: TREE, env: { TMPDIR: tmp } });
  fs.symlinkSync('../secret.txt', path.join(vexo.dir, 't/link'));
  fs.symlinkSync('a', path.join(vexo.dir, 't/dirlink'));
  const when = new Date(Date.UTC(2017, 10, 5, 9, 30, 13));
  for (const name of ['t/a/x.txt', 't/a', 't/b']) fs.utimesSync(path.join(vexo.dir, name), when, when);
});
after(async () => {
  await vexo.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
});

// As the listing sets the cookie: form encoding.
const formEncode = (text) => encodeURIComponent(text).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`).replace(/%20/g, '+');

function download(urlPath, { dir, port = vexo.port, headers = {} } = {}) {
  if (dir !== undefined) headers = { ...headers, cookie: `dir=${dir}` };
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: urlPath, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
  });
}

// Independent judges: unzip's own test and Python's zipfile, which reports what it reads.
// Reading every byte back is left to unzip alone for archives too large to read twice quickly.
const PY_JUDGE = `
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip() if sys.argv[2] == 'read' else None
out = []
for i in z.infolist():
    e = dict(name=i.filename, size=i.file_size, csize=i.compress_size, crc=i.CRC, ext=i.external_attr,
             flags=i.flag_bits, method=i.compress_type, made=i.create_version, system=i.create_system,
             needed=i.extract_version, time=list(i.date_time))
    if sys.argv[2] == 'read' and i.file_size < (1 << 20):
        e['data'] = z.read(i).decode('utf-8', 'replace')
    out.append(e)
print(json.dumps(dict(bad=bad, entries=out)))
`;
function judge(zipBytesOrPath, { read = true } = {}) {
  let file = zipBytesOrPath;
  let made;
  if (Buffer.isBuffer(zipBytesOrPath)) {
    made = tempDir('vexo-zip-judge-');
    file = path.join(made, 'a.zip');
    fs.writeFileSync(file, zipBytesOrPath);
  }
  const unzip = spawnSync('unzip', ['-tq', file], { encoding: 'utf8', maxBuffer: 1 << 26 });
  const py = spawnSync('python3', ['-c', PY_JUDGE, file, read ? 'read' : 'names'], { encoding: 'utf8', maxBuffer: 1 << 28 });
  if (made) fs.rmSync(made, { recursive: true, force: true });
  assert.equal(py.status, 0, py.stderr);
  const result = JSON.parse(py.stdout);
  assert.equal(result.bad, null, 'zipfile found a bad entry');
  if (result.entries.length === 0) {
    assert.match(unzip.stdout + unzip.stderr, /zipfile is empty/);
  } else {
    assert.equal(unzip.status, 0, unzip.stdout + unzip.stderr);
  }
  return result.entries;
}

async function tmpEmptySoon() {
  for (let i = 0; i < 200 && fs.readdirSync(tmp).length; i++) await new Promise((r) => setTimeout(r, 50));
  return fs.readdirSync(tmp);
}

test('a tree arrives in walk order with the fixed headers, and links stay links', async () => {
  const r = await download('/downloaddir/t.zip', { headers: { connection: 'keep-alive' } });
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'application/zip');
  assert.equal(r.headers['transfer-encoding'], 'chunked');
  assert.equal(r.headers.connection.toLowerCase(), 'keep-alive');
  assert.equal(r.headers['content-length'], undefined);
  assert.equal(r.headers['content-disposition'], undefined);

  const entries = judge(r.body);
  assert.deepEqual(entries.map((e) => e.name),
    ['a/', 'a/x.txt', 'b/', 'dirlink', 'link', '名 字/', '名 字/ü b.txt']);
  const byName = Object.fromEntries(entries.map((e) => [e.name, e]));
  for (const e of entries) {
    assert.equal(e.flags, 0x0808, e.name);
    assert.equal(e.method, 8, e.name);
    assert.equal(e.system, 3, e.name);
    assert.equal(e.made, 20, e.name);
    assert.equal(e.needed, 20, e.name);
    const mode = fs.lstatSync(path.join(vexo.dir, 't', e.name)).mode;
    const dos = (fs.lstatSync(path.join(vexo.dir, 't', e.name)).isDirectory() ? 0x10 : 0) | (mode & 0o200 ? 0 : 1);
    assert.equal(e.ext, ((mode & 0xffff) * 0x10000 + dos), e.name);
  }
  assert.deepEqual(byName['a/x.txt'].time, [2017, 11, 5, 9, 30, 12]);
  assert.deepEqual(byName['a/'].time, [2017, 11, 5, 9, 30, 12]);
  assert.equal(byName['a/x.txt'].data, 'x'.repeat(1000));
  assert.equal(byName['名 字/ü b.txt'].data, 'unicode and blanks');
  // The links hold their targets, never what they point to.
  assert.equal(byName.link.data, '../secret.txt');
  assert.equal(byName.link.ext >>> 16 & 0o170000, 0o120000);
  assert.equal(byName.dirlink.data, 'a');
  assert.deepEqual(await tmpEmptySoon(), []);
});

test('an empty directory, a plain file and the name rules', async () => {
  // Both give the bare end record.
  for (const [url, dir] of [['/downloaddir/empty.zip', undefined], ['/downloaddir/plain.txt.zip', undefined],
    ['/downloaddir/.zip', 'empty']]) {
    const r = await download(url, { dir });
    assert.equal(r.status, 200, url);
    assert.deepEqual(r.body, EMPTY_ZIP, url);
    judge(r.body);
  }
  // ".ZIP" is not cut off; ".zip" alone without a cookie is the whole shared directory.
  const upper = await download('/downloaddir/Up.ZIP');
  assert.deepEqual(judge(upper.body).map((e) => e.name), ['in.txt']);
  const whole = judge((await download('/downloaddir/.zip')).body).map((e) => e.name);
  for (const name of ['empty/', 'plain.txt', 't/a/x.txt', 'public/p.txt']) assert.ok(whole.includes(name), name);
  // The cookie is the listed directory, form-encoded; one that does not decode counts as empty.
  const inner = await download('/downloaddir/a.zip', { dir: formEncode('/t') });
  assert.deepEqual(judge(inner.body).map((e) => e.name), ['x.txt']);
  const unicode = await download(`/downloaddir/${encodeURIComponent('名 字')}.zip`, { dir: formEncode('t') });
  assert.deepEqual(judge(unicode.body).map((e) => e.name), ['ü b.txt']);
  const spaced = await download('/downloaddir/.zip', { dir: formEncode('t/名 字') });
  assert.deepEqual(judge(spaced.body).map((e) => e.name), ['ü b.txt']);
  const undecodable = await download('/downloaddir/empty.zip', { dir: '%zz' });
  assert.deepEqual(undecodable.body, EMPTY_ZIP);
});

test('the link\'s "dir" parameter names the parent and wins over the cookie; without it the cookie does', async () => {
  const names = async (url, dir) => {
    const r = await download(url, { dir });
    assert.equal(r.status, 200, `${url} ${dir}`);
    return judge(r.body).map((e) => e.name);
  };
  // Another tab listed "public" after this page listed "t": the cookie names "public".
  assert.deepEqual(await names('/downloaddir/a.zip?dir=%2Ft', 'public'), ['x.txt']);
  assert.deepEqual(await names(`/downloaddir/${encodeURIComponent('名 字')}.zip?dir=t`, undefined), ['ü b.txt']);
  // A root directory whose ZIP link was answered 400 while the cookie named another directory.
  assert.deepEqual(await names(`/downloaddir/${encodeURIComponent('深')}.zip?dir=`, 'ziptest'), ['深.txt']);
  // Present but empty, it names the shared directory itself, whatever the cookie says.
  assert.deepEqual(await names('/downloaddir/empty.zip?dir=&_=1', formEncode('t')), []);
  assert.deepEqual((await names('/downloaddir/t.zip?dir=', formEncode('t'))).slice(0, 3), ['a/', 'a/x.txt', 'b/']);
  // Links without it still take the cookie.
  assert.deepEqual(await names('/downloaddir/a.zip?other=1', formEncode('/t')), ['x.txt']);
  // The parameter is judged like the cookie: the resolved path's mask, the share's bounds.
  const refused = [
    ['/downloaddir/private.zip?dir=public%2F..', 403],
    ['/downloaddir/x.zip?dir=..%2F..', 400],
    ['/downloaddir/a.zip?dir=%2Fnothere', 400],
  ];
  for (const [url, status] of refused) assert.equal((await download(url, { dir: 't' })).status, status, url);
});

test('refusals: outside the share, no mask (checked before existence), missing directory', async () => {
  const cases = [
    { url: '/downloaddir/private.zip', dir: 'public%2F..', status: 403, error: 'has no privilege' },
    { url: '/downloaddir/nothere.zip', dir: 'private', status: 403, error: 'has no privilege' },
    { url: '/downloaddir/public.zip', dir: 'private%2F..', status: 200 },
    { url: '/downloaddir/nothere.zip', dir: 'public', status: 400, error: 'invalid parameter' },
    { url: '/downloaddir/x.zip', dir: '..%2F..', status: 400, error: 'invalid parameter' },
    { url: '/downloaddir/..', dir: undefined, status: 400, error: 'invalid parameter' },
  ];
  for (const c of cases) {
    const r = await download(c.url, { dir: c.dir });
    assert.equal(r.status, c.status, `${c.url} ${c.dir}`);
    if (c.error) {
      assert.equal(r.headers['content-type'], 'application/json');
      assert.equal(r.body.toString(), `{"error":"${c.error}"}`);
    }
  }
  assert.doesNotMatch(vexo.stderr(), /downloadDir/);
});

test('HTTP/1.0 gets the archive ended by closing, without the chunked coding', async () => {
  const text = await new Promise((resolve, reject) => {
    const sock = net.connect(vexo.port, '127.0.0.1', () => sock.write('GET /downloaddir/empty.zip HTTP/1.0\r\n\r\n'));
    const parts = [];
    sock.on('data', (d) => parts.push(d));
    sock.on('end', () => resolve(Buffer.concat(parts)));
    sock.on('error', reject);
  });
  const split = text.indexOf('\r\n\r\n');
  const head = text.subarray(0, split).toString();
  assert.match(head, /^HTTP\/1\.1 200 /);
  assert.doesNotMatch(head, /transfer-encoding/i);
  assert.match(head, /content-type: application\/zip/i);
  assert.deepEqual(text.subarray(split + 4), EMPTY_ZIP);
});

test('concurrent downloads use two temporary archives; a client gone after one piece leaves none', async () => {
  const big = path.join(vexo.dir, 'big');
  fs.mkdirSync(big);
  // Random data compresses slowly enough that the archive is still growing when the client leaves.
  for (let i = 0; i < 8; i++) fs.writeFileSync(path.join(big, `r${i}.bin`), crypto.randomBytes(4 << 20));
  try {
    const both = [download('/downloaddir/big.zip'), download('/downloaddir/big.zip')];
    await new Promise((r) => setTimeout(r, 400));
    const names = fs.readdirSync(tmp);
    assert.equal(names.length, 2);
    for (const n of names) assert.match(n, UUID_V4);
    const [a, b] = await Promise.all(both);
    assert.deepEqual(a.body, b.body);
    assert.equal(judge(a.body).length, 8);
    assert.deepEqual(await tmpEmptySoon(), []);

    await new Promise((resolve, reject) => {
      const sock = net.connect(vexo.port, '127.0.0.1', () => sock.write('GET /downloaddir/big.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'));
      let got = 0;
      sock.on('data', (d) => {
        got += d.length;
        if (got > 4096) { sock.destroy(); resolve(); }
      });
      sock.on('error', reject);
    });
    assert.deepEqual(await tmpEmptySoon(), []);
  } finally {
    fs.rmSync(big, { recursive: true, force: true });
  }
});

test('a temporary directory that cannot take the archive gives 500 and the log lines', async () => {
  const broken = await startVexo({ tree: { 'd/f.txt': 'f' }, env: { TMPDIR: path.join(tmp, 'missing') } });
  try {
    const r = await download('/downloaddir/d.zip', { port: broken.port });
    assert.equal(r.status, 500);
    assert.equal(r.body.toString(), '{"error":"internal server error"}');
    assert.match(broken.stderr(), /^downloadDir \| create zip fail: '.+'$/m);
    assert.match(broken.stderr(), /^downloadDir \| open zip fail: '.+'$/m);
  } finally {
    await broken.stop();
  }
});

test('more than 65535 entries take the Zip64 end records', { timeout: 180000 }, async () => {
  const many = path.join(vexo.dir, 'many');
  for (let d = 0; d < 64; d++) {
    const sub = path.join(many, `d${String(d).padStart(2, '0')}`);
    fs.mkdirSync(sub, { recursive: true });
    for (let f = 0; f < 1024; f++) fs.writeFileSync(path.join(sub, `f${String(f).padStart(4, '0')}`), '');
  }
  try {
    const r = await download('/downloaddir/many.zip');
    const entries = judge(r.body);
    assert.equal(entries.length, 64 + 64 * 1024);
    assert.equal(entries[1].name, 'd00/f0000');
    assert.equal(entries.at(-1).name, 'd63/f1023');
    // The Zip64 end record and its locator stand before the end record.
    assert.equal(r.body.readUInt32LE(r.body.length - 22 - 20), 0x07064b50);
    assert.equal(r.body.readUInt16LE(r.body.length - 22 + 10), 0xffff);
  } finally {
    fs.rmSync(many, { recursive: true, force: true });
  }
});

test('a file above 4 GiB is described by the Zip64 extensions', { timeout: 300000 }, async () => {
  const huge = path.join(vexo.dir, 'huge');
  fs.mkdirSync(huge);
  const size = 2 ** 32 + 1234567;
  // Sparse: only the tail is written, so the file costs no disk and reads fast.
  const fd = fs.openSync(path.join(huge, 'big.bin'), 'w');
  fs.writeSync(fd, Buffer.from('tail past four GiB'), 0, 18, size - 18);
  fs.closeSync(fd);
  fs.writeFileSync(path.join(huge, 'small.txt'), 'after the big one');
  try {
    const r = await download('/downloaddir/huge.zip');
    assert.equal(r.status, 200);
    const file = path.join(tmp, 'huge.zip');
    fs.writeFileSync(file, r.body);
    const entries = judge(file, { read: false });
    assert.deepEqual(entries.map((e) => [e.name, e.size]), [['big.bin', size], ['small.txt', 17]]);
    assert.equal(entries[0].needed, 45);
    assert.equal(entries[1].needed, 20);
    // The entry after the big one is found through the sizes that the Zip64 field carries.
    const after = spawnSync('unzip', ['-p', file, 'small.txt'], { encoding: 'utf8' });
    assert.equal(after.stdout, 'after the big one');
    fs.rmSync(file);
  } finally {
    fs.rmSync(huge, { recursive: true, force: true });
  }
});
