// The tarball's HTTPS front (framepusher-tls) under qemu-arm, in front of
// busybox httpd on loopback, which runs the tarball's program (its dynamic
// armel twin) on the simulated camera: the page byte for byte, the policy
// as openssl s_client finds it, the plain port's redirect, the hostile
// clients (each leaving the viewer who holds the camera streaming), a
// viewer who stops reading, and the key and certificate the front makes.
//   FP_RELEASE_DIR   folder of the tarball (build/release)
//   FP_ARMEL_DIR     armel release build: the dynamic twin and its libcamsim.so (build/armel-release)
import { test, describe, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, writeFileSync, rmSync, statSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import os from 'node:os';
import path from 'node:path';
import { startServer, sourceRoot, freePort, sleep } from './harness.mjs';
import { armelTwinCgi } from './camera-release.mjs';
import { waitFor, streamViewer, clientHello, rawClient, hostile, crowd, sClient, sClientRenegotiate, policy } from './tls-clients.mjs';

const releaseDir = process.env.FP_RELEASE_DIR ?? path.join(sourceRoot, 'build/release');
const armelDir = path.resolve(process.env.FP_ARMEL_DIR ?? path.join(sourceRoot, 'build/armel-release'));
const run = (cmd, args, opts = {}) => spawnSync(cmd, args, { encoding: 'utf8', timeout: 60000, ...opts });

const scratch = mkdtempSync(path.join(os.tmpdir(), 'fp-tls-'));
after(() => rmSync(scratch, { recursive: true, force: true }));
const tarball = readdirSync(releaseDir).find((f) => /^framepusher-.*-arm\.tar\.gz$/.test(f));
execFileSync('tar', ['-xzf', path.join(releaseDir, tarball), '-C', scratch]);
const front = path.join(scratch, tarball.replace(/-arm\.tar\.gz$/, ''), 'framepusher-tls');

// A P-256 key and a certificate for 127.0.0.1, made by openssl.
const cert = path.join(scratch, 'cert.pem'), key = path.join(scratch, 'key.pem');
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
  '-keyout', key, '-out', cert, '-days', '30', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
{ stdio: 'ignore' });
const ca = readFileSync(cert);

// The deadlines of the front under test.
const handshakeSeconds = 3, idleSeconds = 15;
const maxConnections = 16;

