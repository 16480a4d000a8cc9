// The client of bench/upload_memory.sh: COUNT uploads of SIZE bytes each, all at once, to one
// server on loopback, each a different name, as fast as the server takes them. MODE "post" sends
// the page's multipart POST /upload; "put" sends the bytes alone by PUT to PATH/NAME (WebDAV).
// Prints "done OK FAILED SECONDS" when every upload has been answered.
//   node bench/upload_memory.mjs PORT COUNT SIZE MODE PATH
import http from 'node:http';
import crypto from 'node:crypto';

const [port, count, size] = process.argv.slice(2, 5).map(Number);
const [mode, prefix] = process.argv.slice(5, 7);
const PIECE = 1 << 20;
// One incompressible piece, sent again and again: the client holds 1 MiB, not COUNT * SIZE.
const piece = crypto.randomBytes(PIECE);
const boundary = 'benchUploadBoundary';

function upload(i) {
  const name = `up-${process.pid}-${i}.bin`;
  let head = Buffer.alloc(0);
  let tail = Buffer.alloc(0);
  let path = `${prefix}/${name}`;
  let method = 'PUT';
  const headers = { 'content-type': 'application/octet-stream' };
  if (mode === 'post') {
    head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\n` +
      'Content-Type: application/octet-stream\r\n\r\n');
    tail = Buffer.from(`\r\n--${boundary}\r\nContent-Disposition: form-data; name="folder"\r\n\r\n` +
      `${prefix}\r\n--${boundary}--\r\n`);
    path = '/upload';
    method = 'POST';
    headers['content-type'] = `multipart/form-data; boundary=${boundary}`;
  }
  headers['content-length'] = head.length + size + tail.length;
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode >= 200 && res.statusCode < 300));
    });
    req.on('error', () => resolve(false));
    req.write(head);
    let sent = 0;
    const pump = () => {
      while (sent < size) {
        const n = Math.min(PIECE, size - sent);
        sent += n;
        const more = req.write(n === PIECE ? piece : piece.subarray(0, n));
        if (sent >= size) break;
        if (!more) return req.once('drain', pump);
      }
      req.end(tail);
    };
    pump();
  });
}

const start = Date.now();
const results = await Promise.all(Array.from({ length: count }, (_, i) => upload(i)));
const ok = results.filter(Boolean).length;
console.log(`done ${ok} ${count - ok} ${((Date.now() - start) / 1000).toFixed(1)}`);
