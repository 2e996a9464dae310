// The installer against what owners really have: an install of release
// 1.0.0 upgraded as INSTALL says, settings files that say something the
// installer must not misread, a release folder whose path holds a space,
// start scripts whose end never runs, a read-only /etc, two runs at once
// (image trees, busybox sh; the namespace camera where a web server runs).
// A power cut at every write: install-cut.test.mjs.
//   FP_RELEASE_DIR, FP_ARMEL_DIR   as for install.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { sleep, freePort } from './harness.mjs';
import { previousRelease, previousCommit } from './camera-release.mjs';
import {
  releaseDir, mkdtemp, folder, prefix, releaseFolder, installer, cameraTree, snapshot, installed, status,
  alive, cameraFolder, onCamera, hook, settingsOf, settingsIn, writePoints, cameraPrefix, stopLater, inNamespace, sections, allOk,
} from './install-tree.mjs';

const password = 'upgrade pass 7';
const previous = previousRelease(folder);
const oldFolder = () => releaseFolder('old', { from: previous.folder });
// What an install that never had HTTPS holds of its settings.
const noTls = { tls: 'off', tls_port: '443', local_port: '10080' };
const read = (root, rel) => fs.readFileSync(path.join(root, rel), 'utf8');
// A PATH of busybox's applets alone (but `except`), as on the camera: its awk,
// its sed, its readlink.
const bb = execFileSync('sh', ['-c', 'command -v busybox'], { encoding: 'utf8' }).trim();
function applets(except = []) {
  const dir = mkdtemp('fp-path-');
  for (const applet of execFileSync(bb, ['--list'], { encoding: 'utf8' }).split('\n').filter(Boolean))
    if (!except.includes(applet)) fs.symlinkSync(bb, path.join(dir, applet));
  return dir;
}
const onBusybox = (dir, args, { except, input = '' } = {}) => spawnSync(bb, ['sh', path.join(dir, 'install.sh'), ...args],
  { encoding: 'utf8', timeout: 60000, input, env: { ...process.env, PATH: applets(except) } });
// The lines that busybox sh runs of a script (its trace), within a bound.
const traced = (script) => spawnSync('busybox', ['sh', '-x', script], { encoding: 'utf8', timeout: 5000 }).stderr;

test('the release carries its own version: above 1.0.0, in the folder and the package', () => {
  const version = path.basename(folder).slice('framepusher-'.length);
  assert.notEqual(path.basename(folder), `framepusher-${previous.version}`, 'not the folder of the release before');
  assert.equal(spawnSync('dpkg', ['--compare-versions', version, 'gt', previous.version]).status, 0,
    `${version} above ${previous.version}`);
  const deb = path.join(releaseDir, `framepusher_${version}_armhf.deb`);
  assert.equal(execFileSync('dpkg-deb', ['-f', deb, 'Version'], { encoding: 'utf8' }).trim(), version);
});

