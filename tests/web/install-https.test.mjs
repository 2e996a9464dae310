// install.sh --tls: HTTPS through the tarball's front framepusher-tls (under
// qemu-arm) before busybox httpd, in image trees (--root) and on the camera
// itself in a mount namespace (install-tree.mjs): no key in an image, the
// camera's own key made at its first start, the login and the stream only
// over HTTPS, the HTTP port a redirect, the key kept and changed and removed.
//   FP_RELEASE_DIR, FP_ARMEL_DIR   as install.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freePort, parseParts, jpegSize, sleep } from './harness.mjs';
import {
  mkdtemp, prefix, starts, releaseFolder, installer, cameraTree, installed, server,
  cameraFolder, onCamera, cameraPrefix, stopLater,
} from './install-tree.mjs';

const password = 'tls viewer password';
const fingerprintOf = (file) => new crypto.X509Certificate(fs.readFileSync(file)).fingerprint256;
const printed = (out) => /SHA-256 fingerprint: ([0-9A-F]{2}(?::[0-9A-F]{2}){31})$/m.exec(out)?.[1];
// Every file of the tree that holds a private key.
const keysIn = (dir) => spawnSync('grep', ['-rlE', 'PRIVATE KEY', dir], { encoding: 'utf8' }).stdout.trim();

