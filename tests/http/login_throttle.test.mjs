// Guessing passwords from one address slows down; other addresses are not slowed. Attempts that
// wait cost the server little and never outstay their client or the server's stop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { startVexo, send, multipart, sleep, soon, onWine } from './harness.mjs';

let vexo;
before(async () => {
  vexo = await startVexo({ args: ['--rule=alice:right:rw'] });
});
after(() => vexo.stop());

function login(pwd, localAddress) {
  const { body, headers } = multipart({ user: 'alice', pwd });
  return send(vexo, 'POST', '/session', { headers, body, localAddress });
}

test('after a few failures an address waits, while the right password elsewhere logs in at once', async () => {
  for (let i = 0; i < 5; i++) {
    const r = await login(`guess${i}`, '127.0.0.1');
    assert.equal(r.status, 404);
    assert.equal(r.body, '{"error":"wrong password"}');
  }
  const order = [];
  const guess = login('guess5', '127.0.0.1').then((r) => { order.push('guess'); return r; });
  const owner = login('right', '127.0.0.2').then((r) => { order.push('owner'); return r; });
  const [slowed, fine] = await Promise.all([guess, owner]);
  assert.equal(fine.status, 201);
  // The slowed attempt is answered after the owner's, with the usual answer.
  assert.deepEqual(order, ['owner', 'guess']);
  assert.equal(slowed.status, 404);
  assert.equal(slowed.body, '{"error":"wrong password"}');
});

// A login request sent whole on a raw connection, which the caller may close or keep.
function rawLogin(pwd, localAddress, pad = 0) {
  const parts = { user: 'alice', pwd };
  if (pad) parts.pad = 'p'.repeat(pad);
  const { body, headers } = multipart(parts);
  return new Promise((resolve, reject) => {
    const sock = net.connect({ port: vexo.port, host: '127.0.0.1', localAddress }, () => {
      sock.write(`POST /session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ${headers['content-type']}\r\n` +
        `Content-Length: ${body.length}\r\n\r\n`);
      sock.write(body);
      resolve(sock);
    });
    let answer = '';
    sock.answer = new Promise((r) => {
      sock.on('data', (d) => { answer += d; });
      sock.on('close', () => r(answer));
    });
    sock.on('error', reject);
  });
}

async function failFive(localAddress) {
  for (let i = 0; i < 5; i++) assert.equal((await login(`guess${i}`, localAddress)).status, 404);
}

const descriptors = (server) => fs.readdirSync(`/proc/${server.child.pid}/fd`).length;

test('attempts whose clients have gone free their places and descriptors at once', { skip: onWine("Wine's WSAPoll reports no hang-up while request bytes are unread") }, async () => {
  await failFive('127.0.0.3');
  const before = descriptors(vexo);
  const socks = [];
  for (let i = 0; i < 12; i++) socks.push(await rawLogin(`gone${i}`, '127.0.0.3'));
  await sleep(300);
  for (const sock of socks) sock.destroy();
  // Only the five real failures count: the owner's turn comes a second after the last of them.
  const owner = await soon(login('right', '127.0.0.3'), 'the right password was kept waiting');
  assert.equal(owner.status, 201);
  for (let i = 0; i < 100 && descriptors(vexo) > before; i++) await sleep(20);
  assert.ok(descriptors(vexo) <= before, `${descriptors(vexo)} descriptors open, ${before} before`);
});

