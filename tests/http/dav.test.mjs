// WebDAV under /dav/: the litmus suite as the judge of the protocol, and what it does not test:
// the same rights as the rest of the server, sign-in with HTTP Basic, destinations that leave the
// share, bodies that break off, links, hostile XML and large collections.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startVexo, send, exists, onWine } from './harness.mjs';

const KEY = '00112233445566778899aabbccddeeff';
// Guest: read at the root, read and write in pub, nothing in priv. alice: everything but writing
// in priv.
const RULES = '::r:pub:rw:priv:|alice:pw:rw:priv:r';
const TREE = { 'a.txt': 'root file', 'pub/p.txt': 'p', 'priv/s.txt': 's', 'docs/d.txt': 'd', 'pub/tree/x/y.txt': 'y' };
const basic = (user, pwd) => `Basic ${Buffer.from(`${user}:${pwd}`).toString('base64')}`;
const ALICE = { authorization: basic('alice', 'pw') };

let vexo;
before(async () => {
  vexo = await startVexo({ args: [`--rule=${RULES}`], tree: TREE, env: { VEXO_TOKEN_KEY: KEY } });
});
after(() => vexo.stop());

test('litmus passes every test of its five suites', { timeout: 180000 }, async () => {
  const open = await startVexo();
  // litmus leaves its debug.log and child.log in its working directory.
  const cwd = fs.mkdtempSync(path.join(open.dir, '..', 'vexo-litmus-'));
  try {
    const out = await new Promise((resolve, reject) => {
      execFile('litmus', [`${open.base}/dav/`], { cwd, timeout: 170000, maxBuffer: 1 << 22 },
        (error, stdout, stderr) => (error && error.code === 'ENOENT' ? reject(error) : resolve(stdout + stderr)));
    });
    for (const [suite, count] of [['basic', 16], ['copymove', 13], ['props', 30], ['locks', 41], ['http', 4]]) {
      assert.match(out, new RegExp(`summary for \`${suite}': of ${count} tests run: ${count} passed, 0 failed`), out);
    }
    assert.doesNotMatch(out, /WARNING|FAIL/, out);
  } finally {
    fs.rmSync(cwd, { recursive: true, force: true });
    await open.stop();
  }
});

