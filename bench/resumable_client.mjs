// Uploads one file with tus-js-client (its defaults: the whole file in one PATCH) and prints the
// seconds it took: node bench/resumable_client.mjs ENDPOINT FILE FOLDER
import fs from 'node:fs';
import path from 'node:path';
import * as tus from 'tus-js-client';

const [endpoint, file, folder] = process.argv.slice(2);
const start = process.hrtime.bigint();
await new Promise((resolve, reject) => {
  const upload = new tus.Upload(fs.createReadStream(file), {
    endpoint,
    uploadSize: fs.statSync(file).size,
    metadata: { filename: path.basename(file), folder },
    retryDelays: [],
    onError: reject,
    onSuccess: resolve,
  });
  upload.start();
});
console.log((Number(process.hrtime.bigint() - start) / 1e9).toFixed(3));
