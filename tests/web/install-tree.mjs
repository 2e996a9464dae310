// The fixtures of the installer's tests (install.test.mjs, install-upgrade.test.mjs,
// install-cut.test.mjs):
// the tarball's folder made runnable on this machine, image trees and their
// snapshots, busybox httpd serving a tree, viewers, and install.sh run as on
// the camera itself in a mount namespace.
//   FP_RELEASE_DIR   folder of the tarball (build/release)
//   FP_ARMEL_DIR     armel release build: the tarball's program's dynamic twin, which takes
//                    the simulated camera's preload, and its libcamsim.so (build/armel-release)
import { after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { parseParts, sourceRoot, sleep, freePort } from './harness.mjs';
import { writeSums } from './camera-release.mjs';

export const releaseDir = process.env.FP_RELEASE_DIR ?? path.join(sourceRoot, 'build/release');
export const armelDir = path.resolve(process.env.FP_ARMEL_DIR ?? path.join(sourceRoot, 'build/armel-release'));

export const temps = [];
export const mkdtemp = (tag) => { const d = fs.mkdtempSync(path.join(os.tmpdir(), tag)); temps.push(d); return d; };
export const cleanups = [];
after(() => {
  for (const c of cleanups.reverse()) c();
  for (const d of temps) fs.rmSync(d, { recursive: true, force: true });
});

export const tarball = fs.readdirSync(releaseDir).find((f) => /^framepusher-.*-arm\.tar\.gz$/.test(f));
export const unpacked = mkdtemp('fp-install-');
execFileSync('tar', ['-xzf', path.join(releaseDir, tarball), '-C', unpacked]);
export const folder = path.join(unpacked, tarball.replace(/-arm\.tar\.gz$/, ''));
export const q = (v) => `'${String(v).replaceAll("'", "'\\''")}'`;
export const prefix = '/sd/framepusher';

// The simulated camera that the installed program streams from, and the
// file in which each start of the program leaves its release's mark.
export const camera = mkdtemp('fp-install-cam-');
fs.mkdirSync(path.join(camera, 'tmp'));
fs.mkdirSync(path.join(camera, 'usr/local'), { recursive: true });
fs.copyFileSync(path.join(folder, 'isp_sc1346.conf'), path.join(camera, 'usr/local/isp_sc1346.conf'));
export const starts = path.join(camera, 'starts');
export const lockFile = path.join(camera, 'tmp/framepusher.pid');

// A release folder for this machine, which has no binfmt for ARM: the
// tarball's, with its programs behind scripts that run them under qemu-arm,
// the program (its dynamic twin) on the simulated camera. install.sh takes them for the
// programs; `mark` tells one release's program from another's.
// `from`: another release's folder (1.0.0's); `name`: the folder's own name.
export function releaseFolder(mark, { from = folder, name = 'framepusher' } = {}) {
  const dir = path.join(mkdtemp('fp-rel-'), name);
  execFileSync('cp', ['-a', from, dir]);
  fs.writeFileSync(path.join(dir, 'framepusher'), ['#!/bin/bash', `# release ${mark}`,
    `echo "${mark} $$" >> ${q(starts)}`,
    `exec -a "$0" qemu-arm -L /usr/arm-linux-gnueabi -E LD_PRELOAD=${q(path.join(armelDir, 'libcamsim.so'))} ` +
      `-E CAMSIM_ROOT=${q(camera)} -E CAMSIM_FPS=25 ${q(path.join(armelDir, 'framepusher'))}`, ''].join('\n'), { mode: 0o755 });
  fs.writeFileSync(path.join(dir, 'framepusher-check'),
    ['#!/bin/sh', `exec qemu-arm ${q(path.join(folder, 'framepusher-check'))} "$@"`, ''].join('\n'), { mode: 0o755 });
  // The HTTPS front, where the release has one; exec keeps the start script's pid.
  if (fs.existsSync(path.join(dir, 'framepusher-tls')))
    fs.writeFileSync(path.join(dir, 'framepusher-tls'),
      ['#!/bin/sh', `exec qemu-arm ${q(path.join(folder, 'framepusher-tls'))} "$@"`, ''].join('\n'), { mode: 0o755 });
  writeSums(dir);
  return dir;
}

export const installer = (dir, args, input) => spawnSync('busybox', ['sh', path.join(dir, 'install.sh'), ...args],
  { encoding: 'utf8', timeout: 120000, input: input ?? '' });

// A camera's image tree: the maker's tuning file, busybox init's rcS, the
// SD card's mount point.
export const makerTuning = Buffer.concat([Buffer.from('the maker\'s tuning\n'), crypto.randomBytes(4096)]);
export function cameraTree() {
  const root = mkdtemp('fp-tree-');
  fs.mkdirSync(path.join(root, 'usr/local'), { recursive: true });
  fs.writeFileSync(path.join(root, 'usr/local/isp_sc1346.conf'), makerTuning);
  fs.mkdirSync(path.join(root, 'etc/init.d'), { recursive: true });
  fs.writeFileSync(path.join(root, 'etc/init.d/rcS'), '#!/bin/sh\nfor s in /etc/init.d/S??*; do "$s" start; done\n',
    { mode: 0o755 });
  fs.mkdirSync(path.join(root, 'sd'));
  return root;
}

// Every entry of the tree: its kind, mode and bytes, and with `identity`
// its inode and change time too (what a rewrite of the same bytes changes).
export function snapshot(root, identity = false) {
  const out = {};
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir).sort()) {
      const p = path.join(dir, name);
      const st = fs.lstatSync(p);
      const e = { mode: st.mode };
      if (identity) Object.assign(e, { ino: st.ino, ctime: st.ctimeMs });
      if (st.isFile()) e.sha = crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
      out[path.relative(root, p)] = e;
      if (st.isDirectory()) walk(p);
    }
  };
  walk(root);
  return out;
}

