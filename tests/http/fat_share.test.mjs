// A share on a FAT or exFAT file system (USB sticks, external disks): names that differ only in
// letter case open the same directory, and there are neither unnamed files nor hard links.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startVexo, writeTree, send, multipart, uploadForm, mountImage } from './harness.mjs';

const NO_PRIVILEGE = '{"error":"has no privilege"}';

for (const kind of ['exfat', 'vfat']) {
  test(`on ${kind}: rules hold for every spelling and uploads are stored whole`, async (t) => {
    const image = await mountImage(kind, 128);
    if (image.skip) return t.skip(image.skip);
    // Everybody may write, except in "secret", which nobody may even read.
    writeTree(image.dir, { 'secret/s.txt': 'secret', 'pub/old.txt': 'old' });
    const vexo = await startVexo({ dir: image.dir, args: ['--rule=::rw:secret:'] });
    t.after(async () => {
      await vexo.stop();
      await image.unmount();
    });
    for (const spelling of ['secret', 'SECRET', 'Secret', 'sEcReT']) {
      const refused = [
        ['GET', `/shared/${spelling}/s.txt`],
        ['GET', `/exist?file=${spelling}/s.txt`],
        ['GET', `/downloaddir/${spelling}.zip`],
        ['DELETE', '/do', multipart({ dowhat: 'delete', filepath: `${spelling}/s.txt` })],
        ['POST', '/do', multipart({ dowhat: 'create_dir', filepath: `${spelling}/new` })],
        ['POST', '/upload', uploadForm(spelling, 'x.txt', 'x')],
      ];
      for (const [method, p, init] of refused) {
        const r = await send(vexo, method, p, init);
        assert.equal(r.status, 403, `${method} ${p}: ${r.status} ${r.body}`);
        if (!p.startsWith('/exist')) assert.equal(r.body, NO_PRIVILEGE, `${method} ${p}`);
      }
      const listed = await send(vexo, 'GET', `/do?dowhat=list&filepath=${spelling}`);
      assert.equal(listed.status, 200);
      assert.deepEqual(JSON.parse(listed.body), { currentMask: '', files: [] }, spelling);
    }
    // A trailing dot names the same directory where the driver ignores it; it is never readable.
    const dotted = await send(vexo, 'GET', '/shared/secret./s.txt');
    assert.ok([403, 404].includes(dotted.status), `secret.: ${dotted.status}`);
    assert.equal(fs.readFileSync(path.join(image.dir, 'secret/s.txt'), 'utf8'), 'secret');

    // Uploads: small ones held in memory, a large one spilled to the share's own disk first.
    const large = Buffer.alloc(40 * 1024 * 1024);
    for (let i = 0; i < large.length; i += 4096) large.writeUInt32LE(i, i);
    for (const [name, content] of [['a.txt', 'hello'], ['empty.txt', ''], ['large.bin', large]]) {
      const stored = await send(vexo, 'POST', '/upload', uploadForm('pub', name, content));
      assert.equal(stored.status, 201, `${name}: ${stored.body}`);
      assert.ok(fs.readFileSync(path.join(image.dir, 'pub', name)).equals(Buffer.from(content)), name);
    }
    const again = await send(vexo, 'POST', '/upload', uploadForm('pub', 'A.TXT', 'other'));
    assert.equal(again.status, 400, 'a name taken in another letter case');
    assert.equal(fs.readFileSync(path.join(image.dir, 'pub/a.txt'), 'utf8'), 'hello');
    // Nothing is left behind beside the stored files.
    assert.deepEqual(fs.readdirSync(path.join(image.dir, 'pub')).sort(), ['a.txt', 'empty.txt', 'large.bin', 'old.txt']);
    assert.equal((await send(vexo, 'POST', '/newtext', multipart({ text: 'note', filepath: 'pub' }))).status, 201);
    assert.equal((await send(vexo, 'POST', '/do', multipart({ dowhat: 'create_dir', filepath: 'pub/sub/deeper' }))).status, 201);
    assert.equal((await send(vexo, 'DELETE', '/do', multipart({ dowhat: 'delete', filepath: 'pub' }))).status, 204);
    assert.deepEqual(fs.readdirSync(image.dir).sort(), ['secret']);
  });
}