test('the masks judge every method, COPY and MOVE at both ends; a refused guest is asked to sign in', async () => {
  const to = (p) => ({ destination: `${vexo.base}${p}` });
  // [label, method, path, headers, expected: 'pass' | 'challenge' | 'forbidden']
  const cases = [
    ['guest lists docs', 'PROPFIND', '/dav/docs/', { depth: '1' }, 'pass'],
    ['guest lists priv', 'PROPFIND', '/dav/priv/', { depth: '0' }, 'challenge'],
    ['guest reads priv', 'GET', '/dav/priv/s.txt', {}, 'challenge'],
    ['guest reads priv by dots', 'GET', '/dav/pub/../priv/s.txt', {}, 'challenge'],
    ['guest asks OPTIONS of priv', 'OPTIONS', '/dav/priv/', {}, 'challenge'],
    ['guest writes pub', 'PUT', '/dav/pub/new.txt', {}, 'pass'],
    ['guest writes docs', 'PUT', '/dav/docs/new.txt', {}, 'challenge'],
    ['guest makes a folder in docs', 'MKCOL', '/dav/docs/new', {}, 'challenge'],
    ['guest deletes in docs', 'DELETE', '/dav/docs/d.txt', {}, 'challenge'],
    ['guest sets a property in docs', 'PROPPATCH', '/dav/docs/d.txt', {}, 'challenge'],
    ['guest locks in docs', 'LOCK', '/dav/docs/d.txt', {}, 'challenge'],
    ['guest unlocks in docs', 'UNLOCK', '/dav/docs/d.txt', { 'lock-token': '<urn:uuid:x>' }, 'challenge'],
    ['guest copies from docs to pub', 'COPY', '/dav/docs/d.txt', to('/dav/pub/d.txt'), 'pass'],
    ['guest copies from pub to docs', 'COPY', '/dav/pub/p.txt', to('/dav/docs/p.txt'), 'challenge'],
    ['guest copies from priv to pub', 'COPY', '/dav/priv/s.txt', to('/dav/pub/s.txt'), 'challenge'],
    ['guest moves from docs to pub', 'MOVE', '/dav/docs/d.txt', to('/dav/pub/d2.txt'), 'challenge'],
    ['guest moves from pub to docs by dots', 'MOVE', '/dav/pub/p.txt', to('/dav/pub/../docs/p.txt'), 'challenge'],
    ['alice writes docs', 'PUT', '/dav/docs/alice.txt', ALICE, 'pass'],
    ['alice lists priv', 'PROPFIND', '/dav/priv/', { ...ALICE, depth: '1' }, 'pass'],
    ['alice writes priv', 'PUT', '/dav/priv/alice.txt', ALICE, 'forbidden'],
    ['alice moves from priv', 'MOVE', '/dav/priv/s.txt', { ...ALICE, ...to('/dav/docs/s.txt') }, 'forbidden'],
    ['a wrong password', 'PROPFIND', '/dav/docs/', { authorization: basic('alice', 'nope'), depth: '0' }, 'challenge'],
  ];
  for (const [label, method, p, headers, expected] of cases) {
    const r = await send(vexo, method, p, { headers });
    if (expected === 'pass') {
      assert.ok(![401, 403].includes(r.status), `${label}: refused with ${r.status}`);
    } else if (expected === 'challenge') {
      assert.equal(r.status, 401, label);
      assert.match(r.headers['www-authenticate'] ?? '', /^Basic realm="Vexo"/, label);
    } else {
      assert.equal(r.status, 403, label);
      assert.equal(r.headers['www-authenticate'], undefined, label);
    }
  }
  assert.ok(exists(vexo, 'docs/d.txt') && exists(vexo, 'priv/s.txt') && exists(vexo, 'pub/p.txt'));
  assert.ok(exists(vexo, 'pub/d.txt') && !exists(vexo, 'docs/p.txt') && exists(vexo, 'docs/alice.txt'));
});

test('destinations on another host, outside /dav/, climbing, holding NUL or over their source are refused', async () => {
  const base = vexo.base;
  // [label, method, source, destination, status]
  const cases = [
    ['another host', 'COPY', '/dav/pub/p.txt', 'http://example.com/dav/pub/q.txt', 502],
    ['outside /dav/', 'COPY', '/dav/pub/p.txt', `${base}/shared/pub/q.txt`, 502],
    ['a prefix look-alike', 'COPY', '/dav/pub/p.txt', `${base}/davx/pub/q.txt`, 502],
    ['climbing', 'COPY', '/dav/pub/p.txt', `${base}/dav/../q.txt`, 400],
    ['escaped climbing', 'COPY', '/dav/pub/p.txt', `${base}/dav/pub/%2e%2e/%2e%2e/q.txt`, 400],
    ['a NUL byte', 'COPY', '/dav/pub/p.txt', `${base}/dav/pub/q%00.txt`, 400],
    ['itself', 'MOVE', '/dav/pub/tree', `${base}/dav/pub/tree/`, 403],
    ['inside itself', 'COPY', '/dav/pub/tree', `${base}/dav/pub/tree/x/copy`, 403],
    ['a parent of the source', 'MOVE', '/dav/pub/tree/x', `${base}/dav/pub/tree`, 403],
    ['the root', 'COPY', '/dav/pub/p.txt', `${base}/dav/`, 403],
    ['a server name', 'COPY', '/dav/pub/p.txt', `${base}/dav/pub/.vexo-upload-x`, 403],
    ['no destination', 'MOVE', '/dav/pub/p.txt', undefined, 400],
  ];
  for (const [label, method, source, destination, status] of cases) {
    // alice may write at the root: what refuses these is the handler, not the masks.
    const headers = destination === undefined ? { ...ALICE } : { ...ALICE, destination };
    const r = await send(vexo, method, source, { headers });
    assert.equal(r.status, status, label);
  }
  assert.equal(fs.readFileSync(path.join(vexo.dir, 'pub/tree/x/y.txt'), 'utf8'), 'y');
  assert.equal(fs.readdirSync(path.join(vexo.dir, 'pub')).filter((n) => n.startsWith('q')).length, 0);
});

