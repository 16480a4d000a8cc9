// A share on a FAT or exFAT file system (USB sticks, external disks): names that differ only in
// letter case open the same directory, and there are neither unnamed files nor hard links.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startVexo, writeTree, send, multipart, uploadForm, mountImage, tempDir, sleep } from './harness.mjs';

const NO_PRIVILEGE = '{"error":"has no privilege"}';

for (const kind of ['exfat', 'vfat']) {
  test(`on ${kind}: rules hold for every spelling and uploads are stored whole`, async (t) => {
    const image = await mountImage(kind, 128);
    if (image.skip) return t.skip(image.skip);
    // Everybody may write, except in "secret", which nobody may even read.
    writeTree(image.dir, { 'secret/s.txt': 'secret', 'pub/old.txt': 'old' });
    const vexo = await startVexo({ dir: image.dir, args: ['--rule=::rw:secret:'] });
    t.after(async () => {
      await vexo.stop();
      await image.unmount();
    });
    for (const spelling of ['secret', 'SECRET', 'Secret', 'sEcReT']) {
      const refused = [
        ['GET', `/shared/${spelling}/s.txt`],
        ['GET', `/exist?file=${spelling}/s.txt`],
        ['GET', `/downloaddir/${spelling}.zip`],
        ['DELETE', '/do', multipart({ dowhat: 'delete', filepath: `${spelling}/s.txt` })],
        ['POST', '/do', multipart({ dowhat: 'create_dir', filepath: `${spelling}/new` })],
        ['POST', '/upload', uploadForm(spelling, 'x.txt', 'x')],
      ];
      for (const [method, p, init] of refused) {
        const r = await send(vexo, method, p, init);
        assert.equal(r.status, 403, `${method} ${p}: ${r.status} ${r.body}`);
        if (!p.startsWith('/exist')) assert.equal(r.body, NO_PRIVILEGE, `${method} ${p}`);
      }
      // File managers over WebDAV: the guest is asked to sign in, and nothing is touched.
      const copyTo = { headers: { destination: `${vexo.base}/dav/${spelling}/c.txt` } };
      const davRefused = [
        ['GET', `/dav/${spelling}/s.txt`],
        ['PROPFIND', `/dav/${spelling}/`, { headers: { depth: '1' } }],
        ['PUT', `/dav/${spelling}/x.txt`, { body: 'x' }],
        ['MKCOL', `/dav/${spelling}/new`],
        ['DELETE', `/dav/${spelling}/s.txt`],
        ['COPY', '/dav/pub/old.txt', copyTo],
        ['MOVE', `/dav/${spelling}/s.txt`, { headers: { destination: `${vexo.base}/dav/pub/s.txt` } }],
      ];
      for (const [method, p, init] of davRefused) {
        const r = await send(vexo, method, p, init);
        assert.equal(r.status, 401, `${method} ${p}: ${r.status} ${r.body}`);
      }
      const listed = await send(vexo, 'GET', `/do?dowhat=list&filepath=${spelling}`);
      assert.equal(listed.status, 200);
      assert.deepEqual(JSON.parse(listed.body), { currentMask: '', files: [] }, spelling);
    }
    // A trailing dot names the same directory where the driver ignores it; it is never readable.
    const dotted = await send(vexo, 'GET', '/shared/secret./s.txt');
    assert.ok([403, 404].includes(dotted.status), `secret.: ${dotted.status}`);
    assert.equal(fs.readFileSync(path.join(image.dir, 'secret/s.txt'), 'utf8'), 'secret');

    // Uploads: small ones held in memory, a large one spilled first.
    const large = Buffer.alloc(40 * 1024 * 1024);
    for (let i = 0; i < large.length; i += 4096) large.writeUInt32LE(i, i);
    for (const [name, content] of [['a.txt', 'hello'], ['empty.txt', ''], ['large.bin', large]]) {
      const stored = await send(vexo, 'POST', '/upload', uploadForm('pub', name, content));
      assert.equal(stored.status, 201, `${name}: ${stored.body}`);
      assert.ok(fs.readFileSync(path.join(image.dir, 'pub', name)).equals(Buffer.from(content)), name);
    }
    const again = await send(vexo, 'POST', '/upload', uploadForm('pub', 'A.TXT', 'other'));
    assert.equal(again.status, 400, 'a name taken in another letter case');
    assert.equal(fs.readFileSync(path.join(image.dir, 'pub/a.txt'), 'utf8'), 'hello');
    // Nothing is left behind beside the stored files.
    assert.deepEqual(fs.readdirSync(path.join(image.dir, 'pub')).sort(), ['a.txt', 'empty.txt', 'large.bin', 'old.txt']);
    assert.equal((await send(vexo, 'POST', '/newtext', multipart({ text: 'note', filepath: 'pub' }))).status, 201);
    assert.equal((await send(vexo, 'POST', '/do', multipart({ dowhat: 'create_dir', filepath: 'pub/sub/deeper' }))).status, 201);
    assert.equal((await send(vexo, 'DELETE', '/do', multipart({ dowhat: 'delete', filepath: 'pub' }))).status, 204);
    assert.deepEqual(fs.readdirSync(image.dir).sort(), ['secret']);
  });
}

