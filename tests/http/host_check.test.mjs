// Requests must name this server in "Host": a page whose own name was pointed at this machine
// (DNS rebinding) would otherwise pass for a page of ours, writes included.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import { startVexo, rawExchange, parseResponses, multipart, send } from './harness.mjs';

let vexo;
before(async () => {
  vexo = await startVexo({ tree: { 'a.txt': 'a' }, env: { VEXO_HOSTS: 'files.example, share.example' } });
});
after(() => vexo.stop());

async function raw(head) {
  const { text } = await rawExchange(vexo.port, `${head}\r\nConnection: close\r\n\r\n`);
  return parseResponses(text)[0];
}

test('only this server\'s names are answered', async () => {
  const machine = os.hostname().split('.')[0];
  const port = vexo.port;
  for (const [host, status] of [
    [`127.0.0.1:${port}`, 200], [`localhost:${port}`, 200], [`LOCALHOST:${port}`, 200],
    [`${machine}:${port}`, 200], [`${machine}.local:${port}`, 200], [`files.example:${port}`, 200],
    ['share.example', 200], [`evil.example:${port}`, 403], [`files.example.evil.example:${port}`, 403],
  ]) {
    const r = await raw(`GET /shared/a.txt HTTP/1.1\r\nHost: ${host}`);
    assert.equal(r.status, status, host);
    if (status === 403) {
      assert.match(r.body, /VEXO_HOSTS/, host);
      assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
    }
  }
  assert.equal((await raw('GET / HTTP/1.1')).status, 400, 'no Host');
  assert.equal((await raw(`GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1`)).status, 400, 'two Hosts');
  assert.equal((await raw('GET /shared/a.txt HTTP/1.0')).status, 200, 'HTTP/1.0 may leave Host out');
});

test('a rebinding page can neither read nor write', async () => {
  const evil = `http://evil.example:${vexo.port}`;
  const headers = { host: `evil.example:${vexo.port}`, origin: evil };
  const read = await send(vexo, 'GET', '/do?dowhat=list&filepath=', { headers });
  assert.equal(read.status, 403);
  const { body, headers: formHeaders } = multipart({ text: 'x', filepath: '' });
  const write = await send(vexo, 'POST', '/newtext', { headers: { ...headers, ...formHeaders }, body });
  assert.equal(write.status, 403);
  assert.deepEqual(fs.readdirSync(vexo.dir), ['a.txt']);
});
