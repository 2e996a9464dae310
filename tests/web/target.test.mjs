// The released programs on a real kernel driver: scripts/camera-box.sh boots
// Debian's armhf kernel under qemu-system-arm with vivid as "/dev/video0" and
// busybox httpd running the package's framepusher; only "/dev/ion" and
// "/dev/isp_char" are the simulated camera's. One boot; every check comes from
// this machine through the forwarded port. The box's test controls
// (FP_BOX_CONTROL=1, scripts/box/control.cgi) set vivid's input and format
// between viewers and give the program's lines on standard error; the test
// box also has "/dev/ion", "/dev/isp_char" and a "/dev/video0" that reports
// the camera's bytesperline in its kernel (sim/kernel) for
// framepusher-static (the tarball's framepusher: static, ARMv5TE), which
// takes no preload. After that box has ended, short boxes of their own check how the script ends (Ctrl-C, SIGKILL) and fails
// (no apt lists, a port taken), and a shell run of box_fetch the cache.
//   FP_BOX_PORT   the host's port (default: a free one)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { parseParts, jpegSize, sourceRoot, sleep, outputSays } from './harness.mjs';

const run = promisify(execFile);
// Guards against a box that hangs, never measures of speed: the emulated
// machine is slow, and slower still on a busy host.
const bootLimitMs = 600_000;
const requestLimitMs = 60_000;
// A deadline that loses its race must not keep the test run waiting it out.
const limitMs = (ms) => new Promise((r) => setTimeout(r, ms).unref());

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
const boxSays = (pattern, ms) => outputSays(box, () => boxOutput, pattern, ms, 'camera-box.sh');

