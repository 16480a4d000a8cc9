// Requests must name this server in "Host": a page whose own name was pointed at this machine
// (DNS rebinding) would otherwise pass for a page of ours, writes included.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import { startVexo, rawExchange, parseResponses, multipart, send, stderrMatching, onWine } from './harness.mjs';

let vexo;
before(async () => {
  vexo = await startVexo({ tree: { 'a.txt': 'a' }, env: { VEXO_HOSTS: 'files.example, share.example' } });
});
after(() => vexo.stop());

async function raw(head) {
  const { text } = await rawExchange(vexo.port, `${head}\r\nConnection: close\r\n\r\n`);
  return parseResponses(text)[0];
}

// The names that /etc/hosts gives loopback: they reach this machine without asking DNS.
function loopbackNamesOfHostsFile() {
  let text = '';
  try { text = fs.readFileSync('/etc/hosts', 'utf8'); } catch { return []; }
  const names = [];
  for (const line of text.split('\n')) {
    const [address, ...rest] = line.replace(/#.*/, '').trim().split(/\s+/);
    if (/^127\./.test(address) || address === '::1') names.push(...rest);
  }
  return names;
}

test('only this server\'s names are answered', { skip: onWine("Wine's hosts file is its own, not /etc/hosts") }, async () => {
  const machine = os.hostname().split('.')[0];
  const port = vexo.port;
  const cases = [
    [`127.0.0.1:${port}`, 200], [`localhost:${port}`, 200], [`LOCALHOST:${port}`, 200],
    [`${machine}:${port}`, 200], [`${machine}.local:${port}`, 200], [`files.example:${port}`, 200],
    ['share.example', 200],
    // What routers and owners call machines on a LAN.
    [`${machine}.fritz.box:${port}`, 200], [`${machine.toUpperCase()}.LAN`, 200], ['nas.home.', 200],
    ['pc.home.arpa', 200], ['db.internal', 200], ['PC.LocalDomain', 200], ['wiki.intranet', 200],
    ['x.corp', 200], ['y.private', 200],
    [`evil.example:${port}`, 403], [`files.example.evil.example:${port}`, 403],
    [`localhost.evil.example:${port}`, 403], ['lan', 403],
  ];
  for (const name of loopbackNamesOfHostsFile()) cases.push([name, 200]);
  for (const [host, status] of cases) {
    const r = await raw(`GET /shared/a.txt HTTP/1.1\r\nHost: ${host}`);
    assert.equal(r.status, status, host);
    if (status === 403) {
      assert.match(r.body, /VEXO_HOSTS/, host);
      assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
    }
  }
  assert.equal((await raw('GET / HTTP/1.1')).status, 400, 'no Host');
  assert.equal((await raw(`GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1`)).status, 400, 'two Hosts');
  assert.equal((await raw('GET /shared/a.txt HTTP/1.0')).status, 200, 'HTTP/1.0 may leave Host out');
});

test('a refused name is told on the console with the setting that admits it, once a minute', async () => {
  const fresh = await startVexo({ tree: { 'a.txt': 'a' }, env: { VEXO_HOSTS: 'files.example' } });
  try {
    for (let i = 0; i < 3; i++) {
      const r = await send(fresh, 'GET', '/', { headers: { host: `Wrong.Example.:${fresh.port}` } });
      assert.equal(r.status, 403);
    }
    await send(fresh, 'GET', '/', { headers: { host: 'other.example' } });
    await stderrMatching(fresh, /other\.example/);
    const lines = fresh.stderr().split('\n').filter((l) => l.includes('refused a request'));
    assert.deepEqual(lines, [
      'vexo: refused a request for the host name "wrong.example" from 127.0.0.1; to answer it, start vexo with VEXO_HOSTS=files.example,wrong.example',
      'vexo: refused a request for the host name "other.example" from 127.0.0.1; to answer it, start vexo with VEXO_HOSTS=files.example,other.example',
    ]);
    // The banner, after its own lines, says which names need the setting.
    const banner = fresh.stdout().split('\n');
    const sites = banner.findIndex((l) => l.startsWith('- Your websites:'));
    const note = banner.find((l) => l.startsWith('Host names other than'));
    assert.ok(banner.indexOf(note) > sites, fresh.stdout());
    assert.match(note, /localhost, .*\.local \.lan \.home \.home\.arpa \.internal \.localdomain \.intranet \.corp \.private, this machine's names in \/etc\/hosts and those already in VEXO_HOSTS need VEXO_HOSTS/);
  } finally {
    await fresh.stop();
  }
});

test('a rebinding page can neither read nor write', async () => {
  const evil = `http://evil.example:${vexo.port}`;
  const headers = { host: `evil.example:${vexo.port}`, origin: evil };
  const read = await send(vexo, 'GET', '/do?dowhat=list&filepath=', { headers });
  assert.equal(read.status, 403);
  const { body, headers: formHeaders } = multipart({ text: 'x', filepath: '' });
  const write = await send(vexo, 'POST', '/newtext', { headers: { ...headers, ...formHeaders }, body });
  assert.equal(write.status, 403);
  assert.deepEqual(fs.readdirSync(vexo.dir), ['a.txt']);
});
