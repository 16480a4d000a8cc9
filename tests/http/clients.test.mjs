// Clients that walk the file server's directory lists (wget, rclone's http backend) see a folder
// that the owner linked into the share as the folder it opens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startVexo, tempDir, onWine } from './harness.mjs';

const LIST_HEAD = '<!doctype html>\n<meta name="viewport" content="width=device-width">\n<pre>\n';

let vexo, out;
before(async () => {
  vexo = await startVexo({
    // Nothing but a folder in the linked one: a client that saved the link's list as a file
    // cannot create the folder beneath it.
    tree: { 'copy/real/deeper/b.txt': 'bb', 'copy/plain.txt': 'p', 'odd/x.txt': 'x' },
  });
  fs.symlinkSync('real', path.join(vexo.dir, 'copy/linked'));
  fs.symlinkSync('real/deeper/b.txt', path.join(vexo.dir, 'copy/filelink'));
  fs.symlinkSync('nowhere', path.join(vexo.dir, 'odd/dangling'));
  fs.symlinkSync('../copy/real', path.join(vexo.dir, 'odd/dirlink'));
  out = tempDir('vexo-clients-');
});
after(async () => {
  await vexo.stop();
  fs.rmSync(out, { recursive: true, force: true });
});

function run(cmd, args, env = {}) {
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { env: { ...process.env, ...env } });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    child.on('close', (code) => resolve({ code, output }));
  });
}

// The files below `dir` as "path: content", directories as "path/".
function treeOf(dir) {
  const found = [];
  const visit = (rel) => {
    for (const entry of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
      const name = path.posix.join(rel, entry.name);
      if (entry.isDirectory()) {
        found.push(`${name}/`);
        visit(name);
      } else {
        found.push(`${name}: ${fs.readFileSync(path.join(dir, name), 'utf8')}`);
      }
    }
  };
  visit('');
  return found.sort();
}

const COPIED = [
  'filelink: bb', 'linked/', 'linked/deeper/', 'linked/deeper/b.txt: bb',
  'plain.txt: p', 'real/', 'real/deeper/', 'real/deeper/b.txt: bb',
];

test('the directory list shows a linked folder as a folder and a link to nowhere as a file', { skip: onWine("Wine shows the host's symbolic links as what they point to, and one that leads nowhere not at all") }, async () => {
  const r = await fetch(`${vexo.base}/shared/odd/`);
  assert.equal(r.status, 200);
  assert.equal(await r.text(), LIST_HEAD +
    '<a href="dangling">dangling</a>\n<a href="dirlink/">dirlink/</a>\n<a href="x.txt">x.txt</a>\n</pre>\n');
  const inner = await fetch(`${vexo.base}/shared/odd/dirlink/`);
  assert.match(await inner.text(), /<a href="deeper\/">deeper\/<\/a>/);
});

test('wget -r -np copies a linked folder as a folder', async () => {
  const into = path.join(out, 'wget');
  const r = await run('wget', ['-r', '-np', '-nH', '--cut-dirs=2', '-R', 'index.html*', '-q', '-P', into,
    `${vexo.base}/shared/copy/`]);
  assert.equal(r.code, 0, r.output);
  assert.deepEqual(treeOf(into), COPIED);
});

test("rclone's http backend copies a linked folder as a folder", async () => {
  const into = path.join(out, 'rclone');
  const r = await run('rclone', ['copy', ':http:', into, '--http-url', `${vexo.base}/shared/copy/`],
    { RCLONE_CONFIG: path.join(out, 'rclone.conf') });
  assert.equal(r.code, 0, r.output);
  assert.deepEqual(treeOf(into), COPIED);
});
