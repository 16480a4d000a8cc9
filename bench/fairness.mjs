// Measures how fairly vexo shares its login throttle, its file-work pool and its archive producers
// between clients that play unfair and one that plays fair, all on loopback (the clients use
// different addresses of 127.0.0.0/8). Prints one line per measurement.
//   VEXO_BIN=build/vexo node bench/fairness.mjs [scenario ...]
// Scenarios: game, abandoned, heavy, stop, listings, listmem, zips (default: all).
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const BIN = process.env.VEXO_BIN || path.resolve(import.meta.dirname, '../build/vexo');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function start(args, setup) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vexo-fair-'));
  if (setup) setup(dir);
  const port = await freePort();
  const child = spawn(BIN, [`--path=${dir}`, `--port=${port}`, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  child.stderr.on('data', () => {});
  for (let i = 0; i < 200; i++) {
    const ok = await new Promise((r) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); r(true); });
      s.on('error', () => r(false));
    });
    if (ok) break;
    await sleep(25);
  }
  return {
    port, dir, child,
    rssMiB() {
      const status = fs.readFileSync(`/proc/${child.pid}/status`, 'utf8');
      return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
    },
    fds() { return fs.readdirSync(`/proc/${child.pid}/fd`).length; },
    async stop() {
      const t0 = Date.now();
      const exited = new Promise((r) => child.once('close', r));
      child.kill('SIGTERM');
      const late = sleep(150_000).then(() => 'late');
      const outcome = await Promise.race([exited, late]);
      if (outcome === 'late') { child.kill('SIGKILL'); await exited; }
      fs.rmSync(dir, { recursive: true, force: true });
      return outcome === 'late' ? 'more than 150 (killed)' : ((Date.now() - t0) / 1000).toFixed(1);
    },
  };
}

function loginBody(user, pwd, pad = 0) {
  const b = 'fairBoundary';
  let text = `--${b}\r\nContent-Disposition: form-data; name="user"\r\n\r\n${user}\r\n` +
    `--${b}\r\nContent-Disposition: form-data; name="pwd"\r\n\r\n${pwd}\r\n`;
  if (pad) text += `--${b}\r\nContent-Disposition: form-data; name="pad"\r\n\r\n${'p'.repeat(pad)}\r\n`;
  text += `--${b}--\r\n`;
  const body = Buffer.from(text);
  return { body, headers: { 'content-type': `multipart/form-data; boundary=${b}`, 'content-length': body.length } };
}

function request(server, method, p, { headers = {}, body, localAddress, agent = false, timeoutMs = 0 } = {}) {
  return new Promise((resolve) => {
    const t0 = performance.now();
    const req = http.request({ host: '127.0.0.1', port: server.port, method, path: p, headers, agent, localAddress }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), ms: performance.now() - t0 }));
    });
    if (timeoutMs) req.setTimeout(timeoutMs, () => { req.destroy(); resolve({ status: 'timeout', ms: performance.now() - t0 }); });
    req.on('error', (e) => resolve({ status: e.code || 'error', ms: performance.now() - t0 }));
    req.end(body);
  });
}

// Raw connections that send a request and then read nothing (or close at once).
function rawRequest(port, head, { body, localAddress, close = false } = {}) {
  return new Promise((resolve) => {
    const sock = net.connect({ port, host: '127.0.0.1', localAddress }, () => {
      sock.write(head);
      if (body) sock.write(body);
      if (close) setTimeout(() => { sock.destroy(); resolve(null); }, 20);
      else resolve(sock);
    });
    sock.on('error', () => {});
    if (!close) sock.pause();
  });
}

async function fill(dir, sub, count, bytes = 0) {
  fs.mkdirSync(path.join(dir, sub), { recursive: true });
  const content = Buffer.alloc(bytes, 'x');
  for (let i = 0; i < count; i++) fs.writeFileSync(path.join(dir, sub, `f${String(i).padStart(6, '0')}.txt`), content);
}

