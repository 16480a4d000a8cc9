import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { runVexo, tempDir, freePort } from './harness.mjs';

test('--version and --help answer on standard error with exit 0, even beside a bad option', async () => {
  for (const args of [['--version'], ['--port=abc', '--version'], ['--nope', '--version']]) {
    const r = await runVexo(args);
    assert.equal(r.code, 0, args.join(' '));
    assert.equal(r.stderr, '1.0\n');
    assert.equal(r.stdout, '');
  }
  const help = await runVexo(['--path=/does/not/exist', '--help']);
  assert.equal(help.code, 0);
  assert.match(help.stderr, /^usage: vexo \[<flags>\]\n\nFlags:\n/);
  const order = ['--help', '--path=DIRECTORY', '--port=PORT', '--allow=LIST', '--rule=LIST', '--file=FILE', '--version']
    .map((flag) => help.stderr.indexOf(`  ${flag} `));
  assert.ok(order.every((i) => i > 0), help.stderr);
  assert.deepEqual([...order].sort((a, b) => a - b), order);
  assert.ok(!/^ {2}--help-(long|man)/m.test(help.stderr), 'hidden options stay hidden');
});

test('option errors print the parser message and exit 1', async () => {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'file.txt'), 'x');
  const cases = [
    [['--nope'], "unknown long flag '--nope'"],
    [['-p', '80'], "unknown short flag '-p'"],
    [['--path'], "expected argument for flag '--path'"],
    [['stray'], "unexpected argument 'stray'"],
    [['--port=1', '--port', '2'], "flag 'port' cannot be repeated"],
    [[`--path=${dir}/missing`], `path '${dir}/missing' does not exist`],
    [[`--path=${dir}/file.txt`], "'file.txt' is a file"],
  ];
  for (const [args, message] of cases) {
    const r = await runVexo(args);
    assert.equal(r.code, 1, args.join(' '));
    assert.equal(r.stderr, `vexo: error: ${message}, try --help\n`);
  }
  const badPort = await runVexo(['--port=12ab']);
  assert.equal(badPort.code, 1);
  assert.match(badPort.stderr, /^vexo: error: .*, try --help\n$/);
});

test('a port that cannot be listened on stops start-up with exit 2 before the banner', async () => {
  const dir = tempDir();
  const blocker = net.createServer();
  await new Promise((r) => blocker.listen(0, '0.0.0.0', r));
  const { port } = blocker.address();
  try {
    for (const given of [String(port), `0x${port.toString(16)}`, `0${port.toString(8)}`]) {
      const r = await runVexo([`--path=${dir}`, `--port=${given}`]);
      assert.equal(r.code, 2, given);
      assert.equal(r.stderr, `listen on ${port} fail\n`);
      assert.equal(r.stdout, '');
    }
  } finally {
    blocker.close();
  }
  const big = await runVexo([`--path=${dir}`, '--port=70000']);
  assert.equal(big.code, 2);
  assert.equal(big.stderr, 'listen on 70000 fail\n');
});

test('a malformed session key setting stops start-up', async () => {
  const port = await freePort();
  const r = await runVexo([`--path=${tempDir()}`, `--port=${port}`], { env: { VEXO_TOKEN_KEY: 'short' } });
  assert.equal(r.code, 1);
  assert.ok(!r.stderr.includes('short'), 'the key value is never printed');
});
