// Starts the real vexo binary on a free loopback port with a temporary shared directory.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const BIN = process.env.VEXO_BIN || path.resolve(import.meta.dirname, '../../build/vexo');

// The Windows build (VEXO_BIN ending in .exe, or VEXO_WINE=1) runs under Wine, in a Wine prefix of
// its own (WINEPREFIX, else build-windows/wineprefix, made on first use), with paths given as
// Wine's Z: drive sees them. A test that cannot hold there skips with `skip: onWine('reason')`.
export const WINE = process.env.VEXO_WINE === '1' || BIN.toLowerCase().endsWith('.exe');
const WINE_ENV = WINE ? {
  WINEPREFIX: process.env.WINEPREFIX || path.resolve(import.meta.dirname, '../../build-windows/wineprefix'),
  WINEDEBUG: '-all',
  WINEDLLOVERRIDES: 'mscoree,mshtml=',
} : {};
export const onWine = (reason) => (WINE ? `under Wine: ${reason}` : false);
// Where the Windows build keeps its temporary files under Wine: the prefix's own Temp folder, which
// Wine names in its registry whatever TMPDIR, TMP or TEMP say.
export const wineTempDir = () => path.join(WINE_ENV.WINEPREFIX, 'drive_c/users', os.userInfo().username, 'Temp');
// `p` as the server is given it: under Wine, the Z: drive's spelling of the same file.
export const serverPath = (p) => (WINE ? `Z:${path.resolve(p).replaceAll('/', '\\')}` : p);
// The command that runs the server with `args`.
export function serverCommand(args) {
  return WINE ? ['wine', [BIN, ...args]] : [BIN, args];
}

// Makes the prefix once: the first test file to need it does, the others wait for it.
function prepareWinePrefix() {
  const prefix = WINE_ENV.WINEPREFIX;
  const ready = path.join(prefix, 'system.reg');
  if (fs.existsSync(ready)) return;
  fs.mkdirSync(path.dirname(prefix), { recursive: true });
  const lock = `${prefix}.lock`;
  let mine = false;
  try { fs.mkdirSync(lock); mine = true; } catch { /* another test file makes it */ }
  if (mine) {
    try {
      execFileSync('wineboot', ['-i'], { env: { ...process.env, ...WINE_ENV }, stdio: 'ignore' });
      execFileSync('wineserver', ['-w'], { env: { ...process.env, ...WINE_ENV }, stdio: 'ignore' });
    } finally {
      fs.rmSync(lock, { recursive: true, force: true });
    }
    return;
  }
  const wait = new Int32Array(new SharedArrayBuffer(4));
  for (let i = 0; i < 1200 && fs.existsSync(lock); i++) Atomics.wait(wait, 0, 0, 100);
}
if (WINE) prepareWinePrefix();

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function tempDir(prefix = 'vexo-test-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Writes a tree given as { 'a/b.txt': 'content', 'empty/': null }.
export function writeTree(root, tree) {
  for (const [name, content] of Object.entries(tree)) {
    const full = path.join(root, name);
    if (name.endsWith('/')) {
      fs.mkdirSync(full, { recursive: true });
    } else {
      fs.mkdirSync(path.dirname(full), { recursive: true });
      fs.writeFileSync(full, content);
    }
  }
}

function waitForPort(port, child, deadlineMs = 10000) {
  const start = Date.now();
  return new Promise((resolve, reject) => {
    const attempt = () => {
      if (child.exitCode !== null) return reject(new Error(`vexo exited with ${child.exitCode}`));
      const sock = net.connect(port, '127.0.0.1');
      sock.once('connect', () => { sock.destroy(); resolve(); });
      sock.once('error', () => {
        sock.destroy();
        if (Date.now() - start > deadlineMs) return reject(new Error('vexo did not start listening'));
        setTimeout(attempt, 25);
      });
    };
    attempt();
  });
}

// Resolves with the exit code (or signal) once `child` has ended and its output has been read.
// Under Wine, the helper processes a program starts for the prefix may keep its output pipes open
// long after it has ended: there, the end is the exit, with a moment for the pipes to drain.
export function childEnded(child) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (code, signal) => { if (!done) { done = true; resolve(code ?? signal); } };
    child.once('close', finish);
    if (WINE) child.once('exit', (code, signal) => setTimeout(() => finish(code, signal), 300));
  });
}

