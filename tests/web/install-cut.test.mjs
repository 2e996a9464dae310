// The installer under a power cut at each of its writes, on image trees:
// every mv and rm of a run is a point where the camera may lose its power
// (install.sh flushes each write before the next), so each run is cut at
// each point in turn, by a stand-in that kills the run's process group
// there. The tree must then start at its next boot as before the run or as
// after it, never with a login that the settings believe in and the server
// does not ask for, and the same run again must finish. Runs: a first
// install, a login added and taken away, a switch of server both ways, the
// upgrade of an install of release 1.0.0, --uninstall.
//   FP_RELEASE_DIR, FP_ARMEL_DIR   as for install.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { previousRelease } from './camera-release.mjs';
import {
  mkdtemp, folder, prefix, releaseFolder, installer, cameraTree, snapshot, installed, hook, settingsOf, writePoints,
} from './install-tree.mjs';

const password = 'cut pass 3';
const oldFolder = () => releaseFolder('old', { from: previousRelease(folder).folder });

// What the camera does at its next boot, read from the tree: whether it
// starts a server, which one and whether that server asks for the login.
// Throws where a boot would fail, or where the settings say a login that the
// server does not ask for.
function atBoot(root, bootScript) {
  const file = (rel) => installed(root, rel);
  const has = (rel) => fs.existsSync(file(rel));
  const settings = has('etc/settings') ? settingsOf(root) : null;
  const loginOf = (server) => (server === 'busybox'
    ? has('etc/httpd.conf') && /^\/(cgi-bin)?:viewer:\$1\$/m.test(fs.readFileSync(file('etc/httpd.conf'), 'utf8'))
    : has('etc/lighttpd.conf') && /^auth\.require /m.test(fs.readFileSync(file('etc/lighttpd.conf'), 'utf8')) &&
      has('etc/htpasswd') && /^viewer:\$1\$/m.test(fs.readFileSync(file('etc/htpasswd'), 'utf8')));
  if (settings?.login === 'on') assert.ok(loginOf(settings.server), `the settings say login=on, ${settings.server} asks for none`);
  const hooked = fs.existsSync(path.join(root, 'etc/init.d/S90framepusher')) ||
    (bootScript && fs.readFileSync(path.join(root, bootScript), 'utf8').includes(hook));
  if (!hooked) return { starts: false };
  assert.ok(has('bin/framepusher-server') && has('www/cgi-bin/framepusher'), 'a start hook without its program');
  const script = fs.readFileSync(file('bin/framepusher-server'), 'utf8');
  let server;
  if (script.includes('pidfile=/tmp/framepusher-server.pid')) server = /lighttpd -D -f/.test(script) ? 'lighttpd' : 'busybox';
  else {
    assert.ok(settings, 'the start script without its settings');
    server = settings.server;
  }
  assert.ok(has(server === 'busybox' ? 'etc/httpd.conf' : 'etc/lighttpd.conf'), `${server} without its configuration`);
  return { starts: true, server, login: loginOf(server) };
}

