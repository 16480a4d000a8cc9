// Request bodies cannot make the server hold unbounded memory or disk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startVexo, rawExchange, tempDir, send, multipart, uploadForm, logLine } from './harness.mjs';

const BOUNDARY = 'bodyBoundary';
const MiB = 1024 * 1024;

const form = (fields) => multipart(fields, BOUNDARY);

test('bodies that need no file are refused past 1 MiB (a new text past 10 MiB), before they are read', async () => {
  const vexo = await startVexo({ args: ['--rule=::rw|u:p:rw'], tree: { 'd/': null } });
  try {
    const big = 'v'.repeat(MiB);
    const cases = [
      ['POST', '/session', form({ user: 'u', pwd: big })],
      ['POST', '/do?dowhat=create_dir&filepath=made', form({ pad: big })],
      ['DELETE', '/do?dowhat=delete&filepath=d', form({ pad: big })],
      ['POST', '/newtext?filepath=', form({ text: 'v'.repeat(11 * MiB) })],
      ['GET', '/exist?file=d', form({ pad: big })],
    ];
    for (const [method, p, init] of cases) {
      const r = await send(vexo, method, p, init);
      assert.equal(r.status, 413, `${method} ${p}`);
      assert.equal(r.body, '413 Payload Too Large\n', `${method} ${p}`);
    }
    // Nothing was acted on: not even the values of the query.
    assert.deepEqual(fs.readdirSync(vexo.dir).sort(), ['d']);

    // Declared too large: refused without asking for the body.
    const { text } = await rawExchange(vexo.port,
      `POST /session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=${BOUNDARY}\r\n` +
      `Content-Length: ${2 * MiB}\r\nExpect: 100-continue\r\n\r\n`);
    assert.match(text, /^HTTP\/1\.1 413 Payload Too Large\r\n/);
    assert.ok(!text.includes('100 Continue'));

    // Sent in chunks without a declared length: refused once it passes the limit.
    const chunked = form({ user: 'u', pwd: big }).body;
    const piece = 256 * 1024;
    const chunks = [`POST /session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=${BOUNDARY}\r\n` +
      'Transfer-Encoding: chunked\r\n\r\n'];
    for (let i = 0; i < chunked.length; i += piece) {
      const part = chunked.subarray(i, i + piece);
      chunks.push(Buffer.concat([Buffer.from(`${part.length.toString(16)}\r\n`), part, Buffer.from('\r\n')]));
    }
    const streamed = await rawExchange(vexo.port, null, { chunks });
    assert.match(streamed.text, /^HTTP\/1\.1 413 Payload Too Large\r\n/);

    // Small forms are read as before, and texts as long as a note may be.
    const login = await send(vexo, 'POST', '/session', form({ user: 'u', pwd: 'p' }));
    assert.equal(login.status, 201);
    for (const size of [2 * MiB, 10 * MiB]) {
      const text = 't'.repeat(size - 1) + '\n';
      assert.equal((await send(vexo, 'POST', '/newtext', form({ text, filepath: 'd' }))).status, 201, `${size}`);
      const [saved] = fs.readdirSync(path.join(vexo.dir, 'd'));
      assert.equal(fs.readFileSync(path.join(vexo.dir, 'd', saved), 'utf8'), text);
      fs.rmSync(path.join(vexo.dir, 'd', saved));
    }
  } finally {
    await vexo.stop();
  }
});

const residentBytes = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

// Sends `head`, then `fill` again and again up to `total` bytes as fast as the server takes them.
// Resolves what the server answered, whether it closed, and the server's resident memory while
// the connection was still open.
function flood(server, head, fill, total, localAddress) {
  return new Promise((resolve) => {
    const sock = net.connect({ port: server.port, host: '127.0.0.1', localAddress });
    const piece = Buffer.from(fill.repeat(Math.ceil(64 * 1024 / fill.length)));
    let answer = '';
    let sent = 0;
    let closed = false;
    let timer;
    const finish = () => {
      clearTimeout(timer);
      const resident = residentBytes(server.child.pid);
      sock.destroy();
      resolve({ answer, closed, resident });
    };
    sock.on('data', (d) => { answer += d.toString('latin1'); });
    sock.on('error', () => {});
    sock.on('close', () => { closed = true; finish(); });
    sock.on('connect', () => {
      sock.write(head);
      const pump = () => {
        while (sent < total && !closed) {
          sent += piece.length;
          if (!sock.write(piece)) return sock.once('drain', pump);
        }
        // All sent: give the server a moment to answer, then look.
        timer = setTimeout(finish, 500);
      };
      pump();
    });
  });
}

