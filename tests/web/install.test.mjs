// The tarball's install.sh, run by busybox sh as a camera runs it, into image
// trees (--root): what it leaves of the camera's own files, a second run, an
// upgrade by rename, removal, a CRLF copy; and the login, judged by busybox
// httpd serving the installed tree with the installed configuration.
//   FP_RELEASE_DIR   folder of the tarball (build/release)
//   FP_SIM_DIR       armhf build holding libcamsim.so (build/armhf-release)
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { parseParts, jpegSize, sourceRoot, sleep, freePort } from './harness.mjs';

const releaseDir = process.env.FP_RELEASE_DIR ?? path.join(sourceRoot, 'build/release');
const simDir = process.env.FP_SIM_DIR ?? path.join(sourceRoot, 'build/armhf-release');

const temps = [];
const mkdtemp = (tag) => { const d = fs.mkdtempSync(path.join(os.tmpdir(), tag)); temps.push(d); return d; };
const cleanups = [];
after(() => {
  for (const c of cleanups.reverse()) c();
  for (const d of temps) fs.rmSync(d, { recursive: true, force: true });
});

const tarball = fs.readdirSync(releaseDir).find((f) => /^framepusher-.*-armhf\.tar\.gz$/.test(f));
const unpacked = mkdtemp('fp-install-');
execFileSync('tar', ['-xzf', path.join(releaseDir, tarball), '-C', unpacked]);
const folder = path.join(unpacked, tarball.replace(/-armhf\.tar\.gz$/, ''));
const q = (v) => `'${String(v).replaceAll("'", "'\\''")}'`;
const prefix = '/sd/framepusher';

// The simulated camera that the installed program streams from, and the
// file in which each start of the program leaves its release's mark.
const camera = mkdtemp('fp-install-cam-');
fs.mkdirSync(path.join(camera, 'tmp'));
fs.mkdirSync(path.join(camera, 'usr/local'), { recursive: true });
fs.copyFileSync(path.join(folder, 'isp_sc1346.conf'), path.join(camera, 'usr/local/isp_sc1346.conf'));
const starts = path.join(camera, 'starts');
const lockFile = path.join(camera, 'tmp/framepusher.pid');

// A release folder for this machine, which has no binfmt for armhf: the
// tarball's, with its programs behind scripts that run them under qemu-arm,
// the program on the simulated camera. install.sh takes them for the
// programs; `mark` tells one release's program from another's.
function releaseFolder(mark) {
  const dir = path.join(mkdtemp('fp-rel-'), 'framepusher');
  execFileSync('cp', ['-a', folder, dir]);
  fs.writeFileSync(path.join(dir, 'framepusher'), ['#!/bin/bash', `# release ${mark}`,
    `echo "${mark} $$" >> ${q(starts)}`,
    `exec -a "$0" qemu-arm -E LD_PRELOAD=${q(path.join(simDir, 'libcamsim.so'))} -E CAMSIM_ROOT=${q(camera)} ` +
      `-E CAMSIM_FPS=25 ${q(path.join(folder, 'framepusher'))}`, ''].join('\n'), { mode: 0o755 });
  fs.writeFileSync(path.join(dir, 'framepusher-check'),
    ['#!/bin/sh', `exec qemu-arm ${q(path.join(folder, 'framepusher-check'))} "$@"`, ''].join('\n'), { mode: 0o755 });
  writeSums(dir);
  return dir;
}

// The folder's checksum list as scripts/release.sh writes it, for a folder
// whose files the test changed on purpose.
function writeSums(dir) {
  const files = [];
  const walk = (d) => {
    for (const name of fs.readdirSync(d)) {
      const p = path.join(d, name);
      if (fs.statSync(p).isDirectory()) walk(p); else if (name !== 'SHA256SUMS') files.push(path.relative(dir, p));
    }
  };
  walk(dir);
  const line = (f) => `${crypto.createHash('sha256').update(fs.readFileSync(path.join(dir, f))).digest('hex')}  ${f}\n`;
  fs.writeFileSync(path.join(dir, 'SHA256SUMS'), files.sort().map(line).join(''));
}

const installer = (dir, args, input) => spawnSync('busybox', ['sh', path.join(dir, 'install.sh'), ...args],
  { encoding: 'utf8', timeout: 120000, input: input ?? '' });