before(async () => {
  const port = process.env.FP_BOX_PORT ?? String(await freePort());
  base = `http://127.0.0.1:${port}`;
  // The box ends with this process, however it ends (setpriv: SIGTERM to the
  // script when its parent dies).
  box = spawn('setpriv', ['--pdeathsig', 'SIGTERM', '--', path.join(sourceRoot, 'scripts/camera-box.sh'), port], {
    env: { ...process.env, FP_BOX_CONTROL: '1' }, stdio: ['ignore', 'pipe', 'pipe'] });
  box.stdout.on('data', (d) => { boxOutput += d; });
  box.stderr.on('data', (d) => { boxOutput += d; });
  await boxSays(/framepusher is live at http:\/\/127\.0\.0\.1:\d+\//, bootLimitMs);
});

// A box the tests left running (a failure, or a run of some tests by name):
// camera-box.sh stops its machine on SIGTERM, and its qemu dies with it.
after(async () => {
  if (!box || box.exitCode !== null || box.signalCode !== null) return;
  const exited = new Promise((resolve) => box.on('exit', resolve));
  box.kill('SIGTERM');
  if (await Promise.race([exited.then(() => true), limitMs(requestLimitMs).then(() => false)])) return;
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

// The ISP commands in a log of CAMSIM_LOG's form, as name, code, result,
// errno and what the record held: the script's words, or the 4 bytes that
// the kernel module reads of every record.
function ispCommands(log) {
  return log.split('\n').flatMap((l) => {
    const m = /^isp_char (ak_isp_\S+|unknown) (0x[0-9a-f]{8}) (-?\d+) (\S+)(?: (words=\d+|data=[0-9a-f]{0,8}))?/.exec(l);
    return m ? [m.slice(1).join(' ')] : [];
  });
}

test('the module\'s ISP takes pack 0 command by command as the simulated camera\'s does', async () => {
  await hdmi();
  await control('isp=sim', /[\s\S]*/);
  await control('isp=module', /[\s\S]*/);
  await assertStreams('framepusher', { width: 640, height: 360 }, 3);
  await assertStreams('framepusher-static', { width: 640, height: 360 }, 3);
  const sim = ispCommands(await control('isp=sim', /[\s\S]*/));
  const module = ispCommands(await control('isp=module', /[\s\S]*/));
  // The tuning's commands below number 0x40 are among them.
  assert.ok(sim.some((c) => parseInt(c.split(' ')[1].slice(-2), 16) < 0x40), sim.join('\n'));
  assert.ok(sim.every((c) => / 0 - /.test(c)), `the simulated ISP refused:\n${sim.join('\n')}`);
  // A record shorter than 4 bytes is compared as far as it goes.
  const shown = sim.map((c) => /data=([0-9a-f]*)/.exec(c)?.[1].length ?? 0);
  assert.deepEqual(module.map((c, i) => c.replace(/data=([0-9a-f]*)/, (_, d) => `data=${d.slice(0, shown[i])}`)), sim);
});

test('the module\'s video node carries O_NONBLOCK set after the open to vivid', async () => {
  // camsim_client opens "/dev/video0", here the module's node, so this is
  // also an open in a namespace where the module's video= path is its own.
  assert.match(await control('nonblock', /^read /m), /^nonblock ok\nread error read EAGAIN$/m);
});

test('the module\'s ION refuses pools beyond its limit, with a line saying so', async () => {
  const five = await control('ion=5', /^ion /m);
  const taken = five.match(/^ion len=25165824 /gm) ?? [];
  assert.ok(taken.length >= 3 && taken.length <= 4, five);
  assert.match(five, /^ion error ION_IOC_ALLOC ENOMEM$/m);
  assert.match(five, /camsim_kernel: \/dev\/ion refuses 25165824 bytes: \d+ of ion_limit_mb=96 MiB are taken/);
  // The pools went with the process: a viewer takes one again.
  await assertStreams('userptr-static', { width: 640, height: 360 }, 3);
});

test('the module\'s ION leaves no handle or descriptor that it cannot hand back', async () => {
  assert.match(await control('ionro', /^ionro /m), /^ionro alloc=EFAULT free=EINVAL map=EFAULT descriptors=\+0$/m);
});

test('the box records the versions it boots and the answers\' kernel, in a cache outside the clone', async () => {
  const port = new URL(base).port;
  const versions = readFileSync(path.join(sourceRoot, `build/box/run-${port}/versions`), 'utf8');
  const cache = /^cache (\/.*)$/m.exec(versions)?.[1];
  assert.ok(cache && path.relative(sourceRoot, cache).startsWith('..'), `cache ${cache} is outside ${sourceRoot}`);
  const kernel = /^linux-image-(\S+-armmp) \S+$/m.exec(versions)?.[1];
  for (const p of ['busybox-static', 'libc6']) assert.match(versions, new RegExp(`^${p} \\S+$`, 'm'));
  const answers = /^sim\/vivid-answers\.txt (\S+)$/m.exec(versions)?.[1];
  assert.equal(answers, /Debian's armhf kernel (\S+) /.exec(readFileSync(path.join(sourceRoot, 'sim/vivid-answers.txt'), 'utf8'))?.[1]);
  assert.equal(/sim\/vivid-answers\.txt comes from kernel/.test(boxOutput), kernel !== answers, boxOutput);
  assert.ok(existsSync(path.join(cache, `tree-${kernel}/.done`)));
});

test('Ctrl-C ends the box and everything it started', async () => {
  const qemu = (await run('pgrep', ['-P', String(box.pid), '-x', 'qemu-system-arm']).catch(() => ({ stdout: '' }))).stdout.trim();
  assert.match(qemu, /^\d+$/, 'the box runs qemu-system-arm');
  const exited = new Promise((resolve) => box.on('exit', (code, signal) => resolve({ code, signal })));
  box.kill('SIGINT');
  const end = await Promise.race([exited, limitMs(requestLimitMs).then(() => 'still running')]);
  assert.notEqual(end, 'still running');
  const alive = await run('ps', ['-o', 'pid=', '-p', qemu]).then(() => true, () => false);
  assert.equal(alive, false, `qemu-system-arm ${qemu} outlived the box`);
  assert.match(boxOutput, /stopped/);
});

// Boxes of their own, after the one above has ended: how camera-box.sh ends,
// and how it fails. `group` starts it in a process group of its own, which a
// terminal's Ctrl-C reaches as a whole.
function startBox(args, { env = {}, group = false } = {}) {
  const p = spawn('setpriv', ['--pdeathsig', 'SIGTERM', '--', path.join(sourceRoot, 'scripts/camera-box.sh'), ...args], {
    env: { ...process.env, FP_BOX_CONTROL: '0', ...env }, stdio: ['ignore', 'pipe', 'pipe'], detached: group });
  const b = { p, output: '' };
  p.stdout.on('data', (d) => { b.output += d; });
  p.stderr.on('data', (d) => { b.output += d; });
  b.ended = new Promise((resolve) => p.on('exit', (code, signal) => resolve({ code, signal })));
  // The limit's timer goes with the race, so that no test run waits it out.
  b.end = (ms) => {
    let timer;
    const limit = new Promise((resolve) => { timer = setTimeout(() => resolve(`still running after ${ms} ms:\n${b.output}`), ms); });
    return Promise.race([b.ended, limit]).finally(() => clearTimeout(timer));
  };
  return b;
}

async function processes() {
  const { stdout } = await run('ps', ['-e', '-o', 'pid=,ppid=,stat=,comm=']);
  return stdout.trim().split('\n').map((l) => l.trim().split(/\s+/)).map(([pid, ppid, stat, comm]) => ({ pid, ppid, stat, comm }));
}

// The qemu-system-arm that runs under PID, at any depth.
async function qemuUnder(pid) {
  const all = await processes();
  const under = new Set([String(pid)]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) if (under.has(p.ppid) && !under.has(p.pid)) { under.add(p.pid); grew = true; }
  }
  return all.find((p) => under.has(p.pid) && p.comm === 'qemu-system-arm' && !p.stat.startsWith('Z'))?.pid;
}

async function running(pid) {
  return (await processes()).some((p) => p.pid === pid && !p.stat.startsWith('Z'));
}

async function until(what, check, ms) {
  for (const t0 = Date.now(); Date.now() - t0 < ms; await sleep(200)) {
    const v = await check();
    if (v) return v;
  }
  assert.fail(`${what}: not within ${ms} ms`);
}

// A qemu the test found and the box failed to end does not outlive the test.
function reap(pid) {
  try { if (pid) process.kill(Number(pid), 'SIGKILL'); } catch { /* gone */ }
}

// apt as on a machine without armhf lists: its lists and caches are empty.
function hiddenApt(dir) {
  for (const d of ['lists/partial', 'cache/archives/partial']) mkdirSync(path.join(dir, d), { recursive: true });
  writeFileSync(path.join(dir, 'apt.conf'), `Dir::State::Lists "${dir}/lists";\nDir::Cache "${dir}/cache";\n`);
  return path.join(dir, 'apt.conf');
}

test('without apt\'s armhf lists and with no cache, one line says what is missing', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'fp-box-apt-'));
  try {
    const b = startBox([String(await freePort())],
      { env: { APT_CONFIG: hiddenApt(dir), FP_BOX_CACHE: path.join(dir, 'empty-cache') } });
    assert.deepEqual(await b.end(bootLimitMs), { code: 1, signal: null });
    const lines = b.output.trim().split('\n');
    assert.equal(lines.length, 1, b.output);
    assert.match(lines[0], /no armhf kernel: apt knows no linux-image-armmp:armhf and the box's cache .* holds none; .*apt-get update/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('without apt\'s armhf lists it boots from the cache of an earlier run; SIGKILL of the script ends qemu', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'fp-box-apt-'));
  let qemu;
  try {
    const b = startBox([String(await freePort())], { env: { APT_CONFIG: hiddenApt(dir) } });
    await until('the live line', () => {
      if (b.p.exitCode !== null) assert.fail(`camera-box.sh ended:\n${b.output}`);
      return /framepusher is live at /.test(b.output);
    }, bootLimitMs);
    qemu = await qemuUnder(b.p.pid);
    assert.ok(qemu, 'the box runs qemu-system-arm');
    b.p.kill('SIGKILL');
    await until(`qemu-system-arm ${qemu} ending`, async () => !(await running(qemu)), 10_000);
  } finally {
    reap(qemu);
    rmSync(dir, { recursive: true, force: true });
  }
});

