import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startVexo, rawExchange, parseResponses, send, multipart, makeToken, sleep } from './harness.mjs';

const KEY = '00112233445566778899aabbccddeeff';
const OTHER_KEY = 'ffeeddccbbaa99887766554433221100';
// Guest: read at the root, read and write in pub, nothing in hidden, write-only in wonly, and a
// directory whose name only matches when a bad escape is wrongly kept. alice: everything but priv.
// reader: may write nowhere.
const RULES = '::r:pub:rw:hidden::wonly:w:bad%zz:rw|alice:pw:rw:priv:|reader:pw:r';
const TREE = {
  'a.txt': 'root file', 'pub/p.txt': 'p', 'hidden/h.txt': 'h', 'priv/s.txt': 's', 'docs/d.txt': 'd',
};

let vexo;
before(async () => {
  vexo = await startVexo({ args: [`--rule=${RULES}`], tree: TREE, env: { VEXO_TOKEN_KEY: KEY } });
});
after(() => vexo.stop());

const inAnHour = () => Math.floor(Date.now() / 1000) + 3600;
const signed = (claims, options = {}) => makeToken(claims, { key: KEY, ...options });
const tokenFor = (acc) => signed({ acc, exp: inAnHour() });

const NO_PRIVILEGE = '{"error":"has no privilege"}';
function assertNoPrivilege(r, label) {
  assert.equal(r.status, 403, label);
  assert.equal(r.headers['content-type'], 'application/json', label);
  assert.equal(r.body, NO_PRIVILEGE, label);
}
const assertPassed = (r, label) => assert.ok(![401, 403].includes(r.status), `${label}: refused with ${r.status} ${r.body}`);

test('the masks of the caller decide per method and path', async () => {
  const alice = { cookie: `JWT=${tokenFor('alice')}` };
  const withCookie = (init, cookie) => ({ ...init, headers: { ...init.headers, ...cookie } });
  // [label, method, path, request options, refused?]
  const cases = [
    ['guest reads the root', 'GET', '/shared/a.txt', {}, false],
    ['guest reads nothing in hidden', 'GET', '/shared/hidden/h.txt', {}, true],
    ['dots resolve to hidden', 'GET', '/shared/x/../hidden/h.txt', {}, true],
    ['escaped dot resolves to hidden', 'GET', '/shared/%2e/hidden/h.txt', {}, true],
    ['".." stops at the root', 'GET', '/shared/../../hidden/h.txt', {}, true],
    ['write-only mask still reads', 'GET', '/shared/wonly/none.txt', {}, false],
    ['listing is left to its handler', 'GET', '/do?dowhat=list&filepath=hidden', {}, false],
    ['directory download is left to its handler', 'GET', '/downloaddir/x.zip', {}, false],
    ['pages are not masked', 'GET', '/contact', {}, false],
    ['create in pub', 'POST', '/do', multipart({ dowhat: 'create_dir', filepath: 'pub/new' }), false],
    ['create in docs', 'POST', '/do', multipart({ dowhat: 'create_dir', filepath: 'docs/new' }), true],
    ['filepath decoded once more', 'POST', '/do', multipart({ filepath: '%70ub/new' }), false],
    ['dots in filepath judged by their target', 'POST', '/do', multipart({ filepath: 'pub/../docs/new' }), true],
    ['an undecodable filepath is the root', 'POST', '/do', multipart({ filepath: 'bad%zz/x' }), true],
    ['filepath from a URL-encoded body', 'POST', '/do',
      { body: 'filepath=pub%252Fnew', headers: { 'content-type': 'application/x-www-form-urlencoded' } }, false],
    ['filepath from the query', 'POST', '/do?filepath=pub%2Fnew', {}, false],
    ['POST /donate is judged like /do', 'POST', '/donate', {}, true],
    ['delete in docs', 'DELETE', '/do', multipart({ dowhat: 'delete', filepath: 'docs/d.txt' }), true],
    ['delete in pub', 'DELETE', '/do?filepath=pub/none', {}, false],
    ['upload to pub', 'POST', '/upload', multipart({ folder: '/pub/my%20files' }), false],
    ['upload to docs', 'POST', '/upload', multipart({ folder: '/docs' }), true],
    ['newtext in pub', 'POST', '/newtext', multipart({ filepath: 'pub', text: 'x' }), false],
    ['newtext in docs', 'POST', '/newtext', multipart({ filepath: '/docs', text: 'x' }), true],
    ['exist in pub', 'GET', '/exist?file=pub/p.txt', {}, false],
    ['other methods are not masked', 'PUT', '/shared/hidden/h.txt', {}, false],
    ['OPTIONS is not masked', 'OPTIONS', '/shared/hidden/h.txt', {}, false],
    ['alice reads the root', 'GET', '/shared/a.txt', { headers: alice }, false],
    ['alice does not fall back to the guest', 'GET', '/shared/hidden/h.txt', { headers: alice }, false],
    ['alice reads nothing in priv', 'GET', '/shared/priv/s.txt', { headers: alice }, true],
    ['alice writes in docs', 'POST', '/do', withCookie(multipart({ filepath: 'docs/new' }), alice), false],
    ['alice writes nothing in priv', 'DELETE', '/do?filepath=priv', { headers: alice }, true],
  ];
  for (const [label, method, p, init, refused] of cases) {
    const r = await send(vexo, method, p, init);
    if (refused) assertNoPrivilege(r, label);
    else assertPassed(r, label);
  }
  const shared = await send(vexo, 'GET', '/shared/a.txt');
  assert.equal(shared.body, 'root file');

  // A refused /exist is a bare status.
  for (const p of ['/exist?file=hidden/x', '/exist?file=/x/../hidden']) {
    const r = await send(vexo, 'GET', p);
    assert.equal(r.status, 403, p);
    assert.equal(r.body, '', p);
    assert.equal(r.headers['content-type'], undefined, p);
  }
});

