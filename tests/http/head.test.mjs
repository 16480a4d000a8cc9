// HEAD is answered wherever GET is: the same status and headers, and no body.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startVexo, rawExchange, send } from './harness.mjs';

// The guest reads everything but the top directory "hidden".
const RULES = '::r:hidden:';
const TREE = {
  'a.txt': 'hello', 'sub/b.txt': 'b', 'site/index.html': '<p>i</p>', 'hidden/h.txt': 'h', 'zipme/z.txt': 'z',
};

let vexo;
before(async () => { vexo = await startVexo({ args: [`--rule=${RULES}`], tree: TREE }); });
after(() => vexo.stop());

// The headers that must agree; the date (and the date inside a cookie) may tick between the two.
function comparable(headers) {
  const out = { ...headers };
  delete out.date;
  if (out['set-cookie']) out['set-cookie'] = out['set-cookie'].map((c) => c.replace(/Expires=[^;]*/, ''));
  return out;
}

test('HEAD gets the status and headers of GET', async () => {
  const cases = [
    ['/', {}],
    ['/contact', {}],
    ['/asset/css/vexo.css', {}],
    ['/shared/a.txt', {}],
    ['/shared/a.txt', { range: 'bytes=1-2' }],
    ['/shared/sub/', {}],
    ['/shared/site/', {}],
    ['/shared/sub', {}],
    ['/shared/missing.txt', {}],
    ['/shared/hidden/h.txt', {}],
    ['/do?dowhat=list&filepath=', {}],
    ['/do?dowhat=nothing', {}],
    ['/exist?file=a.txt', {}],
    ['/exist?file=hidden/h.txt', {}],
    ['/downloaddir/zipme.zip', { cookie: 'dir=' }],
    // The router's redirects and refusals, and the file server's redirects.
    ['/DO?dowhat=list&filepath=', {}],
    ['/shared', {}],
    ['/SHARED/a.txt', {}],
    ['/contact/', {}],
    ['/shared/site/index.html', {}],
    ['/upload', {}],
    ['/nothing', {}],
  ];
  for (const [p, headers] of cases) {
    const get = await send(vexo, 'GET', p, { headers });
    const head = await send(vexo, 'HEAD', p, { headers });
    assert.equal(head.status, get.status, p);
    assert.deepEqual(comparable(head.headers), comparable(get.headers), p);
    assert.equal(head.body, '', p);
  }
  // The mask of the top directory judges HEAD as it judges GET.
  const refused = await send(vexo, 'HEAD', '/shared/hidden/h.txt');
  assert.equal(refused.status, 403);
  assert.equal(refused.headers['content-type'], 'application/json');
});

test('HEAD sends no body bytes, so the next request on the connection is read correctly', async () => {
  for (const p of ['/shared/a.txt', '/shared/sub/', '/downloaddir/zipme.zip']) {
    const { text } = await rawExchange(vexo.port,
      `HEAD ${p} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: dir=\r\n\r\nGET /shared/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`,
      { idleMs: 3000 });
    const firstEnd = text.indexOf('\r\n\r\n') + 4;
    assert.ok(firstEnd > 4, p);
    const second = text.slice(firstEnd);
    assert.match(second, /^HTTP\/1\.1 200 OK\r\n/, p);
    assert.ok(second.endsWith('\r\n\r\nhello'), p);
  }
});
