// The released files themselves (scripts/release.sh writes them): the
// tarball's programs, static ARMv5TE ones for every 32-bit ARM camera, under
// qemu-arm on each kind of core, where there is no camera and on the
// simulated camera (through their dynamic armel twin, built from the same
// sources, which takes the simulated camera's preload), also behind each web
// server through a small wrapper CGI; the armhf package.
//   FP_RELEASE_DIR   folder of the tarball and the package (build/release)
//   FP_SIM_DIR       armhf release build: the package's program and its libcamsim.so (build/armhf-release)
//   FP_ARMEL_DIR     armel release build: the tarball's programs' dynamic twin and its libcamsim.so (build/armel-release)
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync as mkdtemp, mkdirSync, readdirSync, readFileSync, writeFileSync, existsSync, symlinkSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer, parseParts, jpegSize, sourceRoot, sleep, freePort } from './harness.mjs';
import { armelTwinCgi } from './camera-release.mjs';

const releaseDir = process.env.FP_RELEASE_DIR ?? path.join(sourceRoot, 'build/release');
const simDir = process.env.FP_SIM_DIR ?? path.join(sourceRoot, 'build/armhf-release');
const armelDir = path.resolve(process.env.FP_ARMEL_DIR ?? path.join(sourceRoot, 'build/armel-release'));
const readelf = 'arm-linux-gnueabihf-readelf';

// Every temporary folder goes when the tests end.
const temps = [];
const mkdtempSync = (prefix) => { const d = mkdtemp(prefix); temps.push(d); return d; };
after(() => { for (const d of temps) rmSync(d, { recursive: true, force: true }); });

const tarball = readdirSync(releaseDir).find((f) => /^framepusher-.*-arm\.tar\.gz$/.test(f));
const deb = readdirSync(releaseDir).find((f) => /^framepusher_.*_armhf\.deb$/.test(f));
const unpacked = mkdtempSync(path.join(os.tmpdir(), 'fp-release-'));
execFileSync('tar', ['-xzf', path.join(releaseDir, tarball), '-C', unpacked]);
const folder = path.join(unpacked, tarball.replace(/-arm\.tar\.gz$/, ''));

const q = (v) => `'${String(v).replaceAll("'", "'\\''")}'`;
const run = (cmd, args, opts = {}) => spawnSync(cmd, args, { encoding: 'utf8', timeout: 60000, ...opts });

