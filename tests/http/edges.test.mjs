// Request heads and paths at the edges of what clients send.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startVexo, rawExchange, onWine } from './harness.mjs';

let vexo;
before(async () => { vexo = await startVexo({ tree: { 'a.txt': 'hello' } }); });
after(() => vexo.stop());

test('a header field of 64 KiB to 1 MiB gets 431, and no console line however often', { skip: onWine('a connection closed with request bytes unread is reset before the client reads the 431') }, async () => {
  for (const size of [64 * 1024, 100 * 1024, 1000 * 1024]) {
    for (let i = 0; i < 7; i++) {
      const { text, closed } = await rawExchange(vexo.port,
        `GET /shared/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: ${'c'.repeat(size)}\r\n\r\n`);
      assert.match(text, /^HTTP\/1\.1 431 Request Header Fields Too Large\r\n/, `${size}`);
      assert.ok(closed, `${size}`);
    }
  }
  const r = await fetch(`${vexo.base}/shared/a.txt`);
  assert.equal(await r.text(), 'hello');
  assert.equal(vexo.stderr(), '');
});

test('a name longer than the file system allows is not found', async () => {
  const long = 'n'.repeat(300);
  for (const p of [`/shared/${long}`, `/shared/${long}/a.txt`, `/shared/${long}/`]) {
    const r = await fetch(vexo.base + p);
    assert.equal(r.status, 404, p.slice(0, 20));
    assert.equal(await r.text(), '404 page not found\n');
  }
});
