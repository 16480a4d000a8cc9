import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { BIN, runVexo, startVexo, tempDir, freePort, onWine } from './harness.mjs';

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

test('a bad --allow or --rule ends start-up with exit 3 and the exact message', async () => {
  const port = await freePort();
  const dir = tempDir();
  const cases = [
    [['--allow=10.0.0.1 - x'], 'error on --allow="10.0.0.1-x"\n'],
    [['--allow=not(10.0.0.9-10.0.0.1)'], 'error on --allow="not(10.0.0.9-10.0.0.1)"\n'],
    [['--rule=  user:pwd:x  '], 'error on --rule="user:pwd:x"\n'],
    [['--rule=user:pwd'], 'error on --rule="user:pwd"\n'],
    // Rules and entries that could never match anything: they would restrict nothing.
    [['--rule=::RW:/secret:'], 'error on --rule="::RW:/secret:"\n'],
    [['--rule=::RW:./secret:'], 'error on --rule="::RW:./secret:"\n'],
    [['--rule=::RW:secret/s.txt:'], 'error on --rule="::RW:secret/s.txt:"\n'],
    [['--allow=not(127.0.0.002)'], 'error on --allow="not(127.0.0.002)"\n'],
    [['--allow=not(::ffff:127.0.0.2)'], 'error on --allow="not(::ffff:127.0.0.2)"\n'],
  ];
  for (const [args, message] of cases) {
    const r = await runVexo([`--path=${dir}`, `--port=${port}`, ...args]);
    assert.equal(r.code, 3, args.join(' '));
    assert.equal(r.stderr, message);
    assert.equal(r.stdout, '');
  }
});

test('an account name that is not UTF-8 ends start-up with exit 3, from --rule or the file', { skip: onWine('started through /bin/sh, which cannot run a .exe') }, async () => {
  const port = await freePort();
  const dir = tempDir();
  const ini = path.join(tempDir(), 'vexo.ini');
  fs.writeFileSync(ini, Buffer.concat([Buffer.from('rule = ok:pw:rw|caf'), Buffer.from([0xe9]), Buffer.from(':pw:rw\n')]));
  const cases = [
    // Node passes arguments as UTF-8, so the Latin-1 byte goes through the shell.
    ['/bin/sh', ['-c', `exec "$0" --path="$1" --port="$2" --rule="$(printf 'caf\\351:pw:rw')"`, BIN, dir, String(port)]],
    [BIN, [`--path=${dir}`, `--port=${port}`, `--file=${ini}`]],
  ];
  for (const [cmd, args] of cases) {
    const r = spawnSync(cmd, args, { encoding: 'latin1' });
    assert.equal(r.status, 3, args.join(' '));
    assert.equal(r.stderr, 'error on account "caf\\xE9": the name is not valid UTF-8\n');
    assert.equal(r.stdout, '');
  }
  // A name in UTF-8 is fine.
  const ok = await startVexo({ args: ['--rule=café:pw:rw'] });
  await ok.stop();
});

