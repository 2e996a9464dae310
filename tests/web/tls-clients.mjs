// Clients of an HTTPS server for the TLS tests: a viewer that counts whole
// parts of the stream as they come, the hostile clients, openssl s_client's
// verdict on one protocol and cipher, and the table of what the camera's
// policy (TLS 1.2 and up, ECDHE and AEAD only) must refuse and accept.
import tls from 'node:tls';
import net from 'node:net';
import { randomBytes } from 'node:crypto';
import { spawn, spawnSync } from 'node:child_process';
import { sleep } from './harness.mjs';

// Resolves when `cond()` holds; rejects with `what` after `ms`.
export async function waitFor(cond, ms, what) {
  for (const t0 = Date.now(); Date.now() - t0 < ms; await sleep(50)) if (await cond()) return;
  throw new Error(`${what}: not within ${ms} ms`);
}

const partHead = /^--ipcamera\r\nContent-Type: image\/jpeg\r\nContent-Length: ([0-9]+)\r\n\r\n/;

// Streams `path` over HTTPS; `parts` counts whole parts, `bad` the parts
// that are no JPEG picture or bytes out of place. `pause()` stops reading.
// `auth`: USER:PASSWORD for a basic login; `name`: the host name or
// address that the certificate must name, where it is not 127.0.0.1 (a
// forwarded port).
export function streamViewer({ port, ca, path: url, onFirstPart, auth, name = '127.0.0.1' }) {
  const v = { parts: 0, bad: 0, closed: false, status: '' };
  const socket = tls.connect({ host: '127.0.0.1', port, ca, checkServerIdentity: (_, cert) => tls.checkServerIdentity(name, cert) });
  v.socket = socket;
  let buf = Buffer.alloc(0);
  let head = true;
  socket.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    if (head) {
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      v.status = buf.subarray(0, buf.indexOf('\r\n')).toString('latin1');
      buf = buf.subarray(end + 4);
      head = false;
    }
    for (;;) {
      const m = partHead.exec(buf.subarray(0, 120).toString('latin1'));
      if (!m) { if (buf.length >= 120) { v.bad++; buf = Buffer.alloc(0); } break; }
      const len = Number(m[1]), start = m[0].length;
      if (buf.length < start + len + 2) break;
      const jpeg = buf.subarray(start, start + len);
      if (jpeg[0] !== 0xff || jpeg[1] !== 0xd8 || jpeg[len - 2] !== 0xff || jpeg[len - 1] !== 0xd9 ||
        buf.subarray(start + len, start + len + 2).toString('latin1') !== '\r\n') v.bad++;
      v.parts++;
      buf = buf.subarray(start + len + 2);
      if (v.parts === 1) onFirstPart?.(v);
    }
  });
  socket.on('error', () => {});
  socket.on('close', () => { v.closed = true; });
  const login = auth ? `Authorization: Basic ${Buffer.from(auth).toString('base64')}\r\n` : '';
  socket.write(`GET ${url} HTTP/1.0\r\nHost: 127.0.0.1\r\n${login}\r\n`);
  v.stop = () => socket.destroy();
  return v;
}

// A TLS client's first flight, as node's own client sends it.
export async function clientHello() {
  return new Promise((resolve, reject) => {
    const server = net.createServer((s) => s.once('data', (d) => { resolve(d); s.destroy(); server.close(); }));
    server.listen(0, '127.0.0.1', () => {
      const c = tls.connect({ host: '127.0.0.1', port: server.address().port, rejectUnauthorized: false });
      c.on('error', () => {});
    });
    server.on('error', reject);
  });
}

// Connects, sends `bytes` (ending the sending side when `end`), and
// resolves with what came back once the server closed; rejects after `ms`.
export function rawClient(port, bytes, { end = true, ms = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    const got = [];
    const timer = setTimeout(() => { s.destroy(); reject(new Error(`port ${port} still open after ${ms} ms`)); }, ms);
    s.on('connect', () => { if (bytes.length) s.write(bytes); if (end) s.end(); });
    s.on('data', (d) => got.push(d));
    s.on('error', () => {});
    s.on('close', () => { clearTimeout(timer); resolve(Buffer.concat(got)); });
  });
}

// The hostile clients, each with what it sends (a function of the real
// first flight) and whether it keeps its side open.
export const hostile = [
  { what: 'plain HTTP to the HTTPS port', bytes: () => Buffer.from('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n') },
  { what: 'a truncated handshake', bytes: (hello) => hello.subarray(0, Math.floor(hello.length / 2)) },
  { what: 'a random handshake', bytes: () => Buffer.concat([Buffer.from([0x16, 0x03, 0x01, 0x10, 0x00]), randomBytes(4096)]) },
  { what: 'a handshake that stalls', bytes: (hello) => hello.subarray(0, 40), keepOpen: true },
];

// Many stalled handshakes at once; resolves when the server has closed
// each. (They send a little: a connection that the kernel dropped while its
// queue was full then hears so, where a silent one would wait for ever.)
export async function crowd(port, count, hello, ms) {
  const all = [];
  for (let i = 0; i < count; i++) all.push(rawClient(port, hello.subarray(0, 40), { end: false, ms }));
  return Promise.all(all);
}

// openssl s_client against PORT with ARGS; the cipher agreed, or null when
// the handshake was refused.
export function sClient(port, ca, args) {
  const r = spawnSync('openssl', ['s_client', '-connect', `127.0.0.1:${port}`, '-CAfile', ca, ...args],
    { input: '', encoding: 'utf8', timeout: 60000 });
  const m = /Cipher is (\S+)/.exec(r.stdout);
  return m && m[1] !== '(NONE)' ? m[1] : null;
}

// openssl s_client asks to renegotiate (its R command) over TLS 1.2;
// resolves with its output once it has ended, or after `ms` with what it
// said by then (a server that renegotiates leaves it connected).
export function sClientRenegotiate(port, ca, ms = 30000) {
  return new Promise((resolve) => {
    const c = spawn('openssl', ['s_client', '-connect', `127.0.0.1:${port}`, '-CAfile', ca, '-tls1_2'],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    const said = (d) => { out += d; if (/Verify return code/.test(out) && !c.asked) { c.asked = true; c.stdin.write('R\n'); } };
    c.stdout.on('data', said);
    c.stderr.on('data', said);
    const timer = setTimeout(() => c.kill(), ms);
    c.on('exit', () => { clearTimeout(timer); resolve(out); });
  });
}

// What the policy refuses (null) and which suite it agrees to. The refused
// ones are allowed on the client's side (@SECLEVEL=0), so that only the
// server refuses them.
export const policy = [
  { args: ['-tls1_1', '-cipher', 'DEFAULT@SECLEVEL=0'], agreed: null },
  { args: ['-tls1_2', '-cipher', 'ECDHE-ECDSA-AES128-SHA@SECLEVEL=0'], agreed: null },
  { args: ['-tls1_2', '-cipher', 'ECDHE-ECDSA-AES256-SHA384@SECLEVEL=0'], agreed: null },
  { args: ['-tls1_2', '-cipher', 'ECDHE-ECDSA-CHACHA20-POLY1305'], agreed: 'ECDHE-ECDSA-CHACHA20-POLY1305' },
  { args: ['-tls1_2', '-cipher', 'ECDHE-ECDSA-AES128-GCM-SHA256'], agreed: 'ECDHE-ECDSA-AES128-GCM-SHA256' },
  { args: ['-tls1_2', '-cipher', 'ECDHE-ECDSA-AES256-GCM-SHA384'], agreed: 'ECDHE-ECDSA-AES256-GCM-SHA384' },
];
