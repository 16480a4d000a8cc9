// Guessing passwords from one address slows down; other addresses are not slowed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startVexo, send, multipart } from './harness.mjs';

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
