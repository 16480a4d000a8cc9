import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { startVexo, stderrMatching, tempDir, sleep } from './harness.mjs';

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
// How far the producer may run ahead of an unread client, and how many archives are built at once.
const LEAD = 16 << 20;
const PER_CLIENT = 2;  // downloads of one client address built at once
const EMPTY_ZIP = Buffer.concat([Buffer.from('PK\x05\x06'), Buffer.alloc(18)]);

let vexo;
let tmp;  // the server's temporary directory, where the archives are built
before(async () => {
  tmp = tempDir('vexo-zip-tmp-');
  // Entry times are local DOS times: in UTC the expected fields read like the times set below.
  vexo = await startVexo({ args: [`--rule=${RULES}`], tree: TREE, env: { TMPDIR: tmp, TZ: 'UTC' } });
  fs.symlinkSync('../secret.txt', path.join(vexo.dir, 't/link'));
  fs.symlinkSync('a', path.join(vexo.dir, 't/dirlink'));
  const when = new Date(Date.UTC(2017, 10, 5, 9, 30, 13));
  for (const name of ['t/a/x.txt', 't/a', 't/b']) fs.utimesSync(path.join(vexo.dir, name), when, when);
});
after(async () => {
  await vexo.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
  fs.rmSync(vexo.dir, { recursive: true, force: true });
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
import hashlib, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip() if sys.argv[2] == 'read' else None
out = []
for i in z.infolist():
    e = dict(name=i.filename, size=i.file_size, csize=i.compress_size, crc=i.CRC, ext=i.external_attr,
             flags=i.flag_bits, method=i.compress_type, made=i.create_version, system=i.create_system,
             needed=i.extract_version, time=list(i.date_time), extra=i.extra.hex())
    if sys.argv[2] == 'read' and i.file_size < (64 << 20):
        data = z.read(i)
        e['sha'] = hashlib.sha256(data).hexdigest()
        if i.file_size < (1 << 20):
            e['data'] = data.decode('utf-8', 'replace')
    out.append(e)
print(json.dumps(dict(bad=bad, entries=out)))
`;
// `longNames`: unzip may only warn that names are longer than it can extract (twice for an entry
// with extra fields, once more after turning the UTF-8 name into the local character set).
function judge(zipBytesOrPath, { read = true, longNames = false } = {}) {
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
  } else if (longNames && unzip.status === 1) {
    const other = (unzip.stdout + unzip.stderr).split('\n')
      .filter((l) => l && !/^warning: +(Converted Unicode )?filename too long--truncating\.$|^At least one warning-error was detected/.test(l));
    assert.deepEqual(other, []);
  } else {
    assert.equal(unzip.status, 0, unzip.stdout + unzip.stderr);
  }
  return result.entries;
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// The temporary archives a server holds open: files without a name in its temporary directory,
// one per download (the producer's descriptor and the reader's name the same file).
function openArchives(server = vexo, dir = tmp) {
  const byInode = new Map();
  const fds = `/proc/${server.child.pid}/fd`;
  for (const fd of fs.readdirSync(fds)) {
    try {
      if (!fs.readlinkSync(`${fds}/${fd}`).startsWith(`${dir}/`)) continue;
      const st = fs.statSync(`${fds}/${fd}`);
      byInode.set(st.ino, st);
    } catch { /* closed meanwhile */ }
  }
  return [...byInode.values()];
}

async function noArchivesSoon(server = vexo, dir = tmp) {
  for (let i = 0; i < 200 && openArchives(server, dir).length; i++) await sleep(50);
  return openArchives(server, dir);
}

// Asks for a download and reads nothing: the socket is returned, paused.
function unreadDownload(urlPath, port = vexo.port, localAddress = undefined) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ port, host: '127.0.0.1', localAddress }, () => {
      sock.write(`GET ${urlPath} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
      sock.pause();
      resolve(sock);
    });
    sock.on('error', reject);
  });
}

// Random files (which the archive stores as they are) of `mib` MiB in all.
function randomTree(dir, mib) {
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i * 16 < mib; i++) fs.writeFileSync(path.join(dir, `r${i}.bin`), crypto.randomBytes(Math.min(16, mib - i * 16) << 20));
}

// curl's exit code and the status it saw; run apart, so that the server's output is read meanwhile.
function curl(url) {
  return new Promise((resolve) => {
    const child = spawn('curl', ['-sS', '-o', '/dev/null', '-w', '%{http_code}', url]);
    let stdout = '', stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (code) => resolve({ code, status: Number(stdout), stderr }));
  });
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
  assert.deepEqual(await noArchivesSoon(), []);
});

