// The released program on a real kernel driver: scripts/camera-box.sh boots
// Debian's armhf kernel under qemu-system-arm with vivid as "/dev/video0" and
// busybox httpd running the tarball's framepusher; only "/dev/ion" and
// "/dev/isp_char" are the simulated camera's. One boot; every check comes from
// this machine through the forwarded port. The box's test controls
// (FP_BOX_CONTROL=1, scripts/box/control.cgi) set vivid's input and format
// between viewers and give the program's lines on standard error; the test
// box also has "/dev/ion", "/dev/isp_char" and a "/dev/video0" that reports
// the camera's bytesperline in its kernel (sim/kernel) for
// framepusher-static, which takes no preload.
//   FP_BOX_PORT   the host's port (default: a free one)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { parseParts, jpegSize, sourceRoot, sleep } from './harness.mjs';

const run = promisify(execFile);
// Guards against a box that hangs, never measures of speed: the emulated
// machine is slow, and slower still on a busy host.
const bootLimitMs = 600_000;
const requestLimitMs = 60_000;

let box;          // the camera-box.sh process
let boxOutput = '';
let base;

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Resolves when `pattern` appears in the box's output; rejects when the box
// ends first or the limit passes.
function boxSays(pattern, ms) {
  return new Promise((resolve, reject) => {
    const check = () => { if (pattern.test(boxOutput)) { done(); resolve(); } };
    const ended = () => { done(); reject(new Error(`camera-box.sh ended:\n${boxOutput}`)); };
    const timer = setTimeout(() => { done(); reject(new Error(`no ${pattern} in ${ms} ms:\n${boxOutput}`)); }, ms);
    const done = () => { clearTimeout(timer); box.stdout.off('data', check); box.stderr.off('data', check); box.off('exit', ended); };
    box.stdout.on('data', check);
    box.stderr.on('data', check);
    box.on('exit', ended);
    check();
  });
}