// Runs vexo with args to completion (for start-up failures, --help and the like).
export function runVexo(args, { cwd, env } = {}) {
  return new Promise((resolve) => {
    const [command, argv] = serverCommand(args);
    const child = spawn(command, argv, { cwd, env: { ...process.env, ...WINE_ENV, ...env } });
    let stdout = '', stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    childEnded(child).then((code) => resolve({ code, stdout, stderr }));
  });
}

// A server told to stop has its grace period (5 s) for answers under way, then ends the rest.
const STOP_WAIT_MS = 10000;

// The names the server gives its temporary files (spilled upload parts where the file system has
// no unnamed files, hidden upload names, archive spills, the start-up probe), found in `dir` and,
// with `deep`, in the directories below it (links are not followed).
function strayTemporaries(dir, deep) {
  const found = [];
  const visit = (at) => {
    let entries;
    try { entries = fs.readdirSync(at, { withFileTypes: true }); } catch { return; }
    for (const entry of entries) {
      if (/^\.?vexo-(upload|zip|probe)-/.test(entry.name)) found.push(path.join(at, entry.name));
      else if (deep && entry.isDirectory()) visit(path.join(at, entry.name));
    }
  };
  if (dir) visit(dir);
  return found;
}

// The free port is only free when it is picked: another program may take it before the server
// listens, and the server then stops with exit 2. Such a start is tried again on a new port.
const START_ATTEMPTS = 5;

// Whether the socket listening on `port` belongs to process `pid`, so that a test never talks to
// another program that took the port. Where /proc cannot tell, a live child is taken as the owner.
function listenerBelongsTo(pid, port) {
  // Wine's sockets are held by its server process, not by the program's.
  if (WINE) return true;
  let inodes;
  try {
    const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
    inodes = fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
      .map((line) => line.trim().split(/\s+/))
      .filter((f) => f.length > 9 && f[1].endsWith(`:${hexPort}`) && f[3] === '0A')
      .map((f) => f[9]);
  } catch {
    return true;
  }
  try {
    for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
      let target;
      try { target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }
      if (inodes.some((inode) => target === `socket:[${inode}]`)) return true;
    }
  } catch {
    return true;
  }
  return false;
}

// Starts a server; returns { port, dir, base, stop(), stderr() }. `launcher`: a command that
// runs the binary named after it (e.g. under a resource limit) and execs it.
export async function startVexo({ args = [], tree = {}, dir, env, cwd, launcher = [] } = {}) {
  const shared = dir || tempDir();
  writeTree(shared, tree);
  let port, child, out;
  for (let attempt = 1; ; attempt++) {
    port = await freePort();
    const [command, serverArgs] = serverCommand([`--path=${serverPath(shared)}`, `--port=${port}`, ...args]);
    const argv = [...launcher, command, ...serverArgs];
    child = spawn(argv[0], argv.slice(1), {
      cwd, env: { ...process.env, ...WINE_ENV, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    const output = { stdout: '', stderr: '' };
    child.stdout.on('data', (d) => { output.stdout += d; });
    child.stderr.on('data', (d) => { output.stderr += d; });
    const closed = childEnded(child);
    try {
      await waitForPort(port, child);
      // Another program on the port answers the connect too: wait until ours holds it.
      for (let i = 0; i < 400 && child.exitCode === null && !listenerBelongsTo(child.pid, port); i++) {
        await sleep(25);
      }
      if (child.exitCode !== null) throw new Error(`vexo exited with ${child.exitCode}`);
      if (!listenerBelongsTo(child.pid, port)) throw new Error(`another program listens on ${port}`);
      out = output;
      break;
    } catch (e) {
      if (child.exitCode === null) child.kill('SIGKILL');
      await closed;
      const portTaken = child.exitCode === 2 && /^listen on \d+ fail$/m.test(output.stderr);
      if (attempt >= START_ATTEMPTS || !(portTaken || /another program/.test(e.message))) {
        throw new Error(`${e.message}${output.stderr ? `: ${output.stderr.trim()}` : ''}`);
      }
    }
  }
  return {
    port, dir: shared, base: `http://127.0.0.1:${port}`, child,
    stdout: () => out.stdout, stderr: () => out.stderr,
    // Ends the server as its owner would, with SIGTERM, and fails unless it exits 0 in time and
    // leaves no temporary file in the shared directory or in the TMPDIR it was given. Under Wine
    // with SIGINT, which Wine turns into the console's Ctrl+C (its SIGTERM ends a program at once).
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = childEnded(child);
        child.kill(WINE ? 'SIGINT' : 'SIGTERM');
        let timer;
        const late = new Promise((r) => { timer = setTimeout(() => r('late'), STOP_WAIT_MS); });
        const outcome = await Promise.race([exited, late]);
        clearTimeout(timer);
        if (outcome === 'late') {
          child.kill('SIGKILL');
          await exited;
          throw new Error(`vexo did not exit within ${STOP_WAIT_MS} ms of SIGTERM`);
        }
        if (outcome !== 0) throw new Error(`vexo ended with ${outcome} after SIGTERM`);
      }
      const stray = [...strayTemporaries(shared, true), ...strayTemporaries(env?.TMPDIR, false)];
      if (stray.length) throw new Error(`temporary files left behind: ${stray.join(', ')}`);
    },
  };
}

// Sends raw bytes and collects everything the server sends until it closes or `idleMs` passes.
export function rawExchange(port, data, { idleMs = 400, chunks } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const parts = [];
    let timer;
    const finish = (closed) => { clearTimeout(timer); sock.destroy(); resolve({ text: Buffer.concat(parts).toString('latin1'), closed }); };
    const arm = () => { clearTimeout(timer); timer = setTimeout(() => finish(false), idleMs); };
    sock.on('data', (d) => { parts.push(d); arm(); });
    sock.on('end', () => finish(true));
    sock.on('error', (e) => (parts.length ? finish(true) : reject(e)));
    sock.on('connect', async () => {
      arm();
      for (const piece of chunks || [data]) {
        sock.write(piece);
        await new Promise((r) => setTimeout(r, 20));
      }
    });
  });
}