test('an unusable token is answered 401 with both cookies cleared', async () => {
  const now = Math.floor(Date.now() / 1000);
  const tokens = {
    garbage: 'abc',
    expired: signed({ acc: 'alice', exp: now - 10 }),
    forged: signed({ acc: 'alice', exp: inAnHour() }, { key: OTHER_KEY }),
    unsigned: signed({ acc: 'alice', exp: inAnHour() }, { alg: 'none' }),
    orphaned: tokenFor('bob'),
    guest: tokenFor(''),
  };
  for (const [label, token] of Object.entries(tokens)) {
    for (const p of ['/shared/a.txt', '/contact', '/do?dowhat=list']) {
      const r = await send(vexo, 'GET', p, { headers: { cookie: `JWT=${token}; user=alice` } });
      assert.equal(r.status, 401, `${label} ${p}`);
      assert.equal(r.headers['content-type'], 'application/json');
      assert.equal(r.body, '{"error":"invalid token"}');
      assert.deepEqual(r.headers['set-cookie'], [`JWT=${token}; Max-Age=0`, 'user=alice; Max-Age=0'], label);
    }
  }
  // Only the cookies that came are cleared.
  const alone = await send(vexo, 'GET', '/shared/a.txt', { headers: { cookie: 'JWT=abc' } });
  assert.deepEqual(alone.headers['set-cookie'], ['JWT=abc; Max-Age=0']);

  // The free paths never look at the token, prefixes included.
  for (const [method, p] of [['GET', '/'], ['GET', '/asset/x.css'], ['GET', '/assetx'], ['GET', '/sessionx'], ['DELETE', '/session']]) {
    const r = await send(vexo, method, p, { headers: { cookie: 'JWT=abc' } });
    assert.notEqual(r.status, 401, p);
  }
  assert.equal((await send(vexo, 'GET', '/sessionx', { headers: { cookie: 'JWT=abc' } })).status, 404);
});

test('cross-site writes are refused, same-origin ones and scripts pass', async () => {
  const host = `127.0.0.1:${vexo.port}`;
  const refused = [
    ['POST', '/session', { 'sec-fetch-site': 'cross-site' }],
    ['POST', '/upload', { 'sec-fetch-site': 'same-site' }],
    ['DELETE', '/session', { origin: 'http://evil.example' }],
    ['DELETE', '/do?filepath=pub/x', { origin: `http://127.0.0.1:${vexo.port + 1}` }],
    ['POST', '/do?filepath=pub/x', { origin: 'null' }],
    // Every method that changes something, not only those the page sends.
    ['PUT', '/shared/a.txt', { 'sec-fetch-site': 'cross-site' }],
    ['MOVE', '/shared/a.txt', { origin: 'http://evil.example' }],
    ['PATCH', '/', { 'sec-fetch-site': 'same-site' }],
    ['MKCOL', '/shared/new/', { 'sec-fetch-site': 'cross-site' }],
  ];
  for (const [method, p, headers] of refused) {
    assertNoPrivilege(await send(vexo, method, p, { headers }), `${method} ${p} ${JSON.stringify(headers)}`);
  }
  const passing = [
    ['POST', '/do?filepath=pub/x', { 'sec-fetch-site': 'same-origin', origin: `http://${host}` }],
    ['POST', '/do?filepath=pub/x', { 'sec-fetch-site': 'none' }],
    // The browser's own word holds: behind a proxy the origin it names need not match "Host".
    ['POST', '/do?filepath=pub/x', { 'sec-fetch-site': 'same-origin', origin: 'https://files.example' }],
    ['POST', '/do?filepath=pub/x', { origin: 'https://127.0.0.1' }],
    ['DELETE', '/do?filepath=pub/x', { origin: `HTTP://127.0.0.1:${vexo.port}` }],
    ['POST', '/do?filepath=pub/x', {}],
    ['GET', '/shared/a.txt', { 'sec-fetch-site': 'cross-site', origin: 'http://evil.example' }],
    ['OPTIONS', '/do', { 'sec-fetch-site': 'cross-site', origin: 'http://evil.example' }],
    ['PROPFIND', '/shared/', { 'sec-fetch-site': 'cross-site' }],
    ['PUT', '/shared/a.txt', { 'sec-fetch-site': 'same-origin' }],
  ];
  for (const [method, p, headers] of passing) assertPassed(await send(vexo, method, p, { headers }), `${method} ${p}`);
  const login = await send(vexo, 'POST', '/session', { headers: { 'sec-fetch-site': 'same-origin', origin: `http://${host}` } });
  assert.equal(login.body, '{"error":"invalid parameter"}');
});