test('a configuration file overwrites path, port, allow and rule; the banner shows the result', { skip: onWine('starts the binary itself, which needs Wine') }, async () => {
  const cliDir = tempDir();
  const fileDir = tempDir();
  fs.writeFileSync(path.join(fileDir, 'from-file.txt'), 'file share');
  const cliPort = await freePort();
  const filePort = await freePort();
  const ini = path.join(tempDir(), 'vexo.ini');
  fs.writeFileSync(ini, [
    '# settings',
    `PATH = ${fileDir}`,
    `port: ${filePort}`,
    'allow = not( 10.0.0.1 , 10.0.0.5-10.0.0.9 )',
    'rule = """::r|admin:p#ss;word:rw:docs:r"""',
    '[server]',
    'port = 1',
  ].join('\n'));
  const child = spawn(BIN, [`--path=${cliDir}`, `--port=${cliPort}`, '--rule=bob:x:rw', `--file=${ini}`]);
  let stdout = '';
  child.stdout.on('data', (d) => { stdout += d; });
  try {
    let res;
    for (let i = 0; i < 200 && !res; i++) {
      res = await fetch(`http://127.0.0.1:${filePort}/shared/from-file.txt`).catch(() => null);
      if (!res) await new Promise((r) => setTimeout(r, 25));
    }
    assert.equal(res.status, 200);
    assert.equal(await res.text(), 'file share');
    const t = '\t';
    const expectedRules = `GUEST:\n${' '.repeat(24)}${t}"/": R\n${' '.repeat(16)}${t}admin:\n` +
      `${' '.repeat(24)}${t}"/": RW\n${' '.repeat(24)}${t}"/docs": R`;
    assert.ok(stdout.startsWith(
      `\n*****************************************\n       VEXO 1.0 \n       website: http://vexo.example/vexo \n` +
      `       author: support@vexo.example \n*****************************************\n\n` +
      `- Listening port: ${t}${filePort}\n- Shared directory: ${t}${fileDir}\n` +
      `- Allowed addresses: ${t}Bans:\n${' '.repeat(24)}${t}10.0.0.1\n${' '.repeat(24)}${t}10.0.0.5-10.0.0.9\n` +
      `- Access rules: ${t}${expectedRules}\n- Your websites:  ${t}`), stdout);
    // The command line's account is gone: only the file's rules hold.
    const login = await fetch(`http://127.0.0.1:${filePort}/session?user=bob&pwd=x`, { method: 'POST' });
    assert.equal(login.status, 404);
    const admin = await fetch(`http://127.0.0.1:${filePort}/session?user=admin&pwd=p%23ss%3Bword`, { method: 'POST' });
    assert.equal(admin.status, 201);
  } finally {
    child.kill('SIGKILL');
  }
});

test('a configuration file that cannot be used as written stops start-up with exit 3', async () => {
  const port = await freePort();
  const dir = tempDir();
  const ini = path.join(tempDir(), 'vexo.ini');
  const cases = [
    [null, 'cannot open'],
    ['port = 9000\nthis line is bad\n', 'line 2'],
    // Two typos meant to restrict access must not let everybody in.
    ['allow = 10.0.0.1, 10.0.0.300\nrule = ::|admin:secret\n', 'allow "10.0.0.1,10.0.0.300" does not parse'],
    ['rule = ::|admin:secret\n', 'the rule value does not parse'],
    [`rule = ${'%(rule)s'.repeat(1100)}\n`, 'rule: references nest deeper than 10'],
  ];
  for (const [text, problem] of cases) {
    if (text === null) fs.rmSync(ini, { force: true });
    else fs.writeFileSync(ini, text);
    const r = await runVexo([`--path=${dir}`, `--port=${port}`, `--file=${ini}`]);
    assert.equal(r.code, 3, problem);
    assert.ok(r.stderr.startsWith(`error on --file="${ini}": `) && r.stderr.includes(problem), r.stderr);
    assert.ok(!r.stderr.includes('secret'), 'passwords stay off the console');
    assert.equal(r.stdout, '', 'stopped before the banner');
  }
});

test('a configuration path or port that cannot be used, or a key never read, warns once each and start-up goes on', { skip: onWine('its messages quote paths as Linux spells them') }, async () => {
  const ini = path.join(tempDir(), 'vexo.ini');
  const dir = tempDir();
  fs.writeFileSync(ini, `path = ${dir}/missing\nport = 0x50\nrules = ::\n[server]\nrule = ::\n`);
  const server = await startVexo({ dir, tree: { 'here.txt': 'kept' }, args: [`--file=${ini}`] });
  try {
    assert.equal(await (await fetch(`${server.base}/shared/here.txt`)).text(), 'kept');
    assert.deepEqual(server.stderr().trimEnd().split('\n'), [
      `warning: --file="${ini}": unknown key "rules" ignored`,
      `warning: --file="${ini}": key "rule" in section [server] ignored: it is read only before the first section or under [DEFAULT]`,
      `warning: --file="${ini}": path "${dir}/missing" is not a directory; sharing ${dir}`,
      `warning: --file="${ini}": port "0x50" is not a port number; listening on ${server.port}`,
    ]);
  } finally {
    await server.stop();
  }
});
