// The tarball's programs on each kind of 32-bit ARM core a camera has, under
// qemu-arm: ARM926EJ-S (ARMv5TE, no floating point), ARM1176 (ARMv6),
// Cortex-A7 (ARMv7 with NEON) and a Cortex-A15 without NEON. On each they
// start (usage, or the program's own message where there is no camera, never
// a signal), and on the simulated camera the tarball's program sends the
// same bytes on every core, whether the conversion and libjpeg-turbo take
// NEON or not, and the same as the armhf package's program. The simulated
// camera needs a preload, which a static program cannot take: its dynamic
// twin streams, built from the same sources in the same release build.
//   FP_RELEASE_DIR   folder of the tarball (build/release)
//   FP_SIM_DIR       armhf release build: the package's program and its libcamsim.so (build/armhf-release)
//   FP_ARMEL_DIR     armel release build: the dynamic twin and its libcamsim.so (build/armel-release)
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, copyFileSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import os from 'node:os';
import path from 'node:path';
import { sourceRoot, parseParts } from './harness.mjs';

const releaseDir = process.env.FP_RELEASE_DIR ?? path.join(sourceRoot, 'build/release');
const simDir = process.env.FP_SIM_DIR ?? path.join(sourceRoot, 'build/armhf-release');
const armelDir = path.resolve(process.env.FP_ARMEL_DIR ?? path.join(sourceRoot, 'build/armel-release'));
// Each core with what the check must name of it: the kernel's (here
// qemu-arm's) platform and hardware capabilities.
const cores = ['arm926', 'arm1176', 'cortex-a7', 'cortex-a15,neon=off'];
const named = {
  arm926: 'ARMv5TE without NEON', arm1176: 'ARMv6 without NEON', 'cortex-a7': 'ARMv7 with NEON',
  'cortex-a15,neon=off': 'ARMv7 without NEON',
};

const temps = [];
const tempDir = (prefix) => { const d = mkdtempSync(path.join(os.tmpdir(), prefix)); temps.push(d); return d; };
after(() => { for (const d of temps) rmSync(d, { recursive: true, force: true }); });

const tarball = readdirSync(releaseDir).find((f) => /^framepusher-.*-arm\.tar\.gz$/.test(f));
const unpacked = tempDir('fp-cores-');
execFileSync('tar', ['-xzf', path.join(releaseDir, tarball), '-C', unpacked]);
const folder = path.join(unpacked, tarball.replace(/-arm\.tar\.gz$/, ''));

const run = (cmd, args, opts = {}) => spawnSync(cmd, args, { encoding: 'utf8', timeout: 60000, ...opts });

test('on every core the check and isptune print their usage, the check names the core and its speed, ' +
  'and the program ends with its own message', (t) => {
  const lock = '/tmp/framepusher.pid';
  if (existsSync('/dev/ion')) return t.skip('this machine has /dev/ion');
  for (const cpu of cores) {
    for (const name of ['framepusher-check', 'isptune']) {
      const res = run('qemu-arm', ['-cpu', cpu, path.join(folder, name), '--help']);
      assert.equal(res.status, 0, `${cpu} ${name}: ${res.signal ?? ''} ${res.stderr}`);
      assert.match(res.stdout, /^usage: /, `${cpu} ${name}`);
    }
    // The check names the core and measures what it compresses: a figure
    // at each size, where the capture device does not say its size at 1280x720.
    const check = run('qemu-arm', ['-cpu', cpu, path.join(folder, 'framepusher-check')],
      { env: { PATH: process.env.PATH } });
    assert.equal(check.status, 1, `${cpu}: no camera here, so faults: ${check.signal ?? ''} ${check.stderr}`);
    assert.match(check.stdout, new RegExp(`^ok: processor: ${named[cpu]} \\(the kernel's v[567]l\\)`), cpu);
    assert.match(check.stdout,
      /^ok: speed: full size 1280x720 \(the capture device does not say its size\): about [0-9.]+ pictures\/s on this camera; half size 640x360: about [0-9.]+ /m,
      cpu);
    // Where there is no camera: the allocator's message, status 255, and
    // the lock it took is gone again.
    assert.ok(!existsSync(lock), `${lock} is there before the run; another camera program holds it`);
    const res = run('qemu-arm', ['-cpu', cpu, path.join(folder, 'framepusher')],
      { env: { PATH: process.env.PATH, QUERY_STRING: 'full' } });
    assert.equal(res.status, 255, `${cpu}: ${res.signal ?? ''} ${res.stderr}`);
    assert.equal(res.stdout, '', cpu);
    assert.match(res.stderr, /^ION_IOC_ALLOC: .+\n$/, cpu);
    assert.ok(!existsSync(lock), `${cpu}: lock file removed`);
  }
});

