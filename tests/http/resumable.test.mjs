// Resumable uploads under /resumable/ (tus 1.0.0): judged by tus-js-client, tuspy and curl as
// outside clients, with connections cut by the test, two clients on one upload, a killed server
// and uploads left to expire.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import * as tus from 'tus-js-client';
import { startVexo, send, tempDir, sleep, logLine, soon } from './harness.mjs';

const KEY = '00112233445566778899aabbccddeeff';
// Guest: read at the root, read and write in pub. alice: everything but writing in priv. bob:
// everything.
const RULES = '::r:pub:rw|alice:pw:rw:priv:r|bob:pw:rw';
const basic = (user, pwd) => `Basic ${Buffer.from(`${user}:${pwd}`).toString('base64')}`;
const ALICE = { authorization: basic('alice', 'pw') };
const BOB = { authorization: basic('bob', 'pw') };
// The large upload: 48 MiB unless VEXO_RESUMABLE_TEST_MIB says otherwise (1024 for the real thing).
const LARGE_MIB = Number(process.env.VEXO_RESUMABLE_TEST_MIB || 48);

const b64 = (text) => Buffer.from(text).toString('base64');
const metadata = (fields) => Object.entries(fields).map(([k, v]) => `${k} ${b64(v)}`).join(',');
const V = { 'tus-resumable': '1.0.0' };
const PIECE = { ...V, 'content-type': 'application/offset+octet-stream' };

// Starts an upload; resolves the answer with `url` (its path) when created.
async function create(server, fields, length, auth = ALICE, extra = {}) {
  const r = await send(server, 'POST', '/resumable/', {
    headers: { ...V, ...auth, 'upload-length': String(length), 'upload-metadata': metadata(fields), ...extra },
  });
  return { ...r, url: r.headers.location };
}

const patch = (server, url, offset, body, auth = ALICE, extra = {}) =>
  send(server, 'PATCH', url, { headers: { ...PIECE, ...auth, 'upload-offset': String(offset), ...extra }, body });

const partials = (dir) => fs.readdirSync(dir).filter((n) => n.startsWith('.vexo-resumable-'));

function randomFile(dir, mib) {
  const file = path.join(dir, `source-${mib}.bin`);
  const out = fs.openSync(file, 'w');
  const block = crypto.randomBytes(1 << 20);
  for (let i = 0; i < mib; i++) {
    block.writeUInt32LE(i, 0);  // no two blocks alike: a piece written twice or skipped shows
    fs.writeSync(out, block);
  }
  fs.closeSync(out);
  return file;
}

const sameBytes = (a, b) => {
  const hash = (f) => crypto.createHash('sha256').update(fs.readFileSync(f)).digest('hex');
  return fs.statSync(a).size === fs.statSync(b).size && hash(a) === hash(b);
};

// A TCP relay to the server that closes both sides once the client has sent past each of `cuts`
// (bytes in all, heads included): the connection drops as a phone's Wi-Fi would.
function cuttingRelay(port, cuts) {
  const left = [...cuts];
  let sent = 0;
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    const close = () => { client.destroy(); upstream.destroy(); };
    client.on('data', (d) => {
      if (left.length && sent + d.length >= left[0]) {
        const keep = left.shift() - sent;
        sent += keep;
        upstream.write(d.subarray(0, keep), close);
        return;
      }
      sent += d.length;
      if (!upstream.write(d)) { client.pause(); upstream.once('drain', () => client.resume()); }
    });
    upstream.on('data', (d) => client.write(d));
    client.on('error', close);
    upstream.on('error', close);
    client.on('close', close);
    upstream.on('close', close);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port, cutsLeft: () => left.length, close: () => server.close(),
  })));
}

