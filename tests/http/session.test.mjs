import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startVexo, makeToken } from './harness.mjs';

const KEY = '0f1e2d3c4b5a69788796a5b4c3d2e1f0';
// The guest may read nothing, so a file read shows whether a session was accepted.
const ODD_NAMES = ['张三', 'a;b"c\\d%e,f=g+h', "o'neil.x-_~*!()"];
const RULES = `::|alice:pw:rw|bob:secret:r|${ODD_NAMES.map((n) => `${n}:pw:r`).join('|')}`;

let vexo;
before(async () => {
  vexo = await startVexo({ args: [`--rule=${RULES}`], tree: { 'a.txt': 'hello' }, env: { VEXO_TOKEN_KEY: KEY } });
});
after(() => vexo.stop());

const req = (method, p, init = {}) => fetch(vexo.base + p, { method, redirect: 'manual', ...init });
const form = (fields) => {
  const data = new FormData();
  for (const [k, v] of Object.entries(fields)) data.append(k, v);
  return data;
};
const readFile = (cookie) => req('GET', '/shared/a.txt', cookie ? { headers: { cookie } } : {});

// Local midnight at the start of the day 168 hours on, and the same local time a year on.
function expectedExp(seconds) {
  const d = new Date((seconds + 168 * 3600) * 1000);
  d.setHours(0, 0, 0, 0);
  return d.getTime() / 1000;
}
function expectedExpires(seconds) {
  const d = new Date(seconds * 1000);
  d.setFullYear(d.getFullYear() + 1);
  return d.toUTCString();
}

test('a login answers 201 with the token and user cookies', async () => {
  const t0 = Math.floor(Date.now() / 1000);
  const r = await req('POST', '/session', { body: form({ user: 'alice', pwd: 'pw' }) });
  const t1 = Math.floor(Date.now() / 1000);
  assert.equal(r.status, 201);
  assert.equal(await r.text(), '');
  const cookies = r.headers.getSetCookie();
  assert.equal(cookies.length, 2);
  const jwt = /^JWT=([^;]+); Path=\/; Expires=(.+); HttpOnly$/.exec(cookies[0]);
  assert.ok(jwt, cookies[0]);
  const [, token, expires] = jwt;
  // The server's clock for whole seconds is the kernel's coarse one, which may trail by a tick.
  const seconds = [];
  for (let s = t0 - 1; s <= t1; s++) seconds.push(s);
  assert.ok(seconds.some((s) => expectedExpires(s) === expires), `${expires}`);
  assert.equal(cookies[1], `user=alice; Path=/; Expires=${expires}`);

  const [header, payload, signature] = token.split('.');
  assert.equal(Buffer.from(header, 'base64url').toString(), '{"alg":"HS256","typ":"JWT"}');
  const expectedSig = crypto.createHmac('sha256', Buffer.from(KEY, 'hex')).update(`${header}.${payload}`).digest('base64url');
  assert.equal(signature, expectedSig);
  const claims = JSON.parse(Buffer.from(payload, 'base64url').toString());
  assert.deepEqual(Object.keys(claims), ['acc', 'exp']);
  assert.equal(claims.acc, 'alice');
  assert.ok(seconds.some((s) => expectedExp(s) === claims.exp), `exp ${claims.exp}`);

  const withToken = await readFile(`JWT=${token}`);
  assert.equal(withToken.status, 200);
  assert.equal(await withToken.text(), 'hello');
  assert.equal((await readFile()).status, 403);
});

test('the user cookie carries any name percent-encoded; plain names keep their bytes', async () => {
  for (const name of ODD_NAMES) {
    const r = await req('POST', '/session', { body: form({ user: name, pwd: 'pw' }) });
    assert.equal(r.status, 201, name);
    const [jwt, user] = r.headers.getSetCookie();
    assert.match(user, new RegExp(`^user=${encodeURIComponent(name).replace(/[()*]/g, '\\$&')}; Path=/; Expires=`), name);
    assert.equal(decodeURIComponent(/^user=([^;]*)/.exec(user)[1]), name);
    const token = /^JWT=([^;]+)/.exec(jwt)[1];
    assert.equal((await readFile(`JWT=${token}`)).status, 200, name);
    // The logout gives the value back as it came.
    const out = await req('DELETE', '/session', { headers: { cookie: `JWT=${token}; user=${/^user=([^;]*)/.exec(user)[1]}` } });
    assert.equal(out.headers.getSetCookie()[1], `${/^user=[^;]*/.exec(user)[0]}; Max-Age=0`);
  }
});

test('the login reads its fields from URL-encoded bodies and the query too', async () => {
  const urlEncoded = await req('POST', '/session', { body: new URLSearchParams({ user: 'bob', pwd: 'secret' }) });
  assert.equal(urlEncoded.status, 201);
  const query = await req('POST', '/session?user=bob&pwd=secret');
  assert.equal(query.status, 201);
  // An invalid token in the cookie does not stand in the way of a new login.
  const over = await req('POST', '/session', { body: form({ user: 'bob', pwd: 'secret' }), headers: { cookie: 'JWT=stale' } });
  assert.equal(over.status, 201);
  assert.match(over.headers.getSetCookie()[1], /^user=bob; /);
});

test('a refused login answers a JSON error and sets no cookie', async () => {
  const cases = [
    [{ user: 'alice' }, 400, 'invalid parameter'],
    [{ pwd: 'pw' }, 400, 'invalid parameter'],
    [{ user: '', pwd: '' }, 400, 'invalid parameter'],
    [{ user: 'carol', pwd: 'pw' }, 404, "user doesn't exist"],
    [{ user: 'Alice', pwd: 'pw' }, 404, "user doesn't exist"],
    [{ user: 'alice', pwd: 'PW' }, 404, 'wrong password'],
    [{ user: 'alice', pwd: 'secret' }, 404, 'wrong password'],
  ];
  for (const [fields, status, message] of cases) {
    const r = await req('POST', '/session', { body: form(fields) });
    assert.equal(r.status, status, JSON.stringify(fields));
    assert.equal(r.headers.get('content-type'), 'application/json');
    assert.equal(await r.text(), `{"error":"${message}"}`);
    assert.deepEqual(r.headers.getSetCookie(), []);
  }
});

test('a logout clears exactly the cookies that came', async () => {
  const cases = [
    ['JWT=abc.def.ghi; user=alice', ['JWT=abc.def.ghi; Max-Age=0', 'user=alice; Max-Age=0']],
    ['user=alice; other=1', ['user=alice; Max-Age=0']],
    ['other=1', []],
    [undefined, []],
  ];
  for (const [cookie, expected] of cases) {
    const r = await req('DELETE', '/session', cookie ? { headers: { cookie } } : {});
    assert.equal(r.status, 200, cookie);
    assert.equal(await r.text(), '');
    assert.deepEqual(r.headers.getSetCookie(), expected, cookie);
  }
});

test('tokens signed with the key by HS256, HS384 or HS512 are accepted, unsigned ones are not', async () => {
  const exp = Math.floor(Date.now() / 1000) + 3600;
  for (const alg of ['HS256', 'HS384', 'HS512']) {
    const r = await readFile(`JWT=${makeToken({ acc: 'bob', exp }, { alg, key: KEY })}`);
    assert.equal(r.status, 200, alg);
  }
  const none = await readFile(`JWT=${makeToken({ acc: 'bob', exp }, { alg: 'none', key: KEY })}`);
  assert.equal(none.status, 401);
  assert.equal(await none.text(), '{"error":"invalid token"}');
});
