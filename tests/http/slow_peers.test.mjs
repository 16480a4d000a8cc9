// Peers that read slowly are served to the end, however long a single write waits for room; only
// a peer that takes nothing for the whole progress time-out is cut.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import { startVexo, onWine } from './harness.mjs';

const MiB = 1024 * 1024;
// Short, so that a write waiting for room in a socket buffer of some MiB that a slow reader drains
// outlasts it several times over.
const TIMEOUT_S = 1;
const FILE_BYTES = 24 * MiB;

// Sends `request` (the server closes after answering it) and reads the answer at about `rate`
// bytes a second for `slowMs`, reading nothing at all when `rate` is 0, then as fast as it comes.
// Resolves, once the server has closed, the answer's head and how many bytes followed it.
function readSlowly(port, path, { rate, slowMs }) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let head = Buffer.alloc(0);
    let body = 0;
    let tail = Buffer.alloc(0);
    let fast = false;
    const start = Date.now();
    const fastTimer = setTimeout(() => { fast = true; sock.resume(); }, slowMs);
    sock.on('error', reject);
    sock.on('connect', () => {
      sock.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`);
      if (rate === 0 && !fast) sock.pause();
    });
    sock.on('data', (d) => {
      if (body === 0 && !head.includes('\r\n\r\n')) {
        head = Buffer.concat([head, d]);
        const at = head.indexOf('\r\n\r\n');
        if (at < 0) return;
        d = head.subarray(at + 4);
        head = head.subarray(0, at + 4);
      }
      body += d.length;
      tail = Buffer.concat([tail, d]).subarray(-5);
      if (fast) return;
      // Ahead of the rate: read nothing until those bytes are due.
      const wait = start + ((head.length + body) / rate) * 1000 - Date.now();
      if (wait > 0) {
        sock.pause();
        setTimeout(() => { if (!fast && !sock.destroyed) sock.resume(); }, wait);
      }
    });
    sock.on('close', () => {
      clearTimeout(fastTimer);
      resolve({ head: head.toString('latin1'), body, tail: tail.toString('latin1') });
    });
  });
}

const incompressible = crypto.randomBytes(FILE_BYTES);

test('a reader slower than the socket buffers gets the whole file and the whole archive', { skip: onWine('Wine lacks SIO_TCP_INFO, so a write to a slow reader keeps its deadline alone') }, async () => {
  const vexo = await startVexo({
    tree: { 'big.bin': incompressible, 'pack/big.bin': incompressible },
    env: { VEXO_PROGRESS_TIMEOUT: String(TIMEOUT_S) },
  });
  try {
    // The reader's kernel announces room in steps of a sixteenth of its buffer: at this pace each
    // step comes well within the time-out, while a third of the server's buffer takes several.
    const slow = { rate: 384 * 1024, slowMs: 6000 };
    const file = await readSlowly(vexo.port, '/shared/big.bin', slow);
    assert.match(file.head, /^HTTP\/1\.1 200 OK\r\n/);
    assert.equal(file.body, FILE_BYTES, 'the whole file');

    const zip = await readSlowly(vexo.port, '/downloaddir/pack.zip', slow);
    assert.match(zip.head, /^HTTP\/1\.1 200 OK\r\n/);
    assert.ok(zip.body > FILE_BYTES, `${zip.body} bytes of the archive`);
    assert.equal(zip.tail, '0\r\n\r\n', 'the chunked stream ended');
  } finally {
    await vexo.stop();
  }
});

test('a reader that takes nothing for the progress time-out is cut', async () => {
  const vexo = await startVexo({
    tree: { 'big.bin': incompressible },
    env: { VEXO_PROGRESS_TIMEOUT: String(TIMEOUT_S) },
  });
  try {
    const stalled = await readSlowly(vexo.port, '/shared/big.bin', { rate: 0, slowMs: 4000 });
    assert.match(stalled.head, /^HTTP\/1\.1 200 OK\r\n/);
    assert.ok(stalled.body < FILE_BYTES, `cut after ${stalled.body} bytes`);
    // The next reader is served as ever.
    const next = await readSlowly(vexo.port, '/shared/big.bin', { rate: Infinity, slowMs: 0 });
    assert.equal(next.body, FILE_BYTES);
  } finally {
    await vexo.stop();
  }
});
