// Stopping the server with SIGTERM while work is under way: a clean exit that leaves nothing behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startVexo, tempDir, send, multipart, sleep, WINE, wineTempDir } from './harness.mjs';

// Files the server holds open below `dir` that have no name (unnamed or unlinked temporaries).
function unnamedOpen(server, dir) {
  const fds = `/proc/${server.child.pid}/fd`;
  const found = [];
  for (const fd of fs.readdirSync(fds)) {
    try {
      const target = fs.readlinkSync(`${fds}/${fd}`);
      if (target.startsWith(`${dir}/`) && target.endsWith(' (deleted)')) found.push(fs.statSync(`${fds}/${fd}`));
    } catch { /* closed meanwhile */ }
  }
  return found;
}

// Under Wine, where no open file is seen from Linux without its name: the server's temporary
// files of `kind` ('upload' or 'zip') in Wine's Temp folder, except those `before` names.
function wineSpills(kind, before = []) {
  const dir = wineTempDir();
  const pattern = kind === 'upload' ? /^vexo-upload-/ : /^\.vexo-zip-/;
  const found = [];
  for (const name of fs.readdirSync(dir)) {
    if (!pattern.test(name) || before.includes(name)) continue;
    try { found.push({ name, size: fs.statSync(path.join(dir, name)).size }); } catch { /* gone meanwhile */ }
  }
  return found;
}

async function until(what, check) {
  for (let i = 0; i < 400 && !check(); i++) await sleep(25);
  assert.ok(check(), what);
}

function connect(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1', () => resolve(sock));
    sock.on('error', reject);
  });
}

test('SIGTERM while an upload and a download are under way: exit 0, nothing left, finished files intact', async () => {
  const tmp = tempDir('vexo-stop-tmp-');
  const finished = crypto.randomBytes(256 << 10);
  const tree = { 'keep.txt': 'kept as it was' };
  // More than the archive's lead over an unread download, so that the producer is still at work.
  for (let i = 0; i < 3; i++) tree[`big/r${i}.bin`] = crypto.randomBytes(16 << 20);
  // Wine would put files of its own in a TMPDIR it is given.
  const vexo = await startVexo({ tree, env: WINE ? {} : { TMPDIR: tmp } });
  // The Windows build spills uploads and archives to its temporary folder, as files deleted when
  // closed (by the system also when the process is killed).
  const earlier = WINE ? wineSpills('upload').concat(wineSpills('zip')).map((f) => f.name) : [];
  const spilled = (kind, dir) => (WINE ? wineSpills(kind, earlier) : unnamedOpen(vexo, dir));
  const socks = [];
  try {
    const upload = multipart([{ name: 'folder', value: '' }, { name: 'file', filename: 'done.bin', content: finished }]);
    assert.equal((await send(vexo, 'POST', '/upload', upload)).status, 201);

    // An upload larger than a request's memory budget, sent in part: its file part spills to an
    // unnamed file on the shared directory's file system, and the rest never comes.
    const part = crypto.randomBytes(40 << 20);
    const slow = multipart([{ name: 'folder', value: '' }, { name: 'file', filename: 'slow.bin', content: Buffer.concat([part, part]) }]);
    const uploader = await connect(vexo.port);
    socks.push(uploader);
    uploader.on('error', () => {});
    uploader.write(`POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ${slow.headers['content-type']}\r\n` +
      `Content-Length: ${slow.headers['content-length']}\r\n\r\n`);
    uploader.write(slow.body.subarray(0, 48 << 20));
    await until('the upload spills to a file', () => spilled('upload', vexo.dir).some((f) => f.size > 0));

    // A download whose client reads nothing.
    const downloader = await connect(vexo.port);
    socks.push(downloader);
    downloader.on('error', () => {});
    downloader.write('GET /downloaddir/big.zip?dir= HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    downloader.pause();
    await until('the archive is being built', () => spilled('zip', tmp).some((f) => f.size > 0));
    const seen = WINE ? [...wineSpills('upload', earlier), ...wineSpills('zip', earlier)] : [];

    await vexo.stop();  // fails unless the exit is 0, in time, with no temporary name left
    assert.deepEqual(fs.readdirSync(vexo.dir).sort(), ['big', 'done.bin', 'keep.txt']);
    assert.equal(fs.readFileSync(path.join(vexo.dir, 'keep.txt'), 'utf8'), 'kept as it was');
    assert.ok(fs.readFileSync(path.join(vexo.dir, 'done.bin')).equals(finished));
    for (let i = 0; i < 3; i++) assert.ok(fs.readFileSync(path.join(vexo.dir, `big/r${i}.bin`)).equals(tree[`big/r${i}.bin`]));
    assert.deepEqual(fs.readdirSync(tmp), []);
    for (const { name } of seen) assert.ok(!fs.existsSync(path.join(wineTempDir(), name)), `${name} left in Wine's Temp`);
  } finally {
    for (const sock of socks) sock.destroy();
    await vexo.stop();
    fs.rmSync(vexo.dir, { recursive: true, force: true });
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
