// A NUL byte in a path value ends the path early at the system calls; every handler refuses it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startVexo } from './harness.mjs';

// The guest may write at the root but only read "private".
let vexo;
before(async () => {
  vexo = await startVexo({ args: ['--rule=::RW:private:R'], tree: { 'private/secret.txt': 's', 'pub/p.txt': 'p' } });
});
after(() => vexo.stop());

const form = (fields) => {
  const data = new FormData();
  for (const [k, v] of Object.entries(fields)) {
    if (Array.isArray(v)) data.append(k, new Blob([v[1]]), v[0]);
    else data.append(k, v);
  }
  return data;
};

test('a path value holding %00 is refused and changes nothing', async () => {
  const cases = [
    ['DELETE', '/do', { dowhat: 'delete', filepath: '%00' }],
    ['DELETE', '/do', { dowhat: 'delete', filepath: 'pub%00' }],
    ['POST', '/do', { dowhat: 'create_dir', filepath: 'private%00/x' }],
    ['POST', '/newtext', { text: 't', filepath: 'private%00' }],
    ['POST', '/upload', { folder: 'private%00', file: ['x.txt', 'x'] }],
    ['GET', '/downloaddir/x.zip?dir=%00', null],
    ['GET', '/downloaddir/private.zip?dir=pub%00%2F..%2F..', null],
    ['GET', '/do?dowhat=list&filepath=%00', null],
  ];
  for (const [method, url, fields] of cases) {
    const r = await fetch(vexo.base + url, { method, body: fields ? form(fields) : undefined });
    assert.equal(r.status, 400, `${method} ${url} ${JSON.stringify(fields)}`);
    assert.equal(await r.text(), '{"error":"invalid parameter"}');
  }
  // The cookie of the last listing is read the same way.
  const zip = await fetch(`${vexo.base}/downloaddir/x.zip`, { headers: { cookie: 'dir=%00' } });
  assert.equal(zip.status, 400);
  const tree = (dir) => fs.readdirSync(dir, { recursive: true }).sort();
  assert.deepEqual(tree(vexo.dir), ['private', path.join('private', 'secret.txt'), 'pub', path.join('pub', 'p.txt')]);
});