export const installed = (root, rel) => path.join(root, prefix.slice(1), rel);
// The line install.sh puts into an owner's start script, and the settings
// of an install as key-value pairs.
export const hook = `${prefix}/bin/framepusher-server start   # framepusher (install.sh)`;
export const settingsIn = (file) => Object.fromEntries(fs.readFileSync(file, 'utf8')
  .split('\n').filter((l) => /^[a-z_]+=/.test(l)).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
export const settingsOf = (root) => settingsIn(installed(root, 'etc/settings'));

// busybox httpd serving the installed tree, as the installed start script
// starts it, on a free port of this machine.
export async function serveTree(root) {
  const port = await freePort();
  const proc = spawn('busybox', ['httpd', '-f', '-p', `127.0.0.1:${port}`, '-h', installed(root, 'www'),
    '-c', installed(root, 'etc/httpd.conf')], { stdio: 'ignore' });
  const stop = () => {
    proc.kill();
    for (const [, pid] of started()) if (alive(pid)) process.kill(Number(pid), 'SIGKILL');
    fs.rmSync(lockFile, { force: true });
  };
  cleanups.push(stop);
  for (const t0 = Date.now(); Date.now() - t0 < 10000; await sleep(50)) {
    const up = await new Promise((resolve) => {
      const req = http.get(`http://127.0.0.1:${port}/index.html`, (res) => { res.resume(); resolve(true); });
      req.on('error', () => resolve(false));
    });
    if (up) return { base: `http://127.0.0.1:${port}`, stop };
  }
  throw new Error('busybox httpd did not answer');
}

export function status(url, auth) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { auth, timeout: 20000 }, (res) => { res.resume(); req.destroy(); resolve(res.statusCode); });
    req.on('timeout', () => { req.destroy(); reject(new Error(`no answer from ${url}`)); });
    req.on('error', reject);
  });
}

// A viewer whose stream the test reads on, part by part.
export function viewer(url, auth) {
  const chunks = [];
  let ended = false;
  const req = http.get(url, { auth }, (res) => {
    res.on('data', (d) => chunks.push(d));
    res.on('end', () => { ended = true; });
  });
  req.on('error', () => { ended = true; });
  return {
    async parts(n, ms = 60000) {
      for (const t0 = Date.now(); Date.now() - t0 < ms; await sleep(50)) {
        const parts = parseParts(Buffer.concat(chunks));
        if (parts.length >= n) return parts;
        if (ended) break;
      }
      throw new Error(`no ${n} parts from ${url}`);
    },
    // Resolves once the server has ended the stream; fails at the deadline.
    async cut(ms = 30000) {
      for (const t0 = Date.now(); Date.now() - t0 < ms; await sleep(50)) if (ended) return;
      throw new Error(`the stream from ${url} went on for ${ms / 1000} s`);
    },
    close() { req.destroy(); },
  };
}

// The releases whose program started, in order, and their processes.
export const started = () => (fs.existsSync(starts) ? fs.readFileSync(starts, 'utf8') : '').split('\n').filter(Boolean)
  .map((l) => l.split(' '));
export const alive = (pid) => {
  try { return !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return false; }
};

export async function waitGone() {
  for (const t0 = Date.now(); Date.now() - t0 < 30000; await sleep(50))
    if (!started().some(([, pid]) => alive(pid))) return;
  assert.fail('the program did not end after its viewer left');
}

// The installed start script, run as the camera's boot runs it.
export const server = (root, action) => spawnSync('busybox', ['sh', installed(root, 'bin/framepusher-server'), action],
  { encoding: 'utf8', timeout: 30000 });
