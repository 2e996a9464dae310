// lighttpd's own HTTPS (release/lighttpd-tls.conf, mod_openssl) with the
// host's lighttpd, in front of the tarball's program (its dynamic armel
// twin under qemu-arm) on the simulated camera: the same policy as the
// front's by openssl s_client, TLS 1.3 besides; the stream over HTTPS; the
// plain port's redirect, before any login; and the Debian package's
// module, which sets the same file's paths.
//   FP_ARMEL_DIR     armel release build: the dynamic twin and its libcamsim.so (build/armel-release)
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer, sourceRoot, freePort } from './harness.mjs';
import { armelTwinCgi } from './camera-release.mjs';
import { waitFor, streamViewer, sClient, sClientRenegotiate, policy } from './tls-clients.mjs';

const armelDir = path.resolve(process.env.FP_ARMEL_DIR ?? path.join(sourceRoot, 'build/armel-release'));
const scratch = mkdtempSync(path.join(os.tmpdir(), 'fp-lighttpd-tls-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

// The key and certificate as the board's openssl makes them (the file's own command).
const cert = path.join(scratch, 'cert.pem'), key = path.join(scratch, 'key.pem');
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
  '-keyout', key, '-out', cert, '-days', '30', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
{ stdio: 'ignore' });
const ca = readFileSync(cert);
const tlsFile = path.join(sourceRoot, 'release/lighttpd-tls.conf');

// A login on the program as the package's login module sets one, for the
// order of redirect and login; viewer:secret.
function loginLines(users) {
  return ['server.modules += ( "mod_auth", "mod_authn_file" )',
    '$HTTP["url"] =~ "^/cgi-bin/+framepusher(/|$)" {',
    '    auth.backend = "htpasswd"',
    `    auth.backend.htpasswd.userfile = "${users}"`,
    '    auth.require = ( "" => ( "method" => "basic", "realm" => "framepusher", "require" => "valid-user" ) )',
    '}'];
}

describe('lighttpd with release/lighttpd-tls.conf', () => {
  let server, proc, tlsPort, plainPort, log = '';
  before(async () => {
    const cgi = armelTwinCgi(armelDir);
    // The tests' own lighttpd settings (web/lighttpd.conf) serve the camera;
    // a second lighttpd takes them on other ports, with HTTPS and a login.
    server = await startServer({ width: 640, height: 360, fps: 10 }, { server: 'lighttpd', cgi, build: armelDir });
    tlsPort = await freePort();
    plainPort = await freePort();
    const users = path.join(scratch, 'users');
    writeFileSync(users, `viewer:${execFileSync('openssl', ['passwd', '-5', 'secret'], { encoding: 'utf8' }).trim()}\n`);
    const conf = path.join(scratch, 'lighttpd.conf');
    writeFileSync(conf, [`include "${path.join(sourceRoot, 'web/lighttpd.conf')}"`,
      `var.fp_tls_port = "${tlsPort}"`, `var.fp_tls_cert = "${cert}"`, `var.fp_tls_key = "${key}"`,
      `include "${tlsFile}"`, ...loginLines(users), ''].join('\n'));
    const env = { ...server.env, FP_PORT: String(plainPort) };
    const check = spawnSync('lighttpd', ['-tt', '-f', conf], { env, encoding: 'utf8' });
    assert.equal(check.status, 0, check.stderr);
    proc = spawn('lighttpd', ['-D', '-f', conf], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    proc.stderr.on('data', (d) => { log += d; });
    await waitFor(() => sClient(tlsPort, cert, ['-tls1_2']) !== null || proc.exitCode !== null, 30000, 'lighttpd with TLS');
    assert.equal(proc.exitCode, null, log);
  });
  after(async () => {
    proc?.kill('SIGTERM');
    if (proc) await waitFor(() => proc.exitCode !== null || proc.signalCode, 10000, 'lighttpd ending');
    await server?.stop();
  });

  test('openssl s_client: TLS 1.1 and CBC refused, ECDHE with AEAD agreed, TLS 1.3 with ChaCha20 first, no renegotiation', async () => {
    const rows = [...policy, { args: ['-tls1_3'], agreed: 'TLS_CHACHA20_POLY1305_SHA256' }];
    for (const { args, agreed } of rows)
      assert.equal(sClient(tlsPort, cert, args), agreed, args.join(' '));
    assert.match(await sClientRenegotiate(tlsPort, cert), /RENEGOTIATING[^]*no renegotiation/);
  });

  test('over HTTPS: the page byte for byte, 401 without the login, the stream with it', async () => {
    const page = spawnSync('curl', ['-sS', '--cacert', cert, `https://127.0.0.1:${tlsPort}/index.html`]);
    assert.equal(page.status, 0, page.stderr.toString());
    assert.ok(page.stdout.equals(readFileSync(path.join(server.env.FP_WWW, 'index.html'))));
    const denied = spawnSync('curl', ['-sS', '-o', '/dev/null', '-w', '%{http_code}', '--cacert', cert,
      `https://127.0.0.1:${tlsPort}/cgi-bin/framepusher`], { encoding: 'utf8' });
    assert.equal(denied.stdout, '401');
    const viewer = streamViewer({ port: tlsPort, ca, path: '/cgi-bin/framepusher', auth: 'viewer:secret' });
    try {
      await waitFor(() => viewer.parts >= 3, 90000, 'parts over HTTPS');
      assert.equal(viewer.bad, 0);
    } finally {
      viewer.stop();
    }
    await waitFor(() => server.cgiPids().length === 0, 60000, 'the program ending with its viewer');
  });

  test('the plain port redirects before any login, and serves nothing', () => {
    const cases = [
      // [Host header, path, status, Location]
      ['127.0.0.1', '/cgi-bin/framepusher?full', 301, `https://127.0.0.1:${tlsPort}/cgi-bin/framepusher?full`],
      [`cam.local:${plainPort}`, '/index.html', 301, `https://cam.local:${tlsPort}/index.html`],
      ['[::1]', '/', 301, `https://[::1]:${tlsPort}/`],
      ['evil.example@x', '/', 400, undefined],
    ];
    for (const [host, url, status, location] of cases) {
      const r = spawnSync('curl', ['-sS', '-i', '-H', `Host: ${host}`, `http://127.0.0.1:${plainPort}${url}`], { encoding: 'latin1' });
      const head = r.stdout.slice(0, r.stdout.indexOf('\r\n\r\n'));
      assert.ok(new RegExp(`^HTTP/1\\.1 ${status === 400 ? '(400|403)' : status} `).test(head), `${host}: ${head}`);
      assert.equal(/^Location: (.*)\r$/m.exec(head)?.[1], location, head);
      assert.doesNotMatch(r.stdout, /ipcamera|WWW-Authenticate/i, host);
    }
    assert.deepEqual(server.cgiPids(), [], 'the program never started');
  });

  test('the package\'s module sets the paths and port of the same file', () => {
    const debian = readFileSync(path.join(sourceRoot, 'release/lighttpd-debian-tls.conf'), 'utf8');
    assert.match(debian, /^include "\/usr\/share\/framepusher\/lighttpd-tls\.conf"$/m);
    const conf = path.join(scratch, 'debian.conf');
    writeFileSync(conf, [`include "${path.join(sourceRoot, 'web/lighttpd.conf')}"`,
      debian.replaceAll('/usr/share/framepusher/lighttpd-tls.conf', tlsFile)
        .replace(/"\/etc\/lighttpd\/framepusher-tls\/cert\.pem"/, `"${cert}"`)
        .replace(/"\/etc\/lighttpd\/framepusher-tls\/key\.pem"/, `"${key}"`), ''].join('\n'));
    const check = spawnSync('lighttpd', ['-tt', '-f', conf], { env: server.env, encoding: 'utf8' });
    assert.equal(check.status, 0, check.stderr);
  });
});