test('a power cut at every write of a run leaves the camera as it was or as the run leaves it, never with a login ' +
  'that the settings believe in and the server does not ask for; the same run again finishes', () => {
  const script = '#!/bin/sh\necho maker\nexit 0\n';
  const login = ['--login', 'viewer'];
  const scenarios = [
    { name: 'a first install with a login', run: [...login, '--boot'], first: true },
    { name: 'a login added', setup: [['--no-login', '--boot']], run: login },
    { name: 'the login taken away', setup: [[...login, '--boot']], run: ['--no-login'] },
    { name: 'to lighttpd', setup: [[...login, '--boot']], run: ['--server', 'lighttpd'] },
    { name: 'to lighttpd, the login taken away', setup: [[...login, '--boot']], run: ['--server', 'lighttpd', '--no-login'] },
    { name: 'back to busybox', setup: [[...login, '--boot', '--server', 'lighttpd']], run: ['--server', 'busybox'] },
    { name: 'an upgrade of 1.0.0', old: [...login, '--boot', '--boot-script', '/etc/start.sh', '--port', '8080'], run: [] },
    { name: '--uninstall', setup: [[...login, '--boot-script', '/etc/start.sh']], run: ['--uninstall'] },
  ];
  const rel = releaseFolder('new');
  const points = writePoints('cut');
  const base = path.join(mkdtemp('fp-cut-trees-'), 'tree');
  for (const s of scenarios) {
    fs.rmSync(base, { recursive: true, force: true });
    fs.cpSync(cameraTree(), base, { recursive: true });
    fs.writeFileSync(path.join(base, 'etc/start.sh'), script, { mode: 0o755 });
    const args = (root, a) => ['--root', root, '--prefix', prefix, ...a];
    if (s.old) assert.equal(installer(oldFolder(), args(base, s.old), `${password}\n`).status, 0, s.name);
    for (const a of s.setup ?? []) assert.equal(installer(rel, args(base, a), `${password}\n`).status, 0, s.name);
    const bootScript = 'etc/start.sh';
    const before = atBoot(base, bootScript);
    const done = path.join(mkdtemp('fp-cut-done-'), 'tree');
    fs.cpSync(base, done, { recursive: true });
    assert.equal(installer(rel, args(done, s.run), `${password}\n`).status, 0, s.name);
    const after = atBoot(done, bootScript);
    for (let at = 1; ; at++) {
      const root = path.join(mkdtemp('fp-cut-at-'), 'tree');
      fs.cpSync(base, root, { recursive: true });
      const r = spawnSync('setsid', ['busybox', 'sh', path.join(rel, 'install.sh'), ...args(root, s.run)],
        { encoding: 'utf8', timeout: 120000, input: `${password}\n`, env: points.env(at) });
      const when = `${s.name}, cut at write ${at}`;
      if (r.signal !== 'SIGKILL') {
        assert.equal(r.status, 0, `${when}: ${r.stdout}${r.stderr}`);
        assert.ok(at > 3, `${s.name}: the run has write points`);
        break;
      }
      let view;
      try { view = atBoot(root, bootScript); } catch (e) { assert.fail(`${when}: ${e.message}\n${r.stdout}`); }
      assert.ok([before, after].some((v) => JSON.stringify(v) === JSON.stringify(view)),
        `${when}: at boot ${JSON.stringify(view)}, neither as before ${JSON.stringify(before)} nor after ${JSON.stringify(after)}\n${r.stdout}`);
      // --uninstall cut after it removed its list leaves at most the prefix
      // folder, empty (rmdir fails otherwise): nothing to run again for.
      const finished = s.run[0] === '--uninstall' && !fs.existsSync(installed(root, 'install-manifest'));
      if (finished && fs.existsSync(installed(root, '.'))) fs.rmdirSync(installed(root, '.'));
      if (s.first) {
        // What a cut left of a first install, a copy with the hash beside
        // httpd.conf among it, goes with --uninstall.
        const copy = path.join(path.dirname(root), 'removed');
        fs.cpSync(root, copy, { recursive: true });
        assert.equal(installer(rel, args(copy, ['--uninstall'])).status, 0, `${when}: --uninstall`);
        assert.deepEqual(snapshot(copy), snapshot(base), `${when}: --uninstall leaves the tree as before`);
      }
      const again = finished ? { status: 0 } : installer(rel, args(root, s.run), `${password}\n`);
      assert.equal(again.status, 0, `${when}, run again: ${again.stdout}${again.stderr}`);
      assert.deepEqual(atBoot(root, bootScript), after, `${when}: run again, as after`);
      assert.deepEqual(Object.keys(snapshot(root)).filter((f) => f.includes('.new')), [], `${when}: no copy left beside a file`);
      if (s.run[0] === '--uninstall') assert.deepEqual(snapshot(root), snapshot(done), `${when}: --uninstall again leaves the tree as it leaves it`);
      fs.rmSync(path.dirname(root), { recursive: true, force: true });
    }
  }
});