test('a caller who may write nowhere is refused before the body is read', async () => {
  const token = tokenFor('reader');
  // The body announced never comes: only an answer given without reading it can arrive.
  const head = `POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: JWT=${token}\r\n` +
    'Content-Type: multipart/form-data; boundary=XX\r\nContent-Length: 100000000000\r\n\r\n--XX\r\n';
  const { text } = await rawExchange(vexo.port, head, { idleMs: 2000 });
  const [r] = parseResponses(text);
  assert.ok(r, 'no answer');
  assert.equal(r.status, 403);
  assert.equal(r.body, NO_PRIVILEGE);
});

// Non-socket descriptors of the server: spill files show up here while they are open.
function openFiles() {
  const dir = `/proc/${vexo.child.pid}/fd`;
  return fs.readdirSync(dir).map((fd) => { try { return fs.readlinkSync(path.join(dir, fd)); } catch { return null; } })
    .filter((link) => link && !link.startsWith('socket:') && !link.startsWith('anon_inode:') && !link.startsWith('pipe:'));
}
function treeEntries(root) {
  return fs.readdirSync(root, { recursive: true }).map(String).sort();
}

test('a refused upload larger than the memory budget leaves no spill file behind', async () => {
  const filesBefore = openFiles();
  const entriesBefore = treeEntries(vexo.dir);
  // The folder comes last, so the whole file is read before the filter can judge.
  const r = await send(vexo, 'POST', '/upload', multipart([
    { name: 'file', filename: 'big.bin', content: Buffer.alloc(40 << 20, 0x61) }, { name: 'folder', value: '/docs' },
  ], 'bigBoundary'));
  assertNoPrivilege(r, 'upload to docs');
  // The connection's task may still be closing the request when the answer arrives.
  for (let i = 0; i < 50 && openFiles().length !== filesBefore.length; i++) await sleep(50);
  assert.deepEqual(openFiles(), filesBefore);
  assert.deepEqual(treeEntries(vexo.dir), entriesBefore);
});

test('hostile multipart bodies are answered and the server stays up', { timeout: 120000 }, async () => {
  const boundary = 'hostile';
  const headers = { 'content-type': `multipart/form-data; boundary=${boundary}` };
  let many = '';
  for (let i = 0; i < 5000; i++) many += `--${boundary}\r\nContent-Disposition: form-data; name="f${i}"\r\n\r\nx\r\n`;
  many += `--${boundary}--\r\n`;
  const crlf = '\r\n'.repeat(10 << 20) +
    `--${boundary}\r\nContent-Disposition: form-data; name="folder"\r\n\r\n${'\r\n'.repeat(64)}\r\n--${boundary}--\r\n`;
  for (const body of [many, crlf]) {
    const r = await send(vexo, 'POST', '/upload', { body, headers });
    assert.ok(r.status >= 200 && r.status < 600);
  }
  const alive = await send(vexo, 'GET', '/shared/a.txt');
  assert.equal(alive.status, 200);
  assert.equal(alive.body, 'root file');
});

test('a banned address is refused everything with the plain Forbidden', async () => {
  const banned = await startVexo({ args: ['--allow=10.0.0.1'], tree: TREE });
  try {
    for (const [method, p] of [['GET', '/'], ['POST', '/session'], ['GET', '/shared/a.txt'], ['GET', '/asset/x'], ['OPTIONS', '/do']]) {
      const r = await fetch(banned.base + p, { method });
      assert.equal(r.status, 403, `${method} ${p}`);
      assert.equal(r.headers.get('content-type'), 'text/plain; charset=utf-8');
      assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
      assert.equal(await r.text(), 'Forbidden\n');
    }
  } finally {
    await banned.stop();
  }
});
