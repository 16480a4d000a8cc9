import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { BIN, freePort, tempDir, writeTree, sleep, soon } from './harness.mjs';

// Every soon() below gives up far sooner than the 30 s head time-out would free any descriptor by
// itself.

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

test('running out of descriptors closes the longest-idle connections to admit new clients', async () => {
  const dir = tempDir();
  writeTree(dir, { 'a.txt': 'hi' });
  const port = await freePort();
  // A hard limit of 32 descriptors: the server can hold only a few connections at once.
  const child = spawn('prlimit', ['--nofile=32:32', BIN, `--path=${dir}`, `--port=${port}`], { stdio: 'ignore' });
  try {
    for (let i = 0; i < 200; i++) {
      const ok = await openConnection(port).then((s) => { s.destroy(); return true; }, () => false);
      if (ok) break;
      await sleep(25);
    }
    const first = await openConnection(port);
    const firstClosed = new Promise((r) => first.on('close', r));
    assert.match(await ask(first, '/shared/a.txt'), /^HTTP\/1\.1 200 OK/);
    // Far more connections than descriptors, idle, with heads begun and with bodies stalled: room
    // is made by closing those that have waited longest, so clients that ask are served, however
    // many came before them.
    const crowd = [];
    for (let round = 0; round < 20; round++) {
      const [idle, head, body] = await Promise.all([0, 1, 2].map(() => openConnection(port)));
      head.write('GET /shared/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n');
      body.write('POST /session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n' +
        'Content-Type: application/x-www-form-urlencoded\r\n\r\nuser=u');
      crowd.push(idle, head, body);
    }
    for (const s of crowd) s.on('error', () => {});
    const late = await Promise.all(Array.from({ length: 8 }, () => openConnection(port)));
    const answers = await soon(Promise.all(late.map((s) => ask(s, '/shared/a.txt'))), 'late clients');
    for (const answer of answers) assert.match(answer, /^HTTP\/1\.1 200 OK/);
    // The connection idle since before the crowd came was among the first to go.
    await soon(firstClosed, 'first connection closed');
    for (const s of [...late, ...crowd]) s.destroy();
    assert.equal(child.exitCode, null, 'the server is still running');
  } finally {
    child.kill('SIGKILL');
  }
});