// Splits a raw HTTP/1.1 byte stream into responses (Content-Length and chunked bodies).
export function parseResponses(text) {
  const out = [];
  let rest = text;
  while (rest.length) {
    const end = rest.indexOf('\r\n\r\n');
    if (end < 0) break;
    const headText = rest.slice(0, end);
    const [statusLine, ...lines] = headText.split('\r\n');
    const headers = {};
    for (const line of lines) {
      const i = line.indexOf(':');
      const k = line.slice(0, i).toLowerCase();
      headers[k] = headers[k] === undefined ? line.slice(i + 1).trim() : headers[k] + ', ' + line.slice(i + 1).trim();
    }
    const status = Number(statusLine.split(' ')[1]);
    rest = rest.slice(end + 4);
    let body = '';
    if (headers['transfer-encoding'] === 'chunked') {
      for (;;) {
        const lineEnd = rest.indexOf('\r\n');
        const size = parseInt(rest.slice(0, lineEnd), 16);
        rest = rest.slice(lineEnd + 2);
        if (size === 0) { rest = rest.slice(2); break; }
        body += rest.slice(0, size);
        rest = rest.slice(size + 2);
      }
    } else if (headers['content-length'] !== undefined) {
      const n = Number(headers['content-length']);
      body = rest.slice(0, n);
      rest = rest.slice(n);
    } else if (status >= 200 && status !== 204 && status !== 304) {
      body = rest;
      rest = '';
    }
    out.push({ statusLine, status, headers, body });
  }
  return out;
}

// One request with node:http, which sends the path exactly as written ("..", "%00" and all), to
// `server` as startVexo gives it. Resolves { status, headers, body } with the body as text.
// `localAddress` picks the client's address (any of 127.0.0.0/8 reaches the server).
export function send(server, method, p, { headers = {}, body, localAddress } = {}) {
  return new Promise((resolve, reject) => {
    let answered = false;
    const req = http.request({ host: '127.0.0.1', port: server.port, method, path: p, headers, agent: false, localAddress }, (res) => {
      answered = true;
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', (e) => {
      // The server may answer and close before it has read all of a body it refuses: the
      // answer, not the broken write, is what the caller is after.
      if (body !== undefined && (e.code === 'EPIPE' || e.code === 'ECONNRESET')) {
        req.once('close', () => { if (!answered) reject(e); });
      } else {
        reject(e);
      }
    });
    req.end(body);
  });
}

