// A page that a guest uploaded cannot act as the logged-in user who opens it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {openFileBrowser} from './browser.mjs';

// Reads the user's private file, saves a text into the user's private folder and reads the
// page's cookies; shows what worked.
const REPORT = `<!doctype html><p id="out">running</p><script>
(async () => {
  const results = [];
  try {
    const r = await fetch('/shared/private/secret.txt', {credentials: 'include'});
    results.push('read:' + r.status + ':' + await r.text());
  } catch (e) { results.push('read:blocked'); }
  try {
    const form = new FormData();
    form.append('text', 'written by the uploaded page');
    form.append('filepath', 'private');
    const r = await fetch('/newtext', {method: 'POST', body: form, credentials: 'include'});
    results.push('write:' + r.status);
  } catch (e) { results.push('write:blocked'); }
  try { results.push('cookie:' + document.cookie); } catch (e) { results.push('cookie:blocked'); }
  document.getElementById('out').textContent = results.join('|');
})();
</script>`;

test('an uploaded page runs its script but without the session of the user who opens it',
     {timeout: 120000}, async () => {
       // The guest may write into "drop" only; alice may do anything, also in "private".
       const s = await openFileBrowser(
           {args: ['--rule=::r:drop:rw:private:|alice:pw:rw'], tree: {'private/secret.txt': 'top secret', 'drop/': null}});
       try {
         const {page, vexo} = s;
         // The guest drops the page, as any visitor may.
         const uploaded = await page.evaluate(async (html) => {
           const form = new FormData();
           form.append('file', new Blob([html], {type: 'text/html'}), 'report.html');
           form.append('folder', 'drop');
           return (await fetch('/upload', {method: 'POST', body: form})).status;
         }, REPORT);
         assert.equal(uploaded, 201);
         // Alice logs in and opens it.
         const login = await page.evaluate(async () => {
           const form = new FormData();
           form.append('user', 'alice');
           form.append('pwd', 'pw');
           return (await fetch('/session', {method: 'POST', body: form})).status;
         });
         assert.equal(login, 201);
         await page.goto(`${vexo.base}/shared/drop/report.html`);
         await page.waitForFunction(() => document.getElementById('out').textContent !== 'running');
         assert.equal(
             await page.locator('#out').textContent(), 'read:blocked|write:blocked|cookie:blocked');
         assert.deepEqual(fs.readdirSync(path.join(vexo.dir, 'private')), ['secret.txt']);
       } finally {
         await s.close();
       }
     });