// Beast's parser waits for a chunk's line end or the trailer's end with no bound of its own.
test('a chunk line, its extensions or the trailer section that never ends is refused, holding little', async () => {
  const vexo = await startVexo({ args: ['--allow=not(127.0.0.2)'] });
  try {
    const head = 'POST /session HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n' +
      `Content-Type: multipart/form-data; boundary=${BOUNDARY}\r\n\r\n`;
    const cases = [
      ['an extension', '1;', 'e'],
      ['a size of leading zeros', '', '0'],
      ['a trailer field', '1\r\na\r\n0\r\nX-Trailer: ', 'e'],
      ['trailer fields without the empty line', '1\r\na\r\n0\r\n', 'X-T: v\r\n'],
      ['an extension from a banned address', '1;', 'e', '127.0.0.2'],
    ];
    const before = residentBytes(vexo.child.pid);
    for (const [what, prefix, fill, from] of cases) {
      const r = await flood(vexo, head + prefix, fill, 32 * MiB, from);
      assert.match(r.answer, /^HTTP\/1\.1 400 Bad Request\r\n/, what);
      assert.ok(r.closed, `${what}: closed`);
      if (!process.env.VEXO_CHECKED_BUILD) {
        // Nowhere near the 32 MiB sent (AddressSanitizer's quarantine makes this meaningless).
        assert.ok(r.resident - before < 8 * MiB, `${what}: grew by ${Math.round((r.resident - before) / MiB)} MiB`);
      }
    }
    // Extensions and trailers that end are read as ever.
    const body = form({ user: 'nobody', pwd: 'x' }).body;
    const ok = await rawExchange(vexo.port, `${head}${body.length.toString(16)};name=value\r\n${body}\r\n0\r\nX-Trailer: t\r\n\r\n`);
    assert.match(ok.text, /^HTTP\/1\.1 404 /);
  } finally {
    await vexo.stop();
  }
});

// Mounts a small tmpfs, so that the disk really fills; needs the right to mount.
function mountSmallDisk(dir, mebibytes) {
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${mebibytes}m`, 'tmpfs', dir], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const freeBytes = (dir) => Number(fs.statfsSync(dir).bavail) * Number(fs.statfsSync(dir).bsize);

test('a full disk fails uploads of every size with 500 and its log line; spilling keeps a reserve', async (t) => {
  const dir = tempDir();
  if (!mountSmallDisk(dir, 128)) {
    t.skip('cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN): full-disk uploads not tried');
    return;
  }
  let vexo;
  try {
    vexo = await startVexo({ dir, env: { VEXO_DISK_RESERVE: '64' } });
    const upload = (name, bytes) =>
      send(vexo, 'POST', '/upload', uploadForm('', name, Buffer.alloc(bytes, 1)));
    const failed = async (r, name) => {
      assert.equal(r.status, 500, name);
      assert.equal(r.body, '{"error":"internal server error"}', name);
      await logLine(vexo, new RegExp(`\\| Write to ${path.join(dir, name)} fail: No space left on device\\n`));
    };

    // Spilled content stops short of the reserve: the upload fails, the reserve stays free.
    await failed(await upload('huge.bin', 100 * MiB), 'huge.bin');
    assert.ok(freeBytes(dir) >= 64 * MiB);
    // What fits beside the reserve is stored.
    assert.equal((await upload('fits.bin', 40 * MiB)).status, 201);
    assert.equal(fs.statSync(path.join(dir, 'fits.bin')).size, 40 * MiB);

    // Fill the disk to the brim: a small upload (kept in memory) and a large one (spilled) both
    // fail the same way.
    fs.writeFileSync(path.join(dir, 'filler'), Buffer.alloc(freeBytes(dir), 2));
    await failed(await upload('small.bin', MiB), 'small.bin');
    await failed(await upload('large.bin', 40 * MiB), 'large.bin');
    assert.deepEqual(fs.readdirSync(dir).sort(), ['filler', 'fits.bin']);
  } finally {
    if (vexo) await vexo.stop();
    execFileSync('umount', ['-l', dir]);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Each connection sends a form body and fetches a 64 KiB file, then stays open and idle: what it
// keeps between requests must be small, or thousands of such connections take gigabytes.
test('idle connections keep little memory after bodies and files', async (t) => {
  // AddressSanitizer holds freed memory in quarantine: resident memory says nothing there.
  if (process.env.VEXO_CHECKED_BUILD) return t.skip('resident memory is not measured on the checked build');
  const vexo = await startVexo({ tree: { 'f.bin': Buffer.alloc(60 * 1024, 3) } });
  const sockets = [];
  try {
    const COUNT = 1500;
    // Not a login: logins from one address are slowed after a few failures.
    const { body } = form({ dowhat: 'none', filepath: 'x'.repeat(60 * 1024) });
    const before = residentBytes(vexo.child.pid);
    const one = () => new Promise((resolve, reject) => {
      const sock = net.connect(vexo.port, '127.0.0.1');
      sockets.push(sock);
      let got = '';
      sock.on('error', reject);
      sock.on('data', (d) => {
        got += d.toString('latin1');
        // The refusal's 400 and then the whole file.
        if (got.includes('HTTP/1.1 200 OK') && got.length >= 60 * 1024 + 300) resolve();
      });
      sock.write(Buffer.concat([Buffer.from(`DELETE /do HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=${BOUNDARY}\r\n` +
        `Content-Length: ${body.length}\r\n\r\n`), body, Buffer.from('GET /shared/f.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')]));
    });
    for (let i = 0; i < COUNT; i += 100) await Promise.all(Array.from({ length: 100 }, one));
    const grown = residentBytes(vexo.child.pid) - before;
    // Far below the 128 KiB each kept between requests when every read buffer stayed large.
    assert.ok(grown < COUNT * 40 * 1024, `grew by ${Math.round(grown / 1024 / 1024)} MiB`);
  } finally {
    for (const s of sockets) s.destroy();
    await vexo.stop();
  }
});