function tusUpload(endpoint, file, fields, headers = {}) {
  return new Promise((resolve, reject) => {
    const retries = [];
    const upload = new tus.Upload(fs.createReadStream(file), {
      endpoint, headers, metadata: fields, uploadSize: fs.statSync(file).size,
      retryDelays: [0, 200, 500, 1000, 2000],
      onShouldRetry: (err, attempt) => { retries.push(attempt); return true; },
      onError: reject,
      onSuccess: () => resolve({ url: upload.url, retries }),
    });
    upload.start();
  });
}

// Runs a command to its end, `input` on its standard input.
const run = (cmd, args, input) => new Promise((resolve, reject) => {
  const child = execFile(cmd, args, { maxBuffer: 1 << 24 }, (error, stdout, stderr) =>
    (error && error.code === 'ENOENT' ? reject(error) : resolve({ code: error ? error.code : 0, stdout, stderr })));
  child.stdin.end(input);
});

let vexo, scratch;
before(async () => {
  scratch = tempDir('vexo-resumable-src-');
  vexo = await startVexo({
    args: [`--rule=${RULES}`], env: { VEXO_TOKEN_KEY: KEY },
    tree: { 'docs/': null, 'pub/': null, 'priv/': null, 'docs/taken.txt': 'already here' },
  });
});
after(async () => {
  await vexo.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

test('OPTIONS names the version, the extensions and the largest upload that fits', async () => {
  // Other tests write and remove files meanwhile: the free space is taken before and after.
  const freeBytes = () => { const f = fs.statfsSync(vexo.dir); return f.bavail * f.bsize; };
  const before = freeBytes();
  const r = await send(vexo, 'OPTIONS', '/resumable/', { headers: ALICE });
  const after = freeBytes();
  assert.equal(r.status, 204);
  assert.equal(r.headers['tus-resumable'], '1.0.0');
  assert.equal(r.headers['tus-version'], '1.0.0');
  assert.deepEqual(r.headers['tus-extension'].split(','),
    ['creation', 'creation-with-upload', 'termination', 'expiration']);
  assert.match(r.headers['tus-max-size'], /^\d+$/);
  // The free space less the 64 MiB reserve, as it was at some moment between the two readings.
  const room = Number(r.headers['tus-max-size']) + 64 * 2 ** 20;
  const slack = 64 * 2 ** 20;
  assert.ok(room <= Math.max(before, after) + slack && room >= Math.min(before, after) - slack,
    `Tus-Max-Size ${r.headers['tus-max-size']}, free ${before} then ${after}`);
});

test('tus-js-client finishes an upload cut twice by the connection, byte-identical', { timeout: 600000 }, async () => {
  const file = randomFile(scratch, LARGE_MIB);
  const size = fs.statSync(file).size;
  const relay = await cuttingRelay(vexo.port, [Math.floor(size / 3), Math.floor(size * 2 / 3)]);
  try {
    const name = '大文件.bin';
    const { retries } = await tusUpload(`http://127.0.0.1:${relay.port}/resumable/`, file,
      { filename: name, folder: 'docs' }, ALICE);
    assert.equal(relay.cutsLeft(), 0);
    assert.ok(retries.length >= 2, `retried ${retries.length} times`);
    assert.ok(sameBytes(file, path.join(vexo.dir, 'docs', name)));
    assert.deepEqual(partials(path.join(vexo.dir, 'docs')), []);
  } finally {
    relay.close();
    fs.rmSync(file);
  }
});

test('curl starts, resumes after a cut and finishes an upload', async () => {
  const file = randomFile(scratch, 8);
  const size = fs.statSync(file).size;
  const auth = ['-u', 'alice:pw', '-H', 'Tus-Resumable: 1.0.0'];
  // Start: the address comes back in Location.
  const started = await run('curl', ['-sS', '-i', '-X', 'POST', ...auth, '-H', `Upload-Length: ${size}`,
    '-H', `Upload-Metadata: filename ${b64('curl.bin')},folder ${b64('docs')}`, `${vexo.base}/resumable/`]);
  const location = /^location: (\S+)/im.exec(started.stdout)[1];
  // Send it all, slowly, and stop after a second: the connection is cut midway.
  const cut = await run('curl', ['-sS', '-X', 'PATCH', ...auth, '-H', 'Content-Type: application/offset+octet-stream',
    '-H', 'Upload-Offset: 0', '-T', file, '--limit-rate', '2M', '--max-time', '1',
    `${vexo.base}${location}`]);
  assert.notEqual(cut.code, 0);
  // Resume: HEAD tells how far it got; the rest goes from there.
  const head = await run('curl', ['-sS', '-I', ...auth, `${vexo.base}${location}`]);
  const offset = Number(/^upload-offset: (\d+)/im.exec(head.stdout)[1]);
  assert.ok(offset > 0 && offset < size, `offset ${offset}`);
  assert.match(head.stdout, /^cache-control: no-store/im);
  const done = await run('curl', ['-sS', '-i', '-X', 'PATCH', ...auth, '-H', 'Content-Type: application/offset+octet-stream',
    '-H', `Upload-Offset: ${offset}`, '-T', '-', `${vexo.base}${location}`], fs.readFileSync(file).subarray(offset));
  assert.match(done.stdout, /^HTTP\/1\.1 204/m);
  assert.match(done.stdout, new RegExp(`^upload-offset: ${size}\\r?$`, 'im'));
  assert.ok(sameBytes(file, path.join(vexo.dir, 'docs', 'curl.bin')));
  fs.rmSync(file);
});

test('tuspy (Debian\'s python3-tuspy) uploads a file in pieces, byte-identical', async () => {
  const file = randomFile(scratch, 3);
  // Debian's interpreter, where the package installs, whatever python3 comes first on the PATH.
  const script = `
import sys
from tusclient import client
c = client.TusClient(sys.argv[1], headers={'Authorization': sys.argv[2]})
c.uploader(file_path=sys.argv[3], chunk_size=1 << 20,
           metadata={'filename': 'tuspy 上传.bin', 'folder': 'docs'}).upload()
`;
  const r = await run('/usr/bin/python3', ['-c', script, `${vexo.base}/resumable/`, ALICE.authorization, file]);
  assert.equal(r.code, 0, r.stderr);
  assert.ok(sameBytes(file, path.join(vexo.dir, 'docs', 'tuspy 上传.bin')));
  fs.rmSync(file);
});

test('an upload starts with its first piece, and an empty one is stored at once', async () => {
  const body = Buffer.from('all of it at once');
  const r = await create(vexo, { filename: 'whole.txt', folder: 'docs' }, body.length, ALICE,
    { 'content-type': 'application/offset+octet-stream' });
  // creation-with-upload: the body goes with the creation.
  const withBody = await send(vexo, 'POST', '/resumable/', {
    headers: { ...PIECE, ...ALICE, 'upload-length': String(body.length), 'upload-metadata': metadata({ filename: 'whole2.txt', folder: 'docs' }) },
    body,
  });
  assert.equal(r.status, 201);  // announced a body type, sent none: created, nothing yet
  assert.equal(withBody.status, 201);
  assert.equal(withBody.headers['upload-offset'], String(body.length));
  assert.match(withBody.headers['upload-expires'], /GMT$/);
  assert.equal(fs.readFileSync(path.join(vexo.dir, 'docs', 'whole2.txt'), 'utf8'), 'all of it at once');
  const empty = await create(vexo, { filename: 'empty.txt', folder: 'docs' }, 0);
  assert.equal(empty.status, 201);
  assert.equal(fs.statSync(path.join(vexo.dir, 'docs', 'empty.txt')).size, 0);
  // A finished upload is no more.
  assert.equal((await send(vexo, 'HEAD', empty.url, { headers: { ...V, ...ALICE } })).status, 404);
});

test('requests that may not go on are refused', async (t) => {
  const up = await create(vexo, { filename: 'r.txt', folder: 'docs' }, 10);
  assert.equal(up.status, 201);
  assert.equal((await patch(vexo, up.url, 0, 'abc')).status, 204);
  const [ticket, sig] = up.url.slice('/resumable/'.length).split('.');
  const payload = Buffer.from(ticket, 'base64url').toString('latin1');
  // The same ticket naming another length, signed with a key that is not the server's.
  const altered = Buffer.from(payload.replace('\x0010\x00', '\x0099\x00'), 'latin1').toString('base64url');
  const forgedSig = crypto.createHmac('sha256', Buffer.from('ffeeddccbbaa99887766554433221100', 'hex'))
    .update(`resumable upload.${altered}`).digest('base64url');
  const cases = [
    ['an offset behind the file', () => patch(vexo, up.url, 0, 'abc'), 409],
    ['an offset ahead of the file', () => patch(vexo, up.url, 5, 'abc'), 409],
    ['a body past the length', () => patch(vexo, up.url, 3, '12345678'), 413],
    ['another body type', () => patch(vexo, up.url, 3, 'abc', ALICE, { 'content-type': 'text/plain' }), 415],
    ['no protocol version', () => send(vexo, 'HEAD', up.url, { headers: ALICE }), 412],
    ['a ticket with its payload altered', () => patch(vexo, `/resumable/${altered}.${sig}`, 3, 'abc'), 404],
    ['a ticket signed with another key', () => patch(vexo, `/resumable/${altered}.${forgedSig}`, 3, 'abc'), 404],
    ['another account', () => patch(vexo, up.url, 3, 'abc', BOB), 403],
    ['the guest', () => send(vexo, 'HEAD', up.url, { headers: V }), 403],
    ['a page of another site', () => patch(vexo, up.url, 3, 'abc', ALICE, { 'sec-fetch-site': 'cross-site' }), 403],
    ['creation where the account may only read', () => create(vexo, { filename: 'x', folder: 'priv' }, 1), 403],
    ['creation by the guest at the read-only root', () => create(vexo, { filename: 'x' }, 1, {}), 403],
    ['creation in a folder above the share', () => create(vexo, { filename: 'x', folder: '../up' }, 1), 400],
    ['creation into a hidden folder', () => create(vexo, { filename: 'x', folder: 'docs/.vexo-x' }, 1), 400],
    ['creation under a hidden name', () => create(vexo, { filename: '.vexo-resumable-1-x' }, 1), 400],
    ['creation without a file name', () => create(vexo, { folder: 'docs' }, 1), 400],
    ['creation without a length', () => create(vexo, { filename: 'x' }, '', ALICE), 400],
    ['creation of more than the disk holds', () => create(vexo, { filename: 'x' }, 2 ** 62), 413],
    ['creation into a missing folder', () => create(vexo, { filename: 'x', folder: 'nowhere' }, 1), 500],
  ];
  for (const [label, request, status] of cases) {
    await t.test(label, async () => assert.equal((await request()).status, status));
  }
  // None of them moved the upload on.
  const head = await send(vexo, 'HEAD', up.url, { headers: { ...V, ...ALICE } });
  assert.equal(head.headers['upload-offset'], '3');
  assert.equal(head.headers['upload-length'], '10');
  // The guest may write in pub: the same rules as every other change.
  assert.equal((await create(vexo, { filename: 'g.txt', folder: 'pub' }, 1, {})).status, 201);
});

test('a name taken beforehand is refused at the start, one taken meanwhile at the end', async () => {
  const early = await create(vexo, { filename: 'taken.txt', folder: 'docs' }, 4);
  assert.equal(early.status, 400);
  await logLine(vexo, /\|  it's exist: .*docs\/taken\.txt/);
  const up = await create(vexo, { filename: 'late.txt', folder: 'docs' }, 4);
  assert.equal((await patch(vexo, up.url, 0, 'ab')).status, 204);
  fs.writeFileSync(path.join(vexo.dir, 'docs', 'late.txt'), 'someone else');
  const before = partials(path.join(vexo.dir, 'docs')).length;
  assert.equal((await patch(vexo, up.url, 2, 'cd')).status, 400);
  assert.equal(fs.readFileSync(path.join(vexo.dir, 'docs', 'late.txt'), 'utf8'), 'someone else');
  assert.equal(partials(path.join(vexo.dir, 'docs')).length, before - 1);
});

test('two clients resuming one upload: the second is refused while the first writes', async () => {
  const up = await create(vexo, { filename: 'two.bin', folder: 'docs' }, 8);
  // The first sends its head and half its body, and waits.
  const sock = net.connect(vexo.port, '127.0.0.1');
  await new Promise((r) => sock.once('connect', r));
  let answer = '';
  sock.on('data', (d) => { answer += d; });
  sock.write(`PATCH ${up.url} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ${ALICE.authorization}\r\n` +
    'Tus-Resumable: 1.0.0\r\nContent-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n' +
    'Content-Length: 8\r\n\r\n1234');
  await sleep(300);
  const second = await patch(vexo, up.url, 0, 'abcdefgh');
  assert.equal(second.status, 409);
  sock.write('5678');
  await soon((async () => { while (!/\r\n\r\n/.test(answer)) await sleep(10); })(), 'the first PATCH answer');
  sock.destroy();
  assert.match(answer, /^HTTP\/1\.1 204/);
  assert.equal(fs.readFileSync(path.join(vexo.dir, 'docs', 'two.bin'), 'utf8'), '12345678');
});

test('asked for its offset while a dropped request still holds bytes, an upload tells where that request stopped', async () => {
  const up = await create(vexo, { filename: 'held.bin', folder: 'docs' }, 8);
  const sock = net.connect(vexo.port, '127.0.0.1');
  await new Promise((r) => sock.once('connect', r));
  sock.on('error', () => {});
  sock.write(`PATCH ${up.url} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ${ALICE.authorization}\r\n` +
    'Tus-Resumable: 1.0.0\r\nContent-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n' +
    'Content-Length: 8\r\n\r\n12345');
  await sleep(300);
  // The client asks where to go on before the server has seen its first connection drop.
  const head = send(vexo, 'HEAD', up.url, { headers: { ...V, ...ALICE } });
  await sleep(200);
  sock.destroy();
  assert.equal((await head).headers['upload-offset'], '5');
  assert.equal((await patch(vexo, up.url, 5, '678')).status, 204);
  assert.equal(fs.readFileSync(path.join(vexo.dir, 'docs', 'held.bin'), 'utf8'), '12345678');
});

test('termination removes the partial upload', async () => {
  const up = await create(vexo, { filename: 'gone.txt', folder: 'docs' }, 10);
  await patch(vexo, up.url, 0, 'abc');
  const before = partials(path.join(vexo.dir, 'docs'));
  assert.equal((await send(vexo, 'DELETE', up.url, { headers: { ...V, ...ALICE } })).status, 204);
  assert.equal(partials(path.join(vexo.dir, 'docs')).length, before.length - 1);
  assert.equal((await send(vexo, 'HEAD', up.url, { headers: { ...V, ...ALICE } })).status, 404);
  // The partial file is the server's: never listed, served or deleted through the other routes.
  const still = await create(vexo, { filename: 'hidden.txt', folder: 'docs' }, 10);
  const [name] = partials(path.join(vexo.dir, 'docs')).filter((n) => !before.includes(n));
  assert.equal((await send(vexo, 'GET', `/shared/docs/${name}`, { headers: ALICE })).status, 404);
  const list = await send(vexo, 'GET', '/do?dowhat=list&filepath=docs', { headers: ALICE });
  assert.doesNotMatch(list.body, /vexo-resumable/);
  await send(vexo, 'DELETE', still.url, { headers: { ...V, ...ALICE } });
});

test('a killed server leaves no file under the final name, and the upload resumes after it', async () => {
  const dir = tempDir();
  fs.mkdirSync(path.join(dir, 'in'));
  const content = crypto.randomBytes(3 << 20);
  let server = await startVexo({ dir, env: { VEXO_TOKEN_KEY: KEY } });
  const up = await create(server, { filename: 'k.bin', folder: 'in' }, content.length, {});
  // A PATCH that has sent two thirds when the server is killed.
  const sock = net.connect(server.port, '127.0.0.1');
  await new Promise((r) => sock.once('connect', r));
  sock.on('error', () => {});
  sock.write(`PATCH ${up.url} HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\n` +
    `Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\nContent-Length: ${content.length}\r\n\r\n`);
  sock.write(content.subarray(0, 2 << 20));
  for (let i = 0; i < 200 && partialSize(dir) < (2 << 20); i++) await sleep(20);
  server.child.kill('SIGKILL');
  await new Promise((r) => server.child.once('close', r));
  sock.destroy();
  assert.ok(!fs.existsSync(path.join(dir, 'in', 'k.bin')));
  server = await startVexo({ dir, env: { VEXO_TOKEN_KEY: KEY } });
  try {
    const head = await send(server, 'HEAD', up.url, { headers: V });
    const offset = Number(head.headers['upload-offset']);
    assert.ok(offset > 0 && offset <= 2 << 20, `offset ${offset}`);
    assert.equal((await patch(server, up.url, offset, content.subarray(offset), {})).status, 204);
    assert.ok(fs.readFileSync(path.join(dir, 'in', 'k.bin')).equals(content));
  } finally {
    await server.stop();
  }
  function partialSize(d) {
    const [name] = partials(path.join(d, 'in'));
    return name ? fs.statSync(path.join(d, 'in', name)).size : 0;
  }
});

test('an upload left past its expiry is refused and removed', async () => {
  const server = await startVexo({ env: { VEXO_TOKEN_KEY: KEY, VEXO_RESUMABLE_EXPIRY: '2' }, tree: { 'in/': null } });
  try {
    const up = await create(server, { filename: 'old.bin', folder: 'in' }, 10, {});
    assert.equal((await patch(server, up.url, 0, 'abc', {})).status, 204);
    const expires = Date.parse(up.headers['upload-expires']);
    assert.ok(expires > Date.now() && expires <= Date.now() + 3000);
    assert.equal(partials(path.join(server.dir, 'in')).length, 1);
    await sleep(3100);
    assert.equal((await patch(server, up.url, 3, 'def', {})).status, 410);
    // The next upload into the folder sweeps it away.
    await create(server, { filename: 'new.bin', folder: 'in' }, 10, {});
    const left = partials(path.join(server.dir, 'in'));
    assert.equal(left.length, 1);
    assert.ok(!left[0].startsWith(`.vexo-resumable-${Math.floor(expires / 1000)}-`));
  } finally {
    await server.stop();
  }
});

test('expired partial files are swept from folders no request visits again, through no link', async () => {
  // Expired long ago, in a folder outside the share that a link inside it points to.
  const outside = tempDir('vexo-resumable-outside-');
  const stray = path.join(outside, '.vexo-resumable-1-0123456789abcdef');
  fs.writeFileSync(stray, 'not the server\'s');
  const server = await startVexo({ env: { VEXO_TOKEN_KEY: KEY, VEXO_RESUMABLE_EXPIRY: '2' }, tree: { 'a/b/c/': null } });
  try {
    fs.symlinkSync(outside, path.join(server.dir, 'a', 'link'));
    const deep = path.join(server.dir, 'a', 'b', 'c');
    const up = await create(server, { filename: 'deep.bin', folder: 'a/b/c' }, 10, {});
    assert.equal((await patch(server, up.url, 0, 'abc', {})).status, 204);
    assert.equal(partials(deep).length, 1);
    // No request from here on: only the server's own sweep can remove it.
    for (let i = 0; i < 200 && partials(deep).length; i++) await sleep(100);
    assert.deepEqual(partials(deep), []);
    assert.ok(fs.existsSync(stray));
  } finally {
    await server.stop();
    fs.rmSync(outside, { recursive: true, force: true });
  }
});
