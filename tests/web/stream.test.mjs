// framepusher through lighttpd as a CGI program: the bytes a client receives.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer, readParts, parseParts, jpegSize } from './harness.mjs';

const run = promisify(execFile);
let server;
before(async () => { server = await startServer({ width: 1280, height: 720 }); });
after(async () => { await server.stop(); });

// curl ends on its time limit (status 28); what arrived in full is checked.
async function curl(url, seconds) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'fp-curl-'));
  await run('curl', ['-sS', '-N', '--max-time', String(seconds), '-D', `${dir}/headers`,
    '-o', `${dir}/body`, url]).catch((e) => { if (e.code !== 28) throw e; });
  try {
    return { headers: readFileSync(`${dir}/headers`, 'latin1'), body: readFileSync(`${dir}/body`) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('curl receives the CGI content type and the exact framing', async () => {
  const { headers, body } = await curl(`${server.base}/cgi-bin/framepusher`, 3);
  assert.match(headers, /^HTTP\/1\.1 200 OK\r\n/);
  assert.match(headers, /\r\nContent-Type: multipart\/x-mixed-replace;boundary=ipcamera\r\n/);
  assert.match(headers, /\r\nCache-Control: no-store\r\n/);
  const parts = parseParts(body);  // throws on any byte out of place
  assert.ok(parts.length >= 3, `got ${parts.length} parts`);
  for (const jpeg of parts) {
    assert.deepEqual([...jpeg.subarray(0, 2)], [0xff, 0xd8], 'starts with SOI');
    assert.deepEqual([...jpeg.subarray(-2)], [0xff, 0xd9], 'ends with EOI');
    assert.deepEqual(jpegSize(jpeg), { width: 640, height: 360 });
  }
});

test('full size through the server', async () => {
  const res = await readParts(`${server.base}/cgi-bin/framepusher?full`, 2);
  assert.equal(res.status, 200);
  for (const jpeg of res.parts) assert.deepEqual(jpegSize(jpeg), { width: 1280, height: 720 });
});

test('ffprobe reads several frames at the expected size', async () => {
  const { stdout } = await run('ffprobe', ['-v', 'error', '-f', 'mpjpeg', '-read_intervals', '%+#5',
    '-select_streams', 'v', '-show_entries', 'frame=width,height', '-of', 'csv=p=0',
    `${server.base}/cgi-bin/framepusher`], { timeout: 30000 });
  const frames = stdout.trim().split('\n').filter(Boolean);
  assert.ok(frames.length >= 5, stdout);
  for (const f of frames) assert.equal(f, '640,360');
});

// The servers differ in what reaches QUERY_STRING: lighttpd decodes escaped
// plain characters, busybox httpd passes the query as the viewer sent it.
test('an escaped query string: decoded by lighttpd, passed as sent by busybox httpd', async () => {
  const res = await readParts(`${server.base}/cgi-bin/framepusher?%66ull`, 1);
  const expected = server.kind === 'busybox' ? { width: 640, height: 360 } : { width: 1280, height: 720 };
  assert.deepEqual(jpegSize(res.parts[0]), expected);
});