// Starts the front; resolves with its ports and a stop().
async function startFront(to, args = []) {
  const port = await freePort(), plain = await freePort();
  let log = '';
  const proc = spawn('qemu-arm', [front, '--listen', `127.0.0.1:${port}`, '--to', `127.0.0.1:${to}`, '--cert', cert,
    '--key', key, '--redirect', `127.0.0.1:${plain}`, '--max', String(maxConnections),
    '--handshake-seconds', String(handshakeSeconds), '--idle-seconds', String(idleSeconds), ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  proc.stderr.on('data', (d) => { log += d; });
  await waitFor(() => /HTTPS on/.test(log) || proc.exitCode !== null, 30000, 'the front starting');
  assert.equal(proc.exitCode, null, log);
  return { port, plain, log: () => log, proc,
    stop: async () => { proc.kill('SIGTERM'); await waitFor(() => proc.exitCode !== null || proc.signalCode, 10000, 'the front ending'); } };
}

function curl(args) {
  return spawnSync('curl', ['-sS', '--max-time', '60', ...args], { timeout: 90000 });
}

describe('the tarball\'s HTTPS front under qemu-arm before busybox httpd on loopback', () => {
  let server, tlsFront;
  const page = randomBytes(300000);
  before(async () => {
    const cgi = armelTwinCgi(armelDir);
    server = await startServer({ width: 640, height: 360, fps: 10 }, { server: 'busybox', cgi, build: armelDir });
    writeFileSync(path.join(server.env.FP_WWW, 'page.bin'), page);
    tlsFront = await startFront(server.port);
  });
  after(async () => { await tlsFront?.stop(); await server?.stop(); });
  // What the front said, where a test failed.
  afterEach((t) => { if (t.passed === false) console.log(`front's log:\n${tlsFront?.log()}`); });

  test('is static, for ARMv5TE, with mbed TLS\'s notice and licence beside it, and says its usage', () => {
    const folder = path.dirname(front);
    assert.match(readFileSync(path.join(folder, 'third-party/mbedtls.txt'), 'utf8'), /Mbed TLS/);
    assert.match(readFileSync(path.join(folder, 'third-party/Apache-2.0.txt'), 'utf8'), /Apache License\s+Version 2\.0/);
    assert.match(readFileSync(path.join(folder, 'NOTICES'), 'utf8'), /framepusher-tls +mbed TLS/);
    const readelf = 'arm-linux-gnueabihf-readelf';
    assert.doesNotMatch(run(readelf, ['-l', front]).stdout, /INTERP|DYNAMIC/);
    assert.match(run(readelf, ['-A', front]).stdout, /^ *Tag_CPU_arch: v5TE$/m);
    const help = run('qemu-arm', [front, '--help']);
    assert.equal(help.status, 0);
    assert.match(help.stdout, /^Usage: framepusher-tls --listen ADDR:PORT --to ADDR:PORT --cert FILE --key FILE/);
    const bad = run('qemu-arm', [front, '--listen', 'nowhere', '--to', '127.0.0.1:1', '--cert', cert, '--key', key]);
    assert.equal(bad.status, 2, bad.stderr);
  });

  test('curl with the certificate gets the pages byte for byte', () => {
    for (const [name, bytes] of [['page.bin', page], ['index.html', readFileSync(path.join(server.env.FP_WWW, 'index.html'))]]) {
      const r = curl(['--cacert', cert, `https://127.0.0.1:${tlsFront.port}/${name}`]);
      assert.equal(r.status, 0, r.stderr.toString());
      assert.ok(r.stdout.equals(bytes), `${name}: ${r.stdout.length} bytes, ${bytes.length} served`);
    }
  });

  test('openssl s_client: TLS 1.1 and CBC refused, ECDHE with AEAD agreed, no renegotiation', async () => {
    for (const { args, agreed } of policy)
      assert.equal(sClient(tlsFront.port, cert, args), agreed, args.join(' '));
    assert.match(await sClientRenegotiate(tlsFront.port, cert), /RENEGOTIATING[^]*no renegotiation/);
  });

  test('the plain port answers every request with the redirect, never the page or the stream', async () => {
    const base = `https://127.0.0.1:${tlsFront.port}`;
    const cases = [
      // [path, Host header or null, Location]
      ['/cgi-bin/framepusher?full', '127.0.0.1', `${base}/cgi-bin/framepusher?full`],
      ['/page.bin', `cam.local:${tlsFront.plain}`, `https://cam.local:${tlsFront.port}/page.bin`],
      ['/', 'evil.example/@x', `${base}/`],
      ['/', null, `${base}/`],
    ];
    for (const [url, host, location] of cases) {
      const r = curl(['-i', '-H', host === null ? 'Host:' : `Host: ${host}`, `http://127.0.0.1:${tlsFront.plain}${url}`]);
      assert.equal(r.status, 0, r.stderr.toString());
      const text = r.stdout.toString('latin1');
      assert.match(text, /^HTTP\/1\.1 301 Moved Permanently\r\n/, text);
      assert.equal(/^Location: (.*)\r$/m.exec(text)?.[1], location, text);
      assert.equal(text.slice(text.indexOf('\r\n\r\n') + 4), '', 'no body');
    }
    assert.deepEqual(server.cgiPids(), [], 'the program never started');
  });

  test('hostile clients each leave the viewer who holds the camera streaming', async () => {
    const viewer = streamViewer({ port: tlsFront.port, ca, path: '/cgi-bin/framepusher' });
    try {
      await waitFor(() => viewer.parts >= 2, 90000, 'the viewer\'s first parts');
      assert.match(viewer.status, /^HTTP\/1\.[01] 200/);
      const hello = await clientHello();
      const goesOn = async (what) => {
        const seen = viewer.parts;
        await waitFor(() => viewer.parts >= seen + 3, 60000, `the viewer streaming after ${what}`);
        assert.equal(viewer.bad, 0, `whole pictures after ${what}`);
      };
      for (const h of hostile) {
        const reply = await rawClient(tlsFront.port, h.bytes(hello), { end: !h.keepOpen, ms: 60000 });
        assert.doesNotMatch(reply.toString('latin1'), /HTTP\/1|ipcamera|<html/i, `${h.what}: nothing of the web server`);
        await goesOn(h.what);
      }
      // 200 at once: past the maximum they are closed at once, the rest by
      // the handshake deadline; then a new client is served again.
      const replies = await crowd(tlsFront.port, 200, hello, 120000);
      assert.equal(replies.length, 200);
      await goesOn('200 connections at once');
      assert.match(tlsFront.log(), /16 connections at once on the HTTPS port: new ones are closed/);
      const r = curl(['--cacert', cert, `https://127.0.0.1:${tlsFront.port}/page.bin`]);
      assert.ok(r.stdout.equals(page), 'served again after the crowd');
      assert.equal(viewer.closed, false);
    } finally {
      viewer.stop();
    }
    await waitFor(() => server.cgiPids().length === 0, 60000, 'the program ending with its viewer');
  });

  test('a viewer who stops reading: the camera is free within the program\'s own deadline', async () => {
    let stalled = false;
    const viewer = streamViewer({ port: tlsFront.port, ca, path: '/cgi-bin/framepusher?full',
      onFirstPart: (v) => { v.socket.pause(); stalled = true; } });
    try {
      await waitFor(() => stalled, 90000, 'the stalling viewer\'s first part');
      await waitFor(() => server.cgiPids().length === 1, 10000, 'the program streaming');
      // The relay stalls within a few pictures; then the program's output
      // deadline (10 s, once the stall has reached it through busybox
      // httpd's buffers) or the front's idle one ends it. A front that read
      // on while it could not write would hold the camera for ever.
      await waitFor(() => server.cgiPids().length === 0, 120000, 'the camera let go');
    } finally {
      viewer.stop();
    }
    const next = streamViewer({ port: tlsFront.port, ca, path: '/cgi-bin/framepusher' });
    try {
      await waitFor(() => next.parts >= 2, 90000, 'the next viewer\'s parts');
    } finally {
      next.stop();
    }
    await waitFor(() => server.cgiPids().length === 0, 60000, 'the program ending with its viewer');
  });

  test('--make-key makes a P-256 key only its owner reads and a certificate openssl and curl take', async () => {
    const dir = mkdtempSync(path.join(scratch, 'made-'));
    const madeKey = path.join(dir, 'key.pem'), madeCert = path.join(dir, 'cert.pem');
    const made = run('qemu-arm', [front, '--make-key', madeKey, '--make-cert', madeCert, '--name', 'cam.local',
      '--name', '127.0.0.1']);
    assert.equal(made.status, 0, made.stderr);
    assert.equal(statSync(madeKey).mode & 0o777, 0o600);
    const x509 = run('openssl', ['x509', '-in', madeCert, '-noout', '-text', '-fingerprint', '-sha256']);
    assert.match(x509.stdout, /ASN1 OID: prime256v1/);
    assert.match(x509.stdout, /DNS:cam\.local, IP Address:127\.0\.0\.1/);
    assert.equal(/sha256 Fingerprint=(\S+)/i.exec(x509.stdout)?.[1], made.stdout.trim(), 'the fingerprint it printed');
    assert.equal(run('qemu-arm', [front, '--fingerprint', madeCert]).stdout, made.stdout);
    assert.match(run('openssl', ['pkey', '-in', madeKey, '-noout', '-text']).stdout, /prime256v1/);

    // The front serves with them, and curl checks the name.
    const port = await freePort();
    const proc = spawn('qemu-arm', [front, '--listen', `127.0.0.1:${port}`, '--to', `127.0.0.1:${server.port}`,
      '--cert', madeCert, '--key', madeKey], { stdio: 'ignore' });
    try {
      const r = await (async () => {
        for (let i = 0; i < 100; i++) {
          const c = curl(['--cacert', madeCert, '--resolve', `cam.local:${port}:127.0.0.1`, `https://cam.local:${port}/page.bin`]);
          if (c.status !== 7) return c;
          await sleep(100);
        }
        return null;
      })();
      assert.equal(r?.status, 0, r?.stderr.toString());
      assert.ok(r.stdout.equals(page));
    } finally {
      proc.kill('SIGTERM');
    }
  });
});
