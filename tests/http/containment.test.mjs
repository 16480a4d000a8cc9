// Requests that try to act outside the shared directory, or past a rule, by NUL bytes in path
// values or through links that point out of the share.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startVexo, tempDir, writeTree, send, multipart, logLine, onWine } from './harness.mjs';

// top/share is shared; top/outside lies beside it and must never change. The guest may do
// anything except in "secret".
let vexo, top, outside;
before(async () => {
  top = tempDir('vexo-containment-');
  outside = path.join(top, 'outside');
  writeTree(top, {
    'share/secret/s.txt': 'secret', 'share/pub/a.txt': 'a', 'share/a': 'not the file "a\\0b.txt"',
    'outside/keep.txt': 'keep', 'outside/inner/x.txt': 'x',
  });
  fs.symlinkSync(outside, path.join(top, 'share/out'));
  vexo = await startVexo({ dir: path.join(top, 'share'), args: ['--rule=::RW:secret:'] });
});
after(async () => {
  await vexo.stop();
  fs.rmSync(top, { recursive: true, force: true });
});

const INVALID = '{"error":"invalid parameter"}';
const STAMP = String.raw`\d{4}-\d\d-\d\d \d\d:\d\d`;
const escapeRe = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const upload = (folder, disposition) =>
  multipart([{ name: 'file', disposition, content: 'uploaded' }, { name: 'folder', value: folder }]);

function outsideUntouched() {
  assert.deepEqual(fs.readdirSync(outside).sort(), ['inner', 'keep.txt']);
  assert.equal(fs.readFileSync(path.join(outside, 'keep.txt'), 'utf8'), 'keep');
  assert.deepEqual(fs.readdirSync(path.join(outside, 'inner')), ['x.txt']);
}

test('a NUL byte in any path value is refused before it reaches the file system', async () => {
  // Multipart values are decoded once more by the handlers, query values once by the form reader
  // and once more by the handlers: "%00" and "%2500" both end as a NUL byte.
  const fileName = (name) => `form-data; name="file"; filename*=UTF-8''${name}`;
  // [label, method, path, request options, expected status]
  const cases = [
    ['list the parent', 'GET', '/do?dowhat=list&filepath=..%00'],
    ['list a locked folder', 'GET', '/do?dowhat=list&filepath=secret%00'],
    ['exist in a locked folder', 'GET', '/exist?file=secret%00/s.txt'],
    ['delete the parent', 'DELETE', '/do', multipart({ dowhat: 'delete', filepath: '..%00' })],
    ['delete a locked folder', 'DELETE', '/do', multipart({ dowhat: 'delete', filepath: 'secret%00' })],
    ['delete by query', 'DELETE', '/do?dowhat=delete&filepath=secret%2500'],
    ['create beside a name', 'POST', '/do', multipart({ dowhat: 'create_dir', filepath: 'pub%00x' })],
    ['create by query', 'POST', '/do?dowhat=create_dir&filepath=pub%2500x'],
    ['save text into a locked folder', 'POST', '/newtext', multipart({ text: 't', filepath: 'secret%00' })],
    ['upload into a locked folder', 'POST', '/upload', upload('secret%00', fileName('a.txt'))],
    ['upload a file name with NUL', 'POST', '/upload', upload('', fileName('a%00b.txt'))],
    ['zip the parent by cookie', 'GET', '/downloaddir/.zip', { headers: { cookie: 'dir=%00' } }],
    ['zip the parent by the link', 'GET', '/downloaddir/x.zip?dir=%00'],
    ['zip a locked folder by the link', 'GET', '/downloaddir/secret.zip?dir=pub%00%2F..%2F..'],
    ['zip a locked folder by cookie', 'GET', '/downloaddir/.zip', { headers: { cookie: 'dir=secret%00' } }],
  ];
  for (const [label, method, p, init] of cases) {
    const r = await send(vexo, method, p, init);
    assert.equal(r.status, 400, `${label}: ${r.status} ${r.body}`);
    assert.equal(r.body, INVALID, label);
  }
  // The URL path itself: the connection refuses it before any route.
  for (const p of ['/shared/secret%00/s.txt', '/shared/..%00/outside/keep.txt', '/shared/a%00b.txt',
    '/downloaddir/secret%00.zip']) {
    const r = await send(vexo, 'GET', p);
    assert.equal(r.status, 400, `${p}: ${r.status} ${r.body}`);
  }
  // Everything is still there, and the server still answers.
  assert.equal(fs.readFileSync(path.join(vexo.dir, 'secret/s.txt'), 'utf8'), 'secret');
  assert.deepEqual(fs.readdirSync(vexo.dir).sort(), ['a', 'out', 'pub', 'secret']);
  assert.deepEqual(fs.readdirSync(path.join(vexo.dir, 'pub')), ['a.txt']);
  outsideUntouched();
  assert.equal((await send(vexo, 'GET', '/')).status, 200);
});