// A camera's image tree: the maker's tuning file, busybox init's rcS, the
// SD card's mount point.
const makerTuning = Buffer.concat([Buffer.from('the maker\'s tuning\n'), crypto.randomBytes(4096)]);
function cameraTree() {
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
function snapshot(root, identity = false) {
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

const installed = (root, rel) => path.join(root, prefix.slice(1), rel);

test('busybox sh install.sh --help names every option', () => {
  const r = installer(folder, ['--help']);
  assert.equal(r.status, 0, r.stderr);
  for (const opt of ['--prefix DIR', '--root DIR', '--login USER', '--no-login', '--boot', '--uninstall', '--help'])
    assert.ok(r.stdout.includes(opt), `${opt} in:\n${r.stdout}`);
  const lint = spawnSync('shellcheck', ['-s', 'sh', path.join(folder, 'install.sh')], { encoding: 'utf8' });
  assert.equal(lint.status, 0, `shellcheck -s sh: ${lint.stdout}${lint.error ?? ''}`);
});

test('into a tree with a tuning file and busybox init: the tuning file stays, a second run changes nothing, ' +
  'an upgrade renames, removal leaves the tree as it was', () => {
  const root = cameraTree();
  const before = snapshot(root);
  const args = ['--root', root, '--prefix', prefix, '--no-login', '--boot'];
  const rel = releaseFolder('a');

  const first = installer(rel, args);
  assert.equal(first.status, 0, first.stdout + first.stderr);
  assert.match(first.stdout, /no login: anyone who reaches this camera's port 80 watches it/);
  assert.match(first.stdout, /left as it is: the camera's tuning file \/usr\/local\/isp_sc1346\.conf/);
  assert.ok(fs.readFileSync(path.join(root, 'usr/local/isp_sc1346.conf')).equals(makerTuning), 'tuning file byte for byte');
  assert.ok(fs.readFileSync(installed(root, 'www/cgi-bin/framepusher')).equals(fs.readFileSync(path.join(rel, 'framepusher'))));
  for (const f of ['www/index.html', 'bin/framepusher-check', 'bin/framepusher-server', 'etc/httpd.conf', 'etc/settings'])
    assert.ok(fs.existsSync(installed(root, f)), f);
  const hook = fs.readFileSync(path.join(root, 'etc/init.d/S90framepusher'), 'utf8');
  assert.match(hook, new RegExp(`^exec ${prefix}/bin/framepusher-server`, 'm'));
  assert.equal(fs.statSync(path.join(root, 'etc/init.d/S90framepusher')).mode & 0o111, 0o111, 'the hook is executable');
  assert.deepEqual(fs.readFileSync(installed(root, 'etc/httpd.conf'), 'utf8').split('\n').filter((l) => l && !l.startsWith('#')),
    [], 'no login line, no rule');

  const once = snapshot(root, true);
  const second = installer(rel, args);
  assert.equal(second.status, 0, second.stderr);
  assert.deepEqual(snapshot(root, true), once, 'a second run changes nothing');
  assert.doesNotMatch(second.stdout, /wrote:/);

  const program = installed(root, 'www/cgi-bin/framepusher');
  const oldInode = fs.statSync(program).ino;
  const rel2 = releaseFolder('b');
  const upgrade = installer(rel2, args);
  assert.equal(upgrade.status, 0, upgrade.stderr);
  assert.notEqual(fs.statSync(program).ino, oldInode, 'the program is renamed into place');
  assert.match(fs.readFileSync(program, 'utf8'), /# release b/);
  assert.deepEqual(fs.readdirSync(path.dirname(program)), ['framepusher'], 'nothing left beside it');

  const removal = installer(rel2, ['--root', root, '--prefix', prefix, '--uninstall']);
  assert.equal(removal.status, 0, removal.stderr);
  assert.deepEqual(snapshot(root), before, 'the tree as it was');
  assert.match(removal.stdout, /left as they were: the tuning file/);
});

test('a tree without a tuning file gets the default one, and loses it again on removal', () => {
  const root = cameraTree();
  fs.rmSync(path.join(root, 'usr/local/isp_sc1346.conf'));
  const before = snapshot(root);
  const rel = releaseFolder('a');
  const r = installer(rel, ['--root', root, '--prefix', prefix, '--no-login']);
  assert.equal(r.status, 0, r.stderr);
  assert.ok(fs.readFileSync(path.join(root, 'usr/local/isp_sc1346.conf')).equals(fs.readFileSync(path.join(rel, 'isp_sc1346.conf'))));
  assert.ok(!fs.existsSync(path.join(root, 'etc/init.d/S90framepusher')), 'no hook without --boot');
  assert.equal(installer(rel, ['--root', root, '--prefix', prefix, '--uninstall']).status, 0);
  assert.deepEqual(snapshot(root), before);
});

test('--boot where the camera has no rcS: one line in the start script it names, removed again', () => {
  const root = cameraTree();
  fs.rmSync(path.join(root, 'etc/init.d'), { recursive: true });
  fs.writeFileSync(path.join(root, 'etc/start.sh'), '#!/bin/sh\necho the maker\'s start\n');
  const before = snapshot(root);
  const rel = releaseFolder('a');
  const refused = installer(rel, ['--root', root, '--prefix', prefix, '--no-login', '--boot']);
  assert.notEqual(refused.status, 0);
  assert.match(refused.stderr, /no \/etc\/init\.d\/rcS; name the script its firmware runs at boot with --boot-script FILE/);
  const r = installer(rel, ['--root', root, '--prefix', prefix, '--no-login', '--boot', '--boot-script', '/etc/start.sh']);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(fs.readFileSync(path.join(root, 'etc/start.sh'), 'utf8'),
    `#!/bin/sh\necho the maker's start\n${prefix}/bin/framepusher-server start   # framepusher (install.sh)\n`);
  assert.equal(installer(rel, ['--root', root, '--prefix', prefix, '--no-login', '--boot', '--boot-script', '/etc/start.sh']).status, 0);
  assert.equal(fs.readFileSync(path.join(root, 'etc/start.sh'), 'utf8').split('framepusher-server').length, 2, 'one line, once');
  assert.equal(installer(rel, ['--root', root, '--prefix', prefix, '--uninstall']).status, 0);
  assert.deepEqual(snapshot(root), before);
});

test('a CRLF copy of install.sh refuses with one clear line and writes nothing', () => {
  const rel = releaseFolder('a');
  const crlf = path.join(rel, 'install.sh');
  fs.writeFileSync(crlf, fs.readFileSync(crlf, 'utf8').replace(/\n/g, '\r\n'));
  const root = cameraTree();
  const before = snapshot(root);
  const r = installer(rel, ['--root', root, '--prefix', prefix, '--no-login']);
  assert.equal(r.status, 2, r.stdout + r.stderr);
  assert.match(r.stderr, /^install\.sh: this copy has Windows line ends \(CRLF\)/);
  assert.equal(r.stderr.trim().split('\n').length, 1, r.stderr);
  assert.deepEqual(snapshot(root), before);
});

// busybox httpd serving the installed tree, as the installed start script
// starts it, on a free port of this machine.
async function serveTree(root) {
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

function status(url, auth) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { auth, timeout: 20000 }, (res) => { res.resume(); req.destroy(); resolve(res.statusCode); });
    req.on('timeout', () => { req.destroy(); reject(new Error(`no answer from ${url}`)); });
    req.on('error', reject);
  });
}

// A viewer whose stream the test reads on, part by part.
function viewer(url, auth) {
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
    close() { req.destroy(); },
  };
}

// The releases whose program started, in order, and their processes.
const started = () => (fs.existsSync(starts) ? fs.readFileSync(starts, 'utf8') : '').split('\n').filter(Boolean)
  .map((l) => l.split(' '));
const alive = (pid) => {
  try { return !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return false; }
};

async function waitGone() {
  for (const t0 = Date.now(); Date.now() - t0 < 30000; await sleep(50))
    if (!started().some(([, pid]) => alive(pid))) return;
  assert.fail('the program did not end after its viewer left');
}

test('--login: the password is stored hashed; busybox httpd answers 401 without it and never starts the program; ' +
  'with it the stream comes, and goes on through an upgrade', async () => {
  const root = cameraTree();
  const rel = releaseFolder('a');
  const password = 'correct horse battery';
  const r = installer(rel, ['--root', root, '--prefix', prefix, '--login', 'viewer'], `${password}\n`);
  assert.equal(r.status, 0, r.stdout + r.stderr);
  const conf = fs.readFileSync(installed(root, 'etc/httpd.conf'), 'utf8');
  assert.match(conf, /^\/cgi-bin:viewer:\$1\$[./0-9A-Za-z]{1,8}\$[./0-9A-Za-z]{22}$/m);
  const found = spawnSync('grep', ['-rlF', '--', password, root], { encoding: 'utf8' });
  assert.equal(found.status, 1, `the password is nowhere in the tree: ${found.stdout}`);
  assert.doesNotMatch(r.stdout + r.stderr, new RegExp(password));

  fs.rmSync(starts, { force: true });
  const server = await serveTree(root);
  const url = `${server.base}/cgi-bin/framepusher`;
  for (const [what, auth] of [['no login', undefined], ['a wrong password', 'viewer:wrong'],
    ['another user', `stranger:${password}`]])
    assert.equal(await status(url, auth), 401, what);
  await sleep(500);
  assert.ok(!fs.existsSync(starts), 'the program never started for a refused request');
  assert.ok(!fs.existsSync(lockFile), 'the lock was never taken');

  const first = viewer(url, `viewer:${password}`);
  for (const jpeg of await first.parts(2)) assert.deepEqual(jpegSize(jpeg), { width: 640, height: 360 });

  // Upgrade while that viewer watches: the same login stays.
  const up = installer(releaseFolder('b'), ['--root', root, '--prefix', prefix]);
  assert.equal(up.status, 0, up.stdout + up.stderr);
  assert.equal(fs.readFileSync(installed(root, 'etc/httpd.conf'), 'utf8'), conf, 'the login of the first run stays');
  const seen = (await first.parts(1)).length;
  assert.ok((await first.parts(seen + 3)).length >= seen + 3, 'the viewer who watched goes on');
  first.close();
  await waitGone();

  const next = viewer(`${url}?full`, `viewer:${password}`);
  for (const jpeg of await next.parts(2)) assert.deepEqual(jpegSize(jpeg), { width: 1280, height: 720 });
  next.close();
  assert.deepEqual(started().map(([mark]) => mark), ['a', 'b'], 'the next viewer runs the new program');
  await waitGone();
  server.stop();
});

test('--server lighttpd --login: lighttpd with the installed configuration answers 401 without the login ' +
  'and never starts the program, streams with it, and runs the program as the user named', async (t) => {
  const root = cameraTree();
  const rel = releaseFolder('a');
  const password = 'lighttpd password';
  const r = installer(rel, ['--root', root, '--prefix', prefix, '--server', 'lighttpd', '--login', 'viewer',
    '--user', 'nobody'], `${password}\n`);
  assert.equal(r.status, 0, r.stdout + r.stderr);
  const conf = fs.readFileSync(installed(root, 'etc/lighttpd.conf'), 'utf8');
  assert.match(conf, /^server\.username {6}= "nobody"$/m);
  assert.match(fs.readFileSync(installed(root, 'etc/htpasswd'), 'utf8'), /^viewer:\$1\$/);
  assert.equal(spawnSync('grep', ['-rlF', '--', password, root]).status, 1, 'the password is nowhere in the tree');

  // The camera's paths moved under the tree, the port to a free one; the
  // user nobody reaches the program, the emulator's files and the camera.
  const port = await freePort();
  const moved = path.join(root, 'lighttpd-test.conf');
  fs.writeFileSync(moved, conf.replaceAll(`"${prefix}/`, `"${installed(root, '.')}/`)
    .replace(/^server\.port .*$/m, `server.port = ${port}`).replace(/^server\.(pid-file|errorlog) .*$/gm, '') +
    'server.bind = "127.0.0.1"\n');
  for (const d of [...temps, camera]) fs.chmodSync(d, 0o755);
  fs.chmodSync(path.join(camera, 'tmp'), 0o1777);
  fs.rmSync(starts, { force: true });
  fs.writeFileSync(starts, '', { mode: 0o666 });
  fs.chmodSync(starts, 0o666);
  const proc = spawn('lighttpd', ['-D', '-f', moved], { stdio: 'ignore' });
  t.after(() => { proc.kill(); for (const [, pid] of started()) if (alive(pid)) process.kill(Number(pid), 'SIGKILL'); });
  const url = `http://127.0.0.1:${port}/cgi-bin/framepusher`;
  for (const t0 = Date.now(); ; await sleep(50)) {
    if (await status(url, 'nobody:knows').then(() => true, () => false)) break;
    if (Date.now() - t0 > 10000) assert.fail('lighttpd did not answer');
  }
  for (const [what, auth] of [['no login', undefined], ['a wrong password', 'viewer:wrong']])
    assert.equal(await status(url, auth), 401, what);
  assert.deepEqual(started(), [], 'the program never started for a refused request');
  assert.ok(!fs.existsSync(lockFile), 'the lock was never taken');

  const v = viewer(url, `viewer:${password}`);
  for (const jpeg of await v.parts(2)) assert.deepEqual(jpegSize(jpeg), { width: 640, height: 360 });
  v.close();
  const [[, pid]] = started();
  assert.match(fs.readFileSync(`/proc/${pid}/status`, 'utf8'), /^Uid:\s+65534\s/m, 'the program runs as nobody');
  await waitGone();
});

// The installed start script, run as the camera's boot runs it.
const server = (root, action) => spawnSync('busybox', ['sh', installed(root, 'bin/framepusher-server'), action],
  { encoding: 'utf8', timeout: 30000 });
const uidOf = (name) => Number(execFileSync('id', ['-u', name], { encoding: 'utf8' }));
const uidOfProcess = (pid) => Number(/^Uid:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const answers = (url) => status(url).then((code) => code, () => 0);

test('an upgrade with only --prefix keeps --port and --user; the start script serves them, never signals the ' +
  'process a stale pid file names, restarts, and says what the server said when it fails', async (t) => {
  const root = cameraTree();
  const port = await freePort();
  const first = installer(releaseFolder('a'), ['--root', root, '--prefix', prefix, '--no-login', '--boot',
    '--port', String(port), '--user', 'www-data']);
  assert.equal(first.status, 0, first.stdout + first.stderr);
  const upgrade = installer(releaseFolder('b'), ['--root', root, '--prefix', prefix]);
  assert.equal(upgrade.status, 0, upgrade.stdout + upgrade.stderr);
  const settings = fs.readFileSync(installed(root, 'etc/settings'), 'utf8');
  for (const line of [`port=${port}`, 'user=www-data', 'server=busybox', 'login=off', 'boot=init'])
    assert.match(settings, new RegExp(`^${line}$`, 'm'), settings);
  assert.match(fs.readFileSync(installed(root, 'www/cgi-bin/framepusher'), 'utf8'), /# release b/);
  assert.ok(fs.existsSync(path.join(root, 'etc/init.d/S90framepusher')), 'the boot hook stays');

  // The web server's user walks the tree down to the configuration.
  for (let d = installed(root, 'etc'); d !== path.dirname(root); d = path.dirname(d)) fs.chmodSync(d, 0o755);
  const stranger = spawn('sleep', ['120'], { stdio: 'ignore' });
  t.after(() => { stranger.kill(); server(root, 'stop'); });
  fs.writeFileSync(installed(root, 'server.pid'), `${stranger.pid}\n`);

  const up = server(root, 'start');
  assert.equal(up.status, 0, up.stdout + up.stderr);
  assert.equal(stranger.exitCode, null, 'the process of a stale pid file lives');
  assert.equal(stranger.signalCode, null);
  const pid = Number(fs.readFileSync(installed(root, 'server.pid'), 'utf8'));
  assert.notEqual(pid, stranger.pid);
  assert.equal(uidOfProcess(pid), uidOf('www-data'), 'busybox httpd runs as www-data, the user of the first run');
  const page = `http://127.0.0.1:${port}/index.html`;
  assert.equal(await answers(page), 200, 'busybox httpd serves the page on the port of the first run');
  assert.equal(server(root, 'status').status, 0);

  const again = server(root, 'restart');
  assert.equal(again.status, 0, again.stderr);
  const pid2 = Number(fs.readFileSync(installed(root, 'server.pid'), 'utf8'));
  assert.notEqual(pid2, pid, 'restart starts a new server');
  assert.ok(!fs.existsSync(`/proc/${pid}`), 'and stops the old one');
  assert.equal(await answers(page), 200);
  assert.equal(server(root, 'stop').status, 0);
  assert.equal(server(root, 'status').status, 3, 'status: not running');
  const busy = http.createServer().listen(port, '0.0.0.0');
  await new Promise((resolve) => busy.on('listening', resolve));
  try {
    const failed = server(root, 'start');
    assert.notEqual(failed.status, 0);
    assert.match(failed.stderr, /the web server did not start: httpd: bind: Address already in use/);
  } finally {
    busy.close();
  }
  assert.equal(stranger.exitCode, null, 'the stranger still lives');
});

test('values are checked, not escaped: a bad prefix, user, port or login refuses with one line and writes nothing', () => {
  const root = cameraTree();
  const before = snapshot(root);
  const rel = releaseFolder('a');
  const cases = [
    [['--prefix', '/'], /--prefix must be/],
    [['--prefix', '/sd/../etc/fp'], /--prefix must be/],
    [['--prefix', '/sd/my camera'], /--prefix must be/],
    [['--prefix', '/sd/a&b'], /--prefix must be/],
    [['--prefix', '/sd/a|b'], /--prefix must be/],
    [['--prefix', 'sd/fp'], /--prefix must be/],
    [['--prefix', prefix, '--user', 'a b'], /--user takes/],
    [['--prefix', prefix, '--user', '$(reboot)'], /--user takes/],
    [['--prefix', prefix, '--port', '80; reboot'], /--port takes/],
    [['--prefix', prefix, '--port', '0'], /--port takes/],
    [['--prefix', prefix, '--port', '65536'], /--port takes/],
    [['--prefix', prefix, '--login', 'v'.repeat(33)], /--login takes/],
    [['--prefix', prefix, '--boot-script', '/etc/start.sh;x'], /--boot-script must be/],
  ];
  for (const [args, why] of cases) {
    const r = installer(rel, ['--root', root, '--no-login', ...args]);
    assert.notEqual(r.status, 0, `${args.join(' ')}:\n${r.stdout}`);
    assert.match(r.stderr, why, args.join(' '));
    assert.equal(r.stderr.trim().split('\n').length, 1, r.stderr);
    assert.deepEqual(snapshot(root), before, args.join(' '));
  }
});

test('the camera\'s own files: one there before the first run is never overwritten, --uninstall leaves the camera\'s ' +
  'httpd.conf and page byte for byte, and refuses a manifest that names a path outside the prefix', () => {
  const root = cameraTree();
  const makers = { 'etc/httpd.conf': '/cgi-bin:maker:$1$abc$secret\n', 'www/index.html': '<p>the maker\'s page</p>\n',
    'cam/www/index.html': '<p>the maker\'s camera page</p>\n' };
  for (const [f, text] of Object.entries(makers)) {
    fs.mkdirSync(path.dirname(path.join(root, f)), { recursive: true });
    fs.writeFileSync(path.join(root, f), text);
  }
  const before = snapshot(root);
  const rel = releaseFolder('a');
  for (const p of ['/', '/www/..', '/cam/www/..']) {
    const r = installer(rel, ['--root', root, '--prefix', p, '--no-login']);
    assert.notEqual(r.status, 0, p);
    assert.match(r.stderr, /--prefix must be an absolute path/, p);
  }
  const onto = installer(rel, ['--root', root, '--prefix', '/cam', '--no-login']);
  assert.notEqual(onto.status, 0, onto.stdout);
  assert.match(onto.stderr, /^install\.sh: \/cam\/www\/index\.html is there already and install\.sh did not write it/);
  assert.deepEqual(snapshot(root), before, 'nothing written');

  assert.equal(installer(rel, ['--root', root, '--prefix', prefix, '--no-login', '--boot']).status, 0);
  const list = installed(root, 'install-manifest');
  const good = fs.readFileSync(list, 'utf8');
  for (const line of ['f /etc/httpd.conf', `f ${prefix}/../../etc/httpd.conf`, 'd /www', 't /www/index.html']) {
    fs.writeFileSync(list, `${good}${line}\n`);
    const r = installer(rel, ['--root', root, '--prefix', prefix, '--uninstall']);
    assert.notEqual(r.status, 0, line);
    assert.match(r.stderr, /which install\.sh never writes: it is not install\.sh's manifest; nothing was changed/, line);
    assert.ok(fs.existsSync(installed(root, 'www/cgi-bin/framepusher')), `${line}: nothing removed`);
  }
  fs.writeFileSync(list, good);
  const removal = installer(rel, ['--root', root, '--prefix', prefix, '--uninstall']);
  assert.equal(removal.status, 0, removal.stderr);
  assert.deepEqual(snapshot(root), before, 'the camera\'s httpd.conf and page byte for byte');
});

test('--boot-script: the start line goes before a final exit or exec, after a missing last newline, runs at boot, ' +
  'and --uninstall takes exactly it out', () => {
  const rel = releaseFolder('a');
  const hook = `${prefix}/bin/framepusher-server start   # framepusher (install.sh)`;
  const cases = [
    { name: 'a final exit 0', text: '#!/bin/sh\necho maker\nexit 0\n', want: `#!/bin/sh\necho maker\n${hook}\nexit 0\n` },
    { name: 'no last newline', text: '#!/bin/sh\necho maker', want: `#!/bin/sh\necho maker\n${hook}\n` },
    { name: 'a final exec, blank lines and a comment after it', text: '#!/bin/sh\nexec /sbin/maker-daemon\n\n# end\n',
      want: `#!/bin/sh\n${hook}\nexec /sbin/maker-daemon\n\n# end\n` },
    { name: 'an exit inside, not at the end', text: '#!/bin/sh\n[ -d / ] || exit 1\necho maker\n',
      want: `#!/bin/sh\n[ -d / ] || exit 1\necho maker\n${hook}\n` },
  ];
  for (const c of cases) {
    const root = cameraTree();
    fs.writeFileSync(path.join(root, 'etc/start.sh'), c.text, { mode: 0o750 });
    const before = snapshot(root);
    const r = installer(rel, ['--root', root, '--prefix', prefix, '--no-login', '--boot-script', '/etc/start.sh']);
    assert.equal(r.status, 0, `${c.name}: ${r.stderr}`);
    const script = path.join(root, 'etc/start.sh');
    assert.equal(fs.readFileSync(script, 'utf8'), c.want, c.name);
    assert.equal(fs.statSync(script).mode & 0o777, 0o750, `${c.name}: its mode kept`);
    if (!c.text.includes('exec')) {
      const trace = spawnSync('busybox', ['sh', '-x', script], { encoding: 'utf8' }).stderr;
      assert.match(trace, new RegExp(`^\\+ ${prefix}/bin/framepusher-server start$`, 'm'), `${c.name}: the line runs`);
    }
    assert.equal(installer(rel, ['--root', root, '--prefix', prefix, '--uninstall']).status, 0, c.name);
    assert.deepEqual(snapshot(root), before, `${c.name}: the script as it was`);
  }
});

test('--root --login on a PC that cannot run the camera\'s programs: the hash is made here, from standard input, ' +
  'and busybox httpd takes the password', async () => {
  const own = spawnSync(path.join(folder, 'framepusher-check'), ['--help'], { encoding: 'utf8' });
  if (own.status === 0) { assert.fail('this machine runs ARM programs: the test needs one that does not'); }
  const root = cameraTree();
  const password = `: $ \\ ü ${'x'.repeat(400)}`.slice(0, 200);
  const r = installer(folder, ['--root', root, '--prefix', prefix, '--login', 'viewer'], `${password}\n`);
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.doesNotMatch(r.stdout + r.stderr, /syntax error/);
  assert.equal(spawnSync('grep', ['-rlF', '--', password, root]).status, 1, 'the password is nowhere in the tree');
  const srv = await serveTree(root);
  const url = `${srv.base}/cgi-bin/framepusher`;
  assert.equal(await status(url), 401, 'no login');
  assert.equal(await status(url, 'viewer:wrong'), 401, 'a wrong password');
  // The program is the camera's, which this machine cannot run: anything but
  // 401 says busybox httpd took the login.
  assert.notEqual(await status(url, `viewer:${password}`).catch(() => 0), 401, 'the right password');
  srv.stop();
});

test('the folder is checked against SHA256SUMS before anything is written', () => {
  for (const [name, damage] of [
    ['a program cut short', (dir) => fs.truncateSync(path.join(dir, 'framepusher'), 1000)],
    ['a file missing', (dir) => fs.rmSync(path.join(dir, 'index.html'))],
    ['install.sh changed', (dir) => fs.appendFileSync(path.join(dir, 'install.sh'), '# changed\n')],
    ['no list', (dir) => fs.rmSync(path.join(dir, 'SHA256SUMS'))],
  ]) {
    const rel = releaseFolder('a');
    damage(rel);
    const root = cameraTree();
    const before = snapshot(root);
    const r = installer(rel, ['--root', root, '--prefix', prefix, '--no-login']);
    assert.notEqual(r.status, 0, name);
    assert.match(r.stderr, /unpack the tarball again, run sync, then install\.sh/, name);
    assert.deepEqual(snapshot(root), before, `${name}: nothing written`);
  }
});
