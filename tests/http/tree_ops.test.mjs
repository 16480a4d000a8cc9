import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startVexo, send, multipart, exists, logLine, onWine } from './harness.mjs';

// The guest may do anything except in "locked".
let vexo;
before(async () => {
  vexo = await startVexo({
    args: ['--rule=::rw:locked:'],
    tree: {
      'del/a.txt': 'a', 'del/tree/x/y.txt': 'y', 'del/tree/z.txt': 'z', 'mk/a/': null, 'mk/file.txt': 'f',
      'notes/': null, 'plain.txt': 'p', 'a\nb.txt': 'nl', 'locked/x.txt': 'x',
    },
  });
});
after(() => vexo.stop());

const INVALID = '{"error":"invalid parameter"}';

function assertInvalid(r, label) {
  assert.equal(r.status, 400, label);
  assert.equal(r.headers['content-type'], 'application/json', label);
  assert.equal(r.body, INVALID, label);
}

test('delete removes files and whole trees and refuses what is not there', async () => {
  for (const [fields, label] of [
    [{ dowhat: 'Delete', filepath: 'del/a.txt' }, 'case-sensitive dowhat'],
    [{ dowhat: 'delete', filepath: 'del/missing' }, 'missing name'],
    [{ dowhat: 'delete', filepath: '' }, 'empty path'],
    [{ dowhat: 'delete', filepath: '%zz' }, 'undecodable path'],
    [{ dowhat: 'delete', filepath: 'del/..' }, 'the shared directory itself'],
    [{ dowhat: 'delete', filepath: '../x' }, 'outside'],
  ]) assertInvalid(await send(vexo, 'DELETE', '/do', multipart(fields)), label);
  assert.ok(exists(vexo, 'del/a.txt'));

  assert.equal((await send(vexo, 'DELETE', '/do', multipart({ dowhat: 'delete', filepath: '/del/a%2Etxt' }))).status, 204);
  const tree = await send(vexo, 'DELETE', '/do', multipart({ dowhat: 'delete', filepath: 'del/tree' }));
  assert.equal(tree.status, 204);
  assert.equal(tree.body, '');
  assert.deepEqual(fs.readdirSync(path.join(vexo.dir, 'del')), []);
});

test('create makes missing parents and refuses names that exist', async () => {
  const r = await send(vexo, 'POST', '/do', multipart({ dowhat: 'create_dir', filepath: 'mk/a/b%20c/d' }));
  assert.equal(r.status, 201);
  assert.equal(r.body, '');
  assert.ok(fs.statSync(path.join(vexo.dir, 'mk/a/b c/d')).isDirectory());
  for (const [fields, label] of [
    [{ dowhat: 'CREATE_DIR', filepath: 'mk/new' }, 'case-sensitive dowhat'],
    [{ dowhat: 'create_dir', filepath: 'mk/a' }, 'existing directory'],
    [{ dowhat: 'create_dir', filepath: 'mk/file.txt' }, 'existing file'],
    [{ dowhat: 'create_dir', filepath: '%zz' }, 'undecodable path'],
    [{ dowhat: 'create_dir', filepath: '../../tmp/vexo-escape' }, 'outside'],
  ]) assertInvalid(await send(vexo, 'POST', '/do', multipart(fields)), label);
  assert.ok(!exists(vexo, 'mk/new'));
});

// Seconds between the times in two saved-text names (text-YYYYMMDD-HHMMSS.txt), read as UTC.
function secondsApart(a, b) {
  const at = (n) => {
    const [, y, mo, d, h, mi, s] = n.match(/^text-(\d{4})(\d\d)(\d\d)-(\d\d)(\d\d)(\d\d)\.txt$/).map(Number);
    return Date.UTC(y, mo - 1, d, h, mi, s) / 1000;
  };
  return Math.abs(at(b) - at(a));
}

