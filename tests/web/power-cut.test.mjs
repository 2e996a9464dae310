// The power of a camera as it really is (scripts/box/camera-disks.sh: a
// read-only root, the settings partition on /etc, a FAT SD card) cut while
// install.sh installs and upgrades, and in the half minute after it said
// "done", while the kernel may still hold its writes: the emulator is
// killed (SIGKILL), the same disks are checked on this machine (fsck.fat -n,
// e2fsck -n) and booted again. The camera must come up streaming the old or
// the new program, with the login still asked for, and the same install.sh
// run again must finish the job. Each cut costs a boot, so they are few:
// one after a first install, then upgrades cut while install.sh writes and
// early, midway and late in the half minute after "done". The two builds
// the upgrades alternate between differ in the program, the check and the
// page, so that each upgrade writes all three on the card.
//   FP_BOX_PORT   the host's port for the camera's port 80 (default: a free one)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile, spawnSync } from 'node:child_process';
import { promisify } from 'node:util';
import { createHash } from 'node:crypto';
import { appendFileSync, cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, parseParts, sourceRoot, sleep, outputSays } from './harness.mjs';
import { Console, commandLimitMs } from './camera-console.mjs';
import { unpackRelease, markSecondBuild, writeSums } from './camera-release.mjs';

const run = promisify(execFile);
// Guards against a camera that hangs, never measures of speed.
const bootLimitMs = 600_000;
const requestLimitMs = 60_000;

const login = { user: 'viewer', password: 'cut-Pass 9' };
const prefix = '/mnt/sd/framepusher';
const md5 = (buf) => createHash('md5').update(buf).digest('hex');

let work;
let port;
let disks;          // build/box/camera-PORT: the camera's disks
let box;            // the camera-disks.sh of this boot, its output, emulator pid
let con;
const builds = {};  // a and b: { folder (on the camera), program (md5) }

// The cuts, in order, each from the state the one before left (its install
// run again to the end). `at`: the console line the cut counts from; `ms`:
// how long after it the power goes.
const cuts = [
  { name: 'a first install, 10 s after "done"', build: 'a', first: true, at: /^install\.sh: done;/m, ms: 10_000 },
  { name: 'an upgrade, as it writes the program', build: 'b', at: /^install\.sh: wrote: .*\/framepusher$/m, ms: 0 },
  { name: 'an upgrade, 6 s after "done"', build: 'a', at: /^install\.sh: done;/m, ms: 6_000 },
  { name: 'an upgrade, 16 s after "done"', build: 'b', at: /^install\.sh: done;/m, ms: 16_000 },
  { name: 'an upgrade, 28 s after "done"', build: 'a', at: /^install\.sh: done;/m, ms: 28_000 },
  // Late in a first install's half minute: the card emptied by --uninstall first.
  { name: 'a first install after a removal, 24 s after "done"', build: 'b', first: true, removeFirst: true,
    at: /^install\.sh: done;/m, ms: 24_000 },
];

const installCommand = (c) => `cd ${builds[c.build].folder} && sh install.sh --prefix ${prefix}` +
  (c.first ? ` --login ${login.user} --boot` : '');
const installInput = (c) => (c.first ? [login.password] : []);

// The tarball unpacked into `into`, as INSTALL says for the SD card; the
// second build beside it, its files changed where the loader and the
// browser ignore it.
async function unpackBuilds(into) {
  const { name } = await unpackRelease(into);
  const second = path.join(into, `${name}-b2`);
  cpSync(path.join(into, name), second, { recursive: true });
  await markSecondBuild(second, ['framepusher', 'framepusher-check'], work);
  appendFileSync(path.join(second, 'index.html'), '<!-- second build -->\n');
  // install.sh checks what it copies against the tarball's own list where
  // it carries one: the second build's list names its own files.
  for (const [b, folder] of [['a', name], ['b', `${name}-b2`]]) {
    builds[b] = { folder: `/mnt/sd/${folder}`, program: md5(readFileSync(path.join(into, folder, 'framepusher'))) };
  }
  assert.notEqual(builds.a.program, builds.b.program);
  return second;
}

