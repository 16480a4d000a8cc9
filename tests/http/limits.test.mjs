import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { BIN, freePort, tempDir, writeTree } from './harness.mjs';

function openConnection(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1', () => resolve(sock));
    sock.on('error', reject);
  });
}

function ask(sock, path) {
  return new Promise((resolve) => {
    let data = '';
    const onData = (d) => {
      data += d;
      if (data.includes('\r\n\r\n') && data.endsWith('hi')) { sock.off('data', onData); resolve(data); }
    };
    sock.on('data', onData);
    sock.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
  });
}

test('running out of descriptors delays new connections without dropping open ones', async () => {
  const dir = tempDir();
  writeTree(dir, { 'a.txt': 'hi' });
  const port = await freePort();
  // A hard limit of 32 descriptors: the server can hold only a couple of dozen connections.
  const child = spawn('prlimit', ['--nofile=32:32', BIN, `--path=${dir}`, `--port=${port}`], { stdio: 'ignore' });
  try {
    for (let i = 0; i < 200; i++) {
      const ok = await openConnection(port).then((s) => { s.destroy(); return true; }, () => false);
      if (ok) break;
      await new Promise((r) => setTimeout(r, 25));
    }
    const first = await openConnection(port);
    assert.match(await ask(first, '/shared/a.txt'), /^HTTP\/1\.1 200 OK/);
    // Far more connections than descriptors: the kernel queues them while accept backs off.
    const crowd = await Promise.all(Array.from({ length: 60 }, () => openConnection(port)));
    await new Promise((r) => setTimeout(r, 300));
    // The connection opened before the crowd is still served.
    assert.match(await ask(first, '/shared/a.txt'), /^HTTP\/1\.1 200 OK/);
    // Once the crowd leaves, waiting connections are accepted and served again.
    const late = crowd.pop();
    for (const s of crowd) s.destroy();
    assert.match(await ask(late, '/shared/a.txt'), /^HTTP\/1\.1 200 OK/);
    late.destroy();
    first.destroy();
    assert.equal(child.exitCode, null, 'the server is still running');
  } finally {
    child.kill('SIGKILL');
  }
});