test(`an install of 1.0.0 (${previousCommit}) upgraded with only --prefix keeps its settings and login, its start line ` +
  'moves to where it runs, and --uninstall then removes what both wrote', () => {
  const script = '#!/bin/sh\necho maker\nexit 0\n';
  const cases = [
    { name: 'busybox, a login, --boot, port 8080', args: ['--login', 'viewer', '--boot', '--port', '8080'],
      want: { port: '8080', user: '', server: 'busybox', login: 'on', boot: 'init' }, conf: 'etc/httpd.conf' },
    { name: 'busybox, --user www-data, a start script ending in exit 0',
      args: ['--no-login', '--user', 'www-data', '--boot', '--boot-script', '/etc/start.sh'],
      want: { port: '80', user: 'www-data', server: 'busybox', login: 'off', boot: '/etc/start.sh' } },
    { name: 'lighttpd, a login, --user www-data, port 8080',
      args: ['--server', 'lighttpd', '--login', 'viewer', '--user', 'www-data', '--port', '8080', '--boot'],
      want: { port: '8080', user: 'www-data', server: 'lighttpd', login: 'on', boot: 'init' }, conf: 'etc/htpasswd' },
  ];
  for (const c of cases) {
    const root = cameraTree();
    fs.writeFileSync(path.join(root, 'etc/start.sh'), script, { mode: 0o755 });
    const before = snapshot(root);
    const old = installer(oldFolder(), ['--root', root, '--prefix', prefix, ...c.args], `${password}\n`);
    assert.equal(old.status, 0, `${c.name}: 1.0.0's install: ${old.stdout}${old.stderr}`);
    const hash = c.conf && /\$1\$\S+/.exec(fs.readFileSync(installed(root, c.conf), 'utf8'))[0];

    const up = installer(releaseFolder('new'), ['--root', root, '--prefix', prefix]);
    assert.equal(up.status, 0, `${c.name}: ${up.stdout}${up.stderr}`);
    assert.match(up.stdout, /an install of release 1\.0\.0: its settings carried over/, c.name);
    assert.deepEqual(settingsOf(root), { ...c.want, format: 'keep', ...noTls }, c.name);
    if (hash) assert.ok(fs.readFileSync(installed(root, c.conf), 'utf8').includes(hash), `${c.name}: the same login`);
    if (c.want.server === 'lighttpd') assert.match(read(root, `${prefix}/etc/lighttpd.conf`), /^auth\.require = /m);
    if (c.want.boot === 'init') assert.match(read(root, 'etc/init.d/S90framepusher'), /framepusher-server/);
    const start = path.join(root, 'etc/start.sh');
    if (c.want.boot === '/etc/start.sh') {
      assert.equal(fs.readFileSync(start, 'utf8'), `#!/bin/sh\necho maker\n${hook}\nexit 0\n`, c.name);
      assert.match(traced(start), new RegExp(`^\\+ ${prefix}/bin/framepusher-server start$`, 'm'), `${c.name}: the line runs`);
    }
    const again = installer(releaseFolder('new'), ['--root', root, '--prefix', prefix]);
    assert.equal(again.status, 0, again.stderr);
    assert.doesNotMatch(again.stdout, /wrote:|1\.0\.0/, `${c.name}: a second run changes nothing`);

    const removal = installer(releaseFolder('new'), ['--root', root, '--prefix', prefix, '--uninstall']);
    assert.equal(removal.status, 0, removal.stderr);
    assert.deepEqual(snapshot(root), before, `${c.name}: the tree as before 1.0.0's install`);
  }
});

