// Peers that read slowly are served to the end, however long a single write waits for room; only
// a peer that takes nothing for the whole progress time-out is cut.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';
import { startVexo, onWine } from './harness.mjs';

const MiB = 1024 * 1024;
// Short, so that a write waiting for room in a socket buffer of some MiB that a slow reader drains
// outlasts it several times over.
const TIMEOUT_S = 1;
const FILE_BYTES = 24 * MiB;

// The reader runs in Python, which can fix its socket's receive buffer: left to the kernel, the
// buffer of a loopback socket grows to tens of MiB, and the kernel announces room only in steps of
// a sixteenth of it, which at a slow pace come further apart than the time-out. With 256 KiB the
// steps come every few hundredths of a second, while the server's own send buffer of some MiB still
// takes several time-outs to drain.
const READER = `
import json, socket, sys, time
port, path, rate, slow = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), float(sys.argv[4]) / 1000
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
s.connect(('127.0.0.1', port))
s.sendall(('GET %s HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n' % path).encode())
start = time.monotonic()
got, head, body, tail = 0, b'', 0, b''
while True:
    now = time.monotonic()
    if now - start < slow:
        due = rate * (now - start) - got
        if due < 1:
            time.sleep(min(0.02, slow - (now - start)))
            continue
        want = int(min(due, 65536))
    else:
        want = 1 << 20
    try:
        d = s.recv(want)
    except ConnectionResetError:
        break
    if not d:
        break
    got += len(d)
    if b'\\r\\n\\r\\n' not in head:
        head += d
        at = head.find(b'\\r\\n\\r\\n')
        if at < 0:
            continue
        d = head[at + 4:]
        head = head[:at + 4]
    body += len(d)
    tail = (tail + d)[-5:]
print(json.dumps({'head': head.decode('latin1'), 'body': body, 'tail': tail.decode('latin1')}))
`;

// Sends a GET for `path` (the server closes after answering it) and reads the answer at about
// `rate` bytes a second for `slowMs`, reading nothing at all when `rate` is 0, then as fast as it
// comes. Resolves, once the server has closed, the answer's head and how many bytes followed it.
function readSlowly(port, path, { rate, slowMs }) {
  return new Promise((resolve, reject) => {
    const child = spawn('python3', ['-c', READER, String(port), path, String(rate), String(slowMs)]);
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) reject(new Error(`reader exited ${code}: ${err}`));
      else resolve(JSON.parse(out));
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
    const next = await readSlowly(vexo.port, '/shared/big.bin', { rate: 1e12, slowMs: 0 });
    assert.equal(next.body, FILE_BYTES);
  } finally {
    await vexo.stop();
  }
});