test('--root --tls: the image holds no private key, also where one was; --tls-cert with --root is refused; the ' +
  'image\'s first start makes the key, later starts keep it, and a key lost to a power cut is made again', async (t) => {
  const root = cameraTree();
  const rel = releaseFolder('a');
  const [port, tlsPort, local] = [await freePort(), await freePort(), await freePort()];
  const args = ['--root', root, '--prefix', prefix, '--no-login', '--tls', '--port', String(port),
    '--tls-port', String(tlsPort), '--local-port', String(local)];
  const r = installer(rel, args);
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.equal(keysIn(root), '', 'no private key in the image');
  assert.match(r.stdout, /each camera made from this image makes its own key and certificate at its first boot/);
  assert.match(fs.readFileSync(installed(root, 'etc/settings'), 'utf8'), new RegExp(`^tls=on\ntls_port=${tlsPort}$`, 'm'));

  // A key left in the tree (a builder who started the server in it) goes.
  const [own] = ownPair('camera.example');
  fs.copyFileSync(own.key, installed(root, 'etc/tls-key.pem'));
  fs.copyFileSync(own.cert, installed(root, 'etc/tls-cert.pem'));
  const again = installer(rel, args);
  assert.equal(again.status, 0, again.stderr);
  assert.match(again.stdout, /removed: \/sd\/framepusher\/etc\/tls-key\.pem \(an image carries no key/);
  assert.equal(keysIn(root), '');
  const refused = installer(rel, [...args, '--tls-cert', own.cert, '--tls-key', own.key]);
  assert.notEqual(refused.status, 0);
  assert.match(refused.stderr, /--tls-cert with --root would put one private key into every camera/);
  assert.equal(keysIn(root), '');

  // The camera made from the image, at its first boot.
  t.after(() => server(root, 'stop'));
  const key = installed(root, 'etc/tls-key.pem'), cert = installed(root, 'etc/tls-cert.pem');
  const boots = [];
  for (const cut of [false, false, true]) {
    // A cut before the key's rename: the certificate alone.
    if (cut) fs.rmSync(key);
    const s = server(root, 'restart');
    assert.equal(s.status, 0, s.stdout + s.stderr);
    assert.equal(fs.statSync(key).mode & 0o777, 0o600, 'the key is its owner\'s alone');
    boots.push(fingerprintOf(cert));
    const st = server(root, 'status');
    assert.equal(printed(st.stdout), boots.at(-1), st.stdout);
  }
  assert.equal(boots[1], boots[0], 'a restart keeps the key');
  assert.notEqual(boots[2], boots[1], 'a lost key is made anew');
  assert.equal(server(root, 'stop').status, 0);
  assert.equal(installer(rel, ['--root', root, '--prefix', prefix, '--uninstall']).status, 0);
  for (const f of [key, cert]) assert.ok(!fs.existsSync(f), `${f} removed`);
});

// An owner's own certificate and key, made by openssl; with `other`, a
// certificate whose key is another one.
function ownPair(name) {
  const dir = mkdtemp('fp-own-');
  const make = (tag) => {
    const pair = { key: path.join(dir, `${tag}.key`), cert: path.join(dir, `${tag}.pem`) };
    const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', pair.key, '-out', pair.cert, '-days', '30', '-subj', `/CN=${name}`], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return pair;
  };
  const a = make('own'), b = make('other');
  return [a, { key: b.key, cert: a.cert }];
}

// curl over HTTPS to the camera by a name its certificate holds, the
// certificate pinned as the only one trusted.
function curl(args, { cert, name, tlsPort, seconds = 20 }) {
  return spawnSync('curl', ['-sS', '--cacert', cert, '--resolve', `${name}:${tlsPort}:127.0.0.1`, '--max-time',
    String(seconds), ...args], { timeout: (seconds + 10) * 1000, maxBuffer: 1 << 28 });
}
const httpGet = (url, auth) => new Promise((resolve, reject) => {
  // No connection kept for the next request, which may meet a new server.
  const req = http.get(url, { auth, timeout: 20000, agent: false }, (res) => {
    const chunks = [];
    res.on('data', (d) => chunks.push(d));
    res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
  });
  req.on('timeout', () => { req.destroy(); reject(new Error(`no answer from ${url}`)); });
  req.on('error', reject);
});
const refusesConnection = (host, port) => new Promise((resolve) => {
  const s = net.connect({ host, port, timeout: 10000 });
  s.on('connect', () => { s.destroy(); resolve(false); });
  s.on('error', () => resolve(true));
  s.on('timeout', () => { s.destroy(); resolve(true); });
});
const outsideAddress = () => Object.values(os.networkInterfaces()).flat()
  .find((a) => a.family === 'IPv4' && !a.internal)?.address;

test('on the camera, --login viewer --tls: the printed fingerprint is the certificate\'s; curl with it pinned ' +
  'streams and every part decodes; 401 without the login and the program never started; the HTTP port only ' +
  'redirects; busybox httpd only on loopback; an upgrade keeps the key, --tls-new-key and --tls-cert change it, ' +
  'stop ends every connection, --uninstall removes it', async (t) => {
  const p = cameraPrefix();
  stopLater(t, p);
  const [port, tlsPort, local] = [await freePort(), await freePort(), await freePort()];
  const r = onCamera(cameraFolder('a'), ['--prefix', p, '--login', 'viewer', '--tls', '--port', String(port),
    '--tls-port', String(tlsPort), '--local-port', String(local)], { input: `${password}\n` });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  const cert = path.join(p, 'etc/tls-cert.pem'), key = path.join(p, 'etc/tls-key.pem');
  const first = fingerprintOf(cert);
  assert.equal(printed(r.stdout), first, r.stdout);
  assert.equal(fs.statSync(key).mode & 0o777, 0o600);
  const x509 = new crypto.X509Certificate(fs.readFileSync(cert));
  assert.ok(x509.checkPrivateKey(crypto.createPrivateKey(fs.readFileSync(key))), 'the key is the certificate\'s');
  assert.equal(crypto.createPrivateKey(fs.readFileSync(key)).asymmetricKeyDetails.namedCurve, 'prime256v1');
  const name = os.hostname();
  assert.match(x509.subjectAltName, new RegExp(`DNS:${name}\\b`), 'the certificate names the host');
  const to = { cert, name, tlsPort };
  const base = `https://${name}:${tlsPort}`;

  fs.rmSync(starts, { force: true });
  const denied = curl(['-o', '/dev/null', '-w', '%{http_code}', `${base}/cgi-bin/framepusher`], to);
  assert.equal(denied.stdout.toString(), '401', denied.stderr.toString());
  await sleep(500);
  assert.ok(!fs.existsSync(starts), 'the program never started without the login');
  const page = curl(['-u', `viewer:${password}`, `${base}/`], to);
  assert.equal(page.status, 0, page.stderr.toString());
  assert.ok(page.stdout.equals(fs.readFileSync(path.join(p, 'www/index.html'))), 'the page byte for byte');

  const dir = mkdtemp('fp-https-');
  for (const [query, width] of [['', 640], ['?full', 1280]]) {
    const s = curl(['-N', '-u', `viewer:${password}`, `${base}/cgi-bin/framepusher${query}`], { ...to, seconds: 8 });
    assert.equal(s.status, 28, `curl ran until its time limit: ${s.stderr}`);
    const parts = parseParts(s.stdout);
    assert.ok(parts.length >= 3, `parts of ${query || 'half'} size: ${parts.length}`);
    for (const part of parts) assert.equal(jpegSize(part).width, width);
    fs.writeFileSync(path.join(dir, 'parts.mjpeg'), Buffer.concat(parts));
    const probe = spawnSync('ffprobe', ['-v', 'error', '-f', 'mjpeg', '-show_entries', 'frame=width', '-of', 'csv=p=0',
      path.join(dir, 'parts.mjpeg')], { encoding: 'utf8', timeout: 60000 });
    assert.equal(probe.stderr, '', 'ffprobe decodes every part');
    assert.equal(probe.stdout.trim().split('\n').length, parts.length);
  }

  // The HTTP port: a redirect to HTTPS for every path, the login given or
  // not; never the page, the stream or a login prompt.
  for (const [what, pathname, auth] of [['the page', '/', undefined], ['the stream', '/cgi-bin/framepusher?full', undefined],
    ['the stream with the login', '/cgi-bin/framepusher', `viewer:${password}`]]) {
    const res = await httpGet(`http://127.0.0.1:${port}${pathname}`, auth);
    assert.ok([301, 302, 307, 308].includes(res.status), `${what}: ${res.status}`);
    assert.equal(res.headers.location, `https://127.0.0.1:${tlsPort}${pathname}`, what);
    assert.equal(res.headers['www-authenticate'], undefined, `${what}: no login prompt`);
    assert.doesNotMatch(res.body.toString('latin1'), /<html|ipcamera|\xff\xd8/i, `${what}: no page, no stream`);
  }
  const outside = outsideAddress();
  if (outside) assert.ok(await refusesConnection(outside, local), `busybox httpd's port ${local} is closed on ${outside}`);

  // An upgrade keeps the key; --tls-new-key makes a new one; the owner's own
  // pair is checked, then taken.
  const up = onCamera(cameraFolder('b'), ['--prefix', p]);
  assert.equal(up.status, 0, up.stdout + up.stderr);
  assert.equal(printed(up.stdout), first, 'the fingerprint stays');
  const renewed = onCamera(cameraFolder('b'), ['--prefix', p, '--tls-new-key']);
  assert.equal(renewed.status, 0, renewed.stdout + renewed.stderr);
  assert.notEqual(fingerprintOf(cert), first);
  assert.equal(printed(renewed.stdout), fingerprintOf(cert));
  const [own, mismatched] = ownPair(name);
  const before = fs.readFileSync(key);
  const bad = onCamera(cameraFolder('b'), ['--prefix', p, '--tls-cert', mismatched.cert, '--tls-key', mismatched.key]);
  assert.equal(bad.status, 1, bad.stdout + bad.stderr);
  assert.match(bad.stderr, /the key does not match the certificate/);
  assert.ok(fs.readFileSync(key).equals(before), 'a pair that does not match changes nothing');
  const mine = onCamera(cameraFolder('b'), ['--prefix', p, '--tls-cert', own.cert, '--tls-key', own.key]);
  assert.equal(mine.status, 0, mine.stdout + mine.stderr);
  assert.equal(printed(mine.stdout), fingerprintOf(own.cert));
  assert.equal(fs.statSync(key).mode & 0o777, 0o600);
  const served = curl(['-o', '/dev/null', '-w', '%{http_code}', '-u', `viewer:${password}`, `${base}/`],
    { ...to, cert: own.cert });
  assert.equal(served.stdout.toString(), '200', `the front serves the owner's certificate: ${served.stderr}`);

  // stop: the front, busybox httpd and a viewer's connection end.
  const watcher = spawnSync('sh', ['-c', `curl -sS -N --cacert "$1" --resolve "$2:$3:127.0.0.1" -u "$4" ` +
    '"https://$2:$3/cgi-bin/framepusher" -o /dev/null --max-time 60 & echo $!', 'sh', own.cert, name, String(tlsPort),
    `viewer:${password}`], { encoding: 'utf8' }).stdout.trim();
  t.after(() => { try { process.kill(Number(watcher)); } catch { /* gone */ } });
  await sleep(3000);
  const stop = spawnSync('busybox', ['sh', path.join(p, 'bin/framepusher-server'), 'stop'], { encoding: 'utf8', timeout: 30000 });
  assert.match(stop.stdout, /stopped the HTTPS front \(pid \d+\) and its connections/, stop.stdout + stop.stderr);
  let gone = false;
  for (const t0 = Date.now(); !gone && Date.now() - t0 < 20000; await sleep(100)) gone = !fs.existsSync(`/proc/${watcher}`) ||
    / Z /.test(fs.readFileSync(`/proc/${watcher}/stat`, 'utf8'));
  assert.ok(gone, 'the viewer\'s connection ended with the stop');
  for (const port_ of [port, tlsPort, local]) assert.ok(await refusesConnection('127.0.0.1', port_), `nothing on ${port_}`);

  const removal = onCamera(cameraFolder('b'), ['--prefix', p, '--uninstall']);
  assert.equal(removal.status, 0, removal.stdout + removal.stderr);
  assert.ok(!fs.existsSync(p), `${p} is gone, key and certificate with it`);
});

test('on the camera, --server lighttpd --tls: the start script makes the key with openssl, lighttpd serves HTTPS ' +
  'with it pinned, its HTTP port redirects before any login; --no-tls serves plain HTTP again', async (t) => {
  const p = cameraPrefix();
  stopLater(t, p);
  const [port, tlsPort] = [await freePort(), await freePort()];
  const rel = cameraFolder('a');
  const r = onCamera(rel, ['--prefix', p, '--server', 'lighttpd', '--login', 'viewer', '--tls', '--port', String(port),
    '--tls-port', String(tlsPort)], { input: `${password}\n` });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  const cert = path.join(p, 'etc/tls-cert.pem'), key = path.join(p, 'etc/tls-key.pem');
  assert.equal(printed(r.stdout), fingerprintOf(cert), r.stdout);
  assert.equal(fs.statSync(key).mode & 0o777, 0o600);
  assert.equal(crypto.createPrivateKey(fs.readFileSync(key)).asymmetricKeyDetails.namedCurve, 'prime256v1');
  const to = { cert, name: os.hostname(), tlsPort };
  const base = `https://${to.name}:${tlsPort}`;
  const code = (args) => curl(['-o', '/dev/null', '-w', '%{http_code}', ...args], to).stdout.toString();
  assert.equal(code([`${base}/`]), '401');
  assert.equal(code(['-u', `viewer:${password}`, `${base}/`]), '200');
  for (const auth of [undefined, `viewer:${password}`]) {
    const res = await httpGet(`http://127.0.0.1:${port}/cgi-bin/framepusher`, auth);
    assert.equal(res.status, 301, `the plain port with ${auth ? 'the' : 'no'} login`);
    assert.equal(res.headers.location, `https://127.0.0.1:${tlsPort}/cgi-bin/framepusher`);
    assert.equal(res.headers['www-authenticate'], undefined, 'no login prompt in the clear');
  }
  const off = onCamera(rel, ['--prefix', p, '--no-tls']);
  assert.equal(off.status, 0, off.stdout + off.stderr);
  assert.equal((await httpGet(`http://127.0.0.1:${port}/`, `viewer:${password}`)).status, 200, 'plain HTTP again');
  assert.ok(await refusesConnection('127.0.0.1', tlsPort), 'no HTTPS port');
  assert.equal(fingerprintOf(cert), printed(r.stdout), 'the key is kept for a later --tls');
});