// The first `bytes` of the response of `program` (an ARM program of a build
// with its libcamsim.so) on a camera of its own, under `qemu` (the emulator
// and its options); the simulated camera without its clock, so that every
// frame is fixed by its number.
function response(qemu, build, camera, bytes) {
  const root = tempDir('fp-cores-cam-');
  mkdirSync(path.join(root, 'tmp'));
  mkdirSync(path.join(root, 'usr/local'), { recursive: true });
  copyFileSync(path.join(build, 'isp_sc1346.conf'), path.join(root, 'usr/local/isp_sc1346.conf'));
  const env = { CAMSIM_ROOT: root, CAMSIM_FPS: '0', ...camera };
  const args = [...qemu, '-E', `LD_PRELOAD=${path.join(build, 'libcamsim.so')}`,
    ...Object.entries(env).flatMap(([k, v]) => ['-E', `${k}=${v}`]), path.join(build, 'framepusher')];
  return new Promise((resolve, reject) => {
    const p = spawn('qemu-arm', args, { stdio: ['ignore', 'pipe', 'pipe'], env: { PATH: process.env.PATH } });
    const chunks = [];
    let got = 0, err = '';
    const timer = setTimeout(() => { p.kill('SIGKILL'); reject(new Error(`no ${bytes} bytes in 60 s: ${err.slice(-500)}`)); },
      60000);
    p.stderr.on('data', (d) => { err = (err + d).slice(-4000); });
    p.stdout.on('data', (d) => {
      chunks.push(d);
      got += d.length;
      if (got >= bytes) { clearTimeout(timer); p.kill('SIGKILL'); resolve(Buffer.concat(chunks).subarray(0, bytes)); }
    });
    p.on('exit', (code, signal) => {
      if (got >= bytes) return;
      clearTimeout(timer);
      reject(new Error(`ended (${code ?? signal}) after ${got} bytes: ${err.slice(-500)}`));
    });
  });
}

test('the stream is the same on every core, NEON or not, and the same as the armhf package\'s', async () => {
  // Random frames as well as the moving pattern, and a size whose rows leave
  // the vector code a tail at both sizes (330 = 20 x 16 + 10, 165 = 10 x 16 + 5).
  const frames = path.join(tempDir('fp-cores-frames-'), 'random.yuv');
  writeFileSync(frames, randomBytes(330 * 250 * 3 / 2 * 4));
  const cases = [
    { CAMSIM_WIDTH: '1280', CAMSIM_HEIGHT: '720', QUERY_STRING: '' },
    { CAMSIM_WIDTH: '1280', CAMSIM_HEIGHT: '720', QUERY_STRING: 'full' },
    { CAMSIM_WIDTH: '330', CAMSIM_HEIGHT: '250', CAMSIM_SOURCE: frames, QUERY_STRING: '' },
    { CAMSIM_WIDTH: '330', CAMSIM_HEIGHT: '250', CAMSIM_SOURCE: frames, QUERY_STRING: 'full' },
  ];
  const bytes = 300000;
  for (const camera of cases) {
    const name = `${camera.CAMSIM_WIDTH}x${camera.CAMSIM_HEIGHT} ${camera.CAMSIM_SOURCE ? 'random' : 'pattern'} ` +
      `${camera.QUERY_STRING || 'half'}`;
    const reference = await response([], simDir, camera, bytes);
    assert.ok(parseParts(reference.subarray(reference.indexOf('--ipcamera'))).length >= 2, `${name}: whole parts`);
    for (const cpu of cores) {
      const got = await response(['-cpu', cpu, '-L', '/usr/arm-linux-gnueabi'], armelDir, camera, bytes);
      assert.ok(got.equals(reference), `${name} on ${cpu}: differs from the armhf package's program`);
    }
  }
});