test('PUT takes chunked and empty bodies, replaces whole, and a body that breaks off changes nothing', async () => {
  // As Explorer does: an empty file first, then its content.
  assert.equal((await send(vexo, 'PUT', '/dav/pub/e.txt', { body: '' })).status, 201);
  assert.equal(fs.readFileSync(path.join(vexo.dir, 'pub/e.txt'), 'utf8'), '');
  const chunked = await new Promise((resolve) => {
    const sock = net.connect(vexo.port, '127.0.0.1', () => {
      sock.write('PUT /dav/pub/e.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n');
      sock.write('5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n');
    });
    let text = '';
    sock.on('data', (d) => { text += d; });
    sock.on('end', () => resolve(text));
  });
  assert.match(chunked, /^HTTP\/1\.1 204 /);
  assert.equal(fs.readFileSync(path.join(vexo.dir, 'pub/e.txt'), 'utf8'), 'hello world');

  // A body cut short: the old content stays, and no hidden file is left (stop() checks).
  await new Promise((resolve) => {
    const sock = net.connect(vexo.port, '127.0.0.1', () => {
      sock.write('PUT /dav/pub/e.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n');
      sock.write('x'.repeat(300000), () => setTimeout(() => { sock.destroy(); resolve(); }, 200));
    });
    sock.on('error', () => {});
  });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(fs.readFileSync(path.join(vexo.dir, 'pub/e.txt'), 'utf8'), 'hello world');
  assert.deepEqual(fs.readdirSync(path.join(vexo.dir, 'pub')).filter((n) => n.startsWith('.')), []);

  assert.equal((await send(vexo, 'PUT', '/dav/pub/none/e.txt', { body: 'x' })).status, 409);
  assert.equal((await send(vexo, 'PUT', '/dav/pub/tree', { body: 'x' })).status, 405);
});

test('changes never pass through a link; a link itself may go', { skip: onWine("Wine shows the host's symbolic links as what they point to, so no Windows program can tell them") }, async () => {
  fs.symlinkSync('../docs', path.join(vexo.dir, 'pub/link'));
  const through = [
    ['PUT', '/dav/pub/link/n.txt', {}],
    ['MKCOL', '/dav/pub/link/n', {}],
    ['DELETE', '/dav/pub/link/d.txt', {}],
    ['MOVE', '/dav/pub/p.txt', { destination: `${vexo.base}/dav/pub/link/p.txt` }],
    ['COPY', '/dav/pub/p.txt', { destination: `${vexo.base}/dav/pub/link/p.txt` }],
  ];
  for (const [method, p, headers] of through) {
    const r = await send(vexo, method, p, { headers });
    assert.equal(r.status, 403, `${method} ${p}`);
  }
  assert.ok(exists(vexo, 'docs/d.txt') && !exists(vexo, 'docs/n.txt') && !exists(vexo, 'docs/p.txt'));
  // Read through, as /shared does.
  assert.equal((await send(vexo, 'GET', '/dav/pub/link/d.txt')).body, 'd');
  assert.equal((await send(vexo, 'DELETE', '/dav/pub/link')).status, 204);
  assert.ok(exists(vexo, 'docs/d.txt'));
});

