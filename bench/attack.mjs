// The attacker of bench/attack.sh: holds idle, slowloris and stalled-login connections open
// against one server on loopback, reopening each one the server closes, until it gets SIGTERM.
// Prints "ready" once every connection has been opened, and a summary line when it stops.
//   node bench/attack.mjs PORT IDLE SLOWLORIS STALLED [--abandoned=N] [--unread=N --unread-path=P]
//                         [--chunked=N]
// --abandoned: that many clients send whole 1 MB logins and go away at once, over and over.
// --unread: that many connections ask for the listing of P (a large folder) and read nothing.
// --chunked: that many connections send a chunked login whose first chunk line never ends: "1;"
//   followed by as many bytes as the server takes.
import net from 'node:net';

const args = process.argv.slice(2);
const [port, idleCount, slowCount, stalledCount] = args.filter((a) => !a.startsWith('--')).map(Number);
const option = (name, fallback) => {
  const found = args.find((a) => a.startsWith(`--${name}=`));
  return found ? found.slice(name.length + 3) : fallback;
};
const abandonedCount = Number(option('abandoned', 0));
const unreadCount = Number(option('unread', 0));
const unreadPath = option('unread-path', 'big');
const chunkedCount = Number(option('chunked', 0));
const HOST = '127.0.0.1';
const DRIP_MS = 10_000;           // a slowloris sends one more header line this often
const REOPEN_MS = 1000;           // a closed connection is reopened after this pause
// A login body declared just under the size past which vexo refuses forms without files, sent
// but for its last bytes: the most such a body can make the server hold.
const STALLED_BODY = (1 << 20) - 1;
const STALLED_SENT = STALLED_BODY - 100;

// An abandoned login: a whole body of this size, then the client is gone after a moment.
const ABANDONED_BODY = 1 << 20;
const ABANDON_AFTER_MS = 50;

let opened = 0;
let closedByServer = 0;
let abandoned = 0;
let stopping = false;
const sockets = new Set();

function open(kind) {
  if (stopping) return;
  const sock = net.connect(port, HOST);
  sockets.add(sock);
  let timer = null;
  sock.setNoDelay(true);
  sock.on('error', () => {});
  sock.on('data', () => {});  // answers (408, 413, 503...) are read and dropped
  sock.on('close', () => {
    sockets.delete(sock);
    clearInterval(timer);
    if (stopping) return;
    if (kind !== 'abandoned') closedByServer++;
    setTimeout(() => open(kind), REOPEN_MS);
  });
  sock.on('connect', () => {
    opened++;
    if (kind === 'slow') {
      sock.write('GET /shared/small.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n');
      timer = setInterval(() => sock.write(`X-Drip-${Date.now()}: 1\r\n`), DRIP_MS);
    } else if (kind === 'stalled') {
      const boundary = 'attackBoundary';
      const start = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="user"\r\n\r\n`);
      sock.write(`POST /session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=${boundary}\r\n` +
        `Content-Length: ${STALLED_BODY}\r\n\r\n`);
      sock.write(start);
      // Send most of the body as fast as the server takes it, then stall.
      const piece = Buffer.alloc(64 * 1024, 'u');
      let sent = start.length;
      const pump = () => {
        while (sent < STALLED_SENT) {
          const part = piece.subarray(0, Math.min(piece.length, STALLED_SENT - sent));
          sent += part.length;
          if (!sock.write(part)) return sock.once('drain', pump);
        }
      };
      pump();
    } else if (kind === 'unread') {
      sock.write(`GET /do?dowhat=list&filepath=${encodeURIComponent(unreadPath)} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
      sock.pause();  // the answer stays unread
    } else if (kind === 'chunked') {
      sock.write('POST /session HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1;');
      const piece = Buffer.alloc(64 * 1024, 'e');
      const pump = () => {
        while (!sock.destroyed && sock.write(piece));
        if (!sock.destroyed) sock.once('drain', pump);
      };
      pump();
    } else if (kind === 'abandoned') {
      sock.write(abandonedRequest);
      timer = setTimeout(() => {
        abandoned++;
        sock.destroy();
      }, ABANDON_AFTER_MS);
    }
  });
}

// A login the server must judge: a wrong password for an account that does not exist.
const abandonedRequest = (() => {
  const boundary = 'abandonBoundary';
  const head = `--${boundary}\r\nContent-Disposition: form-data; name="user"\r\n\r\nnobody\r\n` +
    `--${boundary}\r\nContent-Disposition: form-data; name="pwd"\r\n\r\nguess\r\n` +
    `--${boundary}\r\nContent-Disposition: form-data; name="pad"\r\n\r\n`;
  const tail = `\r\n--${boundary}--\r\n`;
  const body = Buffer.concat([Buffer.from(head), Buffer.alloc(ABANDONED_BODY - head.length - tail.length, 'p'), Buffer.from(tail)]);
  return Buffer.concat([Buffer.from(`POST /session HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
    `Content-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: ${body.length}\r\n\r\n`), body]);
})();

// Opened in batches, so that the kernel's accept queue is not what refuses them.
async function openAll(kind, count) {
  for (let i = 0; i < count; i++) {
    open(kind);
    if (i % 200 === 199) await new Promise((r) => setTimeout(r, 50));
  }
}

await openAll('stalled', stalledCount);
await openAll('slow', slowCount);
await openAll('idle', idleCount);
await openAll('unread', unreadCount);
await openAll('abandoned', abandonedCount);
await openAll('chunked', chunkedCount);
const total = idleCount + slowCount + stalledCount + unreadCount + abandonedCount + chunkedCount;
for (let i = 0; i < 600 && opened < total; i++) await new Promise((r) => setTimeout(r, 100));
console.log(`ready ${opened}`);

process.on('SIGTERM', () => {
  stopping = true;
  console.log(`opened ${opened} closed-by-server ${closedByServer} open-now ${sockets.size}` +
    (abandonedCount ? ` abandoned-logins ${abandoned}` : ''));
  for (const s of sockets) s.destroy();
  process.exit(0);
});