// Every process of this machine whose command line names DIR: the servers a
// test started for it.
const serving = (dir) => fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((d) => {
  try { return fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').includes(`${dir}/etc/`); } catch { return false; }
});

test('on the camera: 1.0.0\'s running server (port, login, the driver\'s format) is stopped by the upgrade, one ' +
  'server of the new release takes its port with its settings, and stop leaves nothing serving', async (t) => {
  const p = cameraPrefix();
  stopLater(t, p);
  t.after(() => { for (const pid of serving(p)) process.kill(Number(pid), 'SIGKILL'); });
  const port = await freePort();
  const yuyv = 'FAULT: capture format: YUYV 1280x720, not planar YUV 4:2:0 (YU12); set it before the first viewer: ' +
    'framepusher-check --set-format';
  const old = onCamera(cameraFolder('old', { from: previous.folder, lines: [...allOk.slice(0, 3), yuyv] }),
    ['--prefix', p, '--login', 'viewer', '--port', String(port)], { input: `${password}\n` });
  assert.equal(old.status, 0, old.stdout + old.stderr);
  const url = `http://127.0.0.1:${port}/index.html`;
  assert.equal(await status(url), 200, '1.0.0 serves');
  const oldServers = serving(p);
  assert.ok(oldServers.length >= 1, 'its server runs');

  const up = onCamera(cameraFolder('new'), ['--prefix', p]);
  assert.equal(up.status, 0, up.stdout + up.stderr);
  assert.match(up.stdout, new RegExp(`^install\\.sh: stopped the web server of an earlier install \\(pid ${oldServers[0]}\\)`, 'm'));
  for (const pid of oldServers) assert.ok(!alive(pid), `1.0.0's server ${pid} is gone`);
  assert.deepEqual(settingsIn(path.join(p, 'etc/settings')), { port: String(port), user: '', server: 'busybox', login: 'on', format: 'set', boot: '', ...noTls });
  const now = serving(p);
  assert.equal(now.length, 1, `one server: ${now}`);
  assert.equal(fs.readFileSync(path.join(p, 'server.pid'), 'utf8').split(' ')[0], now[0], 'the start script knows it');
  assert.match(up.stdout, new RegExp(`running \\(pid ${now[0]}\\): busybox on port ${port}`));
  // The login holds for every path now, the page's too.
  assert.equal(await status(url, `viewer:${password}`), 200, 'the page on the port of 1.0.0, with its login');
  assert.equal(await status(`http://127.0.0.1:${port}/cgi-bin/framepusher`), 401, 'the login of 1.0.0 holds');

  const stop = spawnSync('busybox', ['sh', path.join(p, 'bin/framepusher-server'), 'stop'], { encoding: 'utf8', timeout: 30000 });
  assert.equal(stop.status, 0, stop.stderr);
  assert.deepEqual(serving(p), [], 'nothing serves the port after stop');
  const removal = onCamera(cameraFolder('new'), ['--prefix', p, '--uninstall']);
  assert.equal(removal.status, 0, removal.stderr);
  assert.ok(!fs.existsSync(p), 'what both releases wrote is gone');
});

test('settings are checked for their meaning: a value that could be misread refuses with a line naming the ' +
  'setting and what it takes; Windows line ends are read as meant, also by --uninstall and the start script', () => {
  const root = cameraTree();
  const rel = releaseFolder('a');
  assert.equal(installer(rel, ['--root', root, '--prefix', prefix, '--login', 'viewer'], `${password}\n`).status, 0);
  const file = installed(root, 'etc/settings');
  const good = fs.readFileSync(file, 'utf8');
  const cases = [
    ...['yes', 'ON', 'true', '1', 'o', ''].map((v) => [`login=${v}`, new RegExp(`: login=${v}: login takes on or off`)]),
    ['server=BusyBox', /: server=BusyBox: server takes busybox or lighttpd/],
    ['port=99999', /: port=99999: port takes a number from 1 to 65535/],
    ['port=0', /: port=0: port takes a number from 1 to 65535/],
    ['format=sometimes', /: format=sometimes: format takes keep or set/],
    ['boot=etc/start.sh', /: boot=etc\/start\.sh: boot takes init, the absolute path of a start script, or nothing/],
    ['user=-x', /: user=-x: user takes a user name/],
    ['colour=red', /'colour=red' is not a setting: the settings are port, user, server, login, format, boot, tls, tls_port and local_port/],
  ];
  for (const [line, why] of cases) {
    const key = line.slice(0, line.indexOf('='));
    fs.writeFileSync(file, good.split('\n').filter((l) => !l.startsWith(`${key}=`)).concat(line, '').join('\n'));
    const before = snapshot(root);
    const r = installer(rel, ['--root', root, '--prefix', prefix]);
    assert.equal(r.status, 1, `${line}: ${r.stdout}`);
    assert.match(r.stderr, why, line);
    assert.equal(r.stderr.trim().split('\n').length, 1, r.stderr);
    assert.deepEqual(snapshot(root), before, `${line}: nothing written`);
  }
  // Saved on a PC: CRLF line ends. The next run reads them as meant.
  fs.writeFileSync(file, good.replace('port=80', 'port=8080').replaceAll('\n', '\r\n'));
  const r = installer(rel, ['--root', root, '--prefix', prefix]);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(fs.readFileSync(file, 'utf8'), good.replace('port=80', 'port=8080'), 'written again with its values');
  assert.match(fs.readFileSync(installed(root, 'etc/httpd.conf'), 'utf8'), /^\/:viewer:\$1\$/m, 'the login stays');
  // The start script passes over a line it does not know; --uninstall needs none.
  fs.writeFileSync(file, `${good}colour=red\n`.replaceAll('\n', '\r\n'));
  const st = spawnSync('busybox', ['sh', installed(root, 'bin/framepusher-server'), 'status'], { encoding: 'utf8', timeout: 30000 });
  assert.equal(st.status, 3, st.stdout + st.stderr);
  assert.match(st.stdout, /not running/);
  const removal = installer(rel, ['--root', root, '--prefix', prefix, '--uninstall']);
  assert.equal(removal.status, 0, removal.stderr);
  assert.ok(!fs.existsSync(installed(root, '.')), 'removed');
});

test('a release folder whose path holds a space installs, its manifest names only absolute paths, --uninstall ' +
  'leaves the tree as it was; a manifest of the old broken run does not wedge later runs', () => {
  const rel = releaseFolder('a', { name: 'framepusher 1.1 copy' });
  for (const broken of [false, true]) {
    const root = cameraTree();
    const before = snapshot(root);
    if (broken) {
      // What the broken run left: its folders, and lines cut at the space.
      for (const d of ['', '/www', '/www/cgi-bin', '/bin', '/etc']) fs.mkdirSync(installed(root, d));
      fs.writeFileSync(installed(root, 'install-manifest'), ['d /sd/framepusher', 'd /sd/framepusher/bin',
        'd /sd/framepusher/etc', 'd /sd/framepusher/www', 'd /sd/framepusher/www/cgi-bin',
        'f 1.1 copy/framepusher', 'f 1.1 copy/index.html', `f ${prefix}/server.pid`, ''].join('\n'));
    }
    const r = installer(rel, ['--root', root, '--prefix', prefix, '--login', 'viewer'], `${password}\n`);
    assert.equal(r.status, 0, `${broken}: ${r.stdout}${r.stderr}`);
    const lines = fs.readFileSync(installed(root, 'install-manifest'), 'utf8').trim().split('\n');
    for (const l of lines) assert.match(l, /^[a-z] \/[A-Za-z0-9/._-]+$/, `a sound manifest line: ${l}`);
    assert.ok(fs.readFileSync(installed(root, 'www/cgi-bin/framepusher')).equals(fs.readFileSync(path.join(rel, 'framepusher'))));
    const removal = installer(rel, ['--root', root, '--prefix', prefix, '--uninstall']);
    assert.equal(removal.status, 0, removal.stderr);
    assert.deepEqual(snapshot(root), before, `${broken ? 'after the broken run' : 'a first run'}: the tree as it was`);
  }
});

test('the start line goes where it runs at boot, or install.sh says where to put it; a linked start script ' +
  'keeps its link; --uninstall restores each', () => {
  const rel = releaseFolder('a');
  const cases = [
    { name: 'if ...; fi; exit 0 on one line', text: '#!/bin/sh\necho maker\nif true; then :; fi; exit 0\n',
      want: `#!/bin/sh\necho maker\n${hook}\nif true; then :; fi; exit 0\n` },
    { name: 'a final program in the foreground', text: '#!/bin/sh\necho maker\n/usr/bin/maker-app --foreground\n',
      want: `#!/bin/sh\necho maker\n${hook}\n/usr/bin/maker-app --foreground\n` },
    { name: 'a final while true loop', text: '#!/bin/sh\necho maker\nwhile true; do\n  sleep 1\ndone\n',
      want: `#!/bin/sh\necho maker\n${hook}\nwhile true; do\n  sleep 1\ndone\n` },
    { name: 'a function that exits, a daemon in the background',
      text: '#!/bin/sh\nstop() {\n  exit 0\n}\n/usr/bin/maker-daemon &\necho "exit 0"\n',
      want: `#!/bin/sh\nstop() {\n  exit 0\n}\n/usr/bin/maker-daemon &\necho "exit 0"\n${hook}\n` },
    { name: 'a link to the script', link: true, text: '#!/bin/sh\necho maker\nexit 0\n',
      want: `#!/bin/sh\necho maker\n${hook}\nexit 0\n` },
  ];
  for (const c of cases) {
    const root = cameraTree();
    const real = path.join(root, c.link ? 'etc/rc.d/start-real.sh' : 'etc/start.sh');
    fs.mkdirSync(path.dirname(real), { recursive: true });
    fs.writeFileSync(real, c.text, { mode: 0o755 });
    if (c.link) fs.symlinkSync('/etc/rc.d/start-real.sh', path.join(root, 'etc/start.sh'));
    const before = snapshot(root);
    const r = onBusybox(rel, ['--root', root, '--prefix', prefix, '--no-login', '--boot-script', '/etc/start.sh']);
    assert.equal(r.status, 0, `${c.name}: ${r.stderr}`);
    assert.equal(fs.readFileSync(real, 'utf8'), c.want, c.name);
    if (c.link) assert.ok(fs.lstatSync(path.join(root, 'etc/start.sh')).isSymbolicLink(), 'the link stays a link');
    assert.match(traced(real), new RegExp(`^\\+ ${prefix}/bin/framepusher-server start$`, 'm'), `${c.name}: the line runs`);
    assert.equal(onBusybox(rel, ['--root', root, '--prefix', prefix, '--uninstall']).status, 0, c.name);
    assert.deepEqual(snapshot(root), before, `${c.name}: as it was`);
  }
  // An init script whose start branch ends in exit: refused, with where to
  // put the line; once the owner has put it there, it is kept and removed.
  const root = cameraTree();
  const init = '#!/bin/sh\ncase "$1" in\n  start)\n    echo maker\n    exit 0\n    ;;\n  stop) echo stop ;;\nesac\n';
  fs.writeFileSync(path.join(root, 'etc/start.sh'), init, { mode: 0o755 });
  const before = snapshot(root);
  const args = ['--root', root, '--prefix', prefix, '--no-login', '--boot-script', '/etc/start.sh'];
  const refused = onBusybox(rel, args);
  assert.equal(refused.status, 1, refused.stdout);
  assert.match(refused.stderr, /--boot-script|\/etc\/start\.sh: line 5 leaves the script from inside a case/);
  assert.ok(refused.stderr.includes(`add the line '${hook}' yourself where the start runs at boot (before that exit)`), refused.stderr);
  assert.deepEqual(snapshot(root), before, 'nothing written');
  const owned = init.replace('    exit 0\n', `    ${hook}\n    exit 0\n`);
  fs.writeFileSync(path.join(root, 'etc/start.sh'), owned);
  const r = installer(rel, args);
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /unchanged: \/etc\/start\.sh/);
  assert.equal(read(root, 'etc/start.sh'), owned);
  assert.equal(installer(rel, ['--root', root, '--prefix', prefix, '--uninstall']).status, 0);
  assert.equal(read(root, 'etc/start.sh'), init, 'the owner\'s line goes with the rest');
});