test('on exfat: one of many uploads of a name wins, spilled bodies never show, stale upload files go', { timeout: 180000 }, async (t) => {
  const image = await mountImage('exfat', 256);
  if (image.skip) return t.skip(image.skip);
  const tmp = tempDir('vexo-exfat-tmp-');
  // exFAT's up-case table keeps the micro sign apart from the Greek mu that towupper maps it to.
  writeTree(image.dir, { 'pub/': null, 'private/': null, 'later/': null, 'Μusic/m.txt': 'mu', 'µusic/u.txt': 'micro' });
  const vexo = await startVexo({ dir: image.dir, args: ['--rule=::rw:private::Μusic:|bob:pw:rw'], env: { TMPDIR: tmp } });
  t.after(async () => {
    await vexo.stop();
    await image.unmount();
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  for (const [p, status] of [['µusic/u.txt', 200], ['Μusic/m.txt', 403], ['μusic/m.txt', 403], ['ΜUSIC/m.txt', 403]])
    assert.equal((await send(vexo, 'GET', `/shared/${encodeURI(p)}`)).status, status, p);

  // Fifty uploads of one new name at once, of equal size so that they reach the name together:
  // exactly one is stored, whole; the others are told the name is taken.
  const contents = Array.from({ length: 50 }, (_, i) => `upload ${String(i).padStart(2, '0')} `.repeat(1000));
  const names = [];
  for (let round = 0; round < 5; round++) {
    const name = `same${round}.txt`;
    names.push(name);
    const answers = await Promise.all(contents.map((c) => send(vexo, 'POST', '/upload', uploadForm('pub', name, c))));
    const won = answers.map((r, i) => [r.status, i]).filter(([status]) => status === 201);
    assert.equal(won.length, 1, `${name}: ${answers.map((r) => r.status).join(' ')}`);
    assert.ok(answers.every((r) => r.status === 201 || (r.status === 400 && r.body === '{"error":"invalid parameter"}')));
    assert.equal(fs.readFileSync(path.join(image.dir, 'pub', name), 'utf8'), contents[won[0][1]], name);
  }
  assert.deepEqual(fs.readdirSync(path.join(image.dir, 'pub')).sort(), names);

  // A large body spills while it arrives; meanwhile nothing new shows in the share, to the guest
  // or on disk.
  const login = await fetch(`${vexo.base}/session`, { method: 'POST', body: new URLSearchParams({ user: 'bob', pwd: 'pw' }) });
  const bob = login.headers.getSetCookie().find((c) => c.startsWith('JWT=')).split(';')[0];
  const head = Buffer.from('--b\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\n\r\n');
  const tail = Buffer.from('\r\n--b\r\nContent-Disposition: form-data; name="folder"\r\n\r\nprivate\r\n--b--\r\n');
  const piece = Buffer.alloc(1 << 20, 7);
  const pieces = 48;
  const answered = new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: vexo.port, method: 'POST', path: '/upload', agent: false,
      headers: { cookie: bob, 'content-type': 'multipart/form-data; boundary=b', 'content-length': head.length + pieces * piece.length + tail.length },
    }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', reject);
    (async () => {
      req.write(head);
      for (let i = 0; i < pieces; i++) {
        if (!req.write(piece)) await new Promise((r) => req.once('drain', r));
        if (i === 40) {
          await sleep(500);
          assert.deepEqual(fs.readdirSync(image.dir).sort(), ['later', 'private', 'pub', 'Μusic', 'µusic'].sort());
          const listed = JSON.parse((await send(vexo, 'GET', '/do?dowhat=list&filepath=')).body);
          assert.deepEqual(listed.files.map((f) => f.name).sort(), ['later', 'pub', 'µusic'].sort());
        }
      }
      req.end(tail);
    })().catch(reject);
  });
  assert.equal(await answered, 201);
  assert.equal(fs.statSync(path.join(image.dir, 'private/big.bin')).size, pieces * piece.length);

  // A hidden upload file left by a killed server goes with the next upload into its folder; one
  // written just now (by another server on the same disk) stays, and neither is ever listed.
  const stale = path.join(image.dir, 'later/.vexo-upload-stale000');
  const fresh = path.join(image.dir, 'later/.vexo-upload-fresh000');
  fs.writeFileSync(stale, 'partial');
  fs.writeFileSync(fresh, 'partial');
  const hourAgo = new Date(Date.now() - 3600 * 1000);
  fs.utimesSync(stale, hourAgo, hourAgo);
  const before = JSON.parse((await send(vexo, 'GET', '/do?dowhat=list&filepath=later')).body);
  assert.deepEqual(before.files, []);
  assert.equal((await send(vexo, 'POST', '/upload', uploadForm('later', 'next.txt', 'next'))).status, 201);
  assert.deepEqual(fs.readdirSync(path.join(image.dir, 'later')).sort(), ['.vexo-upload-fresh000', 'next.txt']);
  fs.rmSync(fresh);
});
