// The released files themselves (scripts/release.sh writes them): the
// tarball's framepusher under qemu-arm on the armhf simulated camera, behind
// each web server through a small wrapper CGI; its framepusher-static on this
// machine, which has none of the camera's devices; the package.
//   FP_RELEASE_DIR   folder of the tarball and the package (build/release)
//   FP_SIM_DIR       armhf build holding libcamsim.so (build/armhf-release)
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync as mkdtemp, mkdirSync, readdirSync, readFileSync, writeFileSync, existsSync, symlinkSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer, parseParts, jpegSize, sourceRoot, sleep } from './harness.mjs';

const releaseDir = process.env.FP_RELEASE_DIR ?? path.join(sourceRoot, 'build/release');
const simDir = process.env.FP_SIM_DIR ?? path.join(sourceRoot, 'build/armhf-release');
const readelf = 'arm-linux-gnueabihf-readelf';

// Every temporary folder goes when the tests end.
const temps = [];
const mkdtempSync = (prefix) => { const d = mkdtemp(prefix); temps.push(d); return d; };
after(() => { for (const d of temps) rmSync(d, { recursive: true, force: true }); });

const tarball = readdirSync(releaseDir).find((f) => /^framepusher-.*-armhf\.tar\.gz$/.test(f));
const deb = readdirSync(releaseDir).find((f) => /^framepusher_.*_armhf\.deb$/.test(f));
const unpacked = mkdtempSync(path.join(os.tmpdir(), 'fp-release-'));
execFileSync('tar', ['-xzf', path.join(releaseDir, tarball), '-C', unpacked]);
const folder = path.join(unpacked, tarball.replace(/-armhf\.tar\.gz$/, ''));

const q = (v) => `'${String(v).replaceAll("'", "'\\''")}'`;
const run = (cmd, args, opts = {}) => spawnSync(cmd, args, { encoding: 'utf8', timeout: 60000, ...opts });

// Reads the stream with curl until `count` whole parts have arrived, then
// ends curl; fails after `seconds`.
function curlParts(url, count, seconds = 60) {
  return new Promise((resolve, reject) => {
    const curl = spawn('curl', ['-sS', '-N', url], { stdio: ['ignore', 'pipe', 'inherit'] });
    const chunks = [];
    const timer = setTimeout(() => { curl.kill(); reject(new Error(`no ${count} parts from ${url} in ${seconds} s`)); },
      seconds * 1000);
    curl.stdout.on('data', (d) => {
      chunks.push(d);
      const parts = parseParts(Buffer.concat(chunks));
      if (parts.length >= count) { clearTimeout(timer); curl.kill(); resolve(parts); }
    });
    curl.on('exit', () => { clearTimeout(timer); reject(new Error(`curl ended before ${count} parts`)); });
  });
}

function assertPictures(parts, size) {
  for (const jpeg of parts) {
    assert.deepEqual([...jpeg.subarray(0, 2)], [0xff, 0xd8], 'starts with SOI');
    assert.deepEqual([...jpeg.subarray(-2)], [0xff, 0xd9], 'ends with EOI');
    assert.deepEqual(jpegSize(jpeg), size);
  }
}

test('framepusher names no library but the C library and its loader; both are stripped', () => {
  const dynamic = run(readelf, ['-d', path.join(folder, 'framepusher')]).stdout;
  const needed = [...dynamic.matchAll(/\(NEEDED\).*\[(.*)\]/g)].map((m) => m[1]).sort();
  assert.deepEqual(needed, ['ld-linux-armhf.so.3', 'libc.so.6']);
  const headers = run(readelf, ['-l', path.join(folder, 'framepusher-static')]).stdout;
  assert.doesNotMatch(headers, /INTERP|DYNAMIC/, 'framepusher-static is linked statically');
  for (const name of ['framepusher', 'framepusher-static'])
    assert.doesNotMatch(run(readelf, ['-S', path.join(folder, name)]).stdout, /\.symtab/, `${name} is stripped`);
});

for (const kind of ['lighttpd', 'busybox']) {
  describe(`the tarball's framepusher under qemu-arm behind ${kind}`, () => {
    let server;
    before(async () => {
      // The wrapper CGI: the web server's QUERY_STRING reaches the program
      // through qemu-arm's environment; the simulated camera only through -E,
      // so that the shell and qemu-arm load nothing of it.
      const cgi = (name, env) => `exec -a ${q(name)} qemu-arm -E LD_PRELOAD=${q(path.join(simDir, 'libcamsim.so'))} ` +
        `-E CAMSIM_ROOT=${q(env.FP_CAMROOT)} -E CAMSIM_FPS=${q(env.FP_FPS)} ` +
        `-E CAMSIM_WIDTH=${q(env.FP_WIDTH)} -E CAMSIM_HEIGHT=${q(env.FP_HEIGHT)} ${q(path.join(folder, 'framepusher'))}`;
      server = await startServer({ width: 1280, height: 720 }, { server: kind, cgi, build: simDir });
    });
    after(async () => { await server?.stop(); });

    test('curl receives whole parts at half and at full size', async () => {
      assertPictures(await curlParts(`${server.base}/cgi-bin/framepusher`, 3), { width: 640, height: 360 });
      await waitNoProgram(server);
      assertPictures(await curlParts(`${server.base}/cgi-bin/framepusher?full`, 3), { width: 1280, height: 720 });
      await waitNoProgram(server);
    });

    test('the check in INSTALL saves one picture', async () => {
      // INSTALL's lines as they stand, with the server's address; the time
      // curl reads is longer under the emulator than on the camera.
      const install = readFileSync(path.join(folder, 'INSTALL'), 'utf8');
      const section = install.slice(install.indexOf('Does it work?'), install.indexOf('Standard error'));
      const lines = section.split('\n').filter((l) => /^ {2}(curl |n=|tail )/.test(l)).map((l) => l.trim());
      assert.equal(lines.length, 3, section);
      const script = lines.join('\n').replaceAll('CAMERA', `127.0.0.1:${server.port}`)
        .replace('--max-time 2', '--max-time 15');
      const dir = mkdtempSync(path.join(os.tmpdir(), 'fp-check-'));
      const res = run('bash', ['-c', script], { cwd: dir });
      assert.equal(res.status, 0, res.stderr);
      assertPictures([readFileSync(path.join(dir, 'one.jpg'))], { width: 640, height: 360 });
      await waitNoProgram(server);
    });
  });
}

