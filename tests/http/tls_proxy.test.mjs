// Behind nginx with TLS, as README advises: the page logs in, uploads and deletes through it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { startVexo, freePort, tempDir, multipart, uploadForm, sleep } from './harness.mjs';

const NAME = 'files.example';

let vexo, nginx, work, ca, port;

// A certificate authority of the test's own and a certificate for NAME signed by it.
function makeCertificates(dir) {
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.crt', '-days', '2', '-subj', '/CN=Vexo test CA');
  openssl('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', `/CN=${NAME}`);
  fs.writeFileSync(path.join(dir, 'san.ext'), `subjectAltName=DNS:${NAME}\n`);
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.crt', '-days', '2', '-extfile', 'san.ext');
  return fs.readFileSync(path.join(dir, 'ca.crt'));
}

async function waitForListener(p) {
  for (let i = 0; i < 200; i++) {
    const up = await new Promise((resolve) => {
      const sock = net.connect(p, '127.0.0.1', () => { sock.destroy(); resolve(true); });
      sock.on('error', () => resolve(false));
    });
    if (up) return;
    if (nginx.exitCode !== null) break;
    await sleep(25);
  }
  throw new Error(`nginx did not start: ${fs.readFileSync(path.join(work, 'error.log'), 'utf8')}`);
}

before(async () => {
  work = tempDir('vexo-tls-');
  fs.chmodSync(work, 0o755);  // nginx's workers may run as another user
  ca = makeCertificates(work);
  vexo = await startVexo({ args: ['--rule=::r|alice:pw:rw'], tree: { 'in/': null }, env: { VEXO_HOSTS: NAME } });
  port = await freePort();
  const temps = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
    .map((kind) => `  ${kind}_temp_path ${work}/${kind};`).join('\n');
  fs.writeFileSync(path.join(work, 'nginx.conf'), `
daemon off;
worker_processes 1;
pid ${work}/nginx.pid;
error_log ${work}/error.log;
events { worker_connections 64; }
http {
  access_log off;
${temps}
  client_max_body_size 0;
  server {
    listen 127.0.0.1:${port} ssl;
    server_name ${NAME};
    ssl_certificate ${work}/server.crt;
    ssl_certificate_key ${work}/server.key;
    location / {
      proxy_pass http://127.0.0.1:${vexo.port};
      proxy_set_header Host $host;
    }
  }
}
`);
  const bin = fs.existsSync('/usr/sbin/nginx') ? '/usr/sbin/nginx' : 'nginx';
  nginx = spawn(bin, ['-c', path.join(work, 'nginx.conf'), '-e', path.join(work, 'error.log')], { stdio: 'ignore' });
  await waitForListener(port);
});

after(async () => {
  if (nginx && nginx.exitCode === null) {
    const exited = new Promise((r) => nginx.once('close', r));
    nginx.kill('SIGTERM');
    await exited;
  }
  await vexo?.stop();
  fs.rmSync(work, { recursive: true, force: true });
});

// A request as the browser sends it to https://NAME[:port]/, through nginx.
function request(method, p, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: '127.0.0.1', port, servername: NAME, ca, method, path: p, headers, agent: false,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('through nginx with TLS, the page logs in, uploads and deletes', async () => {
  // What browsers send for a proxy on 443 (Chromium: with Sec-Fetch-Site) and on another port
  // (an origin check alone); nginx passes the name in "Host" without the port either way.
  const styles = [
    { host: NAME, origin: `https://${NAME}`, 'sec-fetch-site': 'same-origin' },
    { host: `${NAME}:${port}`, origin: `https://${NAME}:${port}` },
  ];
  for (const page of styles) {
    const what = JSON.stringify(page);
    const login = multipart({ user: 'alice', pwd: 'pw' });
    const session = await request('POST', '/session', { headers: { ...page, ...login.headers }, body: login.body });
    assert.equal(session.status, 201, what);
    const cookie = session.headers['set-cookie'].map((c) => c.split(';')[0]).join('; ');

    const upload = uploadForm('in', 'note.txt', 'over TLS');
    const uploaded = await request('POST', '/upload', { headers: { ...page, ...upload.headers, cookie }, body: upload.body });
    assert.equal(uploaded.status, 201, what);
    assert.equal(fs.readFileSync(path.join(vexo.dir, 'in/note.txt'), 'utf8'), 'over TLS');
    const read = await request('GET', '/shared/in/note.txt', { headers: { host: page.host, cookie } });
    assert.equal(read.body, 'over TLS');

    const del = multipart({ dowhat: 'delete', filepath: 'in/note.txt' });
    const deleted = await request('DELETE', '/do', { headers: { ...page, ...del.headers, cookie }, body: del.body });
    assert.equal(deleted.status, 204, what);
    assert.equal(fs.existsSync(path.join(vexo.dir, 'in/note.txt')), false);
  }
  // A page of another site is still refused through the proxy.
  const evil = multipart({ user: 'alice', pwd: 'pw' });
  const refused = await request('POST', '/session', {
    headers: { host: NAME, origin: 'https://evil.example', ...evil.headers }, body: evil.body,
  });
  assert.equal(refused.status, 403);
});
