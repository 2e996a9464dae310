// A camera owner's path, as README and INSTALL tell it, on a camera as it
// really is (scripts/box/camera-disks.sh): a read-only root holding the
// maker's tuning file, a small settings partition on /etc with busybox
// init's start scripts, a FAT SD card, no bash and no web server of ours.
// Each command on the camera is INSTALL's, with /mnt/sd as the card's path.
// The tarball is unpacked onto the SD card on this machine before the
// camera boots, as with a card reader; everything on the camera is typed at
// its serial console, a root shell as the camera's UART gives (no network
// service has to run for it, it is there before the network and after a
// reboot, and nothing of ours is on the camera for it); the second build
// comes by wget from this machine, 10.0.2.2 for the camera. Two boots: one
// for the check and the install, one reboot. The camera's kernel answers as
// the old kernels of cameras do: everything runs with the system calls of
// Linux 3.4 only (camera-disks.sh --linux-3.4); the box of target.test.mjs
// keeps the new kernel's.
// Last, HTTPS: install.sh --tls, a reboot, the stream with the certificate
// pinned, a capture of the network card; Chromium, hostile clients there.
//   FP_BOX_PORT   the host's port for the camera's port 80 (default: a free one)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { freePort, parseParts, jpegSize, sourceRoot, sleep, outputSays } from './harness.mjs';
import { Console, commandLimitMs } from './camera-console.mjs';
import { unpackRelease, markSecondBuild, writeSums } from './camera-release.mjs';
import { browserShows, hostileClients, stalledViewer, programs, cameraFree, captured, jpegStart } from './camera-https.mjs';

const run = promisify(execFile);
// Guards against a camera that hangs, never measures of speed: the emulated
// machine is slow, and slower still on a busy host.
const bootLimitMs = 600_000;
const requestLimitMs = 60_000;

const login = { user: 'viewer', password: 'pass-Word 7' };
const md5 = (buf) => createHash('md5').update(buf).digest('hex');

let work;          // this machine's folder of the test
let box;           // the camera-disks.sh process
let boxOutput = '';
let con;           // the serial console
let base;          // the camera's port 80, forwarded
let httpsPort;     // the host's port for the camera's port 443
let capture;       // every packet of the camera's network card (pcap)
let tls;           // curl's arguments that pin the camera's certificate, and its address
let camera;        // the same for camera-https.mjs
let files;         // the second build's web server, on this machine
let release;       // { version, folder (on the camera), program (its bytes' md5) }
const prefix = '/mnt/sd/framepusher';   // INSTALL's --prefix
let second;        // the same for the second build
let makerTuning;   // the md5 of the maker's tuning file
let before_;       // the camera's files before the install

// Resolves when `pattern` appears in the box's output; rejects when the box
// ends first or the limit passes.
const boxSays = (pattern, ms) => outputSays(box, () => boxOutput, pattern, ms, 'camera-disks.sh');

// A second build of the same release: its program differs by a note that
// the loader ignores, so that the camera tells the two apart by their bytes.
async function secondBuild() {
  const dir = path.join(work, 'second');
  const { name } = await unpackRelease(dir);
  const renamed = `${name}-b2`;
  renameSync(path.join(dir, name), path.join(dir, renamed));
  const program = path.join(dir, renamed, 'framepusher');
  await markSecondBuild(path.join(dir, renamed), ['framepusher'], work);
  writeSums(path.join(dir, renamed));
  const tarball = `${renamed}-arm.tar.gz`;
  await run('tar', ['-czf', path.join(work, tarball), '-C', dir, renamed]);
  return { tarball, folder: `/mnt/sd/${renamed}`, program: md5(readFileSync(program)) };
}

// The folders the install may touch, as they are: every file with its md5,
// every folder and link; the owner's own second build left out.
async function cameraFiles() {
  const out = await con.ok('(cd / && find etc mnt/sd usr/local -xdev | sort | while read -r f; do ' +
    'if [ -L "$f" ]; then echo "link $f"; elif [ -d "$f" ]; then echo "dir $f"; else echo "$(md5sum < "$f" | cut -c1-32) $f"; fi; done)');
  return out.split('\n').filter((l) => l && !l.includes(path.basename(second.folder))).join('\n');
}