test('hostile XML is refused and Depth infinity is not walked', async () => {
  const bomb = '<?xml version="1.0"?><!DOCTYPE d [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">]>' +
    '<D:propfind xmlns:D="DAV:"><D:prop><D:displayname>&b;</D:displayname></D:prop></D:propfind>';
  const external = '<?xml version="1.0"?><!DOCTYPE d [<!ENTITY x SYSTEM "file:///etc/passwd">]>' +
    '<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><x xmlns="urn:x">&x;</x></D:prop></D:set></D:propertyupdate>';
  const deep = '<D:propfind xmlns:D="DAV:">' + '<a>'.repeat(5000) + '</a>'.repeat(5000) + '</D:propfind>';
  assert.equal((await send(vexo, 'PROPFIND', '/dav/pub/', { headers: { depth: '0' }, body: bomb })).status, 400);
  assert.equal((await send(vexo, 'PROPPATCH', '/dav/pub/p.txt', { body: external })).status, 400);
  assert.equal((await send(vexo, 'PROPFIND', '/dav/pub/', { headers: { depth: '0' }, body: deep })).status, 400);
  const big = await send(vexo, 'PROPFIND', '/dav/pub/', { headers: { depth: '0' }, body: 'x'.repeat(2 << 20) });
  assert.equal(big.status, 413);
  const infinite = await send(vexo, 'PROPFIND', '/dav/pub/', { headers: { depth: 'infinity' } });
  assert.equal(infinite.status, 403);
  assert.match(infinite.body, /<D:propfind-finite-depth\/>/);
});

test('PROPFIND Depth 1 of a large folder streams every member', async () => {
  const dir = path.join(vexo.dir, 'pub/many');
  fs.mkdirSync(dir);
  for (let i = 0; i < 2500; i++) fs.writeFileSync(path.join(dir, `f${i} &.txt`), '');
  const r = await send(vexo, 'PROPFIND', '/dav/pub/many/', { headers: { depth: '1' } });
  assert.equal(r.status, 207);
  assert.equal(r.headers['transfer-encoding'], 'chunked');
  assert.equal(r.body.match(/<D:response>/g).length, 2501);
  // Each member once, whichever piece of the answer carried it, in the byte order of the names.
  const hrefs = [...r.body.matchAll(/<D:href>\/dav\/pub\/many\/(f\d+)%20&amp;.txt<\/D:href>/g)].map((m) => m[1]);
  assert.equal(new Set(hrefs).size, 2500);
  assert.deepEqual(hrefs, [...hrefs].sort());
  assert.ok(r.body.endsWith('</D:multistatus>\n'));
  // A member's entity tag is the one its download answers, so that a client that compares them
  // does not fetch the file again.
  const member = r.body.match(/<D:href>\/dav\/pub\/many\/f1234%20&amp;.txt<\/D:href>.*?<\/D:response>/)[0];
  const listed = member.match(/<D:getetag>(.*?)<\/D:getetag>/)[1].replaceAll('&quot;', '"');
  const get = await send(vexo, 'GET', '/dav/pub/many/f1234%20&.txt');
  assert.equal(get.status, 200);
  assert.equal(listed, get.headers.etag);
});