test('Ctrl-C while the box boots ends it as an interrupted command, qemu with it, with no failure line', async () => {
  const b = startBox([String(await freePort())], { group: true });
  let qemu;
  try {
    qemu = await until('qemu-system-arm under camera-box.sh', () => qemuUnder(b.p.pid), bootLimitMs);
    assert.doesNotMatch(b.output, /is live/);
    process.kill(-b.p.pid, 'SIGINT');
    assert.deepEqual(await b.end(requestLimitMs), { code: null, signal: 'SIGINT' });
    assert.doesNotMatch(b.output, /did not come up|does not start|failed/);
    await until(`qemu-system-arm ${qemu} ending`, async () => !(await running(qemu)), 10_000);
  } finally {
    reap(qemu);
    try { process.kill(-b.p.pid, 'SIGKILL'); } catch { /* gone */ }
  }
});

test('Ctrl-C during --probe reaches qemu and ends the probe, which leaves the answers as they were', async () => {
  const answersFile = path.join(sourceRoot, 'sim/vivid-answers.txt');
  const answers = readFileSync(answersFile, 'utf8');
  const b = startBox(['--probe'], { group: true });
  let qemu;
  try {
    qemu = await until('qemu-system-arm under camera-box.sh --probe', () => qemuUnder(b.p.pid), bootLimitMs);
    process.kill(-b.p.pid, 'SIGINT');
    assert.deepEqual(await b.end(requestLimitMs), { code: null, signal: 'SIGINT' });
    assert.doesNotMatch(b.output, /probe failed|never said/);
    await until(`qemu-system-arm ${qemu} ending`, async () => !(await running(qemu)), 10_000);
    // qemu ended by the signal, before its guest had done.
    assert.doesNotMatch(readFileSync(path.join(sourceRoot, 'build/box/probe/console.log'), 'latin1'), /^box: exit/m);
    assert.equal(readFileSync(answersFile, 'utf8'), answers);
  } finally {
    reap(qemu);
    try { process.kill(-b.p.pid, 'SIGKILL'); } catch { /* gone */ }
  }
});

