// The tarball's install.sh, run by busybox sh as a camera runs it, into image
// trees (--root): what it leaves of the camera's own files, a second run, an
// upgrade by rename, removal, a CRLF copy; and the login, judged by busybox
// httpd serving the installed tree with the installed configuration.
//   FP_RELEASE_DIR   folder of the tarball (build/release)
//   FP_ARMEL_DIR     armel release build: the tarball's program's dynamic twin, which takes
//                    the simulated camera's preload, and its libcamsim.so (build/armel-release)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { jpegSize, sleep, freePort } from './harness.mjs';
import {
  temps, mkdtemp, folder, q, prefix, camera, starts,
  lockFile, releaseFolder, installer, makerTuning, cameraTree, snapshot, installed, serveTree,
  status, viewer, started, alive, waitGone, server, uidOf, uidOfProcess,
  answers, allOk, cameraFolder, onCamera, cameraPrefix, stopLater, inNamespace, sections, serverAt,
} from './install-tree.mjs';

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

// A whole answer: its status and body.
function fetched(url, auth) {
  return new Promise((resolve, reject) => {
    // No connection kept for the next request, which may meet a new server.
    const req = http.get(url, { auth, timeout: 20000, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ code: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.on('timeout', () => { req.destroy(); reject(new Error(`no answer from ${url}`)); });
    req.on('error', reject);
  });
}

// With a login, every path needs it: on a FAT card the spellings below reach
// the program file (or the page), which neither server runs for them, as
// files; here they reach nothing, yet 401 it is. With the login, / is the page.
const spellings = ['/', '/index.html', '/CGI-BIN/framepusher', '/Cgi-Bin/framepusher', '/cgi-bin./framepusher',
  '/cgi-bin/FRAMEPUSHER', '/cgi-bin/FRAMEP~1', '/no-such-file'];
async function everyPathNeedsTheLogin(base, auth) {
  for (const p of spellings) assert.equal(await status(`${base}${p}`), 401, `${p} without the login`);
  const page = await fetched(`${base}/`, auth);
  assert.equal(page.code, 200, '/ with the login');
  assert.ok(page.body.equals(fs.readFileSync(path.join(folder, 'index.html'))), '/ is the page');
}

test('--login: the password is stored hashed; busybox httpd answers 401 without it and never starts the program; ' +
  'with it the stream comes, and goes on through an upgrade', async () => {
  const root = cameraTree();
  const rel = releaseFolder('a');
  const password = 'correct horse battery';
  const r = installer(rel, ['--root', root, '--prefix', prefix, '--login', 'viewer'], `${password}\n`);
  assert.equal(r.status, 0, r.stdout + r.stderr);
  const conf = fs.readFileSync(installed(root, 'etc/httpd.conf'), 'utf8');
  assert.match(conf, /^\/:viewer:\$1\$[./0-9A-Za-z]{1,8}\$[./0-9A-Za-z]{22}$/m);
  const found = spawnSync('grep', ['-rlF', '--', password, root], { encoding: 'utf8' });
  assert.equal(found.status, 1, `the password is nowhere in the tree: ${found.stdout}`);
  assert.doesNotMatch(r.stdout + r.stderr, new RegExp(password));

  fs.rmSync(starts, { force: true });
  const server = await serveTree(root);
  const url = `${server.base}/cgi-bin/framepusher`;
  for (const [what, auth] of [['no login', undefined], ['a wrong password', 'viewer:wrong'],
    ['another user', `stranger:${password}`]])
    assert.equal(await status(url, auth), 401, what);
  await everyPathNeedsTheLogin(server.base, `viewer:${password}`);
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
  await everyPathNeedsTheLogin(`http://127.0.0.1:${port}`, `viewer:${password}`);
  assert.deepEqual(started(), [], 'the program never started for a refused request');
  assert.ok(!fs.existsSync(lockFile), 'the lock was never taken');

  const v = viewer(url, `viewer:${password}`);
  for (const jpeg of await v.parts(2)) assert.deepEqual(jpegSize(jpeg), { width: 640, height: 360 });
  v.close();
  const [[, pid]] = started();
  assert.match(fs.readFileSync(`/proc/${pid}/status`, 'utf8'), /^Uid:\s+65534\s/m, 'the program runs as nobody');
  await waitGone();
});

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
  const pid = Number(fs.readFileSync(installed(root, 'server.pid'), 'utf8').split(' ')[0]);
  assert.notEqual(pid, stranger.pid);
  assert.equal(uidOfProcess(pid), uidOf('www-data'), 'busybox httpd runs as www-data, the user of the first run');
  const page = `http://127.0.0.1:${port}/index.html`;
  assert.equal(await answers(page), 200, 'busybox httpd serves the page on the port of the first run');
  assert.equal(server(root, 'status').status, 0);

  const again = server(root, 'restart');
  assert.equal(again.status, 0, again.stderr);
  const pid2 = Number(fs.readFileSync(installed(root, 'server.pid'), 'utf8').split(' ')[0]);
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
  const password = `: $ \\ ü ${'x'.repeat(511)}`.slice(0, 510);
  assert.equal(Buffer.byteLength(password), 511);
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

test('a processor the programs cannot run on is refused with one line before anything is written', () => {
  const cases = [
    ['ARMv4T', 'Processor\t: ARM920T rev 0 (v4l)\nCPU architecture: 4T\n', /is ARMv4T: framepusher's programs need ARMv5TE or newer/],
    ['ARMv5 without TE', 'Processor\t: ARM1020 rev 0 (v5l)\nCPU architecture: 5T\n', /is ARMv5T: .* need ARMv5TE or newer/],
    ['big-endian', 'model name\t: ARMv7 Processor rev 5 (v7b)\nCPU architecture: 7\n', /runs big-endian/],
    ['64-bit only', 'processor\t: 0\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd evtstrm aes pmull sha1 sha2 crc32\n' +
      'CPU implementer\t: 0x41\nCPU architecture: 8\n', /a 64-bit ARM system that does not run 32-bit ARM programs/],
    ['not ARM at all', 'processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM)\n', /this is not an ARM camera/],
  ];
  for (const [name, cpuinfo, why] of cases) {
    const p = cameraPrefix();
    const r = onCamera(folder, ['--prefix', p, '--no-login'], { cpuinfo });
    assert.equal(r.status, 1, `${name}: ${r.stdout}${r.stderr}`);
    assert.match(r.stderr, why, name);
    assert.equal(r.stderr.trim().split('\n').length, 1, `${name}: one line\n${r.stderr}`);
    assert.equal(r.stdout, '', `${name}: not even the check ran`);
    assert.ok(!fs.existsSync(p), `${name}: nothing written`);
  }
  // An ARMv5TE camera goes on to the check (which finds this machine has no
  // camera devices).
  const r = onCamera(releaseFolder('a'), ['--prefix', cameraPrefix(), '--no-login'],
    { cpuinfo: 'Processor\t: ARM926EJ-S rev 5 (v5l)\nCPU architecture: 5TEJ\n' });
  assert.match(r.stdout, /^FAULT: /m, r.stderr);
  assert.match(r.stderr, /the check found faults/);
});

test('the check\'s verdicts: only the driver\'s format is mended, and remembered; a driver that refuses it, or a ' +
  'fault of another kind, stops the install', async (t) => {
  const yuyv = 'FAULT: capture format: YUYV 1280x720, not planar YUV 4:2:0 (YU12); set it before the first viewer: ' +
    'framepusher-check --set-format (or v4l2-ctl -d /dev/video0 --set-fmt-video=pixelformat=YU12)';
  const refused = [
    ['bytes per line too few', { lines: [...allOk.slice(0, 3), 'FAULT: capture format: YU12 1280x720 with 640 bytes ' +
      'per line does not hold a YUV 4:2:0 frame; the driver reports its frame length wrong'] },
    /the check found faults/, /^FAULT: capture format: .* bytes per line does not hold/m],
    ['the format cannot be set', { lines: [...allOk.slice(0, 3), yuyv],
      setFormat: ['FAULT: capture format: VIDIOC_S_FMT: Input/output error (setting YU12)'] },
    /the capture driver's format could not be set/, /^FAULT: capture format: VIDIOC_S_FMT/m],
    ['a set-up fault that shows once the format is YU12', { lines: [...allOk.slice(0, 3), yuyv],
      setFormat: ['ok: capture format: set to YU12 1280x720 (was YUYV)', 'FAULT: capture set-up: VIDIOC_REQBUFS: ' +
        'Invalid argument for user-pointer buffers; the program streams with user-pointer buffers only'] },
    /the check found faults/, /^FAULT: capture set-up: VIDIOC_REQBUFS/m],
  ];
  for (const [name, verdict, why, line] of refused) {
    const p = cameraPrefix();
    const r = onCamera(cameraFolder('a', verdict), ['--prefix', p, '--no-login', '--port', String(await freePort())]);
    assert.equal(r.status, 1, `${name}: ${r.stdout}${r.stderr}`);
    assert.match(r.stderr, why, name);
    assert.match(r.stdout, line, name);
    assert.ok(!fs.existsSync(p), `${name}: nothing written`);
  }
  const p = cameraPrefix();
  stopLater(t, p);
  const port = String(await freePort());
  const first = onCamera(cameraFolder('a', { lines: [...allOk.slice(0, 3), yuyv] }),
    ['--prefix', p, '--no-login', '--port', port]);
  assert.equal(first.status, 0, first.stdout + first.stderr);
  assert.match(first.stdout, /^ok: capture format: set to YU12/m);
  assert.match(fs.readFileSync(path.join(p, 'etc/settings'), 'utf8'), /^format=set$/m);
  // At the upgrade the driver's format is right (the start script set it):
  // it is still set at every start, as after the next reboot it must be.
  const up = onCamera(cameraFolder('b'), ['--prefix', p]);
  assert.equal(up.status, 0, up.stdout + up.stderr);
  assert.match(fs.readFileSync(path.join(p, 'etc/settings'), 'utf8'), /^format=set$/m);
});

test('on the camera with lighttpd: the check runs as www-data, a login added later holds at once (the server is ' +
  'restarted), a switch of server keeps it, and a second prefix is refused while the first one serves', async (t) => {
  const p = cameraPrefix();
  stopLater(t, p);
  const port = await freePort();
  const rel = cameraFolder('a');
  const url = `http://127.0.0.1:${port}/cgi-bin/framepusher`;
  // lighttpd runs the program as www-data, who reaches the emulator's files
  // and the simulated camera.
  for (const d of [...temps, camera]) fs.chmodSync(d, 0o755);
  fs.chmodSync(path.join(camera, 'tmp'), 0o1777);
  const writableStarts = () => { fs.rmSync(starts, { force: true }); fs.writeFileSync(starts, ''); fs.chmodSync(starts, 0o666); };
  writableStarts();
  const open = onCamera(rel, ['--prefix', p, '--server', 'lighttpd', '--no-login', '--port', String(port)]);
  assert.equal(open.status, 0, open.stdout + open.stderr);
  assert.match(fs.readFileSync(path.join(rel, 'check-args'), 'utf8'), /^--program \S+ --user www-data$/m,
    'the check as the user of the program');
  assert.match(open.stdout, /the web server is up/);
  assert.equal(await status(url), 200, 'no login yet');
  const page = await fetched(`http://127.0.0.1:${port}/`);
  assert.equal(page.code, 200, 'http://CAMERA/ as install.sh announces it');
  assert.ok(page.body.equals(fs.readFileSync(path.join(rel, 'index.html'))), 'http://CAMERA/ is the page');
  for (const [, pid] of started()) if (alive(pid)) process.kill(Number(pid), 'SIGKILL');
  fs.rmSync(lockFile, { force: true });

  const password = 'later password';
  const login = onCamera(rel, ['--prefix', p, '--login', 'viewer'], { input: `${password}\n` });
  assert.equal(login.status, 0, login.stdout + login.stderr);
  writableStarts();
  assert.equal(await status(url), 401, 'the login holds at once');
  assert.deepEqual(started(), [], 'the program never started for the refused request');

  const other = cameraPrefix();
  const second = onCamera(rel, ['--prefix', other, '--no-login', '--port', String(await freePort())]);
  assert.equal(second.status, 1, second.stdout + second.stderr);
  assert.match(second.stderr, new RegExp(`framepusher is installed in ${p}: one prefix at a time`));
  assert.ok(!fs.existsSync(other), 'nothing written');

  // Back to busybox httpd with no login option: the login stays, and the
  // owner's own address rules in httpd.conf survive a new password.
  const back = onCamera(rel, ['--prefix', p, '--server', 'busybox']);
  assert.equal(back.status, 0, back.stdout + back.stderr);
  const conf = path.join(p, 'etc/httpd.conf');
  assert.match(fs.readFileSync(conf, 'utf8'), /^\/:viewer:\$1\$/m);
  assert.equal(await status(url), 401, 'busybox httpd keeps the login');
  assert.ok(!fs.existsSync(path.join(p, 'etc/htpasswd')), 'no second copy of the hash to grow old');
  fs.appendFileSync(conf, 'A:127.0.0.1\nD:*\n');
  const again = onCamera(rel, ['--prefix', p, '--login', 'viewer'], { input: 'a newer one\n' });
  assert.equal(again.status, 0, again.stdout + again.stderr);
  const lines = fs.readFileSync(conf, 'utf8').split('\n');
  assert.ok(lines.includes('A:127.0.0.1') && lines.includes('D:*'), `the owner's lines stay:\n${lines.join('\n')}`);
  assert.equal(lines.filter((l) => /^\/[^:]*:/.test(l)).length, 1, 'one login line, the new one');
  assert.equal(await status(url, `viewer:${password}`), 401, 'the old password no longer holds');
  assert.notEqual(await status(url, 'viewer:a newer one'), 401, 'the new one does');

  // And to lighttpd again, with no login option: the newest login goes along.
  const lighttpd = onCamera(rel, ['--prefix', p, '--server', 'lighttpd']);
  assert.equal(lighttpd.status, 0, lighttpd.stdout + lighttpd.stderr);
  assert.equal(await status(url), 401, 'lighttpd keeps the login');
  assert.equal(await status(url, `viewer:${password}`), 401, 'the old password no longer holds');
  assert.notEqual(await status(url, 'viewer:a newer one'), 401, 'the newest one does');
});

// The processes that listen on a TCP port of this machine, from /proc: the
// socket's inode in /proc/net/tcp{,6}, then the process holding it.
function listeners(port) {
  const inodes = new Set();
  for (const f of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const l of fs.readFileSync(f, 'utf8').split('\n').slice(1)) {
      const w = l.trim().split(/\s+/);
      if (w.length > 9 && w[3] === '0A' && parseInt(w[1].split(':').pop(), 16) === port) inodes.add(`socket:[${w[9]}]`);
    }
  }
  const pids = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (fs.readdirSync(`/proc/${pid}/fd`).some((fd) => inodes.has(fs.readlinkSync(`/proc/${pid}/fd/${fd}`)))) pids.push(Number(pid));
    } catch { /* gone meanwhile */ }
  }
  return pids;
}
// A PATH of busybox's applets, as a camera has, less those left out, and the
// tools named.
const bb = execFileSync('sh', ['-c', 'command -v busybox'], { encoding: 'utf8' }).trim();
function busyboxPath(extra, without = []) {
  const dir = mkdtemp('fp-path-');
  for (const applet of execFileSync(bb, ['--list'], { encoding: 'utf8' }).split('\n').filter(Boolean))
    if (!without.includes(applet)) fs.symlinkSync(bb, path.join(dir, applet));
  for (const tool of extra) fs.symlinkSync(execFileSync('sh', ['-c', `command -v ${tool}`], { encoding: 'utf8' }).trim(),
    path.join(dir, tool));
  return dir;
}

// The live processes whose command line names the file (the web server's
// configuration).
const naming = (file) => fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d) && alive(d)).filter((d) => {
  try { return fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0').includes(file); } catch { return false; }
}).map(Number);

test('on the camera with busybox httpd: a new login cuts off a stranger who streams, and the owner gets the camera; ' +
  'the start script knows its daemon after a restart with a viewer connected and after kill -9 of the daemon, and ' +
  'stop leaves nothing serving the port', async (t) => {
  const p = cameraPrefix();
  stopLater(t, p);
  const port = await freePort();
  const rel = cameraFolder('a');
  const url = `http://127.0.0.1:${port}/cgi-bin/framepusher`;
  const conf = path.join(p, 'etc/httpd.conf');
  // The start script with busybox's tools alone, as on a camera (its grep
  // and awk differ from this machine's); qemu-arm for the program.
  const camPath = busyboxPath(['qemu-arm']);
  const script = (action) => spawnSync(bb, ['sh', serverAt(p), action],
    { encoding: 'utf8', timeout: 30000, env: { ...process.env, PATH: camPath } });
  const open = onCamera(rel, ['--prefix', p, '--no-login', '--port', String(port)]);
  assert.equal(open.status, 0, open.stdout + open.stderr);
  const stranger = viewer(url);
  await stranger.parts(2);

  const password = 'the owner only';
  const login = onCamera(rel, ['--prefix', p, '--login', 'viewer'], { input: `${password}\n` });
  assert.equal(login.status, 0, login.stdout + login.stderr);
  await stranger.cut();
  await waitGone();
  assert.equal(await status(url), 401, 'the stranger asks again');
  const auth = `viewer:${password}`;
  const owner = viewer(url, auth);
  await owner.parts(2);

  // The daemon the start script names: the one process that listens.
  const named = () => {
    const r = script('status');
    const pid = Number(/running \(pid (\d+)\)/.exec(r.stdout)?.[1]);
    return { status: r.status, pid, listeners: listeners(port) };
  };
  const running = (what) => {
    const n = named();
    assert.equal(n.status, 0, `${what}: status`);
    assert.deepEqual(n.listeners, [n.pid], `${what}: status names the process that serves the port`);
    assert.equal(Number(fs.readFileSync(path.join(p, 'server.pid'), 'utf8').split(' ')[0]), n.pid, `${what}: the pid file`);
  };
  const nothingLeft = async (what) => {
    assert.deepEqual(listeners(port), [], `${what}: nothing listens on the port`);
    assert.deepEqual(naming(conf), [], `${what}: no process of the configuration`);
    await waitGone();
  };
  running('first start');
  const restart = script('restart');
  assert.equal(restart.status, 0, restart.stdout + restart.stderr);
  running('restarted with a viewer connected');
  const second = viewer(url, auth);
  await second.parts(2);
  assert.equal(script('stop').status, 0);
  await second.cut();
  await nothingLeft('stopped after the restart');
  assert.equal(named().status, 3, 'status: not running');

  // kill -9 of the daemon while a viewer streams: its connection's child
  // goes on relaying, and is no daemon of the start script's.
  assert.equal(script('start').status, 0);
  const third = viewer(url, auth);
  await third.parts(2);
  process.kill(named().pid, 'SIGKILL');
  await third.parts((await third.parts(1)).length + 2);
  const after9 = script('status');
  assert.equal(after9.status, 3, 'status after kill -9: not running');
  assert.match(after9.stdout, /not running, but processes of its web server are \(pids \d+/, 'the connection left over');
  const again = script('start');
  assert.equal(again.status, 0, again.stdout + again.stderr);
  running('started after kill -9');
  assert.equal(script('stop').status, 0);
  await third.cut();
  await nothingLeft('stopped after kill -9 and a start');

  // An earlier release's start script ran busybox httpd -f in the
  // background and kept no pid file here: status names it, stop ends it.
  const earlier = spawn(bb, ['httpd', '-f', '-p', String(port), '-h', path.join(p, 'www'), '-c', conf], { stdio: 'ignore' });
  t.after(() => earlier.kill('SIGKILL'));
  for (const t0 = Date.now(); !listeners(port).includes(earlier.pid); await sleep(50))
    if (Date.now() - t0 > 10000) assert.fail('the earlier release\'s server did not listen');
  const fourth = viewer(url, auth);
  await fourth.parts(2);
  const foreign = script('status');
  assert.equal(foreign.status, 3, 'status: not running, as it did not start it');
  assert.match(foreign.stdout, new RegExp(`processes of its web server are \\(pids [\\d ]*\\b${earlier.pid}\\b`));
  assert.equal(script('stop').status, 0);
  await fourth.cut();
  await nothingLeft('the earlier release\'s server stopped');
  owner.close();
});

test('a full card: the install stops with the system\'s reason and leaves no part of a file, its manifest names ' +
  'all it began, and --uninstall removes it; --uninstall on a full card keeps the owner\'s start script whole', () => {
  const root = cameraTree();
  const before = snapshot(root);
  // The card holds the manifest and the small files, not the program.
  const out = sections(inNamespace(`set -u
    root=$1 rel=$2 prefix=$3
    mount -t tmpfs -o size=40k fp "$root/sd"
    echo "@@ install"; busybox sh "$rel/install.sh" --root "$root" --prefix "$prefix" --no-login 2>&1; echo "status $?"
    echo "@@ files"; (cd "$root$prefix" && find . -type f | sort)
    echo "@@ manifest"; cat "$root$prefix/install-manifest"
    echo "@@ uninstall"; busybox sh "$rel/install.sh" --root "$root" --prefix "$prefix" --uninstall 2>&1; echo "status $?"
    echo "@@ left"; ls -A "$root/sd"`, [root, folder, prefix]));
  assert.match(out.install, /^install\.sh: cannot write .*\/www\/cgi-bin\/framepusher: .*No space left on device/m, out.install);
  assert.match(out.install, /^status 1$/m);
  assert.doesNotMatch(out.install, /done/);
  assert.ok(!out.files.includes('framepusher'), `no part of the program:\n${out.files}`);
  for (const f of ['www/cgi-bin/framepusher', 'www/index.html', 'bin/framepusher-check', 'etc/settings'])
    assert.match(out.manifest, new RegExp(`^f ${prefix}/${f}$`, 'm'), 'the manifest names what the run began');
  assert.match(out.uninstall, /^status 0$/m, out.uninstall);
  assert.equal(out.left, '', 'the card as it was');
  assert.deepEqual(snapshot(root), before);

  // The owner's start script on a settings partition that is full.
  const root2 = cameraTree();
  const script = '#!/bin/sh\necho the maker\'s start\n';
  const out2 = sections(inNamespace(`set -u
    root=$1 rel=$2 prefix=$3 script=$4
    mount -t tmpfs -o size=64k fp "$root/etc"
    printf '%s' "$script" > "$root/etc/start.sh"
    echo "@@ install"; busybox sh "$rel/install.sh" --root "$root" --prefix "$prefix" --no-login --boot-script /etc/start.sh 2>&1; echo "status $?"
    dd if=/dev/zero of="$root/etc/fill" bs=1024 2>/dev/null
    echo "@@ uninstall"; busybox sh "$rel/install.sh" --root "$root" --prefix "$prefix" --uninstall 2>&1; echo "status $?"
    echo "@@ script"; cat "$root/etc/start.sh"
    echo "@@ program"; ls "$root$prefix/www/cgi-bin"
    rm "$root/etc/fill"
    echo "@@ again"; busybox sh "$rel/install.sh" --root "$root" --prefix "$prefix" --uninstall 2>&1; echo "status $?"
    echo "@@ script after"; cat "$root/etc/start.sh"`, [root2, folder, prefix, script]));
  assert.match(out2.install, /^status 0$/m, out2.install);
  assert.match(out2.uninstall, /^install\.sh: cannot write .*\/etc\/start\.sh: .*No space left on device/m, out2.uninstall);
  assert.match(out2.uninstall, /^status 1$/m);
  assert.equal(out2.script, `${script}${prefix}/bin/framepusher-server start   # framepusher (install.sh)\n`,
    'the script whole, its start line still in it');
  assert.equal(out2.program, 'framepusher\n', 'and the program it starts still there');
  assert.match(out2.again, /^status 0$/m, out2.again);
  assert.equal(out2['script after'], script, 'a second removal, with room, finishes');
});

test('passwords up to 511 bytes with : $ \\ ü work against busybox httpd on the camera; a longer one is refused ' +
  'with its own line, as one longer than openssl takes on a PC', async (t) => {
  const password = `: $ \\ ü ${'p'.repeat(511)}`.slice(0, 510);
  assert.equal(Buffer.byteLength(password), 511);
  for (const [pw, code] of [[password, 0], [`${password}x`, 1]]) {
    const own = spawnSync('qemu-arm', [path.join(folder, 'framepusher-check'), '--password-hash'],
      { input: `${pw}\n`, encoding: 'utf8', timeout: 60000 });
    assert.equal(own.status, code, own.stderr);
    if (code) assert.match(own.stderr, /^framepusher-check: the password is too long \(at most 511 bytes\)$/m);
  }
  // On a PC (--root) the hasher is busybox's mkpasswd, else openssl, which
  // hashes only 256 bytes, else none: a PATH of busybox's applets without
  // mkpasswd, with or without openssl.
  const pathWith = (extra) => busyboxPath(extra, ['mkpasswd']);
  const onPc = (pw, dir) => spawnSync(bb, ['sh', path.join(releaseFolder('a'), 'install.sh'), '--root', cameraTree(),
    '--prefix', prefix, '--login', 'viewer'], { encoding: 'utf8', timeout: 60000, input: `${pw}\n`,
    env: dir ? { ...process.env, PATH: dir } : process.env });
  const tooLong = onPc(`${password}x`);
  assert.equal(tooLong.status, 1);
  assert.match(tooLong.stderr, /^the password is too long \(at most 511 bytes\)$/m);
  const openssl = onPc('q'.repeat(257), pathWith(['openssl']));
  assert.equal(openssl.status, 1);
  assert.match(openssl.stderr, /^the password is too long for openssl on this PC \(at most 256 bytes here, 511 on the camera\)$/m);
  assert.equal(onPc('q'.repeat(256), pathWith(['openssl'])).status, 0, 'openssl takes 256 bytes');
  const none = onPc('short one', pathWith([]));
  assert.equal(none.status, 1);
  assert.match(none.stderr, /has neither busybox's mkpasswd, openssl nor mkpasswd to hash the password/);

  const p = cameraPrefix();
  stopLater(t, p);
  const port = await freePort();
  const r = onCamera(cameraFolder('a'), ['--prefix', p, '--login', 'viewer', '--port', String(port)], { input: `${password}\n` });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  fs.rmSync(starts, { force: true });
  const url = `http://127.0.0.1:${port}/cgi-bin/framepusher`;
  assert.equal(await status(url, `viewer:${password}x`), 401);
  assert.deepEqual(started(), [], 'the program never started for a wrong password');
  const v = viewer(url, `viewer:${password}`);
  assert.ok((await v.parts(1)).length >= 1, 'the right password streams');
  v.close();
  await waitGone();
});

test('a card that became read-only: the upgrade and --uninstall say so and exit non-zero, having changed nothing', () => {
  const root = cameraTree();
  const out = sections(inNamespace(`set -u
    root=$1 old=$2 new=$3 prefix=$4
    mount -t tmpfs -o size=4m fp "$root/sd"
    busybox sh "$old/install.sh" --root "$root" --prefix "$prefix" --no-login >/dev/null 2>&1 || echo "first failed"
    sum=$(cd "$root$prefix" && find . -type f | sort | xargs md5sum)
    mount -o remount,ro "$root/sd"
    echo "@@ upgrade"; busybox sh "$new/install.sh" --root "$root" --prefix "$prefix" 2>&1; echo "status $?"
    echo "@@ uninstall"; busybox sh "$new/install.sh" --root "$root" --prefix "$prefix" --uninstall 2>&1; echo "status $?"
    echo "@@ same"; [ "$sum" = "$(cd "$root$prefix" && find . -type f | sort | xargs md5sum)" ] && echo yes`,
  [root, releaseFolder('a'), releaseFolder('b'), prefix]));
  for (const what of ['upgrade', 'uninstall']) {
    assert.match(out[what], new RegExp(`^install\\.sh: ${root}${prefix}/\\S+ is on a read-only file system`, 'm'), out[what]);
    assert.match(out[what], /^status 1$/m, what);
  }
  assert.equal(out.same, 'yes\n', 'every file as it was');
});

test('Ctrl-C at the password prompt gives the terminal its echo back', async () => {
  const root = cameraTree();
  // A terminal of its own (script(1)); after install.sh ends, stty says how
  // it left the terminal.
  const cmd = `busybox sh ${q(path.join(releaseFolder('a'), 'install.sh'))} --root ${q(root)} --prefix ${prefix} ` +
    '--login viewer; echo "status $?"; stty -a';
  // script(1) runs cmd with $SHELL. Ctrl-C reaches that shell too; dash
  // dies of it even though install.sh caught it and exited, bash waits
  // for its child to say how it ended, as the owner's interactive shell does.
  const term = spawn('script', ['-qec', cmd, '/dev/null'],
    { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, SHELL: '/bin/bash' } });
  let out = '';
  term.stdout.on('data', (d) => { out += d; });
  const ended = new Promise((resolve) => term.on('close', resolve));
  try {
    for (const t0 = Date.now(); !out.includes('Password for viewer'); await sleep(50))
      if (Date.now() - t0 > 30000) assert.fail(`no prompt:\n${out}`);
    term.stdin.write('\x03');
    let timer;
    const late = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(`install.sh did not end:\n${out}`)), 30000); });
    await Promise.race([ended, late]).finally(() => clearTimeout(timer));
  } finally {
    term.kill('SIGKILL');
  }
  assert.match(out, /status 1/);
  assert.match(out, /(^|[\s;])echo([\s;]|$)/m, `echo on again:\n${out}`);
  assert.doesNotMatch(out, /(^|\s)-echo(\s|$)/m, out);
  assert.ok(!fs.existsSync(installed(root, 'install-manifest')), 'nothing written');
});
