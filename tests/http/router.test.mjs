import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startVexo } from './harness.mjs';

let vexo;
before(async () => { vexo = await startVexo({ tree: { 'a.txt': 'hello', 'Sub/b.txt': 'b' } }); });
after(() => vexo.stop());

const req = (method, p, init = {}) => fetch(vexo.base + p, { method, redirect: 'manual', ...init });

test('methods without a route get 405 with Allow; OPTIONS is answered', async () => {
  // HEAD is answered wherever GET is, so both are allowed together.
  for (const [method, p] of [['PUT', '/shared/a.txt'], ['DELETE', '/shared/a.txt'], ['POST', '/']]) {
    const r = await req(method, p);
    assert.equal(r.status, 405, `${method} ${p}`);
    assert.equal(r.headers.get('allow'), 'GET, HEAD, OPTIONS');
  }
  const put = await req('PUT', '/shared/a.txt');
  assert.equal(await put.text(), 'Method Not Allowed\n');
  assert.equal(put.headers.get('content-type'), 'text/plain; charset=utf-8');
  const options = await req('OPTIONS', '/shared/a.txt');
  assert.equal(options.status, 200);
  assert.equal(options.headers.get('allow'), 'GET, HEAD, OPTIONS');
  assert.equal(await options.text(), '');
  // /do has three methods; OPTIONS names them all, and a method without a route names the same.
  for (const method of ['OPTIONS', 'PUT']) {
    const r = await req(method, '/do');
    assert.equal(r.status, method === 'OPTIONS' ? 200 : 405);
    const allow = r.headers.get('allow').split(', ');
    assert.equal(allow.pop(), 'OPTIONS');
    assert.deepEqual(allow.sort(), ['DELETE', 'GET', 'HEAD', 'POST']);
  }
  const upload = await req('HEAD', '/upload');
  assert.equal(upload.status, 405);
  assert.equal(upload.headers.get('allow'), 'POST, OPTIONS');
});

test('trailing-slash and letter-case redirects keep the query', async () => {
  const cases = [
    ['GET', '/shared', 301, '/shared/'],
    ['GET', '/SHARED/a.txt?x=1&y=%20', 301, '/shared/a.txt?x=1&y=%20'],
    ['GET', '/Shared/Sub/b.txt', 301, '/shared/Sub/b.txt'],
    ['GET', '/x/../SHARED/a.txt', 301, '/shared/a.txt'],
    ['GET', '/DO', 301, '/do'],
    ['POST', '/Do', 307, '/do'],
    ['GET', '/contact/', 301, '/contact'],
  ];
  for (const [method, p, status, location] of cases) {
    const r = await req(method, p);
    assert.equal(r.status, status, p);
    assert.equal(r.headers.get('location'), location, p);
  }
  const moved = await req('GET', '/shared');
  assert.equal(moved.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.equal(await moved.text(), '<a href="/shared/">Moved Permanently</a>.\n\n');
});

test('paths that no route takes get the plain 404', async () => {
  for (const p of ['/nothing', '/sharedx/a.txt', '/downloaddir/']) {
    const r = await req('GET', p);
    assert.equal(r.status, 404, p);
    assert.equal(await r.text(), '404 page not found\n');
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
  }
});