// Reads the stream with curl until `count` whole parts have arrived, then
// ends curl; fails after `seconds`. `auth`: USER:PASSWORD, on curl's input.
function curlParts(url, count, seconds = 60, auth) {
  return new Promise((resolve, reject) => {
    const curl = spawn('curl', ['-sS', '-N', ...(auth ? ['-K', '-'] : []), url], { stdio: ['pipe', 'pipe', 'inherit'] });
    curl.stdin.end(auth ? `user = ${JSON.stringify(auth)}\n` : '');
    const chunks = [];
    const timer = setTimeout(() => { curl.kill(); reject(new Error(`no ${count} parts from ${url} in ${seconds} s`)); },
      seconds * 1000);
    curl.stdout.on('data', (d) => {
      chunks.push(d);
      let parts;
      try { parts = parseParts(Buffer.concat(chunks)); } catch (e) { clearTimeout(timer); curl.kill(); reject(e); return; }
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

test('the tarball\'s programs are static, for ARMv5TE, stripped; the package\'s needs only the C library', () => {
  for (const name of ['framepusher', 'framepusher-check', 'isptune']) {
    const file = path.join(folder, name);
    assert.doesNotMatch(run(readelf, ['-l', file]).stdout, /INTERP|DYNAMIC/, `${name} is linked statically`);
    assert.match(run(readelf, ['-A', file]).stdout, /^ *Tag_CPU_arch: v5TE$/m, `${name} is for ARMv5TE`);
    assert.doesNotMatch(run(readelf, ['-S', file]).stdout, /\.symtab/, `${name} is stripped`);
  }
  const dynamic = run(readelf, ['-d', path.join(simDir, 'framepusher')]).stdout;
  const needed = [...dynamic.matchAll(/\(NEEDED\).*\[(.*)\]/g)].map((m) => m[1]).sort();
  assert.deepEqual(needed, ['ld-linux-armhf.so.3', 'libc.so.6']);
});

for (const kind of ['lighttpd', 'busybox']) {
  describe(`the tarball's framepusher (its dynamic twin) under qemu-arm behind ${kind}`, () => {
    let server;
    before(async () => {
      // The web server's QUERY_STRING reaches the program through qemu-arm's
      // environment.
      server = await startServer({ width: 1280, height: 720 }, { server: kind, cgi: armelTwinCgi(armelDir), build: armelDir });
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
      // Only root may give the file to www-data.
      const script = lines.filter((l) => process.getuid() === 0 || !/^ {2}chgrp /.test(l)).join('\n').replaceAll('CAMERA', `127.0.0.1:${server.port}`)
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

test('the package holds the armhf program, the tuning file and the lighttpd settings', () => {
  const list = run('dpkg-deb', ['-c', path.join(releaseDir, deb)]).stdout;
  for (const f of ['./usr/lib/cgi-bin/framepusher', './usr/share/framepusher/isp_sc1346.conf',
    './etc/lighttpd/conf-available/50-framepusher.conf', './etc/lighttpd/conf-available/05-framepusher-login.conf'])
    assert.match(list, new RegExp(` ${f.replaceAll('.', '\\.')}\\n`), f);
  const root = mkdtempSync(path.join(os.tmpdir(), 'fp-deb-'));
  execFileSync('dpkg-deb', ['-x', path.join(releaseDir, deb), root]);
  assert.ok(readFileSync(path.join(root, 'usr/lib/cgi-bin/framepusher')).equals(readFileSync(path.join(simDir, 'framepusher'))));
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

test('the tarball carries the check, install.sh, the licence and the notices; the package its copyright', () => {
  for (const f of ['framepusher-check', 'install.sh', 'hls.sh', 'index.html', 'motion-camera.conf', 'LICENSE', 'NOTICES',
    'third-party/libjpeg-turbo.txt', 'third-party/gcc-runtime.txt', 'third-party/glibc.txt', 'third-party/libxcrypt.txt'])
    assert.ok(existsSync(path.join(folder, f)), f);
  assert.match(readFileSync(path.join(folder, 'LICENSE'), 'utf8'), /^MIT License/);
  assert.match(readFileSync(path.join(folder, 'third-party/libjpeg-turbo.txt'), 'utf8'), /Independent JPEG Group/);
  assert.match(readFileSync(path.join(folder, 'NOTICES'), 'utf8'), /cmake --build build --target framepusher-static/);
  assert.doesNotMatch(run(readelf, ['-l', path.join(folder, 'framepusher-check')]).stdout, /INTERP/,
    'framepusher-check is static: it runs whatever the C library');
  const root = mkdtempSync(path.join(os.tmpdir(), 'fp-deb-'));
  execFileSync('dpkg-deb', ['-x', path.join(releaseDir, deb), root]);
  const copyright = readFileSync(path.join(root, 'usr/share/doc/framepusher/copyright'), 'utf8');
  assert.match(copyright, /^Format: https:\/\/www\.debian\.org\/doc\/packaging-manuals\/copyright-format\/1\.0\/\n/);
  for (const notice of [/Independent JPEG Group/, /GCC RUNTIME LIBRARY EXCEPTION/i, /GNU C Library/, /libxcrypt/])
    assert.match(copyright, notice);
  assert.ok(existsSync(path.join(root, 'usr/bin/framepusher-check')));
});

test('the package\'s prerm disables the lighttpd modules on removal only', () => {
  const ctrl = mkdtempSync(path.join(os.tmpdir(), 'fp-ctrl-'));
  execFileSync('dpkg-deb', ['-e', path.join(releaseDir, deb), ctrl]);
  for (const [arg, stays] of [['remove', false], ['upgrade', true], ['failed-upgrade', true]]) {
    const root = mkdtempSync(path.join(os.tmpdir(), 'fp-root-'));
    const enabled = ['50-framepusher.conf', '05-framepusher-login.conf'].map((m) => path.join(root, 'etc/lighttpd/conf-enabled', m));
    mkdirSync(path.dirname(enabled[0]), { recursive: true });
    for (const e of enabled) symlinkSync(`../conf-available/${path.basename(e)}`, e);
    const res = run('sh', [path.join(ctrl, 'prerm'), arg], { env: { PATH: process.env.PATH, DPKG_ROOT: root } });
    assert.equal(res.status, 0, res.stderr);
    for (const e of enabled) assert.equal(spawnSync('test', ['-L', e]).status === 0, stays, `${arg}: ${path.basename(e)}`);
  }
});

// dpkg itself installs into a folder of its own (--root, the maintainer
// scripts run outside a chroot with DPKG_ROOT), upgrades to a newer version
// while the installed program streams to a viewer, and removes it.
test('dpkg -i of a newer version while a viewer streams: the viewer goes on, the program is renamed into place', async (t) => {
  if (process.getuid() !== 0) return t.skip('dpkg --root needs root');
  const root = mkdtempSync(path.join(os.tmpdir(), 'fp-dpkg-'));
  mkdirSync(path.join(root, 'var/lib/dpkg/info'), { recursive: true });
  mkdirSync(path.join(root, 'var/lib/dpkg/updates'));
  writeFileSync(path.join(root, 'var/lib/dpkg/status'), '');
  const dpkg = (...args) => run('dpkg', [`--root=${root}`, '--force-script-chrootless', '--force-architecture',
    '--force-depends', ...args]);
  const first = dpkg('-i', path.join(releaseDir, deb));
  assert.equal(first.status, 0, first.stderr);

  // The newer version: the same package with another version and a program
  // of other bytes (a byte past the end of the file changes nothing it runs).
  const raw = mkdtempSync(path.join(os.tmpdir(), 'fp-raw-'));
  execFileSync('dpkg-deb', ['-R', path.join(releaseDir, deb), raw]);
  const control = path.join(raw, 'DEBIAN/control');
  writeFileSync(control, readFileSync(control, 'utf8').replace(/^Version: .*$/m, 'Version: 99.0.0'));
  const newProgram = path.join(raw, 'usr/lib/cgi-bin/framepusher');
  writeFileSync(newProgram, Buffer.concat([readFileSync(newProgram), Buffer.from([0])]));
  const newer = path.join(raw, '..', 'framepusher_99.0.0_armhf.deb');
  execFileSync('dpkg-deb', ['--root-owner-group', '-b', raw, newer], { stdio: 'ignore' });

  const camera = mkdtempSync(path.join(os.tmpdir(), 'fp-dpkg-cam-'));
  mkdirSync(path.join(camera, 'tmp'));
  mkdirSync(path.join(camera, 'usr/local'), { recursive: true });
  writeFileSync(path.join(camera, 'usr/local/isp_sc1346.conf'), readFileSync(path.join(root, 'usr/local/isp_sc1346.conf')));
  const program = path.join(root, 'usr/lib/cgi-bin/framepusher');
  const viewer = spawn('qemu-arm', ['-E', `LD_PRELOAD=${path.join(simDir, 'libcamsim.so')}`, '-E', `CAMSIM_ROOT=${camera}`,
    program], { stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => viewer.kill('SIGKILL'));
  const chunks = [];
  viewer.stdout.on('data', (d) => chunks.push(d));
  const parts = async (n) => {
    for (const t0 = Date.now(); Date.now() - t0 < 60000; await sleep(50)) {
      const body = Buffer.concat(chunks);
      const start = body.indexOf('--ipcamera');
      if (start >= 0 && parseParts(body.subarray(start)).length >= n) return parseParts(body.subarray(start)).length;
      if (viewer.exitCode !== null) break;
    }
    throw new Error(`no ${n} parts from the installed program`);
  };
  await parts(2);
  const inode = statSync(program).ino;
  const upgrade = dpkg('-i', newer);
  assert.equal(upgrade.status, 0, upgrade.stderr);
  assert.notEqual(statSync(program).ino, inode, 'renamed into place');
  assert.ok(readFileSync(program).equals(readFileSync(newProgram)));
  assert.match(dpkg('-s', 'framepusher').stdout, /^Version: 99\.0\.0$/m);
  const seen = await parts(1);
  await parts(seen + 3);
  assert.equal(viewer.exitCode, null, 'the viewer goes on');

  const removal = dpkg('-r', 'framepusher');
  assert.equal(removal.status, 0, removal.stderr);
  assert.ok(!existsSync(program), 'the program is gone');
  assert.ok(existsSync(path.join(root, 'usr/local/isp_sc1346.conf')), 'the tuning file stays');
});

// The package behind Debian's own lighttpd: the machine's
// /etc/lighttpd/lighttpd.conf and its CGI module as they stand, pointed at a
// folder of the test (port, folders, the package's files; no user to change
// to), with the package's modules as lighty-enable-mod links them. The
// package's program runs under qemu-arm on the simulated camera through a
// wrapper at its place that keeps the program's path as its name.
// `prepare(server)` runs before lighttpd starts.
async function debianLighttpd(modules, prepare = () => {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'fp-debian-'));
  const root = path.join(dir, 'root');
  execFileSync('dpkg-deb', ['-x', path.join(releaseDir, deb), root]);
  const program = path.join(root, 'usr/lib/cgi-bin/framepusher');
  const camera = path.join(dir, 'camera');
  mkdirSync(path.join(camera, 'tmp'), { recursive: true });
  mkdirSync(path.join(camera, 'usr/local'), { recursive: true });
  writeFileSync(path.join(camera, 'usr/local/isp_sc1346.conf'), readFileSync(path.join(root, 'usr/share/framepusher/isp_sc1346.conf')));
  execFileSync('mv', [program, `${program}.arm`]);
  writeFileSync(program, ['#!/bin/bash', `exec -a ${q(program)} qemu-arm -E LD_PRELOAD=${q(path.join(simDir, 'libcamsim.so'))} ` +
    `-E CAMSIM_ROOT=${q(camera)} ${q(`${program}.arm`)}`, ''].join('\n'), { mode: 0o755 });
  const etc = path.join(root, 'etc/lighttpd');
  for (const d of ['conf-enabled', 'uploads', 'www']) mkdirSync(path.join(dir, d));
  writeFileSync(path.join(dir, 'conf-enabled/10-cgi.conf'), readFileSync('/etc/lighttpd/conf-available/10-cgi.conf', 'utf8')
    .replace('"/usr/lib/cgi-bin/"', JSON.stringify(`${root}/usr/lib/cgi-bin/`)));
  for (const m of modules) symlinkSync(path.join(etc, 'conf-available', m), path.join(dir, 'conf-enabled', m));
  const port = await freePort();
  const programs = () => run('pgrep', ['-f', `^${program}`]).stdout.split('\n').filter(Boolean);
  const server = { root, etc, dir, programs };
  prepare(server);
  const settings = {
    'server.document-root': path.join(dir, 'www'), 'server.upload-dirs': [path.join(dir, 'uploads')],
    'server.errorlog': path.join(dir, 'error.log'), 'server.pid-file': path.join(dir, 'lighttpd.pid'), 'server.port': port,
  };
  const conf = readFileSync('/etc/lighttpd/lighttpd.conf', 'utf8').split('\n')
    .filter((l) => !/^server\.(username|groupname)\b|use-ipv6\.pl/.test(l))
    .map((l) => {
      const m = /^(server\.[a-z-]+)\s*=/.exec(l);
      if (m && m[1] in settings) return `${m[1]} = ${JSON.stringify(settings[m[1]]).replace(/^\[(.*)\]$/, '($1)')}`;
      return l.replace('"/etc/lighttpd/conf-enabled/*.conf"', JSON.stringify(path.join(dir, 'conf-enabled/*.conf')));
    });
  writeFileSync(path.join(dir, 'lighttpd.conf'), [...conf, 'server.bind = "127.0.0.1"',
    `server.breakagelog = ${JSON.stringify(path.join(dir, 'cgi-stderr.log'))}`, ''].join('\n'));
  const check = run('lighttpd', ['-tt', '-f', path.join(dir, 'lighttpd.conf')]);
  assert.equal(check.status, 0, check.stderr);
  const proc = spawn('lighttpd', ['-D', '-f', path.join(dir, 'lighttpd.conf')], { stdio: ['ignore', 'inherit', 'inherit'] });
  const base = `http://127.0.0.1:${port}`;
  for (const t0 = Date.now(); run('curl', ['-s', '-o', '/dev/null', `${base}/`]).status !== 0; await sleep(50)) {
    if (proc.exitCode !== null || Date.now() - t0 > 10000) { proc.kill('SIGKILL'); assert.fail('Debian\'s lighttpd did not answer'); }
  }
  return Object.assign(server, {
    base,
    async stop() {
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.on('exit', r)));
      for (const pid of programs()) process.kill(Number(pid), 'SIGKILL');
    },
  });
}

// A viewer who reads a few parts and leaves; then no program may run on.
async function viewerLeaves(server, url, auth) {
  const parts = await curlParts(`${server.base}${url}`, 2, 60, auth);
  assert.ok(parts.length >= 2, url);
  for (const t0 = Date.now(); server.programs().length > 0; await sleep(100))
    if (Date.now() - t0 > 15000) assert.fail(`${url}: the program still runs 15 s after its viewer left: ${server.programs()}`);
}

describe('the package behind Debian\'s lighttpd', () => {
  // lighttpd runs the program at each of these addresses (PATH_INFO is the
  // rest), and so needs the streaming settings at each.
  const addresses = ['/cgi-bin/framepusher', '/cgi-bin/framepusher?full', '/cgi-bin/framepusher/',
    '/cgi-bin/framepusher/x.jpg?full', '/cgi-bin//framepusher', '/cgi-bin/%66ramepusher/'];

  test('a viewer who leaves ends the program at every address that runs it', async () => {
    const server = await debianLighttpd(['50-framepusher.conf']);
    try {
      for (const url of addresses) await viewerLeaves(server, url);
      assert.deepEqual(readdirSync(path.join(server.dir, 'uploads')), [], 'no stream kept in temporary files');
    } finally { await server.stop(); }
  });

  test('with the login module: 401 and no program without the login, the stream with it', async () => {
    const password = 'pass: $ \\ ü';
    const server = await debianLighttpd(['50-framepusher.conf', '05-framepusher-login.conf'], ({ root, etc, dir }) => {
      // INSTALL's lines as they stand, with the password on standard input
      // (stty finds no terminal and says so), the password file in the
      // test's folder and the package's check under qemu-arm; the module
      // is enabled and lighttpd started by the test.
      const file = path.join(dir, 'framepusher.htpasswd');
      const install = readFileSync(path.join(root, 'usr/share/doc/framepusher/INSTALL'), 'utf8');
      const section = install.slice(install.indexOf('The package sets no login'), install.indexOf('More viewers are'));
      const lines = section.split('\n').filter((l) => /^ {2}\S/.test(l) && !/^ {2}(lighty-enable-mod|service) /.test(l));
      assert.equal(lines.length, 3, section);
      // Only root may give the file to www-data.
      const script = lines.filter((l) => process.getuid() === 0 || !/^ {2}chgrp /.test(l)).join('\n').replaceAll('/etc/lighttpd/framepusher.htpasswd', file)
        .replace('framepusher-check', `qemu-arm ${q(path.join(root, 'usr/bin/framepusher-check'))}`);
      const res = run('sh', ['-c', script], { input: `${password}\n` });
      assert.equal(res.status, 0, res.stderr);
      assert.match(readFileSync(file, 'utf8'), /^viewer:\$1\$[^:\n]+\n$/);
      assert.equal(statSync(file).mode & 0o777, 0o640, 'readable by root and www-data alone');
      // The module names the file at its place on the board.
      const login = path.join(etc, 'conf-available/05-framepusher-login.conf');
      writeFileSync(login, readFileSync(login, 'utf8').replace('"/etc/lighttpd/framepusher.htpasswd"', JSON.stringify(file)));
    });
    try {
      for (const url of addresses) {
        for (const user of [[], ['-u', 'viewer:wrong'], ['-u', 'other:wrong']]) {
          const res = run('curl', ['-sS', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '20', ...user, `${server.base}${url}`]);
          assert.equal(res.stdout, '401', `${url} ${user.join(' ')}`);
        }
        assert.deepEqual(server.programs(), [], `${url}: no program for a viewer without the login`);
        await viewerLeaves(server, url, `viewer:${password}`);
      }
    } finally { await server.stop(); }
  });
});

test('lintian finds no error in the package; each finding it is told to pass over says why', () => {
  const res = run('lintian', ['--tag-display-limit', '0', path.join(releaseDir, deb)]);
  assert.equal(res.status, 0, `${res.stdout}${res.stderr}`);
  assert.doesNotMatch(res.stdout, /^E: /m, res.stdout);
  const root = mkdtempSync(path.join(os.tmpdir(), 'fp-deb-'));
  execFileSync('dpkg-deb', ['-x', path.join(releaseDir, deb), root]);
  const lines = readFileSync(path.join(root, 'usr/share/lintian/overrides/framepusher'), 'utf8').split('\n');
  const overrides = lines.map((l, i) => [l, i]).filter(([l]) => /^framepusher: /.test(l));
  assert.ok(overrides.length > 0);
  for (const [l, i] of overrides) assert.match(lines[i - 1] ?? '', /^# \S/, `${l}: no reason above it`);
  assert.match(execFileSync('sh', ['-c', `gzip -dc ${q(path.join(root, 'usr/share/doc/framepusher/changelog.gz'))}`],
    { encoding: 'utf8' }), /^framepusher \([0-9.]+\) /);
});