// Boots the camera: the factory's disks with `sd` on the card, or (sd
// null) the disks as the last cut left them.
async function boot(sd) {
  const args = sd ? ['--sd', sd, port] : ['--again', port];
  const proc = spawn(path.join(sourceRoot, 'scripts/box/camera-disks.sh'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  box = { proc, out: '' };
  proc.stdout.on('data', (d) => { box.out += d; });
  proc.stderr.on('data', (d) => { box.out += d; });
  const [, socketPath, pid] = await outputSays(proc, () => box.out,
    /^camera: up, console (\S+), .*, emulator pid (\d+)$/m, bootLimitMs, 'camera-disks.sh');
  box.pid = Number(pid);
  con = new Console(socketPath);
  await con.shell();
}

// The power cut: the emulator killed, then camera-disks.sh ends with it.
async function cut() {
  con.socket.destroy();
  const ended = new Promise((resolve) => (box.proc.exitCode !== null ? resolve() : box.proc.on('exit', resolve)));
  process.kill(box.pid, 'SIGKILL');
  let timer;
  const limit = new Promise((resolve) => { timer = setTimeout(() => resolve('late'), requestLimitMs); });
  const how = await Promise.race([ended, limit]);
  clearTimeout(timer);
  assert.notEqual(how, 'late', 'camera-disks.sh ended with its emulator');
}

// The disks after a cut, checked without a change. A cut leaves the FAT
// card's dirty bit set (the kernel sets it while the card is mounted) and
// the ext2 partition not cleanly unmounted: nothing else may be wrong.
function checkDisks() {
  const fat = spawnSync('fsck.fat', ['-n', path.join(disks, 'sd.img')], { encoding: 'utf8' });
  const harmless = /^(fsck\.fat \S+ .*|Checking we can access the last sector of the filesystem|Dirty bit is set\. Fs was not properly unmounted and some data may be corrupt\.| *Automatically removing dirty bit\.|Leaving filesystem unchanged\.|\S+: \d+ files, \d+\/\d+ clusters|)$/;
  const odd = `${fat.stdout}${fat.stderr}`.split('\n').filter((l) => !harmless.test(l));
  assert.deepEqual(odd, [], `fsck.fat -n finds more than the dirty bit (status ${fat.status}):\n${fat.stdout}${fat.stderr}`);
  const ext = spawnSync('e2fsck', ['-n', '-f', path.join(disks, 'settings.img')], { encoding: 'utf8' });
  assert.equal(ext.status, 0, `e2fsck -n finds a fault:\n${ext.stdout}${ext.stderr}`);
}

// The stream as curl receives it in `seconds`, with the login or without.
async function stream({ user = login, seconds = 8 } = {}) {
  const dir = mkdtempSync(path.join(work, 'stream-'));
  const auth = user ? ['-u', `${user.user}:${user.password}`] : [];
  const curl = await run('curl', ['-sS', '-N', '--max-time', String(seconds), ...auth, '-D', `${dir}/headers`,
    '-o', `${dir}/body`, `http://127.0.0.1:${port}/cgi-bin/framepusher`]).then(() => 0, (e) => e.code);
  const read = (f) => { try { return readFileSync(`${dir}/${f}`); } catch { return Buffer.alloc(0); } };
  const headers = read('headers').toString('latin1');
  return { curl, headers, parts: /^HTTP\/1\.[01] 200 /.test(headers) ? parseParts(read('body')) : [] };
}

// The camera streams with the login, asks for it without (and starts no
// program then); the program on the card is one of `programs`.
async function assertServes(programs, when) {
  let s;
  for (const t0 = Date.now(); Date.now() - t0 < requestLimitMs; await sleep(1000)) {
    s = await stream();
    if (s.curl === 28 && s.parts.length >= 2) break;
  }
  assert.ok(s.curl === 28 && s.parts.length >= 2, `${when}: no stream with the login (curl ${s.curl}):\n${s.headers}`);
  // The viewer's program ends at its next frame; its lock file stays.
  const running = 'ps -o args | grep "[c]gi-bin/framepusher"';
  for (const t0 = Date.now(); (await con.run(running)).status === 0; await sleep(500))
    assert.ok(Date.now() - t0 < requestLimitMs, `${when}: the viewer's program outlives the viewer`);
  await con.ok('rm -f /tmp/framepusher.pid');
  const stranger = await stream({ user: null, seconds: 20 });
  assert.match(stranger.headers, /^HTTP\/1\.[01] 401 /, `${when}: the login is asked for`);
  const left = await con.run(`! ls /tmp/framepusher.pid && ! ${running}`);
  assert.equal(left.status, 0, `${when}: a program started for a stranger:\n${left.out}`);
  const [sum] = (await con.ok(`md5sum < ${prefix}/www/cgi-bin/framepusher`)).split(' ');
  assert.ok(programs.includes(sum), `${when}: the card's program is neither build (${sum})`);
  return sum;
}

before(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'fp-cut-'));
  const sd = path.join(work, 'sd');
  writeSums(await unpackBuilds(sd));
  port = process.env.FP_BOX_PORT ?? String(await freePort());
  disks = path.join(sourceRoot, `build/box/camera-${port}`);
  await boot(sd);
});

after(async () => {
  con?.socket.destroy();
  if (box && box.proc.exitCode === null && box.proc.signalCode === null) {
    let timer;
    const exited = new Promise((resolve) => box.proc.on('exit', () => resolve(true)));
    const limit = new Promise((resolve) => { timer = setTimeout(() => resolve(false), requestLimitMs); });
    box.proc.kill('SIGTERM');
    if (!await Promise.race([exited, limit])) box.proc.kill('SIGKILL');
    clearTimeout(timer);
  }
  if (work) rmSync(work, { recursive: true, force: true });
});

let current = null;   // the program the card streams between cuts
let failed = null;    // each cut starts from the state the one before left
for (const c of cuts) {
  test(`power cut during ${c.name}: clean disks, the camera streams with its login, install.sh again finishes`, async (t) => {
    if (failed) return t.skip(`the cut during ${failed} failed`);
    failed = c.name;
    if (c.removeFirst) {
      const removed = await con.run(`cd ${builds[c.build].folder} && sh install.sh --prefix ${prefix} --uninstall`);
      assert.equal(removed.status, 0, `install.sh --uninstall:\n${removed.out}`);
    }
    const from = con.text.length;
    con.socket.write(`${installCommand(c)}\n${installInput(c).map((l) => `${l}\n`).join('')}`);
    await con.waitFor(c.at, from, commandLimitMs);
    await sleep(c.ms);
    await cut();
    checkDisks();
    await boot(null);
    const wanted = builds[c.build].program;
    // After "done" of a first install there is no old program to fall back on.
    await assertServes(c.first ? [wanted] : [current, wanted], 'after the cut');
    const again = await con.run(installCommand(c), { input: installInput(c) });
    await con.ok('stty -echo');
    assert.equal(again.status, 0, `install.sh again:\n${again.out}`);
    assert.match(again.out, /^install\.sh: done;/m);
    current = await assertServes([wanted], 'after install.sh again');
    failed = null;
  });
}
