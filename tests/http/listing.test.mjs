import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startVexo, sleep, soon, send, uploadForm, onWine } from './harness.mjs';

// Modification times are shown in the server's local zone: run it in UTC with fixed times.
const ENV = { TZ: 'UTC' };
const WHEN = new Date('2017-11-05T09:05:59Z');
const LATER = new Date('2018-01-11T09:39:00Z');

let open, ruled;
before(async () => {
  open = await startVexo({
    env: ENV,
    tree: {
      'list/empty/': null, 'list/sub/': null, 'list/q"uote.txt': 'q', 'list/back\\slash.txt': 'bs',
      'list/with blank.txt': 'blank!', 'list/Grüße.txt': 'umlaut', 'list/B.txt': '', 'a b/c/': null, 'f.txt': 'f',
      'list/sub/in.txt': 'in',
    },
  });
  fs.symlinkSync('list', path.join(open.dir, 'tolist'));
  fs.symlinkSync('sub', path.join(open.dir, 'list/link'));
  fs.symlinkSync('../f.txt', path.join(open.dir, 'list/filelink'));
  fs.symlinkSync('nowhere', path.join(open.dir, 'list/dangling'));
  for (const name of fs.readdirSync(path.join(open.dir, 'list'))) {
    fs.lutimesSync(path.join(open.dir, 'list', name), WHEN, WHEN);
  }
  // What a link opens keeps a time of its own: the listing must show the target's.
  fs.utimesSync(path.join(open.dir, 'f.txt'), LATER, LATER);
  fs.writeFileSync(Buffer.concat([Buffer.from(path.join(open.dir, 'a b/bad')), Buffer.from([0xff]), Buffer.from('.txt')]), 'x');
  // The guest sees nothing at the root but may read docs; alice may do anything but write in docs.
  ruled = await startVexo({
    env: ENV, args: ['--rule=:::docs:r|alice:pw:rw:docs:r'],
    tree: { 'docs/d.txt': 'd', 'other/o.txt': 'o', 'top.txt': 't' },
  });
});
after(async () => { await open.stop(); await ruled.stop(); });

const list = (srv, query, headers = {}) => fetch(`${srv.base}/do?${query}`, { headers });
const listOf = (srv, filepath, headers) => list(srv, `dowhat=list&filepath=${encodeURIComponent(filepath)}`, headers);

test('a listing is the exact JSON text, sorted by bytes, links described by what they open', { skip: onWine("Wine shows the host's symbolic links as what they point to") }, async () => {
  const r = await listOf(open, 'list');
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), 'application/json');
  const size = (name) => fs.statSync(path.join(open.dir, 'list', name)).size;
  const entry = (name, jsonName, dir, { bytes = size(name), modified = '2017-11-05 09:05' } = {}) =>
    `{"name":"${jsonName}", "dir":${dir}, "size":${bytes}, "modified":"${modified}", "icon":"", "mask":"RW","guestMask":"RW"}`;
  const expected = '{"currentMask":"RW","files":[' + [
    entry('B.txt', 'B.txt', false),
    entry('Grüße.txt', 'Grüße.txt', false),
    entry('back\\slash.txt', 'back\\\\slash.txt', false),
    // A link that leads nowhere is what it is: a file of its own size.
    entry('dangling', 'dangling', false, { bytes: fs.lstatSync(path.join(open.dir, 'list/dangling')).size }),
    entry('empty', 'empty', true),
    entry('filelink', 'filelink', false, { bytes: 1, modified: '2018-01-11 09:39' }),
    entry('link', 'link', true),
    entry('q"uote.txt', 'q\\"uote.txt', false),
    entry('sub', 'sub', true),
    entry('with blank.txt', 'with blank.txt', false),
  ].join(',') + ']}';
  assert.equal(await r.text(), expected);

  const empty = await listOf(open, 'list/empty');
  assert.equal(await empty.text(), '{"currentMask":"RW","files":[]}');
});

test('a name that is not UTF-8 still gives valid JSON', async () => {
  const r = await listOf(open, '/a b');
  const names = JSON.parse(await r.text()).files.map((f) => f.name);
  assert.deepEqual(names, ['bad\uFFFD.txt', 'c']);
});

test('the cookie "dir" remembers the listed path for 60 days', async () => {
  const before = Date.now();
  const r = await listOf(open, '/a b/c');
  assert.equal(r.status, 200);
  const cookie = r.headers.get('set-cookie');
  const m = /^dir=%2Fa\+b%2Fc; Path=\/; Expires=([^;]+); HttpOnly$/.exec(cookie);
  assert.ok(m, cookie);
  const days = (Date.parse(m[1]) - before) / 86400e3;
  assert.ok(days > 59.99 && days <= 60.01, `expires after ${days} days`);
});

test('every failure is 400 "invalid parameter" without a cookie', async () => {
  for (const query of [
    'dowhat=List&filepath=list', 'filepath=list', 'dowhat=list&filepath=f.txt', 'dowhat=list&filepath=nothing',
    'dowhat=list&filepath=%2F..%2F', 'dowhat=list&filepath=list%2F..%2F..%2Fx',
  ]) {
    const r = await list(open, query);
    assert.equal(r.status, 400, query);
    assert.equal(r.headers.get('content-type'), 'application/json', query);
    assert.equal(await r.text(), '{"error":"invalid parameter"}', query);
    assert.equal(r.headers.get('set-cookie'), null, query);
  }
});