before(async () => {
  const port = process.env.FP_BOX_PORT ?? String(await freePort());
  base = `http://127.0.0.1:${port}`;
  box = spawn(path.join(sourceRoot, 'scripts/camera-box.sh'), [port], {
    env: { ...process.env, FP_BOX_CONTROL: '1' }, stdio: ['ignore', 'pipe', 'pipe'] });
  box.stdout.on('data', (d) => { boxOutput += d; });
  box.stderr.on('data', (d) => { boxOutput += d; });
  await boxSays(/framepusher is live at http:\/\/127\.0\.0\.1:\d+\//, bootLimitMs);
});

// A box the tests left running (a failure, or a run of some tests by name):
// camera-box.sh stops its machine on SIGTERM (SIGKILL would leave qemu).
after(async () => {
  if (!box || box.exitCode !== null || box.signalCode !== null) return;
  const exited = new Promise((resolve) => box.on('exit', resolve));
  box.kill('SIGTERM');
  if (await Promise.race([exited.then(() => true), sleep(requestLimitMs).then(() => false)])) return;
  box.kill('SIGKILL');
});

// The box's test control; retried while the device is still held by a
// viewer's program that has not yet noticed its viewer is gone.
async function control(query, expect = /^(input|format)/m) {
  let answer = '';
  for (const t0 = Date.now(); Date.now() - t0 < requestLimitMs; await sleep(500)) {
    answer = (await run('curl', ['-sS', '--max-time', '30', `${base}/cgi-bin/box?${query}`])).stdout;
    if (expect.test(answer)) return answer;
  }
  assert.fail(`box?${query}: ${answer}`);
}

// The stream as curl receives it in `seconds` (curl ends on its time limit,
// status 28), then every part decoded by ffmpeg.
async function stream(cgi, seconds) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'fp-box-'));
  try {
    // 52: the connection closed without an answer.
    const curl = await run('curl', ['-sS', '-N', '--max-time', String(seconds), '-D', `${dir}/headers`, '-o',
      `${dir}/body`, `${base}/cgi-bin/${cgi}`]).then(() => 0, (e) => e.code);
    assert.ok(curl === 28 || curl === 52, `${cgi}: curl ended with status ${curl}`);
    const read = (f) => { try { return readFileSync(`${dir}/${f}`); } catch { return Buffer.alloc(0); } };
    const headers = read('headers').toString('latin1');
    const parts = parseParts(read('body'));  // throws on any byte out of place
    writeFileSync(`${dir}/parts.mjpeg`, Buffer.concat(parts));
    const { stdout, stderr } = await run('ffprobe', ['-v', 'error', '-f', 'mjpeg', '-show_entries',
      'frame=width,height', '-of', 'csv=p=0', `${dir}/parts.mjpeg`], { timeout: requestLimitMs });
    return { curl, headers, parts, decoded: stdout.trim().split('\n').filter(Boolean), decodeErrors: stderr };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

async function assertStreams(cgi, { width, height }, seconds = 6) {
  const s = await stream(cgi, seconds);
  assert.equal(s.curl, 28, `${cgi}: the stream goes on until curl's time limit`);
  assert.match(s.headers, /^HTTP\/1\.[01] 200 OK\r\n/);
  assert.match(s.headers, /\r\nContent-Type: multipart\/x-mixed-replace;boundary=ipcamera\r\n/);
  assert.ok(s.parts.length >= 2, `${cgi}: ${s.parts.length} whole parts in ${seconds} s`);
  for (const jpeg of s.parts) assert.deepEqual(jpegSize(jpeg), { width, height });
  assert.equal(s.decodeErrors, '', `${cgi}: ffmpeg reports`);
  assert.equal(s.decoded.length, s.parts.length, `${cgi}: every part decodes`);
  for (const f of s.decoded) assert.equal(f, `${width},${height}`);
}

// The program's lines on standard error since `from` (a length of the log).
async function programLines(from = 0) {
  return (await control('log', /[\s\S]*/)).slice(from);
}

// The same, once they match `pattern`: the guest passes them on line by line.
async function programSays(from, pattern) {
  let lines = '';
  for (const t0 = Date.now(); Date.now() - t0 < requestLimitMs; await sleep(500)) {
    lines = await programLines(from);
    if (pattern.test(lines)) return lines;
  }
  assert.fail(`no ${pattern} in the program's lines:\n${lines}`);
}

// HDMI at planar YUV 4:2:0, as the box starts.
async function hdmi() {
  assert.match(await control('input=3'), /^input 3 /m);
  assert.match(await control('format=YU12'), /^format: YU12 1280x720 /m);
}

const inputs = [
  { name: 'HDMI input, 1280x720, progressive', input: 3, full: { width: 1280, height: 720 } },
  { name: 'TV input, 720x576, interlaced', input: 1, full: { width: 720, height: 576 } },
];
for (const i of inputs) {
  const half = { width: i.full.width / 2, height: i.full.height / 2 };
  test(`${i.name}: read mode as vivid offers it, and user-pointer streaming, at both sizes`, async () => {
    assert.match(await control(`input=${i.input}`), new RegExp(`^input ${i.input} `, 'm'));
    assert.match(await control('format=YU12'), new RegExp(`^format: YU12 ${i.full.width}x${i.full.height} `, 'm'));
    // vivid offers read(): the program takes it and never dequeues.
    let from = (await programLines()).length;
    await assertStreams('framepusher', half);
    await assertStreams('framepusher?full', i.full);
    assert.doesNotMatch(await programLines(from), /calling DQBUF/);
    // With read hidden, user pointers from the simulated ION pool.
    from = (await programLines()).length;
    await assertStreams('userptr', half);
    await assertStreams('userptr?full', i.full);
    await programSays(from, /calling DQBUF/);
  });
}

test('a second viewer is refused while the first streams on; a viewer leaving frees the camera', async () => {
  await hdmi();
  const first = http.get(`${base}/cgi-bin/framepusher`);
  let firstBytes = 0;
  const firstRes = await new Promise((resolve, reject) => { first.on('response', resolve); first.on('error', reject); });
  firstRes.on('data', (d) => { firstBytes += d.length; });
  for (const t0 = Date.now(); firstBytes === 0 && Date.now() - t0 < requestLimitMs;) await sleep(50);
  assert.ok(firstBytes > 0, 'the first viewer receives the stream');
  const from = (await programLines()).length;

  // busybox httpd closes the connection without an answer when the program
  // ends having written nothing.
  const second = await new Promise((resolve) => {
    http.get(`${base}/cgi-bin/framepusher`, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode }));
    }).on('error', (e) => resolve({ error: e.code }));
  });
  assert.deepEqual(second, { error: 'ECONNRESET' });
  await programSays(from, /couldn't obtain lock '\/tmp\/framepusher\.pid'/);
  const seen = firstBytes;
  await sleep(1000);
  assert.ok(firstBytes > seen, 'the first viewer still receives parts');

  first.destroy();
  await assertStreams('framepusher', { width: 640, height: 360 });
});