// The stream as curl receives it in `seconds` (curl ends on its time limit,
// status 28), with the login or without; parts decoded by ffprobe.
// With `tls`, over HTTPS with the camera's certificate pinned.
async function stream(query, { user = login, seconds = 6 } = {}) {
  const dir = mkdtempSync(path.join(work, 'stream-'));
  const auth = user ? ['-u', `${user.user}:${user.password}`] : [];
  const to = tls ? [...tls.args, `${tls.base}/cgi-bin/framepusher${query}`] : [`${base}/cgi-bin/framepusher${query}`];
  const curl = await run('curl', ['-sS', '-N', '--max-time', String(seconds), ...auth, '-D', `${dir}/headers`,
    '-o', `${dir}/body`, ...to]).then(() => 0, (e) => e.code);
  const read = (f) => { try { return readFileSync(`${dir}/${f}`); } catch { return Buffer.alloc(0); } };
  return { curl, headers: read('headers').toString('latin1'), body: read('body'), dir };
}

async function assertStreams(query, { width, height }) {
  const s = await stream(query);
  assert.equal(s.curl, 28, `?${query}: the stream goes on until curl's time limit`);
  assert.match(s.headers, /^HTTP\/1\.[01] 200 OK\r\n/);
  assert.match(s.headers, /\r\nContent-Type: multipart\/x-mixed-replace;boundary=ipcamera\r\n/);
  const parts = parseParts(s.body);
  assert.ok(parts.length >= 2, `${query}: ${parts.length} whole parts`);
  for (const jpeg of parts) assert.deepEqual(jpegSize(jpeg), { width, height });
  writeFileSync(`${s.dir}/parts.mjpeg`, Buffer.concat(parts));
  const { stdout, stderr } = await run('ffprobe', ['-v', 'error', '-f', 'mjpeg', '-show_entries', 'frame=width,height',
    '-of', 'csv=p=0', `${s.dir}/parts.mjpeg`], { timeout: requestLimitMs });
  assert.equal(stderr, '', 'ffmpeg reports');
  assert.deepEqual(stdout.trim().split('\n'), parts.map(() => `${width},${height}`));
}

// A viewer who stays: counts the bytes that come.
async function viewer() {
  const v = { bytes: 0 };
  const auth = Buffer.from(`${login.user}:${login.password}`).toString('base64');
  v.req = http.get(`${base}/cgi-bin/framepusher`, { headers: { Authorization: `Basic ${auth}` } });
  const res = await new Promise((resolve, reject) => { v.req.on('response', resolve); v.req.on('error', reject); });
  assert.equal(res.statusCode, 200);
  res.on('data', (d) => { v.bytes += d.length; });
  res.on('error', () => {});
  await grows(v);
  return v;
}

// Waits until more bytes have come to the viewer.
async function grows(v) {
  const seen = v.bytes;
  for (const t0 = Date.now(); v.bytes === seen && Date.now() - t0 < requestLimitMs;) await sleep(100);
  assert.ok(v.bytes > seen, 'the viewer receives the stream');
}

// The program that holds the camera: its process id and its bytes' md5.
async function holder() {
  const out = await con.ok('p=$(cat /tmp/framepusher.pid) && echo "pid $p" && md5sum < /proc/$p/exe');
  const [, pid, sum] = /^pid (\d+)\n([0-9a-f]{32})/m.exec(out) ?? assert.fail(out);
  return { pid, sum };
}