// A multipart body and the headers that announce it, ready to pass to send(). `parts` is either
// an object of plain fields ({ dowhat: 'delete', filepath: 'x' }) or a list of parts, each
// { name, value }, { name, filename, content } or, for a Content-Disposition written by hand,
// { name, disposition, content }. Values and contents may be strings or Buffers.
export function multipart(parts, boundary = 'vexoHarnessBoundary') {
  const list = Array.isArray(parts) ? parts : Object.entries(parts).map(([name, value]) => ({ name, value }));
  const pieces = [];
  for (const part of list) {
    let disposition = part.disposition ?? `form-data; name="${part.name}"`;
    if (part.filename !== undefined) disposition += `; filename="${part.filename}"`;
    const isFile = part.filename !== undefined || part.disposition !== undefined;
    pieces.push(Buffer.from(`--${boundary}\r\nContent-Disposition: ${disposition}\r\n` +
      (isFile ? 'Content-Type: application/octet-stream\r\n' : '') + '\r\n'));
    pieces.push(Buffer.from(isFile ? part.content : part.value), Buffer.from('\r\n'));
  }
  pieces.push(Buffer.from(`--${boundary}--\r\n`));
  const body = Buffer.concat(pieces);
  return { body, headers: { 'content-type': `multipart/form-data; boundary=${boundary}`, 'content-length': body.length } };
}

// The form the page sends to /upload: one file, then the folder it goes to.
export const uploadForm = (folder, filename, content) =>
  multipart([{ name: 'file', filename, content }, { name: 'folder', value: folder }]);

// Mounts a fresh FAT ('vfat') or exFAT ('exfat') image of `mib` MiB through the kernel's driver,
// or for exFAT through FUSE where the kernel has none (the FUSE FAT driver loses open files that
// are unlinked and mangles long names: it would judge itself, not us). Resolves { dir, unmount() },
// or { skip } with the reason when this machine cannot mount one.
export async function mountImage(kind, mib = 64) {
  if (process.getuid?.() !== 0) return { skip: `mounting a ${kind} image needs root` };
  const top = tempDir(`vexo-${kind}-`);
  const image = path.join(top, 'disk.img');
  const dir = path.join(top, 'mnt');
  fs.mkdirSync(dir);
  const run = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString().trim();
  let loop = null;
  try {
    fs.truncateSync(fs.openSync(image, 'w'), mib * 1024 * 1024);
    run(kind === 'exfat' ? 'mkfs.exfat' : 'mkfs.vfat', [image]);
    try {
      run('mount', ['-t', kind, '-o', 'loop', image, dir]);
    } catch {
      if (kind !== 'exfat') throw new Error(`this kernel has no ${kind} driver`);
      loop = run('losetup', ['-f', '--show', image]);
      run('mount.exfat-fuse', [loop, dir]);
    }
  } catch (e) {
    if (loop) try { run('losetup', ['-d', loop]); } catch {}
    fs.rmSync(top, { recursive: true, force: true });
    return { skip: `cannot mount a ${kind} image here: ${String(e.stderr || e.message).trim().split('\n')[0]}` };
  }
  return {
    dir,
    async unmount() {
      for (let i = 0; i < 50; i++) {
        try { run('umount', [dir]); break; } catch { await new Promise((r) => setTimeout(r, 100)); }
      }
      if (loop) try { run('losetup', ['-d', loop]); } catch {}
      fs.rmSync(top, { recursive: true, force: true });
    },
  };
}

// Waits until the server's standard error matches `pattern` (a log line is written before the
// answer, but its pipe may be read after it); the text, or what there was after two seconds.
export async function stderrMatching(server, pattern) {
  for (let i = 0; i < 100 && !pattern.test(server.stderr()); i++) await new Promise((r) => setTimeout(r, 20));
  return server.stderr();
}

// Asserts that the server's standard error gets a line matching `pattern`.
export async function logLine(server, pattern) {
  assert.match(await stderrMatching(server, pattern), pattern);
}

// Whether `rel` exists below the server's shared directory.
export const exists = (server, rel) => fs.existsSync(path.join(server.dir, rel));

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A session token as the server would sign it with `key` (hex), for `alg` "HS256", "HS384",
// "HS512", or "none" for an unsigned one.
export function makeToken(claims, { alg = 'HS256', key }) {
  const b64 = (text) => Buffer.from(text).toString('base64url');
  const input = `${b64(JSON.stringify({ alg, typ: 'JWT' }))}.${b64(JSON.stringify(claims))}`;
  if (alg === 'none') return `${input}.`;
  const hash = { HS256: 'sha256', HS384: 'sha384', HS512: 'sha512' }[alg];
  return `${input}.${crypto.createHmac(hash, Buffer.from(key, 'hex')).update(input).digest('base64url')}`;
}

// Fails, naming `label`, when `promise` has not settled after `ms`; otherwise its value.
export function soon(promise, label, ms = 10000) {
  const gaveUp = new Promise((r) => setTimeout(() => r('gave up'), ms).unref());
  return Promise.race([promise, gaveUp]).then((v) => { assert.notEqual(v, 'gave up', label); return v; });
}