test('no change reaches through a link, whether it points out of the share or into it', { skip: onWine("Wine shows the host's symbolic links as what they point to, so no Windows program can tell them") }, async () => {
  // "in" leads to pub, inside the share: refused all the same, as the listing there says.
  fs.symlinkSync('pub', path.join(vexo.dir, 'in'));
  const pubBefore = fs.readdirSync(path.join(vexo.dir, 'pub')).sort();
  const file = (name) => `form-data; name="file"; filename="${name}"`;
  const cases = [
    ['upload into the link', 'POST', '/upload', upload('out', file('new.txt')), 'out/new.txt'],
    ['upload below the link', 'POST', '/upload', upload('out/inner', file('new.txt')), 'out/inner/new.txt'],
    ['create below the link', 'POST', '/do', multipart({ dowhat: 'create_dir', filepath: 'out/made/deeper' }), 'out/made/deeper'],
    ['save text below the link', 'POST', '/newtext', multipart({ text: 'text', filepath: 'out' }), String.raw`out/text-\d{8}-\d{6}\.txt`],
    ['delete a file below the link', 'DELETE', '/do', multipart({ dowhat: 'delete', filepath: 'out/keep.txt' }), 'out/keep.txt'],
    ['delete a folder below the link', 'DELETE', '/do', multipart({ dowhat: 'delete', filepath: 'out/inner' }), 'out/inner'],
    ['upload into a link inside', 'POST', '/upload', upload('in', file('new.txt')), 'in/new.txt'],
    ['delete a file through a link inside', 'DELETE', '/do', multipart({ dowhat: 'delete', filepath: 'in/a.txt' }), 'in/a.txt'],
    ['create through a link inside', 'POST', '/do', multipart({ dowhat: 'create_dir', filepath: 'in/made' }), 'in/made'],
  ];
  for (const [label, method, p, init, target] of cases) {
    const r = await send(vexo, method, p, init);
    assert.deepEqual([r.status, r.body], [403, '{"error":"has no privilege"}'], label);
    await logLine(vexo, new RegExp(`^${STAMP} \\| write through a symbolic link refused: ${escapeRe(vexo.dir)}/${target}$`, 'm'));
    outsideUntouched();
  }
  assert.deepEqual(fs.readdirSync(path.join(vexo.dir, 'pub')).sort(), pubBefore);
  assert.doesNotMatch(vexo.stderr(), /too many levels|fail:/i);
  // The listing of a linked folder offers no change.
  const listing = JSON.parse((await send(vexo, 'GET', '/do?dowhat=list&filepath=in')).body);
  assert.equal(listing.currentMask, 'R');
  fs.unlinkSync(path.join(vexo.dir, 'in'));
  // Reading follows the owner's link as before.
  const read = await send(vexo, 'GET', '/shared/out/keep.txt');
  assert.equal(read.status, 200);
  assert.equal(read.body, 'keep');
  // Deleting the link removes the link alone.
  const r = await send(vexo, 'DELETE', '/do', multipart({ dowhat: 'delete', filepath: 'out' }));
  assert.equal(r.status, 204);
  assert.equal(fs.existsSync(path.join(vexo.dir, 'out')), false);
  outsideUntouched();
});