before(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'fp-camera-'));
  // README: unpack the tarball onto the SD card (here, what becomes its image).
  const sd = path.join(work, 'sd');
  const { name, version } = await unpackRelease(sd);
  release = { version, folder: `/mnt/sd/${name}`, program: md5(readFileSync(path.join(sd, name, 'framepusher'))) };
  second = await secondBuild();
  assert.notEqual(second.program, release.program);
  files = http.createServer((req, res) => {
    if (req.url !== `/${second.tarball}`) { res.writeHead(404); res.end(); return; }
    res.end(readFileSync(path.join(work, second.tarball)));
  });
  await new Promise((resolve) => files.listen(0, '127.0.0.1', resolve));

  const port = process.env.FP_BOX_PORT ?? String(await freePort());
  base = `http://127.0.0.1:${port}`;
  httpsPort = String(await freePort());
  capture = path.join(work, 'camera.pcap');
  box = spawn(path.join(sourceRoot, 'scripts/box/camera-disks.sh'), ['--sd', sd, '--linux-3.4', '--https', httpsPort,
    '--capture', capture, port], { stdio: ['ignore', 'pipe', 'pipe'] });
  box.stdout.on('data', (d) => { boxOutput += d; });
  box.stderr.on('data', (d) => { boxOutput += d; });
  const [, socketPath] = await boxSays(/^camera: up, console (\S+),/m, bootLimitMs);
  makerTuning = md5(readFileSync(path.join(sourceRoot, `build/box/camera-${port}/isp_sc1346.conf`)));
  con = new Console(socketPath);
  await con.shell();
});

// camera-disks.sh stops its machine on SIGTERM (SIGKILL would leave qemu).
after(async () => {
  con?.socket.destroy();
  files?.close();
  if (box && box.exitCode === null && box.signalCode === null) {
    let timer;
    const exited = new Promise((resolve) => box.on('exit', () => resolve(true)));
    const limit = new Promise((resolve) => { timer = setTimeout(() => resolve(false), requestLimitMs); });
    box.kill('SIGTERM');
    // The limit's timer goes too, or it would hold the test's end.
    if (!await Promise.race([exited, limit])) box.kill('SIGKILL');
    clearTimeout(timer);
  }
  if (work) rmSync(work, { recursive: true, force: true });
});

test('the camera as it came: a read-only root with the maker\'s tuning file, no bash, no web server', async () => {
  assert.match(await con.ok('cat /proc/mounts'), /^\S+ \/ squashfs ro[, ]/m);
  assert.match((await con.run('touch /usr/local/x')).out, /Read-only file system/);
  assert.notEqual((await con.run('command -v bash')).status, 0, 'no bash');
  assert.equal(await con.ok('md5sum < /usr/local/isp_sc1346.conf'), `${makerTuning}  -\n`);
  assert.notEqual(makerTuning, md5(readFileSync(path.join(work, 'sd', path.basename(release.folder), 'isp_sc1346.conf'))),
    'the maker\'s tuning file is not the release\'s');
  await assert.rejects(run('curl', ['-sS', '--max-time', '10', `${base}/`]));
});

// Every process from init on carries the filter, and it bites: the calls
// themselves, made directly, get ENOSYS, as on a 3.4 kernel, while the C
// library's wrappers fall back (the console's shell, the programs below).
// The release's program that the owner's path below does not run, runs here.
test('the camera\'s kernel has the system calls of Linux 3.4 only, and isptune runs on it', async () => {
  assert.match(await con.ok('grep "^Seccomp:" /proc/1/status /proc/self/status'),
    /^\/proc\/1\/status:Seccomp:\t2\n\/proc\/self\/status:Seccomp:\t2$/m);
  assert.equal(await con.ok('oldkernel --probe'),
    'clock_gettime64: ENOSYS\nstatx: ENOSYS\ngetpid: ok\ncacheflush: ok\n');
  await con.ok(`cd ${release.folder}`);
  assert.match(await con.ok('./isptune check /usr/local/isp_sc1346.conf'), /: pack 0 applies: /);
});

// The check, from the SD card: all in order, then each fault the camera can
// have, made at the console, named, and mended as the check says.
const faults = [
  { name: 'the driver\'s format set to YUYV', make: 'v4l2_probe format YUYV',
    fault: /^FAULT: capture format: YUYV 1280x720, not planar YUV 4:2:0 \(YU12\); set it before the first viewer: framepusher-check --set-format/m,
    mend: './framepusher-check --set-format' },
  { name: 'no "/dev/ion"', make: 'mv /dev/ion /dev/ion.away',
    fault: /^FAULT: DMA pool: cannot open \/dev\/ion: No such file or directory; is the camera's driver loaded\?$/m,
    mend: 'mv /dev/ion.away /dev/ion' },
  // The root is read-only: a copy that only root may read, mounted over it.
  { name: 'a tuning file the web server\'s user may not read',
    make: 'cp /usr/local/isp_sc1346.conf /tmp/t && chmod 600 /tmp/t && chown root /tmp/t && mount --bind /tmp/t /usr/local/isp_sc1346.conf',
    user: 'www-data', fault: /^FAULT: user www-data: may not read \/usr\/local\/isp_sc1346\.conf: Permission denied; make the file readable for www-data$/m,
    mend: 'umount /usr/local/isp_sc1346.conf' },
];

