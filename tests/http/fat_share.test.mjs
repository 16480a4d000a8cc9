// A share on a FAT or exFAT file system (USB sticks, external disks): names that differ only in
// letter case open the same directory, and there are neither unnamed files nor hard links.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startVexo, writeTree, request, multipartRequest, mountImage } from './harness.mjs';

const NO_PRIVILEGE = '{"error":"has no privilege"}';
const form = (fields) => multipartRequest(Object.entries(fields).map(([name, value]) => ({ name, value })));
const upload = (folder, filename, content) =>
  multipartRequest([{ name: 'file', filename, content }, { name: 'folder', value: folder }]);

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
    const send = (method, p, init) => request(vexo.port, method, p, init);

    for (const spelling of ['secret', 'SECRET', 'Secret', 'sEcReT']) {
      const refused = [
        ['GET', `/shared/${spelling}/s.txt`],
        ['GET', `/exist?file=${spelling}/s.txt`],
        ['GET', `/downloaddir/${spelling}.zip`],
        ['DELETE', '/do', form({ dowhat: 'delete', filepath: `${spelling}/s.txt` })],
        ['POST', '/do', form({ dowhat: 'create_dir', filepath: `${spelling}/new` })],
        ['POST', '/upload', upload(spelling, 'x.txt', 'x')],
      ];
      for (const [method, p, init] of refused) {
        const r = await send(method, p, init);
        assert.equal(r.status, 403, `${method} ${p}: ${r.status} ${r.body}`);
        if (!p.startsWith('/exist')) assert.equal(r.body, NO_PRIVILEGE, `${method} ${p}`);
      }
      const listed = await send('GET', `/do?dowhat=list&filepath=${spelling}`);
      assert.equal(listed.status, 200);
      assert.deepEqual(JSON.parse(listed.body), { currentMask: '', files: [] }, spelling);
    }
    // A trailing dot names the same directory where the driver ignores it; it is never readable.
    const dotted = await send('GET', '/shared/secret./s.txt');
    assert.ok([403, 404].includes(dotted.status), `secret.: ${dotted.status}`);
    assert.equal(fs.readFileSync(path.join(image.dir, 'secret/s.txt'), 'utf8'), 'secret');

    // Uploads: small ones held in memory, a large one spilled to the share's own disk first.
    const large = Buffer.alloc(40 * 1024 * 1024);
    for (let i = 0; i < large.length; i += 4096) large.writeUInt32LE(i, i);
    for (const [name, content] of [['a.txt', 'hello'], ['empty.txt', ''], ['large.bin', large]]) {
      const stored = await send('POST', '/upload', upload('pub', name, content));
      assert.equal(stored.status, 201, `${name}: ${stored.body}`);
      assert.ok(fs.readFileSync(path.join(image.dir, 'pub', name)).equals(Buffer.from(content)), name);
    }
    const again = await send('POST', '/upload', upload('pub', 'A.TXT', 'other'));
    assert.equal(again.status, 400, 'a name taken in another letter case');
    assert.equal(fs.readFileSync(path.join(image.dir, 'pub/a.txt'), 'utf8'), 'hello');
    // Nothing is left behind beside the stored files.
    assert.deepEqual(fs.readdirSync(path.join(image.dir, 'pub')).sort(), ['a.txt', 'empty.txt', 'large.bin', 'old.txt']);
    assert.equal((await send('POST', '/newtext', form({ text: 'note', filepath: 'pub' }))).status, 201);
    assert.equal((await send('POST', '/do', form({ dowhat: 'create_dir', filepath: 'pub/sub/deeper' }))).status, 201);
    assert.equal((await send('DELETE', '/do', form({ dowhat: 'delete', filepath: 'pub' }))).status, 204);
    assert.deepEqual(fs.readdirSync(image.dir).sort(), ['secret']);
  });
}
