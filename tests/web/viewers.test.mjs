// Viewers who leave and viewers who come at once, through the real server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { startServer, readParts, sleep } from './harness.mjs';

let server;
before(async () => { server = await startServer({ width: 640, height: 480 }); });
after(async () => { await server.stop(); });

async function waitFor(cond, ms) {
  for (const t0 = Date.now(); Date.now() - t0 < ms; await sleep(50)) if (cond()) return true;
  return cond();
}

test('a viewer who leaves frees the camera for the next one at once', async () => {
  for (let i = 0; i < 3; i++) {
    const res = await readParts(`${server.base}/cgi-bin/framepusher`, 2);
    assert.equal(res.parts.length, 2);
    // The server closes the pipe; the program ends by the next write.
    assert.ok(await waitFor(() => server.cgiPids().length === 0, 3000),
      `viewer ${i}: CGI still running: ${server.cgiPids()}`);
  }
  // The next viewer's first part comes well before the lock timeout of 5 s.
  const next = await readParts(`${server.base}/cgi-bin/framepusher`, 1);
  assert.ok(next.firstPartMs < 4000, `first part after ${next.firstPartMs} ms`);
});

test('a second viewer at once gets the server error while the first streams on', async () => {
  const first = http.get(`${server.base}/cgi-bin/framepusher`);
  let firstBytes = 0;
  const firstRes = await new Promise((r) => first.on('response', r));
  firstRes.on('data', (d) => { firstBytes += d.length; });
  await waitFor(() => firstBytes > 0, 5000);

  // The second program ends having written nothing: lighttpd answers 500,
  // busybox httpd closes the connection without an answer.
  const second = await new Promise((resolve) => {
    http.get(`${server.base}/cgi-bin/framepusher`, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode }));
    }).on('error', (e) => resolve({ error: e.code }));
  });
  assert.deepEqual(second, server.kind === 'busybox' ? { error: 'ECONNRESET' } : { status: 500 });
  const errlog = readFileSync(`${server.state}/cgi-stderr.log`, "utf8");
  assert.match(errlog, /couldn't obtain lock '\/tmp\/framepusher\.pid'/);

  const before2 = firstBytes;
  await sleep(500);
  assert.ok(firstBytes > before2, 'first viewer still receives parts');
  first.destroy();
  assert.ok(await waitFor(() => server.cgiPids().length === 0, 3000));
  assert.ok(await waitFor(() => !existsSync(server.lockPath) || server.cgiPids().length === 0, 100));
});