test('--boot on a read-only /etc stops before writing anything and names /etc; --no-boot then installs and takes ' +
  'an earlier start at boot away; --user "" clears the user', () => {
  const root = cameraTree();
  const rel = releaseFolder('a');
  const out = sections(inNamespace(`set -u
    root=$1 rel=$2 prefix=$3
    mount --bind "$root/etc" "$root/etc" && mount -o remount,bind,ro "$root/etc"
    echo "@@ boot"; busybox sh "$rel/install.sh" --root "$root" --prefix "$prefix" --no-login --boot 2>&1; echo "status $?"
    echo "@@ files"; ls -A "$root/sd"
    echo "@@ noboot"; busybox sh "$rel/install.sh" --root "$root" --prefix "$prefix" --no-login --no-boot 2>&1; echo "status $?"`,
  [root, rel, prefix]));
  assert.match(out.boot, /^install\.sh: --boot: \/etc\/init\.d is not writable here \(a read-only \/etc\?\); nothing was written/m, out.boot);
  assert.match(out.boot, /^status 1$/m);
  assert.equal(out.files, '', 'nothing on the card');
  assert.match(out.noboot, /^status 0$/m, out.noboot);
  assert.equal(settingsOf(root).boot, '');

  const withBoot = installer(rel, ['--root', root, '--prefix', prefix, '--boot', '--user', 'www-data']);
  assert.equal(withBoot.status, 0, withBoot.stderr);
  assert.ok(fs.existsSync(path.join(root, 'etc/init.d/S90framepusher')));
  assert.equal(settingsOf(root).user, 'www-data');
  const off = installer(rel, ['--root', root, '--prefix', prefix, '--no-boot', '--user', '']);
  assert.equal(off.status, 0, off.stderr);
  assert.ok(!fs.existsSync(path.join(root, 'etc/init.d/S90framepusher')), '--no-boot takes the start at boot away');
  assert.deepEqual([settingsOf(root).boot, settingsOf(root).user], ['', '']);
  assert.equal(installer(rel, ['--root', root, '--prefix', prefix, '--boot', '--no-boot']).status, 1, 'not both');
});

