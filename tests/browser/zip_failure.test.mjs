// A directory download whose archive cannot be written to its end is a failed download in the
// browser, not a broken ZIP saved as a success.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {openFileBrowser} from './browser.mjs';

// Downloads `href` as a visitor would and gives the browser's verdict: null for a complete file.
async function downloadFailure(page, href) {
  const started = page.waitForEvent('download');
  await page.evaluate((url) => {
    const link = document.createElement('a');
    link.href = url;
    link.download = '';
    document.body.append(link);
    link.click();
    link.remove();
  }, href);
  return (await started).failure();
}

test('a ZIP cut off midway is a failed download; a whole one is not', {timeout: 180000}, async () => {
  // The temporary archive may grow to 24 MiB (a file-size limit stands in for a full disk): past
  // what the archive builds ahead of the browser, so its head has gone out before the failure.
  const s = await openFileBrowser({
    tree: {'small/a.txt': 'a'},
    prepare: (dir) => {
      fs.mkdirSync(path.join(dir, 'big'));
      for (let i = 0; i < 3; i++) fs.writeFileSync(path.join(dir, 'big', `r${i}.bin`), crypto.randomBytes(16 << 20));
    },
    launcher: ['bash', '-c', `ulimit -f ${24 * 1024}; trap '' XFSZ; exec "$@"`, 'vexo'],
  });
  try {
    assert.equal(await downloadFailure(s.page, '/downloaddir/small.zip?dir='), null);
    const failure = await downloadFailure(s.page, '/downloaddir/big.zip?dir=');
    assert.ok(failure, 'the cut-off archive counts as a completed download');
  } finally {
    await s.close();
  }
});
