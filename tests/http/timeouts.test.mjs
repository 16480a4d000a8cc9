// Connections that keep the server waiting are closed after short time-outs set for the test;
// slow transfers that keep moving are never cut.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startVexo, runVexo, tempDir, sleep, soon, send } from './harness.mjs';

const BIG = 32 * 1024 * 1024;  // more than the loopback socket buffers hold
const BOUNDARY = 'timeoutBoundary';

let vexo;
before(async () => {
  vexo = await startVexo({
    tree: { 'a.txt': 'hello', 'in/': null },
    env: { VEXO_HEAD_TIMEOUT: '1', VEXO_IDLE_TIMEOUT: '1', VEXO_PROGRESS_TIMEOUT: '1.5' },
  });
  fs.writeFileSync(path.join(vexo.dir, 'big.bin'), Buffer.alloc(BIG, 7));
});
after(() => vexo.stop());

// A raw connection that records what arrives and whether the server closed it.
function connect() {
  return new Promise((resolve, reject) => {
    const sock = net.connect(vexo.port, '127.0.0.1');
    const chunks = [];
    const conn = { sock, length: 0, received: () => Buffer.concat(chunks) };
    conn.ended = new Promise((r) => sock.on('close', r));
    sock.on('data', (d) => { chunks.push(d); conn.length += d.length; });
    sock.on('error', () => {});
    sock.once('connect', () => resolve(conn));
    sock.once('error', reject);
  });
}

// Waits for the server to close the connection, giving up (and failing) after a while.
const closedByServer = (conn, label) => soon(conn.ended, label, 15000);

// On a connection of its own: a kept-alive one from an earlier call may be closing for being
// idle, with the short idle time-out of this file, just as the next request goes out on it.
async function servedMeanwhile() {
  const r = await send(vexo, 'GET', '/shared/a.txt');
  assert.equal(r.body, 'hello');
}

test('silent, slow-head and idle connections are closed while others are served', async () => {
  const silent = await connect();
  const slowHead = await connect();
  slowHead.sock.write('GET /shared/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n');
  const dripping = setInterval(() => slowHead.sock.write('X-Drip: 1\r\n'), 200);
  const idle = await connect();
  idle.sock.write('GET /shared/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
  try {
    await servedMeanwhile();
    await closedByServer(silent, 'silent');
    assert.equal(silent.length, 0);
    await closedByServer(slowHead, 'slow head');
    assert.match(slowHead.received().toString(), /^HTTP\/1\.1 408 Request Timeout\r\n/);
    await closedByServer(idle, 'idle');
    assert.match(idle.received().toString(), /^HTTP\/1\.1 200 OK\r\n[^]*hello$/);
    await servedMeanwhile();
  } finally {
    clearInterval(dripping);
  }
});

function uploadHead(length) {
  return `POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=${BOUNDARY}\r\n` +
    `Content-Length: ${length}\r\n\r\n`;
}
function uploadBody(name, content) {
  return `--${BOUNDARY}\r\nContent-Disposition: form-data; name="folder"\r\n\r\nin\r\n` +
    `--${BOUNDARY}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\n\r\n${content}\r\n` +
    `--${BOUNDARY}--\r\n`;
}

test('a stalled body is cut; a slow one that keeps moving is not', async () => {
  const stalled = await connect();
  const stalledBody = uploadBody('stalled.txt', 'x'.repeat(1000));
  stalled.sock.write(uploadHead(stalledBody.length) + stalledBody.slice(0, 300));
  await closedByServer(stalled, 'stalled body');
  assert.equal(stalled.length, 0);

  // Several times longer than every time-out in all, but never a second without a byte.
  const slow = await connect();
  const content = 'y'.repeat(40);
  const body = uploadBody('slow.txt', content);
  slow.sock.write(uploadHead(body.length));
  for (let i = 0; i < body.length; i += 30) {
    slow.sock.write(body.slice(i, i + 30));
    await sleep(250);
  }
  await closedByServer(slow, 'answered and idle');
  assert.match(slow.received().toString(), /^HTTP\/1\.1 201 Created\r\n/);
  assert.equal(fs.readFileSync(path.join(vexo.dir, 'in/slow.txt'), 'utf8'), content);
});

test('a download the client stops reading is cut; one it reads slowly is completed', async () => {
  const stopped = await connect();
  stopped.sock.pause();
  stopped.sock.write('GET /shared/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
  await sleep(4000);  // well past the no-progress time-out
  stopped.sock.resume();
  await closedByServer(stopped, 'stopped reader');
  assert.ok(stopped.length < BIG, `got ${stopped.length} bytes`);

  const slow = await connect();
  slow.sock.write('GET /shared/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n');
  let pausedAt = 0;
  slow.sock.on('data', () => {
    // A rest shorter than the time-out after every 4 MiB.
    if (slow.length - pausedAt < 4 * 1024 * 1024) return;
    pausedAt = slow.length;
    slow.sock.pause();
    setTimeout(() => slow.sock.resume(), 600);
  });
  await closedByServer(slow, 'slow reader');
  const text = slow.received();
  const headEnd = text.indexOf('\r\n\r\n') + 4;
  assert.match(text.subarray(0, headEnd).toString(), /^HTTP\/1\.1 200 OK\r\n/);
  assert.equal(text.length - headEnd, BIG);
});

test('a malformed time-out or reserve stops the start', async () => {
  for (const [name, value] of [['VEXO_HEAD_TIMEOUT', 'soon'], ['VEXO_IDLE_TIMEOUT', '0'],
    ['VEXO_PROGRESS_TIMEOUT', '-1'], ['VEXO_DISK_RESERVE', '1.5']]) {
    const r = await runVexo([`--path=${tempDir()}`, '--port=0'], { env: { [name]: value } });
    assert.equal(r.code, 1, name);
    assert.match(r.stderr, new RegExp(`^${name}="${value.replace('.', '\\.')}" is not a `), name);
    assert.equal(r.stdout, '', name);
  }
});