test('a busybox without sha256sum: a true line, and --force installs without the check', () => {
  const rel = releaseFolder('a');
  const root = cameraTree();
  const before = snapshot(root);
  const run = (extra) => onBusybox(rel, ['--root', root, '--prefix', prefix, '--no-login', ...extra], { except: ['sha256sum'] });
  const refused = run([]);
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, /this camera has no sha256sum .* cannot be checked against SHA256SUMS: check them on the PC/);
  assert.doesNotMatch(refused.stderr, /differ/);
  assert.deepEqual(snapshot(root), before);
  const forced = run(['--force']);
  assert.equal(forced.status, 0, forced.stderr);
  assert.match(forced.stdout, /NOTE: this camera has no sha256sum: this folder's files were not checked/);
});

test('two runs at once: the second refuses while the first writes, and runs after it', async () => {
  const root = cameraTree();
  const rel = releaseFolder('a');
  const points = writePoints('hold');
  const args = [path.join(rel, 'install.sh'), '--root', root, '--prefix', prefix, '--no-login'];
  const first = spawn('busybox', ['sh', ...args], { env: points.env(1), stdio: 'ignore' });
  const ended = new Promise((resolve) => first.on('exit', resolve));
  try {
    for (const t0 = Date.now(); !fs.existsSync(path.join(points.dir, 'held')); await sleep(50))
      assert.ok(Date.now() - t0 < 60000, 'the first run reached its first write');
    const second = installer(rel, ['--root', root, '--prefix', prefix, '--login', 'viewer'], `${password}\n`);
    assert.equal(second.status, 1, second.stdout);
    assert.match(second.stderr, new RegExp(`another install\\.sh is at work on ${prefix} \\(pid ${first.pid}\\)`));
  } finally {
    fs.writeFileSync(path.join(points.dir, 'go'), '');
  }
  assert.equal(await ended, 0);
  const after = installer(rel, ['--root', root, '--prefix', prefix, '--login', 'viewer'], `${password}\n`);
  assert.equal(after.status, 0, after.stderr);
  assert.equal(settingsOf(root).login, 'on');
  assert.match(read(root, `${prefix}/etc/httpd.conf`), /^\/:viewer:/m);
});