const scenarios = {
  // An attacker with an account of his own: four guesses at another account, then his own login.
  async game() {
    const vexo = await start(['--rule=alice:right:rw|mallory:mine:rw']);
    const alice = loginBody('alice', 'wrong');
    const mallory = loginBody('mallory', 'mine');
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    let guesses = 0;
    const until = Date.now() + 10_000;
    while (Date.now() < until) {
      for (let i = 0; i < 4 && Date.now() < until; i++) {
        const r = await request(vexo, 'POST', '/session', { ...alice, agent, timeoutMs: 15_000 });
        if (r.status === 404) guesses++;
      }
      await request(vexo, 'POST', '/session', { ...mallory, agent, timeoutMs: 15_000 });
    }
    agent.destroy();
    console.log(`game: ${guesses} guesses judged at another account in 10 s (${(guesses / 10).toFixed(1)}/s)`);
    await vexo.stop();
  },
  // 200 attempts closed by their client, then the owner's right password from the same address.
  async abandoned() {
    const vexo = await start(['--rule=alice:right:rw']);
    const wrong = loginBody('alice', 'wrong');
    for (let i = 0; i < 5; i++) await request(vexo, 'POST', '/session', wrong);
    const head = `POST /session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ${wrong.headers['content-type']}\r\nContent-Length: ${wrong.body.length}\r\n\r\n`;
    await Promise.all(Array.from({ length: 200 }, () => rawRequest(vexo.port, head, { body: wrong.body, close: true })));
    await sleep(200);
    const right = loginBody('alice', 'right');
    const r = await request(vexo, 'POST', '/session', { ...right, timeoutMs: 90_000 });
    console.log(`abandoned: after 200 abandoned attempts the right password got ${r.status}` +
      `${r.headers?.['retry-after'] ? ` (Retry-After ${r.headers['retry-after']})` : ''} after ${(r.ms / 1000).toFixed(1)} s`);
    if (r.status !== 201) {
      const again = await request(vexo, 'POST', '/session', { ...right, timeoutMs: 90_000 });
      console.log(`abandoned: asked again, it got ${again.status} after ${(again.ms / 1000).toFixed(1)} s more`);
    }
    await vexo.stop();
  },
  // 400 attempts of 1 MB each, closed by their clients; then what the server holds.
  async heavy() {
    const vexo = await start(['--rule=alice:right:rw']);
    const wrong = loginBody('alice', 'wrong');
    for (let i = 0; i < 5; i++) await request(vexo, 'POST', '/session', wrong);
    const big = loginBody('alice', 'wrong', (1 << 20) - 400);
    const head = `POST /session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ${big.headers['content-type']}\r\nContent-Length: ${big.body.length}\r\n\r\n`;
    const before = vexo.rssMiB();
    for (let i = 0; i < 400; i += 50)
      await Promise.all(Array.from({ length: 50 }, () => rawRequest(vexo.port, head, { body: big.body, close: true })));
    await sleep(3000);
    console.log(`heavy: 400 abandoned 1 MB attempts: resident ${before.toFixed(0)} -> ${vexo.rssMiB().toFixed(0)} MiB, ${vexo.fds()} descriptors`);
    console.log(`heavy: SIGTERM then took ${await vexo.stop()} s`);
  },
  // 40 attempts that wait for their turn with their clients still there; then SIGTERM.
  async stop() {
    const vexo = await start(['--rule=alice:right:rw']);
    const wrong = loginBody('alice', 'wrong');
    for (let i = 0; i < 5; i++) await request(vexo, 'POST', '/session', wrong);
    const head = `POST /session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ${wrong.headers['content-type']}\r\nContent-Length: ${wrong.body.length}\r\n\r\n`;
    const socks = await Promise.all(Array.from({ length: 40 }, () => rawRequest(vexo.port, head, { body: wrong.body })));
    await sleep(500);
    console.log(`stop: SIGTERM with 40 waiting attempts took ${await vexo.stop()} s`);
    for (const s of socks) s.destroy();
  },
  // One client with 600 unread listings of a 10,000-file folder; another lists a tiny folder.
  async listings() {
    const vexo = await start([], (dir) => { fill(dir, 'big', 10_000); fill(dir, 'tiny', 2); });
    const head = 'GET /do?dowhat=list&filepath=big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n';
    const socks = [];
    for (let i = 0; i < 600; i += 100)
      socks.push(...await Promise.all(Array.from({ length: 100 }, () => rawRequest(vexo.port, head, { localAddress: '127.0.0.2' }))));
    const times = [];
    for (let i = 0; i < 5; i++) {
      const r = await request(vexo, 'GET', '/do?dowhat=list&filepath=tiny', { localAddress: '127.0.0.3', timeoutMs: 90_000 });
      times.push(r.status === 200 ? (r.ms / 1000).toFixed(2) : r.status);
      await sleep(200);
    }
    console.log(`listings: tiny listing beside 600 unread listings of 10,000 files: ${times.join(', ')} s; resident ${vexo.rssMiB().toFixed(0)} MiB`);
    for (const s of socks) s.destroy();
    await vexo.stop();
  },
  // 120 unread listings of a 100,000-file folder: what the server holds.
  async listmem() {
    const vexo = await start([], (dir) => fill(dir, 'huge', 100_000));
    const head = 'GET /do?dowhat=list&filepath=huge HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n';
    const before = vexo.rssMiB();
    const socks = await Promise.all(Array.from({ length: 120 }, () => rawRequest(vexo.port, head, { localAddress: '127.0.0.2' })));
    let peak = 0;
    for (let i = 0; i < 180; i++) { peak = Math.max(peak, vexo.rssMiB()); await sleep(250); }
    const r = await request(vexo, 'GET', '/do?dowhat=list&filepath=', { localAddress: '127.0.0.3', timeoutMs: 90_000 });
    console.log(`listmem: 120 unread listings of 100,000 files: resident ${before.toFixed(0)} -> peak ${peak.toFixed(0)} MiB in 45 s; another client's root listing ${r.status} in ${(r.ms / 1000).toFixed(2)} s`);
    for (const s of socks) s.destroy();
    await vexo.stop();
  },
  // Four clients start big directory downloads and read nothing; a fifth downloads a tiny one.
  async zips() {
    const vexo = await start([], (dir) => {
      fs.mkdirSync(path.join(dir, 'big'));
      for (let i = 0; i < 3; i++) fs.writeFileSync(path.join(dir, 'big', `r${i}.bin`), crypto.randomBytes(16 << 20));
      fs.mkdirSync(path.join(dir, 'tiny'));
      fs.writeFileSync(path.join(dir, 'tiny', 'a.txt'), 'a');
    });
    const socks = [];
    for (let i = 0; i < 4; i++)
      socks.push(await rawRequest(vexo.port, 'GET /downloaddir/big.zip?dir= HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n', { localAddress: `127.0.0.${10 + i}` }));
    await sleep(3000);
    const times = [];
    for (let i = 0; i < 3; i++) {
      const r = await request(vexo, 'GET', '/downloaddir/tiny.zip?dir=', { localAddress: '127.0.0.20', timeoutMs: 120_000 });
      times.push(r.status === 200 ? `${(r.ms / 1000).toFixed(2)} s (${r.body.length} bytes)` : r.status);
    }
    console.log(`zips: tiny ZIP beside 4 unread big downloads: ${times.join(', ')}`);
    for (const s of socks) s.destroy();
    await vexo.stop();
  },
};

const wanted = process.argv.slice(2);
for (const name of wanted.length ? wanted : Object.keys(scenarios)) await scenarios[name]();