test('framepusher-check on the SD card: all in order, and each fault named', async () => {
  await con.ok(`cd ${release.folder}`);
  const all = await con.run('./framepusher-check');
  assert.equal(all.status, 0, all.out);
  assert.doesNotMatch(all.out, /^FAULT/m);
  for (const line of [/^ok: capture format: YU12 1280x720, planar YUV 4:2:0$/m, /^ok: DMA pool: 24 MiB allocated, mapped and freed$/m,
    /^ok: ISP device:/m, /^ok: tuning file: \/usr\/local\/isp_sc1346\.conf: pack 0 applies/m, /^ok: lock: free/m,
    // The tarball's ARMv5TE check on the box's Cortex-A15: the core, and what it compresses.
    /^ok: processor: ARMv7 with NEON, ARMv7 Processor rev \d+ \(v7l\): /m,
    /^ok: speed: full size 1280x720: about [0-9.]+ pictures\/s on this camera[,;] /m]) {
    assert.match(all.out, line);
  }
  for (const f of faults) {
    await con.ok(f.make);
    const r = await con.run(`./framepusher-check${f.user ? ` --user ${f.user}` : ''}`);
    assert.equal(r.status, 1, `${f.name}:\n${r.out}`);
    assert.match(r.out, f.fault, f.name);
    await con.ok(f.mend);
    const again = await con.run('./framepusher-check');
    assert.equal(again.status, 0, `${f.name}, mended:\n${again.out}`);
  }
});