test('framepusher-static streams too, on the kernel\'s devices alone, in both modes and at both sizes', async () => {
  // A static program takes no preload: "/dev/ion" and "/dev/isp_char" are
  // the test box's kernel module (sim/kernel), and so is its "/dev/video0",
  // which passes on to vivid and reports the camera's bytesperline.
  await hdmi();
  let from = (await programLines()).length;
  await assertStreams('framepusher-static', { width: 640, height: 360 });
  await assertStreams('framepusher-static?full', { width: 1280, height: 720 });
  let lines = await programLines(from);
  assert.doesNotMatch(lines, /format|could not|failed|ION_IOC|couldn't/, 'no complaint');
  assert.doesNotMatch(lines, /calling DQBUF/, 'vivid offers read(): the program takes it');
  // The module reports the camera's bytesperline, and the driver keeps its
  // own: what the program sent back reached vivid as vivid's value.
  assert.match(await control('show=module', /^input /m), /^input 3: YU12 1280x720 bytesperline=1920 /m);
  assert.match(await control('show', /^input /m), /^input 3: YU12 1280x720 bytesperline=1280 /m);

  // With read hidden: vivid pins user pointers into the kernel's ION pool.
  from = (await programLines()).length;
  await assertStreams('userptr-static', { width: 640, height: 360 });
  await assertStreams('userptr-static?full', { width: 1280, height: 720 });
  lines = await programSays(from, /calling DQBUF/);
  assert.doesNotMatch(lines, /format|could not|failed|ION_IOC|couldn't/, 'no complaint');
  // It leaves the camera for the next viewer.
  await assertStreams('framepusher', { width: 640, height: 360 });
});

test('a current format of another layout is refused with one line naming it', async () => {
  await hdmi();
  assert.match(await control('format=YUYV'), /^format: YUYV 1280x720 bytesperline=2560 /m);
  const from = (await programLines()).length;
  const s = await stream('framepusher', 20);
  assert.deepEqual([s.curl, s.headers, s.parts.length], [52, '', 0], 'closed without an answer');
  await programSays(from, /^\/dev\/video0: pixel format YUYV is not planar YUV 4:2:0\ncould not initialize v4l interface$/m);
  assert.match(await control('format=YU12'), /^format: YU12 1280x720 /m);
  await assertStreams('framepusher?full', { width: 1280, height: 720 });
});

test('Ctrl-C ends the box and everything it started', async () => {
  const qemu = (await run('pgrep', ['-P', String(box.pid), '-x', 'qemu-system-arm']).catch(() => ({ stdout: '' }))).stdout.trim();
  assert.match(qemu, /^\d+$/, 'the box runs qemu-system-arm');
  const exited = new Promise((resolve) => box.on('exit', (code, signal) => resolve({ code, signal })));
  box.kill('SIGINT');
  const end = await Promise.race([exited, sleep(requestLimitMs).then(() => 'still running')]);
  assert.notEqual(end, 'still running');
  const alive = await run('ps', ['-o', 'pid=', '-p', qemu]).then(() => true, () => false);
  assert.equal(alive, false, `qemu-system-arm ${qemu} outlived the box`);
  assert.match(boxOutput, /stopped/);
});