test('a port taken after the script\'s check: qemu\'s own words say so', async () => {
  // Bound but not listening: the script's connect is refused, qemu's bind is too.
  const port = await freePort();
  const holder = spawn('perl', ['-MSocket', '-e', `socket(S, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
    bind(S, sockaddr_in(${port}, inet_aton("127.0.0.1"))) or die "bind: $!"; $| = 1; print "bound\\n"; sleep 600;`]);
  try {
    let said = '';
    holder.stdout.on('data', (d) => { said += d; });
    await until('the port bound', () => said.includes('bound'), requestLimitMs);
    const b = startBox([String(port)]);
    assert.deepEqual(await b.end(bootLimitMs), { code: 1, signal: null });
    assert.match(b.output, /the box did not come up/);
    assert.match(b.output, new RegExp(`qemu-system-arm ended, saying:\\n.*(hostfwd|host forwarding).*${port}`, 'i'));
  } finally {
    holder.kill();
  }
});

test('a newer kernel in the cache replaces the older ones, their trees and headers', async () => {
  // The cache of the runs above, seen through links, with an older kernel.
  const real = /^cache (\/.*)$/m.exec(readFileSync(path.join(sourceRoot, `build/box/run-${new URL(base).port}/versions`), 'utf8'))[1];
  const dir = mkdtempSync(path.join(os.tmpdir(), 'fp-box-cache-'));
  try {
    const cache = path.join(dir, 'cache');
    mkdirSync(cache);
    for (const f of readdirSync(real)) if (!f.startsWith('.')) symlinkSync(path.join(real, f), path.join(cache, f));
    const old = ['linux-image-6.1.0-1-armmp_6.1.4-1_armhf.deb', 'linux-headers-6.1.0-1-armmp_6.1.4-1_armhf.deb',
      'linux-headers-6.1.0-1-common_6.1.4-1_all.deb', 'tree-6.1.0-1-armmp', 'headers-6.1.0-1-armmp'];
    for (const f of old) writeFileSync(path.join(cache, f), '');
    const { stdout, stderr } = await run('bash', ['-c', 'set -euo pipefail; . scripts/box/lib.sh; box_fetch; echo "$BOX_KVER"'],
      { cwd: sourceRoot, env: { ...process.env, APT_CONFIG: hiddenApt(dir), FP_BOX_CACHE: cache }, timeout: requestLimitMs });
    const kernel = stdout.trim();
    assert.match(stderr, new RegExp(`^box: ${kernel} replaces kernel 6\\.1\\.0-1-armmp in the cache `, 'm'));
    const left = readdirSync(cache);
    for (const f of old) assert.ok(!left.includes(f), `${f} is gone`);
    assert.ok(left.some((f) => f.startsWith(`linux-image-${kernel}_`)) && left.includes(`tree-${kernel}`), left.join(' '));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