test('attempts that must wait hold no form, and those that would wait too long are refused at once', { skip: onWine('speed: under Wine a request\'s start is slower than the test\'s "at once"') }, async () => {
  const resident = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${vexo.child.pid}/status`, 'utf8'))[1]) * 1024;
  const addresses = Array.from({ length: 8 }, (_, i) => `127.0.1.${i + 1}`);
  for (const address of addresses) await failFive(address);
  const before = resident();
  // Per address, six attempts: in line behind a small one (its turn comes within a second), three
  // with a 1 MiB body each wait 2 s and more, and of the last two, the one the server takes last
  // would wait past 30 s however soon the first one's turn came. The attempts come on connections
  // of their own, which the server's threads may take in another order than they were opened: so
  // whichever of the six it takes last is the one refused.
  const groups = [];
  for (const address of addresses) {
    const group = [await rawLogin('small', address)];
    for (let i = 0; i < 3; i++) group.push(await rawLogin(`big${i}`, address, (1 << 20) - 1000));
    group.push(await rawLogin('late', address), await rawLogin('later', address));
    groups.push(group);
  }
  await sleep(300);
  const grown = resident() - before;
  for (const group of groups) {
    // The small attempt's own answer may come meanwhile; only a refusal ends the wait here.
    const refusal = (sock) => sock.answer.then((a) => (a.startsWith('HTTP/1.1 429 ') ? a : new Promise(() => {})));
    const answer = await soon(Promise.race(group.map(refusal)),
      'the attempt that would wait too long was not refused at once');
    assert.match(answer, /\r\nRetry-After: \d+\r\n/);
  }
  const waiting = groups.flat();
  for (const sock of waiting) sock.destroy();
  // The checked build's own bookkeeping takes memory of its own: not measured there.
  if (!process.env.VEXO_CHECKED_BUILD) {
    assert.ok(grown < 12 << 20, `resident memory grew by ${grown >> 20} MiB for 24 waiting bodies of 1 MiB`);
  }
});

test('a stop is not held up by attempts waiting for their turn', async () => {
  const own = await startVexo({ args: ['--rule=alice:right:rw'] });
  try {
    const { body, headers } = multipart({ user: 'alice', pwd: 'wrong' });
    for (let i = 0; i < 5; i++) assert.equal((await send(own, 'POST', '/session', { headers, body })).status, 404);
    const socks = [];
    for (let i = 0; i < 4; i++) {
      socks.push(await new Promise((resolve) => {
        const sock = net.connect(own.port, '127.0.0.1', () => {
          sock.write(`POST /session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ${headers['content-type']}\r\n` +
            `Content-Length: ${body.length}\r\n\r\n`);
          sock.write(body);
          resolve(sock);
        });
        let answer = '';
        sock.answer = new Promise((r) => {
          sock.on('data', (d) => { answer += d; });
          sock.on('close', () => r(answer));
        });
        sock.on('error', () => {});
      }));
    }
    await sleep(300);
    await own.stop();  // fails unless the server exits 0 within its grace and a little more
    // Those still waiting are told to come back; the first the server took (its threads may take
    // connections in another order than they were opened) may have had its turn meanwhile.
    const answers = await Promise.all(socks.map((sock) => sock.answer));
    const told = answers.filter((answer) => /^HTTP\/1\.1 503 Service Unavailable\r\n/.test(answer));
    assert.ok(told.length >= answers.length - 1, answers.map((a) => a.slice(0, 40)).join(' | '));
  } finally {
    await own.stop();
  }
});

test('guesses sent with HTTP Basic count and wait with the form\'s', async () => {
  const davTry = (pwd, localAddress) => send(vexo, 'PROPFIND', '/dav/', {
    headers: { authorization: `Basic ${Buffer.from(`alice:${pwd}`).toString('base64')}`, depth: '0' },
    localAddress,
  });
  for (let i = 0; i < 3; i++) assert.equal((await login(`guess${i}`, '127.0.0.4')).status, 404);
  for (let i = 3; i < 5; i++) assert.equal((await davTry(`guess${i}`, '127.0.0.4')).status, 401);
  const order = [];
  const guess = davTry('guess5', '127.0.0.4').then((r) => { order.push('guess'); return r; });
  const owner = davTry('right', '127.0.0.5').then((r) => { order.push('owner'); return r; });
  const [slowed, fine] = await Promise.all([guess, owner]);
  assert.equal(fine.status, 207);
  assert.deepEqual(order, ['owner', 'guess']);
  assert.equal(slowed.status, 401);
  assert.match(slowed.headers['www-authenticate'] ?? '', /^Basic realm="Vexo"/);
});
