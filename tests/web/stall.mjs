// A viewer who stops reading, through the real web server (lighttpd with
// web/lighttpd.conf, the program on the simulated camera at 25 frames per
// second): the viewer connects, takes the first part, then keeps the
// connection open and reads nothing more. The next viewer tries at once and
// again after every refusal until it gets a picture. Measures the seconds
// from the stall to the next viewer's first picture.
//
//   node tests/web/stall.mjs [ROUNDS] [QUERY]   (default 3 rounds, half size;
//   FP_BUILD_DIR names the build, default build/host)
import http from 'node:http';
import net from 'node:net';
import { fileURLToPath } from 'node:url';
import { startServer, parseParts, sleep } from './harness.mjs';

// Whether one whole part arrives within timeoutMs; a refusal (the server's
// error answer when the lock was not obtained) is false.
function firstPart(url, timeoutMs) {
  return new Promise((resolve) => {
    const req = http.get(url, (res) => {
      if (res.statusCode !== 200) { res.resume(); res.on('end', () => resolve(false)); return; }
      const chunks = [];
      res.on('data', (d) => {
        chunks.push(d);
        let parts = [];
        try { parts = parseParts(Buffer.concat(chunks)); } catch { parts = []; }
        if (parts.length >= 1) { clearTimeout(timer); req.destroy(); resolve(true); }
      });
      res.on('end', () => { clearTimeout(timer); resolve(false); });
    });
    const timer = setTimeout(() => { req.destroy(); resolve(false); }, timeoutMs);
    req.on('error', () => { clearTimeout(timer); resolve(false); });
  });
}

// Opens the stream and stops reading after the first bytes of a part; the
// socket stays open until release() is called.
function stallingViewer(port, query) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => s.write(`GET /cgi-bin/framepusher${query ? '?' + query : ''} HTTP/1.1\r\nHost: x\r\n\r\n`));
    let seen = '';
    const onData = (d) => {
      seen += d.toString('latin1');
      if (seen.includes('--ipcamera')) {
        s.off('data', onData);
        s.pause();
        resolve({ stalledAt: Date.now(), release: () => s.destroy() });
      }
    };
    s.on('data', onData);
    s.on('error', reject);
    setTimeout(() => reject(new Error('no first part for the stalling viewer')), 20000);
  });
}

// Seconds from the stall to the first part of the next viewer, who comes
// back after every failed attempt; null when none came within deadlineMs.
export async function stallRound(server, query = '', deadlineMs = 120000) {
  const viewer = await stallingViewer(server.port, query);
  try {
    const url = `${server.base}/cgi-bin/framepusher${query ? '?' + query : ''}`;
    while (Date.now() - viewer.stalledAt < deadlineMs) {
      if (await firstPart(url, 15000)) return (Date.now() - viewer.stalledAt) / 1000;
      await sleep(100);  // refused: the camera is still held
    }
    return null;
  } finally {
    viewer.release();
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const rounds = Number(process.argv[2] ?? 3);
  const query = process.argv[3] ?? '';
  const server = await startServer();
  const seconds = [];
  try {
    for (let i = 0; i < rounds; i++) {
      const s = await stallRound(server, query);
      seconds.push(s);
      console.log(`stall: round ${i + 1}: next viewer's first picture ${s === null ? 'never (deadline)' : s.toFixed(1) + ' s'} after the stall`);
      await sleep(500);
    }
  } finally {
    await server.stop();
  }
  const got = seconds.filter((s) => s !== null).sort((a, b) => a - b);
  console.log(`stall: ${rounds} rounds (${query || 'half size'}); seconds from a viewer's stall to the next viewer's first picture: ` +
    (got.length ? `min ${got[0].toFixed(1)}, median ${got[Math.floor(got.length / 2)].toFixed(1)}, max ${got.at(-1).toFixed(1)}` : 'none'));
  process.exitCode = got.length === rounds ? 0 : 1;
}