test('rclone copies a tree in and out byte-identical, signed in with Basic', { timeout: 120000 }, async () => {
  const run = (args, env = {}) => new Promise((resolve, reject) => {
    execFile('rclone', args, { timeout: 100000, env: { ...process.env, ...env } },
      (error, stdout, stderr) => (error ? reject(new Error(`rclone ${args.join(' ')}: ${stderr}`)) : resolve(stdout)));
  });
  const obscured = (await run(['obscure', 'pw'])).trim();
  const env = {
    RCLONE_CONFIG_VEXO_TYPE: 'webdav', RCLONE_CONFIG_VEXO_URL: `${vexo.base}/dav/`,
    RCLONE_CONFIG_VEXO_VENDOR: 'other', RCLONE_CONFIG_VEXO_USER: 'alice', RCLONE_CONFIG_VEXO_PASS: obscured,
  };
  const local = fs.mkdtempSync(path.join(vexo.dir, '..', 'vexo-rclone-'));
  try {
    const source = path.join(local, 'in');
    const back = path.join(local, 'out');
    const files = {
      'a.txt': 'alpha', 'empty.bin': '', 'sub/deeper/b.bin': Buffer.alloc(3 << 20, 7),
      'sub/名字 with spaces&#.txt': 'unicode', 'sub/100%.txt': 'percent',
    };
    for (const [name, content] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(source, name)), { recursive: true });
      fs.writeFileSync(path.join(source, name), content);
    }
    await run(['copy', source, 'vexo:docs/rc'], env);
    await run(['copy', 'vexo:docs/rc', back], env);
    for (const [name, content] of Object.entries(files)) {
      assert.deepEqual(fs.readFileSync(path.join(vexo.dir, 'docs/rc', name)), Buffer.from(content), name);
      assert.deepEqual(fs.readFileSync(path.join(back, name)), Buffer.from(content), name);
    }
    await run(['check', source, 'vexo:docs/rc'], env);
    await run(['purge', 'vexo:docs/rc'], env);
    assert.ok(!exists(vexo, 'docs/rc'));
  } finally {
    fs.rmSync(local, { recursive: true, force: true });
  }
});

test('GNOME Files (gio over gvfs) mounts the share, signed in, and copies, renames and deletes folders', { timeout: 120000 }, async (t) => {
  // Nobody but alice may read: the mount itself is challenged, and gio signs in once for all
  // that follows. (Where the guest may read, gvfs mounts as the guest and a later change is
  // refused, as the guest's rights say.)
  const own = await startVexo({ args: ['--rule=alice:pw:rw'], tree: { 'docs/d.txt': 'd' } });
  t.after(() => own.stop());
  // gvfs runs its daemons on a session bus of their own for this test.
  const script = `set -e
M="dav://alice@127.0.0.1:${own.port}/dav"
printf 'pw\\n' | gio mount "$M/" >/dev/null
gio mkdir "$M/docs/gio"
gio mkdir "$M/docs/gio/inner"
gio copy "$LOCAL/in.bin" "$M/docs/gio/inner/in.bin"
gio copy "$LOCAL/empty.txt" "$M/docs/gio/名字 empty.txt"
gio rename "$M/docs/gio/inner" renamed >/dev/null
gio copy "$M/docs/gio/renamed/in.bin" "$LOCAL/back.bin"
gio move "$M/docs/gio/名字 empty.txt" "$M/docs/moved.txt"
gio list "$M/docs/gio/"
gio remove "$M/docs/gio/renamed/in.bin"
gio remove "$M/docs/gio/renamed"
gio remove "$M/docs/gio"
gio mount -u "$M/"
`;
  const local = fs.mkdtempSync(path.join(own.dir, '..', 'vexo-gio-'));
  t.after(() => fs.rmSync(local, { recursive: true, force: true }));
  const content = Buffer.alloc((1 << 20) + 3, 0x5a);
  fs.writeFileSync(path.join(local, 'in.bin'), content);
  fs.writeFileSync(path.join(local, 'empty.txt'), '');
  const out = await new Promise((resolve, reject) => {
    execFile('dbus-run-session', ['--', 'bash', '-c', script], { timeout: 100000, env: { ...process.env, LOCAL: local } },
      (error, stdout, stderr) => (error ? reject(new Error(`gio: ${error.message}\n${stderr}`)) : resolve(stdout)));
  });
  assert.deepEqual(out.trim().split('\n').sort(), ['renamed']);
  assert.deepEqual(fs.readFileSync(path.join(local, 'back.bin')), content);
  assert.equal(fs.readFileSync(path.join(own.dir, 'docs/moved.txt'), 'utf8'), '');
  // GNOME Files empties a folder before it removes it, one entry at a time.
  assert.ok(!exists(own, 'docs/gio'));
  assert.ok(exists(own, 'docs/d.txt'));
});