test('install with a login and --boot: 401 without the login and no program started; both sizes with it', async () => {
  before_ = await cameraFiles();
  // INSTALL: the password as typed at the prompt, never on the command line.
  const out = await con.ok(`sh install.sh --prefix ${prefix} --login ${login.user} --boot`, { input: [login.password] });
  // It turned the console's echo back on after the password.
  await con.ok('stty -echo');
  assert.match(out, /^install\.sh: wrote: \/etc\/init\.d\/S90framepusher$/m);
  assert.match(out, /^install\.sh: left as it is: the camera's tuning file \/usr\/local\/isp_sc1346\.conf$/m);
  assert.doesNotMatch(await con.ok(`cat ${prefix}/etc/httpd.conf`), new RegExp(login.password));

  for (const user of [null, { ...login, password: 'wrong' }]) {
    const s = await stream('', { user, seconds: 20 });
    assert.match(s.headers, /^HTTP\/1\.[01] 401 /, `${user ? 'a wrong' : 'no'} login`);
  }
  // The card is FAT, blind to case, with 8.3 names beside the long ones, and
  // it drops a name's last dots: each of these reaches the program file or
  // the page, and none may without the login. Sent as they are (curl
  // --path-as-is).
  for (const spelling of ['/CGI-BIN/framepusher', '/Cgi-Bin/framepusher', '/CGI-BIN/FRAMEP~1', '/cgi-bin/framep~1',
    '/cgi-bin./framepusher', '/cgi-bin../framepusher', '/cgi-bin/framepusher.', '/%43GI-BIN/framepusher',
    '/cgi-bin/./FRAMEPUSHER', '/', '/index.html', '/INDEX.HTML', '/INDEX~1.HTM']) {
    const body = path.join(work, 'spelling');
    const code = (await run('curl', ['-sS', '--path-as-is', '--max-time', '20', '-o', body, '-w', '%{http_code}',
      `${base}${spelling}`])).stdout;
    assert.equal(code, '401', spelling);
    assert.notEqual(md5(readFileSync(body)), release.program, `${spelling}: not the program file`);
  }
  const page = await run('curl', ['-sS', '--max-time', '20', '-u', `${login.user}:${login.password}`, `${base}/`],
    { encoding: 'buffer' });
  assert.equal(md5(page.stdout), md5(readFileSync(path.join(work, 'sd', path.basename(release.folder), 'index.html'))),
    'with the login, / is the page');
  // A program killed when its viewer goes leaves its lock file behind.
  const left = await con.run('! ls /tmp/framepusher.pid && ! ps -o pid,args | grep "[c]gi-bin/framepusher"');
  assert.equal(left.status, 0, `a program started for a viewer without the login:\n${left.out}`);

  await assertStreams('', { width: 640, height: 360 });
  await assertStreams('?full', { width: 1280, height: 720 });
  assert.equal((await con.run('ls /tmp/framepusher.pid')).status, 0, 'a program that streamed left its lock file');
});

async function reboot() {
  const from = con.text.length;
  con.socket.write('reboot\n');
  await con.waitFor(/^rcK: stopped$/m, from, commandLimitMs);
  await con.waitFor(/^rcS: started$/m, from, bootLimitMs);
  await con.shell();
}

test('reboot: the camera streams again with no hand', async () => {
  await reboot();
  // The start scripts have run: the web server comes up by itself, or never.
  let s;
  for (const t0 = Date.now(); Date.now() - t0 < requestLimitMs; await sleep(1000)) {
    s = await stream('', { seconds: 10 });
    if (s.curl === 28 && parseParts(s.body).length >= 2) break;
  }
  assert.equal(s.curl, 28, `no stream after the reboot:\n${s.headers}`);
  await assertStreams('?full', { width: 1280, height: 720 });
});

test('upgrade while a viewer streams: that viewer goes on, the next one runs the new program', async () => {
  const first = await viewer();
  try {
    const old = await holder();
    assert.equal(old.sum, release.program, 'the first viewer runs the first build');
    assert.match(await con.ok(`grep "^Seccomp:" /proc/${old.pid}/status`), /^Seccomp:\t2$/m, 'the program runs under the filter');
    const { port } = files.address();
    await con.ok(`cd /mnt/sd && wget -q http://10.0.2.2:${port}/${second.tarball} && tar -xzf ${second.tarball}`);
    await con.ok(`cd ${second.folder}`);
    const out = await con.ok(`sh install.sh --prefix ${prefix}`);
    assert.match(out, new RegExp(`^install\\.sh: wrote: ${prefix}/www/cgi-bin/framepusher$`, 'm'));
    assert.match(out, /^install\.sh: a viewer is watching/m);
    await grows(first);
    assert.deepEqual(await holder(), old, 'the first viewer\'s program goes on');
  } finally {
    first.req.destroy();
  }
  // The next viewer waits for the camera while the first one's program ends.
  const next = await viewer();
  try {
    const now = await holder();
    assert.equal(now.sum, second.program, 'the next viewer runs the second build');
    await grows(next);
  } finally {
    next.req.destroy();
  }
  assert.equal(await con.ok(`md5sum < ${prefix}/www/cgi-bin/framepusher`), `${second.program}  -\n`);
});

test('HTTPS: install.sh --tls keeps the login, prints the fingerprint of the key the camera made; after a reboot ' +
  'curl with that certificate pinned streams both sizes, 401 without the login, the HTTP port only redirects; the ' +
  'capture of the camera\'s traffic since then holds neither the password nor a JPEG', async () => {
  const since = Date.now() / 1000;
  const out = await con.ok(`sh install.sh --prefix ${prefix} --tls`);
  const pem = await con.ok(`cat ${prefix}/etc/tls-cert.pem`);
  const cert = new X509Certificate(pem);
  assert.match(out, new RegExp(`^install\\.sh: the camera's certificate, SHA-256 fingerprint: ${cert.fingerprint256}$`, 'm'));
  // A FAT card keeps no modes: install.sh says what that means for the key.
  assert.match(out, /^install\.sh: NOTE: .* is on a FAT card, which keeps no file modes: every local user of the camera can read the HTTPS key/m);
  writeFileSync(path.join(work, 'camera.pem'), pem);
  // The camera by the address its certificate names (the only name where
  // its host name is unset), reached at the forwarded port.
  const [, host] = /(?:DNS|IP Address):([^,\s]+)/.exec(cert.subjectAltName) ?? assert.fail(cert.subjectAltName);
  tls = { base: `https://${host}`, args: ['--cacert', path.join(work, 'camera.pem'), '--connect-to', `${host}:443:127.0.0.1:${httpsPort}`] };
  camera = { port: Number(httpsPort), ca: path.join(work, 'camera.pem'), name: host, con, auth: `${login.user}:${login.password}`,
    page: path.join(work, 'sd', path.basename(release.folder), 'index.html') };

  await reboot();
  assert.match(await con.ok(`${prefix}/bin/framepusher-server status`),
    new RegExp(`SHA-256 fingerprint: ${cert.fingerprint256}$`, 'm'), 'the key is kept across the reboot');
  let s;
  for (const t0 = Date.now(); Date.now() - t0 < requestLimitMs; await sleep(1000)) {
    s = await stream('', { seconds: 10 });
    if (s.curl === 28 && parseParts(s.body).length >= 2) break;
  }
  assert.equal(s.curl, 28, `no stream over HTTPS after the reboot:\n${s.headers}`);
  await assertStreams('', { width: 640, height: 360 });
  await assertStreams('?full', { width: 1280, height: 720 });
  await cameraFree(con, 'the streams');
  const denied = await stream('', { user: null, seconds: 20 });
  assert.match(denied.headers, /^HTTP\/1\.[01] 401 /, 'no login over HTTPS');
  assert.equal(await programs(con), 0, 'a program runs for a viewer without the login');
  // Plain HTTP, without the login (it would cross in the clear): a redirect.
  const plain = await run('curl', ['-sS', '-D', '-', '-o', '/dev/null', '--max-time', '20', `${base}/cgi-bin/framepusher`]);
  assert.match(plain.stdout, /^HTTP\/1\.[01] 301 /);
  assert.match(plain.stdout, /\r\nLocation: https:\/\/127\.0\.0\.1\/cgi-bin\/framepusher\r\n/i);
  assert.doesNotMatch(plain.stdout, /WWW-Authenticate/i, 'no login prompt in the clear');

  // The password as it crosses in a request: in the Authorization header.
  const basic = Buffer.from(`${login.user}:${login.password}`).toString('base64');
  const earlier = await captured(capture, since, false);
  assert.ok(earlier.includes(basic) && earlier.includes(jpegStart), 'the capture sees the login and the pictures of plain HTTP before');
  const now = await captured(capture, since, true);
  const { stdout: records } = await run('tshark', ['-r', path.join(work, 'after.pcap'), '-Y', 'tls.app_data', '-T', 'fields',
    '-e', 'frame.number'], { timeout: requestLimitMs });
  assert.ok(records.trim().split('\n').length > 10, 'the capture holds the HTTPS streams');
  assert.ok(!now.includes(login.password) && !now.includes(basic), 'no password since HTTPS');
  assert.ok(!now.includes(jpegStart), 'no picture in the clear since HTTPS');
});

test('HTTPS: Chromium with the camera\'s key allowed shows the page and both streams', () => browserShows(camera));
test('HTTPS: hostile clients, each leaving the viewer streaming; TLS 1.1 and CBC refused', () => hostileClients(camera));
test('HTTPS: a viewer who stops reading leaves the camera free for the next one', () => stalledViewer(camera));

test('uninstall: only what was there before remains, the maker\'s tuning file byte for byte', async () => {
  // The newer release's folder, as INSTALL says (the console's shell may be a new one since a reboot).
  await con.ok(`cd ${second.folder}`);
  const out = await con.ok(`sh install.sh --uninstall --prefix ${prefix}`);
  assert.match(out, /^install\.sh: removed: \/etc\/init\.d\/S90framepusher$/m);
  await assert.rejects(run('curl', ['-sS', '--max-time', '10', `${base}/`]), 'the web server is stopped');
  assert.equal((await con.run('ps -o args | grep "[h]ttpd\\|[f]ramepusher-tls"')).status, 1, 'no web server left');
  assert.equal(await cameraFiles(), before_);
  assert.equal(await con.ok('md5sum < /usr/local/isp_sc1346.conf'), `${makerTuning}  -\n`);
});