export const uidOf = (name) => Number(execFileSync('id', ['-u', name], { encoding: 'utf8' }));
export const uidOfProcess = (pid) => Number(/^Uid:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
export const answers = (url) => status(url).then((code) => code, () => 0);

// ---- install.sh as on the camera itself (no --root), on this machine: in a
// mount namespace whose /proc/cpuinfo is the processor's given and whose
// /usr/local is the simulated camera's. The tarball's check is static, so
// the simulated camera cannot stand under it; in its place a script answers
// with the verdict of a case (the check's own verdicts are tests/check_test.cpp)
// and keeps the arguments it was given. It hashes with the real check.
export const armv7 = 'processor\t: 0\nmodel name\t: ARMv7 Processor rev 5 (v7l)\nFeatures\t: half thumb fastmult vfp edsp ' +
  'neon vfpv3 tls vfpv4 idiva idivt\nCPU implementer\t: 0x41\nCPU architecture: 7\nCPU part\t: 0xc07\n';
export const allOk = ['ok: /tmp: writable', 'ok: lock: free: no viewer is watching', 'ok: capture device: /dev/video0',
  'ok: capture format: YU12 1280x720, planar YUV 4:2:0', 'ok: DMA pool: 24 MiB allocated, mapped and freed'];
export function cameraFolder(mark, { lines = allOk, setFormat = ['ok: capture format: set to YU12 1280x720 (was YUYV)'],
  from = folder } = {}) {
  const dir = releaseFolder(mark, { from });
  const status = lines.some((l) => l.startsWith('FAULT: ')) ? 1 : 0;
  const say = (ls) => ls.map((l) => `echo ${q(l)}`).join('; ');
  fs.writeFileSync(path.join(dir, 'framepusher-check'), ['#!/bin/sh', `echo "$*" >> ${q(path.join(dir, 'check-args'))}`,
    'case " $* " in',
    `  *" --password-hash "* | *" --help "*) exec qemu-arm ${q(path.join(folder, 'framepusher-check'))} "$@" ;;`,
    `  *" --set-format "*) ${say(setFormat)}; exit ${setFormat.some((l) => l.startsWith('FAULT: ')) ? 1 : 0} ;;`,
    'esac', `${say(lines)}; exit ${status}`, ''].join('\n'), { mode: 0o755 });
  writeSums(dir);
  return dir;
}
export function onCamera(dir, args, { input = '', cpuinfo = armv7 } = {}) {
  const info = path.join(mkdtemp('fp-cpu-'), 'cpuinfo');
  fs.writeFileSync(info, cpuinfo);
  const inside = 'mount --bind "$1" /proc/cpuinfo && mount --bind "$2" /usr/local && shift 2 && exec busybox sh "$@"';
  return spawnSync('unshare', [process.getuid() === 0 ? '-m' : '-rm', 'sh', '-c', inside, 'sh', info,
    path.join(camera, 'usr/local'), path.join(dir, 'install.sh'), ...args], { encoding: 'utf8', timeout: 120000, input });
}
// A prefix of this machine that the web server's user may walk down.
export function cameraPrefix() {
  const dir = mkdtemp('fp-cam-prefix-');
  for (const d of [dir, camera]) fs.chmodSync(d, 0o755);
  return path.join(dir, 'framepusher');
}
export const serverAt = (prefixDir) => path.join(prefixDir, 'bin/framepusher-server');
export function stopLater(t, prefixDir) {
  t.after(() => {
    if (fs.existsSync(serverAt(prefixDir))) spawnSync('busybox', ['sh', serverAt(prefixDir), 'stop'], { timeout: 30000 });
    for (const [, pid] of started()) if (alive(pid)) process.kill(Number(pid), 'SIGKILL');
    fs.rmSync(lockFile, { force: true });
  });
}

// A shell script run in a mount namespace of its own, for file systems that
// the test mounts (a small tmpfs that fills up); its output.
export function inNamespace(script, args) {
  const r = spawnSync('unshare', [process.getuid() === 0 ? '-m' : '-rm', 'sh', '-c', script, 'sh', ...args],
    { encoding: 'utf8', timeout: 120000 });
  assert.equal(r.status, 0, `${r.stdout}${r.stderr}`);
  return r.stdout;
}
export const sections = (out) => Object.fromEntries(out.split(/^@@ /m).filter(Boolean)
  .map((s) => [s.slice(0, s.indexOf('\n')), s.slice(s.indexOf('\n') + 1)]));

// A folder of stand-ins for mv and rm, each counted, for runs of install.sh
// stopped at a given one: `hold` waits there for a file, `cut` kills the
// run's whole process group there (a power cut: every write before it was
// flushed, the kernel then holds nothing more).
export function writePoints(mode) {
  const dir = mkdtemp('fp-cut-');
  for (const tool of ['mv', 'rm']) {
    const real = execFileSync('sh', ['-c', `command -v ${tool}`], { encoding: 'utf8' }).trim();
    fs.writeFileSync(path.join(dir, tool), ['#!/bin/sh', 'n=$(($(cat "$FP_POINTS/count" 2>/dev/null || echo 0) + 1))',
      'echo "$n" > "$FP_POINTS/count"',
      mode === 'cut' ? '[ "$n" != "$FP_AT" ] || kill -9 0'
        : 'if [ "$n" = "$FP_AT" ]; then : > "$FP_POINTS/held"; i=0; while [ ! -e "$FP_POINTS/go" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; fi',
      `exec ${real} "$@"`, ''].join('\n'), { mode: 0o755 });
  }
  const env = (at) => { fs.writeFileSync(path.join(dir, 'count'), '0'); return { ...process.env, PATH: `${dir}:${process.env.PATH}`, FP_POINTS: dir, FP_AT: String(at) }; };
  return { dir, env };
}