async function waitNoProgram(server) {
  for (const t0 = Date.now(); Date.now() - t0 < 10000; await sleep(50)) if (server.cgiPids().length === 0) return;
  assert.fail(`program still running: ${server.cgiPids()}`);
}

test('framepusher-static runs on a machine without the camera: the ION message, status 255, no lock file', (t) => {
  if (existsSync('/dev/ion')) return t.skip('this machine has /dev/ion');
  const lock = '/tmp/framepusher.pid';
  assert.ok(!existsSync(lock), `${lock} is there before the run; another camera program holds it`);
  const res = run('qemu-arm', [path.join(folder, 'framepusher-static')],
    { env: { PATH: process.env.PATH, QUERY_STRING: 'full' } });
  assert.equal(res.status, 255, res.stderr);
  assert.equal(res.stdout, '');
  assert.match(res.stderr, /^ION_IOC_ALLOC: .+\n$/);
  assert.ok(!existsSync(lock), 'lock file removed');
});

test('the package holds the tarball\'s program, the tuning file and the lighttpd settings', () => {
  const list = run('dpkg-deb', ['-c', path.join(releaseDir, deb)]).stdout;
  for (const f of ['./usr/lib/cgi-bin/framepusher', './usr/share/framepusher/isp_sc1346.conf',
    './etc/lighttpd/conf-available/50-framepusher.conf'])
    assert.match(list, new RegExp(` ${f.replaceAll('.', '\\.')}\\n`), f);
  const root = mkdtempSync(path.join(os.tmpdir(), 'fp-deb-'));
  execFileSync('dpkg-deb', ['-x', path.join(releaseDir, deb), root]);
  assert.ok(readFileSync(path.join(root, 'usr/lib/cgi-bin/framepusher')).equals(readFileSync(path.join(folder, 'framepusher'))));
  assert.ok(readFileSync(path.join(root, 'usr/share/framepusher/isp_sc1346.conf'))
    .equals(readFileSync(path.join(folder, 'isp_sc1346.conf'))));
  assert.match(run('dpkg-deb', ['-f', path.join(releaseDir, deb), 'Depends']).stdout, /^libc6 \(>= 2\.[0-9]+\)\n$/);
});

test('the package\'s postinst puts the default tuning file in place only where none is', () => {
  const ctrl = mkdtempSync(path.join(os.tmpdir(), 'fp-ctrl-'));
  execFileSync('dpkg-deb', ['-e', path.join(releaseDir, deb), ctrl]);
  const shipped = readFileSync(path.join(folder, 'isp_sc1346.conf'));
  const cases = [
    // [what /usr/local holds before, argument, what it must hold after]
    ['nothing', 'configure', 'default'],
    ['tuned', 'configure', 'tuned'],
    ['link', 'configure', 'link'],
    ['nothing', 'abort-upgrade', 'nothing'],
  ];
  for (const [before, arg, after] of cases) {
    const root = mkdtempSync(path.join(os.tmpdir(), 'fp-root-'));
    mkdirSync(path.join(root, 'usr/share/framepusher'), { recursive: true });
    writeFileSync(path.join(root, 'usr/share/framepusher/isp_sc1346.conf'), shipped);
    const tuning = path.join(root, 'usr/local/isp_sc1346.conf');
    mkdirSync(path.dirname(tuning), { recursive: true });
    if (before === 'tuned') writeFileSync(tuning, 'tuned');
    if (before === 'link') symlinkSync('/nowhere/isp_sc1346.conf', tuning);
    const res = run('sh', [path.join(ctrl, 'postinst'), arg], { env: { PATH: process.env.PATH, DPKG_ROOT: root } });
    assert.equal(res.status, 0, res.stderr);
    const now = spawnSync('readlink', [tuning], { encoding: 'utf8' }).status === 0 ? 'link'
      : !existsSync(tuning) ? 'nothing'
        : readFileSync(tuning).equals(shipped) ? 'default' : readFileSync(tuning, 'utf8');
    assert.equal(now, after, `${before}, ${arg}`);
    assert.deepEqual(readdirSync(path.dirname(tuning)).filter((f) => f.endsWith('.dpkg-new')), []);
  }
});