test('entry times are the local times the page shows, with the UTC time beside them', async () => {
  // Shanghai's offset as a POSIX rule: no time zone database needed, and no daylight saving.
  const SHANGHAI = 'CST-8';
  const when = new Date(Date.UTC(2017, 10, 5, 9, 30, 13));  // 17:30:13 in Shanghai
  const server = await startVexo({ env: { TZ: SHANGHAI, TMPDIR: tmp }, tree: { 'w/a.txt': 'a', 'w/sub/b.txt': 'b' } });
  const work = tempDir('vexo-zip-times-');
  try {
    for (const name of ['w/a.txt', 'w/sub/b.txt', 'w/sub']) fs.utimesSync(path.join(server.dir, name), when, when);
    const listing = JSON.parse(await (await fetch(`${server.base}/do?dowhat=list&filepath=w`)).text());
    assert.deepEqual(listing.files.map((f) => [f.name, f.modified]), [['a.txt', '2017-11-05 17:30'], ['sub', '2017-11-05 17:30']]);

    const r = await download('/downloaddir/w.zip', { port: server.port });
    const entries = judge(r.body);
    // The extended timestamp in the central directory: flags 1 (the modification time), then
    // the UTC seconds.
    const stamp = Buffer.alloc(4);
    stamp.writeUInt32LE(when.getTime() / 1000);
    for (const e of entries) {
      // Python's zipfile reads the DOS time alone, as every reader does: the local time.
      assert.deepEqual(e.time, [2017, 11, 5, 17, 30, 12], e.name);
      assert.equal(e.extra, `5554050001${stamp.toString('hex')}`, e.name);
    }
    // unzip takes the UTC field where it is: the files get their own times back in any zone.
    const zip = path.join(work, 'w.zip');
    fs.writeFileSync(zip, r.body);
    for (const tz of ['Asia/Shanghai', SHANGHAI, 'UTC', 'America/New_York']) {
      const into = path.join(work, tz.replace('/', '-'));
      const unzip = spawnSync('unzip', ['-q', zip, '-d', into], { env: { ...process.env, TZ: tz }, encoding: 'utf8' });
      assert.equal(unzip.status, 0, unzip.stderr);
      for (const name of ['a.txt', 'sub/b.txt', 'sub']) {
        assert.equal(fs.statSync(path.join(into, name)).mtime.toISOString(), when.toISOString(), `${tz}: ${name}`);
      }
    }
  } finally {
    await server.stop();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(server.dir, { recursive: true, force: true });
  }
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

test('large and incompressible files come back byte for byte', async () => {
  const dir = path.join(vexo.dir, 'mix');
  fs.mkdirSync(dir);
  const words = Array.from({ length: 3000 }, (_, i) => (i * 7919 % 10007).toString(36));
  const text = (bytes) => {
    let out = '';
    for (let i = 0; out.length < bytes; i++) out += words[(i * 31 + (i >> 7)) % words.length] + ' ';
    return Buffer.from(out.slice(0, bytes));
  };
  const files = {
    'text.txt': text(1300 * 1024 + 7),  // several pieces
    'exact.txt': text(512 * 1024),       // ends where a piece ends
    'random.bin': crypto.randomBytes(700 * 1024),
    'both.bin': Buffer.concat([crypto.randomBytes(300 * 1024), text(300 * 1024)]),
  };
  for (const [name, data] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), data);
  try {
    const entries = judge((await download('/downloaddir/mix.zip')).body);
    assert.deepEqual(entries.map((e) => e.name).sort(), Object.keys(files).sort());
    const byName = Object.fromEntries(entries.map((e) => [e.name, e]));
    for (const name of Object.keys(files)) assert.equal(byName[name].sha, sha256(path.join(dir, name)), name);
    // Random data passes through stored (5 bytes a block of 64 KiB); text shrinks.
    assert.ok(byName['random.bin'].csize <= 700 * 1024 + 5 * 16, String(byName['random.bin'].csize));
    assert.ok(byName['text.txt'].csize < byName['text.txt'].size / 2);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('downloads build in unnamed files of their own; a client gone after one piece leaves none', async () => {
  const big = path.join(vexo.dir, 'big');
  randomTree(big, 32);
  try {
    const both = [download('/downloaddir/big.zip'), download('/downloaddir/big.zip')];
    await sleep(400);  // within the start delay: both archives exist
    assert.deepEqual(fs.readdirSync(tmp), [], 'no temporary archive has a name');
    assert.equal(openArchives().length, 2);
    const [a, b] = await Promise.all(both);
    assert.deepEqual(a.body, b.body);
    assert.equal(judge(a.body).length, 2);
    assert.deepEqual(await noArchivesSoon(), []);

    await new Promise((resolve, reject) => {
      const sock = net.connect(vexo.port, '127.0.0.1', () => sock.write('GET /downloaddir/big.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'));
      let got = 0;
      sock.on('data', (d) => {
        got += d.length;
        if (got > 4096) { sock.destroy(); resolve(); }
      });
      sock.on('error', reject);
    });
    assert.deepEqual(await noArchivesSoon(), []);
  } finally {
    fs.rmSync(big, { recursive: true, force: true });
  }
});

// HEAD asks for GET's head: the archive it would describe is never built.
test('HEAD of a directory download builds no archive', async () => {
  assert.deepEqual(await noArchivesSoon(), []);
  const sock = net.connect(vexo.port, '127.0.0.1');
  let answer = '';
  let ended = false;
  sock.on('data', (d) => { answer += d; });
  sock.on('close', () => { ended = true; });
  sock.write('HEAD /downloaddir/t.zip HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n');
  let archivesSeen = 0;
  while (!ended) {
    archivesSeen += openArchives().length;
    await sleep(10);
  }
  assert.match(answer, /^HTTP\/1\.1 200 OK\r\n/);
  assert.match(answer, /\r\nContent-Type: application\/zip\r\n/);
  assert.ok(answer.endsWith('\r\n\r\n'), 'no body');
  assert.equal(archivesSeen, 0);
});

// Clients that ask and read nothing: each archive stops a bounded lead ahead of what its client
// took and gives back the disk behind it. One client's downloads are built a few at a time, the
// rest wait; a producer that waits for its client lets other clients' downloads be built.
test('unread downloads hold at most their lead and leave room for other clients', { timeout: 120000 }, async () => {
  const dir = path.join(vexo.dir, 'lead');
  randomTree(dir, 3 * (LEAD >> 20));
  const socks = [];
  // Waits until `count` archives are there and those being built have stopped growing.
  const settled = async (count, building) => {
    let archives = [];
    let last = '';
    for (let i = 0; i < 300; i++) {
      await sleep(100);
      archives = openArchives();
      const now = archives.map((a) => a.size).sort().join();
      if (archives.length === count && archives.filter((a) => a.size > 0).length >= building && now === last) break;
      last = now;
    }
    return archives;
  };
  try {
    for (let i = 0; i < PER_CLIENT + 2; i++) socks.push(await unreadDownload('/downloaddir/lead.zip'));
    let archives = await settled(socks.length, PER_CLIENT);
    assert.deepEqual(fs.readdirSync(tmp), []);
    assert.equal(archives.length, socks.length);
    assert.equal(archives.filter((a) => a.size > 0).length, PER_CLIENT, "one client's archives being built");
    // More clients than there are turns to build: each is built up to its lead all the same.
    for (let i = 2; i <= 5; i++) socks.push(await unreadDownload('/downloaddir/lead.zip', vexo.port, `127.0.0.${i}`));
    archives = await settled(socks.length, PER_CLIENT + 4);
    assert.equal(archives.filter((a) => a.size > 0).length, PER_CLIENT + 4, 'archives being built');
    for (const a of archives) assert.ok(a.blocks * 512 <= LEAD + (6 << 20), `${a.blocks * 512} bytes on disk`);
    for (const sock of socks) sock.destroy();
    assert.deepEqual(await noArchivesSoon(), []);
    // The producers are free again.
    const after = await download('/downloaddir/lead.zip');
    assert.equal(judge(after.body, { read: false }).length, 3);
  } finally {
    for (const sock of socks) sock.destroy();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a server killed in the middle of a download leaves nothing in its temporary directory', async () => {
  const ownTmp = tempDir('vexo-zip-kill-');
  const server = await startVexo({ dir: vexo.dir, env: { TMPDIR: ownTmp } });
  const dir = path.join(vexo.dir, 'killed');
  randomTree(dir, 32);
  let sock;
  let left;
  try {
    sock = await unreadDownload('/downloaddir/killed.zip', server.port);
    for (let i = 0; i < 200 && !openArchives(server, ownTmp).some((a) => a.size > 0); i++) await sleep(50);
    assert.ok(openArchives(server, ownTmp).some((a) => a.size > 0), 'the archive is being built');
  } finally {
    // Killed, not stopped: the unnamed archive must vanish even when nothing runs on the way out.
    server.child.kill('SIGKILL');
    if (server.child.exitCode === null && server.child.signalCode === null) await once(server.child, 'close');
    await server.stop();
    sock?.destroy();
    left = fs.readdirSync(ownTmp);
    fs.rmSync(ownTmp, { recursive: true, force: true });
    fs.rmSync(dir, { recursive: true, force: true });
  }
  assert.deepEqual(left, []);
});

// A file-size limit stands in for a full disk: the archive's writes fail where the limit is.
test('an archive that cannot be written to its end is seen as failed by curl', { timeout: 60000 }, async () => {
  const dir = path.join(vexo.dir, 'full');
  randomTree(dir, 3 * (LEAD >> 20));
  // KiB the temporary archive may reach: past the lead, so the head goes out first; and well
  // before the lead, so the failure comes before anything was sent.
  const limits = { midway: (LEAD >> 10) + 8192, early: 1024 };
  try {
    for (const [when, kib] of Object.entries(limits)) {
      const server = await startVexo({
        dir: vexo.dir, env: { TMPDIR: tmp },
        launcher: ['bash', '-c', `ulimit -f ${kib}; trap '' XFSZ; exec "$@"`, 'vexo'],
      });
      try {
        const r = await curl(`${server.base}/downloaddir/full.zip`);
        if (when === 'midway') {
          // Cut off without the chunked coding's end: curl's "partial file".
          assert.equal(r.status, 200, r.stderr);
          assert.equal(r.code, 18, r.stderr);
        } else {
          // Usually refused before the head; on a machine slow enough to send the head first, cut off.
          assert.ok((r.status === 500 && r.code === 0) || r.code === 18, `${r.status} ${r.code} ${r.stderr}`);
        }
        const failed = /^downloadDir \| create zip fail: 'File too large'$/m;
        assert.match(await stderrMatching(server, failed), failed);
        // The server goes on serving.
        assert.deepEqual((await download('/downloaddir/empty.zip', { port: server.port })).body, EMPTY_ZIP);
      } finally {
        await server.stop();
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Deeper than a path may be long, built level by level with mkdirat; kept on a memory file
// system where there is one, since a disk takes seconds to remove thousands of directories.
test('a tree thousands of levels deep is packed whole', { timeout: 120000 }, async () => {
  const DEPTH = 2200;
  const base = fs.existsSync('/dev/shm') ? fs.mkdtempSync('/dev/shm/vexo-deep-') : tempDir('vexo-deep-');
  const make = spawnSync('python3', ['-c', `
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
for _ in range(int(sys.argv[2])):
    os.mkdir('d', dir_fd=fd)
    child = os.open('d', os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = child
f = os.open('bottom.txt', os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
os.write(f, b'at the bottom')
`, base, String(DEPTH)], { encoding: 'utf8' });
  assert.equal(make.status, 0, make.stderr);
  fs.symlinkSync(base, path.join(vexo.dir, 'deep'));
  try {
    const r = await download('/downloaddir/deep.zip');
    assert.equal(r.status, 200);
    const entries = judge(r.body, { longNames: true });
    assert.equal(entries.length, DEPTH + 1);
    const bottom = entries.at(-1);
    assert.equal(bottom.name, 'd/'.repeat(DEPTH) + 'bottom.txt');
    assert.equal(bottom.data, 'at the bottom');
    assert.deepEqual((await download('/downloaddir/empty.zip')).body, EMPTY_ZIP);
  } finally {
    fs.unlinkSync(path.join(vexo.dir, 'deep'));
    spawnSync('rm', ['-rf', base]);
  }
});

test('a temporary directory that cannot take the archive gives 500 and the log line', async () => {
  const missing = path.join(tmp, 'missing');
  const broken = await startVexo({ tree: { 'd/f.txt': 'f' }, env: { TMPDIR: missing } });
  try {
    const r = await download('/downloaddir/d.zip', { port: broken.port });
    assert.equal(r.status, 500);
    assert.equal(r.body.toString(), '{"error":"internal server error"}');
    const line = `downloadDir | open zip fail: 'open ${missing}: No such file or directory'\n`;
    assert.equal(await stderrMatching(broken, /\n/), line);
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

test('an archive of the root leaves out every top directory the caller may not read, by every spelling', async () => {
  // The guest reads everything but "private"; bob reads everything but "public".
  const server = await startVexo({
    args: ['--rule=::r:private:|bob:pw:rw:public:'],
    tree: { 'private/s.txt': 's', 'public/p.txt': 'p', 'other/o.txt': 'o', 'top.txt': 't' },
  });
  try {
    const login = await fetch(`${server.base}/session`, { method: 'POST', body: new URLSearchParams({ user: 'bob', pwd: 'pw' }) });
    assert.equal(login.status, 201);
    const bob = login.headers.getSetCookie().find((c) => c.startsWith('JWT=')).split(';')[0];
    const spellings = [
      ['/downloaddir/.zip', undefined], ['/downloaddir/.zip?dir=', undefined], ['/downloaddir/.zip?dir=.', undefined],
      ['/downloaddir/.zip?dir=public%2F..', undefined], ['/downloaddir/.zip?dir=%2F', undefined],
      ['/downloaddir/.zip', ''], ['/downloaddir/.zip', 'other%2F..'], ['/downloaddir/..zip', undefined],
    ];
    for (const [url, dir] of spellings) {
      const guest = await download(url, { dir, port: server.port });
      assert.equal(guest.status, 200, `${url} ${dir}`);
      assert.deepEqual(judge(guest.body).map((e) => e.name), ['other/', 'other/o.txt', 'public/', 'public/p.txt', 'top.txt'], `${url} ${dir}`);
      const cookie = dir === undefined ? bob : `${bob}; dir=${dir}`;
      const account = await download(url, { port: server.port, headers: { cookie } });
      assert.deepEqual(judge(account.body).map((e) => e.name), ['other/', 'other/o.txt', 'private/', 'private/s.txt', 'top.txt'], `bob ${url} ${dir}`);
    }
  } finally {
    await server.stop();
  }
});

test('the server\'s hidden files are never packed, listed, served or deleted', async () => {
  const server = await startVexo({
    tree: {
      'd/kept.txt': 'k', 'd/.vexo-upload-abcdefgh': 'partial', 'd/.fuse_hidden0000000500000001': 'spilled',
      'd/.VEXO-UPLOAD-x': 'other case', '.vexo-upload-root': 'r', 'd/.vexo-dir/in.txt': 'i', 'd/.vexoplain': 'user file',
    },
  });
  try {
    const names = (r) => judge(r.body).map((e) => e.name);
    assert.deepEqual(names(await download('/downloaddir/d.zip', { port: server.port })), ['.vexoplain', 'kept.txt']);
    assert.deepEqual(names(await download('/downloaddir/.zip', { port: server.port })), ['d/', 'd/.vexoplain', 'd/kept.txt']);
    assert.equal((await download('/downloaddir/.vexo-dir.zip?dir=d', { port: server.port })).status, 400);
    const listed = JSON.parse(await (await fetch(`${server.base}/do?dowhat=list&filepath=d`)).text());
    assert.deepEqual(listed.files.map((f) => f.name), ['.vexoplain', 'kept.txt']);
    const root = JSON.parse(await (await fetch(`${server.base}/do?dowhat=list&filepath=`)).text());
    assert.deepEqual(root.files.map((f) => f.name), ['d']);
    for (const p of ['d/.vexo-upload-abcdefgh', 'd/.fuse_hidden0000000500000001', 'd/.VEXO-UPLOAD-x', 'd/.vexo-dir/in.txt', '.vexo-upload-root']) {
      assert.equal((await fetch(`${server.base}/shared/${p}`)).status, 404, p);
      const form = new FormData();
      form.append('dowhat', 'delete');
      form.append('filepath', p);
      const r = await fetch(`${server.base}/do`, { method: 'DELETE', body: form });
      assert.equal(r.status, 400, `delete ${p}`);
      assert.equal(await r.text(), '{"error":"invalid parameter"}');
      assert.ok(fs.existsSync(path.join(server.dir, p)), p);
    }
    const page = await (await fetch(`${server.base}/shared/d/`)).text();
    assert.match(page, /kept\.txt/);
    assert.doesNotMatch(page, /vexo-upload|fuse_hidden|VEXO-UPLOAD/);
    assert.equal(await (await fetch(`${server.base}/shared/d/.vexoplain`)).text(), 'user file');
  } finally {
    // The planted names are the server's own: not counted as left behind by it.
    for (const p of ['d/.vexo-upload-abcdefgh', 'd/.VEXO-UPLOAD-x', '.vexo-upload-root']) fs.rmSync(path.join(server.dir, p));
    await server.stop();
  }
});