async function masksOf(filepath, headers) {
  const r = await listOf(ruled, filepath, headers);
  assert.equal(r.status, 200);
  const body = JSON.parse(await r.text());
  return { current: body.currentMask, files: body.files.map((f) => [f.name, f.mask, f.guestMask]) };
}

test('each entry carries the mask of its top directory and entries without one are left out', async () => {
  const login = await fetch(`${ruled.base}/session`, { method: 'POST', body: new URLSearchParams({ user: 'alice', pwd: 'pw' }) });
  assert.equal(login.status, 201);
  const jwt = login.headers.getSetCookie().find((c) => c.startsWith('JWT=')).split(';')[0];
  const alice = { cookie: jwt };

  assert.deepEqual(await masksOf('', {}), { current: '', files: [['docs', 'R', '']] });
  assert.deepEqual(await masksOf('/', alice), {
    current: 'RW', files: [['docs', 'R', ''], ['other', 'RW', ''], ['top.txt', 'RW', '']],
  });
  assert.deepEqual(await masksOf('docs', {}), { current: 'R', files: [['d.txt', 'R', 'R']] });
  assert.deepEqual(await masksOf('other', {}), { current: '', files: [] });
  assert.deepEqual(await masksOf('/other/../docs', alice), { current: 'R', files: [['d.txt', 'R', 'R']] });
});

test('a listing too large for one piece is streamed with the same exact text', async () => {
  const many = path.join(open.dir, 'many');
  fs.mkdirSync(many);
  const names = [];
  for (let i = 0; i < 2345; i++) names.push(`n${String(i * 7919 % 10007).padStart(5, '0')}${i % 3 ? '.txt' : ''}`);
  for (const name of names) {
    fs.writeFileSync(path.join(many, name), name);
    fs.utimesSync(path.join(many, name), WHEN, WHEN);
  }
  const r = await listOf(open, 'many');
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), 'application/json');
  assert.match(r.headers.get('set-cookie'), /^dir=many; Path=\/; Expires=/);
  const expected = '{"currentMask":"RW","files":[' + names.sort().map((name) =>
    `{"name":"${name}", "dir":false, "size":${name.length}, "modified":"2017-11-05 09:05", "icon":"", "mask":"RW","guestMask":"RW"}`,
  ).join(',') + ']}';
  assert.equal(await r.text(), expected);
  fs.rmSync(many, { recursive: true });
});

test("one client's unread listings hold little and never keep another client's listing waiting", { skip: onWine("speed: each entry's status takes milliseconds under Wine, so the pieces under way (1000 entries each) outlast the harness's wait for the stop; the /proc memory reading needs Linux too") }, async () => {
  const srv = await startVexo({ env: ENV });
  const socks = [];
  try {
    const huge = path.join(srv.dir, 'huge');
    fs.mkdirSync(huge);
    // Large enough that most of each answer stays with the server, past what the kernel buffers.
    for (let i = 0; i < 60000; i++) fs.closeSync(fs.openSync(path.join(huge, `f-${String(i).padStart(7, '0')}.txt`), 'w'));
    fs.mkdirSync(path.join(srv.dir, 'tiny'));
    const resident = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${srv.child.pid}/status`, 'utf8'))[1]) * 1024;
    const before = resident();
    for (let i = 0; i < 40; i++) {
      socks.push(await new Promise((resolve) => {
        const sock = net.connect({ port: srv.port, host: '127.0.0.1', localAddress: '127.0.0.2' }, () => {
          sock.write('GET /do?dowhat=list&filepath=huge HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
          resolve(sock);
        });
        sock.on('error', () => {});
        sock.pause();  // reads nothing
      }));
    }
    const other = await soon(fetch(`${srv.base}/do?dowhat=list&filepath=tiny`), "the other client's listing");
    assert.equal(other.status, 200);
    assert.equal(await other.text(), '{"currentMask":"RW","files":[]}');
    await sleep(2000);
    // Some 7 MB of text each: held whole, the 40 answers would take far more than this.
    const grown = resident() - before;
    // The checked build's own bookkeeping takes memory of its own: not measured there.
    if (!process.env.VEXO_CHECKED_BUILD) assert.ok(grown < 40 << 20, `resident memory grew by ${grown >> 20} MiB`);
  } finally {
    for (const sock of socks) sock.destroy();
    await srv.stop();
  }
});

test('the masks offer writing only where a change can be made: never through a link', { skip: onWine("Wine shows the host's symbolic links as what they point to") }, async () => {
  // [listed path, currentMask, its entries with their masks]; a link itself may be deleted.
  const cases = [
    ['', 'RW', [['a b', 'RW'], ['f.txt', 'RW'], ['list', 'RW'], ['tolist', 'RW']]],
    ['list/link', 'R', [['in.txt', 'R']]],
    ['tolist', 'R', null],
    ['tolist/sub', 'R', [['in.txt', 'R']]],
    ['list/sub', 'RW', [['in.txt', 'RW']]],
  ];
  for (const [i, [listed, current, files]] of cases.entries()) {
    const body = JSON.parse(await (await listOf(open, listed)).text());
    assert.equal(body.currentMask, current, listed);
    if (files) assert.deepEqual(body.files.map((f) => [f.name, f.mask]), files, listed);
    for (const f of body.files) assert.equal(f.mask, current, `${listed}/${f.name}`);
    // What the listing says is what a write meets.
    const r = await send(open, 'POST', '/upload', uploadForm(listed, `probe-${i}.txt`, 'p'));
    assert.equal(r.status, current.includes('W') ? 201 : 403, `upload into "${listed}": ${r.body}`);
  }
});