test('newtext appends saves of one second and logs a directory that is a file', { skip: onWine('Windows answers a file used as a folder as a missing path') }, async () => {
  // Two saves in one second go to one file. The server's clock decides the second, so a pair that
  // straddles a second boundary (two names one second apart) is tried again in a fresh directory.
  let saved;
  for (let attempt = 0; attempt < 5; attempt++) {
    const dir = `notes${attempt}`;
    fs.mkdirSync(path.join(vexo.dir, dir));
    while (Date.now() % 1000 > 300) await new Promise((r) => setTimeout(r, 10));
    const first = await send(vexo, 'POST', '/newtext', multipart({ text: 'line one\r\n', filepath: dir }));
    const second = await send(vexo, 'POST', '/newtext', multipart({ text: 'zwei ü', filepath: `/${dir}/` }));
    assert.equal(first.status, 201);
    assert.equal(second.status, 201);
    const names = fs.readdirSync(path.join(vexo.dir, dir)).sort();
    if (names.length === 2 && secondsApart(names[0], names[1]) === 1) continue;
    saved = names.map((n) => path.join(dir, n));
    break;
  }
  assert.ok(saved, 'every pair of saves straddled a second boundary');
  assert.equal(saved.length, 1, saved.join());
  assert.match(path.basename(saved[0]), /^text-\d{8}-\d{6}\.txt$/);
  assert.equal(fs.readFileSync(path.join(vexo.dir, saved[0]), 'utf8'), 'line one\r\nzwei ü');

  assertInvalid(await send(vexo, 'POST', '/newtext', multipart({ text: '', filepath: 'notes' })), 'empty text');
  assert.equal((await send(vexo, 'POST', '/newtext', multipart({ text: 'root', filepath: '%zz' }))).status, 201);
  assert.ok(fs.readdirSync(vexo.dir).some((n) => n.startsWith('text-')));

  const failed = await send(vexo, 'POST', '/newtext', multipart({ text: 'x', filepath: 'a%0Ab.txt' }));
  assert.equal(failed.status, 500);
  assert.equal(failed.body, '{"error":"internal server error"}');
  // The line break in the name is written escaped, so the line cannot be split.
  await logLine(vexo, /^\d{4}-\d\d-\d\d \d\d:\d\d \| openFile\(.*\/a\\nb\.txt\/text-\d{8}-\d{6}\.txt\) fail: Not a directory$/m);
});

test('exist answers with bare status codes', async () => {
  const exist = (file) => fetch(`${vexo.base}/exist?file=${encodeURIComponent(file)}`);
  for (const [file, status] of [['plain.txt', 201], ['/del', 201], ['', 201], ['nothing.txt', 404], ['locked/x.txt', 403]]) {
    const r = await exist(file);
    assert.equal(r.status, status, file);
    assert.equal(await r.text(), '', file);
    assert.equal(r.headers.get('content-type'), null, file);
  }
  const outside = await exist('../etc/passwd');
  assert.equal(outside.status, 400);
  assert.equal(await outside.text(), INVALID);
});

test('racing changes are answered as the missing target they met, never as a server failure', { skip: onWine('Wine 8 has no POSIX delete (FileDispositionInfoEx) and opens a file marked for deletion again, so a second delete of one file can succeed') }, async () => {
  const del = (p) => send(vexo, 'DELETE', '/do', multipart({ dowhat: 'delete', filepath: p }));
  const mk = (p) => send(vexo, 'POST', '/do', multipart({ dowhat: 'create_dir', filepath: p }));
  for (let round = 0; round < 100; round++) {
    fs.mkdirSync(path.join(vexo.dir, 'race/d'), { recursive: true });
    fs.writeFileSync(path.join(vexo.dir, 'race/f.txt'), 'f');
    // Four deletes of one file: one removes it, the others find it gone.
    const deletes = await Promise.all([1, 2, 3, 4].map(() => del('race/f.txt')));
    const statuses = deletes.map((r) => r.status).sort();
    assert.deepEqual(statuses, [204, 400, 400, 400], `round ${round}: ${deletes.map((r) => r.body)}`);
    for (const r of deletes.filter((r) => r.status === 400)) assertInvalid(r, `round ${round}`);
    // A directory created inside one being deleted.
    const [made, gone] = await Promise.all([mk(`race/d/sub${round}/deeper`), del('race')]);
    assert.ok([201, 400].includes(made.status), `create in round ${round}: ${made.status} ${made.body}`);
    if (made.status === 400) assertInvalid(made, `create in round ${round}`);
    assert.ok([204, 400].includes(gone.status), `delete in round ${round}: ${gone.status} ${gone.body}`);
    fs.rmSync(path.join(vexo.dir, 'race'), { recursive: true, force: true });
  }
  assert.doesNotMatch(vexo.stderr(), /removeAll|mkdirAll/);
});
