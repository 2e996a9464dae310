// The camera's HTTPS port as the box gives it (camera-owner.test.mjs, after
// install.sh --tls and a reboot): Debian's chromium with the camera's own
// key allowed, the hostile clients of tls-clients.mjs, each leaving the
// viewer who holds the camera streaming, a viewer who stops reading, and the
// capture of the camera's network card read by tshark.
// `camera`: { port (the host's port for the camera's 443), ca (the
// certificate's PEM file), name (the address it names), auth (USER:PASSWORD),
// con (the serial console) }.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { waitFor, streamViewer, clientHello, rawClient, hostile, crowd, sClient, policy } from './tls-clients.mjs';

// Guards against a camera that hangs, never measures of speed.
const partsLimitMs = 90_000;
const freeLimitMs = 120_000;
const run = promisify(execFile);

// The capture's bytes from the first packet at or after `since` (seconds),
// or before it, as tshark splits the file (into after.pcap or before.pcap
// beside it).
export async function captured(capture, since, after) {
  const part = path.join(path.dirname(capture), after ? 'after.pcap' : 'before.pcap');
  await run('tshark', ['-r', capture, '-Y', `frame.time_epoch ${after ? '>=' : '<'} ${since}`, '-w', part],
    { timeout: partsLimitMs });
  return readFileSync(part);
}
// The start of every JPEG the program writes (SOI, then libjpeg's JFIF APP0):
// long enough never to turn up in random cipher text.
export const jpegStart = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46]);

// The base64 of the SHA-256 of a public key (its SubjectPublicKeyInfo, PEM),
// as chromium's --ignore-certificate-errors-spki-list takes it: made with
// openssl, as INSTALL tells an owner.
function spkiHash(pub) {
  const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: pub });
  return execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der }).toString('base64');
}
const certificateSpki = (pemFile) => spkiHash(execFileSync('openssl', ['x509', '-in', pemFile, '-noout', '-pubkey']));
// A key that is not the camera's, for a browser that must refuse it.
const otherSpki = () => spkiHash(execFileSync('openssl', ['pkey', '-pubout'],
  { input: execFileSync('openssl', ['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256']) }));

// The programs that stream on the camera, by the file each runs: busybox
// httpd starts a CGI program by its bare name, which ps cannot tell apart.
export async function programs(con) {
  const r = await con.run('ls -l /proc/[0-9]*/exe 2>/dev/null | grep -c "/cgi-bin/framepusher"');
  return Number(r.out.trim());
}

export async function cameraFree(con, what) {
  await waitFor(async () => await programs(con) === 0, freeLimitMs, `the camera free after ${what}`);
}

function launch(spki) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--ignore-certificate-errors-spki-list=${spki}`],
  });
}

// The size of the picture the page's stream shows, once it has one.
async function shown(page) {
  await page.waitForFunction(() => document.querySelector('#stream')?.naturalWidth > 0, null, { timeout: partsLimitMs });
  return page.evaluate(() => {
    const img = document.querySelector('#stream');
    return { width: img.naturalWidth, height: img.naturalHeight, src: img.currentSrc };
  });
}

// Chromium with the camera's key allowed shows the page and both sizes of
// the stream over HTTPS; with another key allowed, it refuses the camera.
export async function browserShows(camera) {
  const [username, password] = camera.auth.split(/:(.*)/);
  const base = `https://127.0.0.1:${camera.port}`;
  const refusing = await launch(otherSpki());
  try {
    const page = await (await refusing.newContext({ httpCredentials: { username, password } })).newPage();
    await assert.rejects(page.goto(`${base}/`, { timeout: partsLimitMs }), /ERR_CERT_/, 'a key not the camera\'s');
  } finally {
    await refusing.close();
  }
  const browser = await launch(certificateSpki(camera.ca));
  try {
    const page = await (await browser.newContext({ httpCredentials: { username, password } })).newPage();
    for (const [url, width, height] of [['/', 640, 360], ['/?full', 1280, 720]]) {
      const res = await page.goto(base + url, { timeout: partsLimitMs });
      assert.equal(res.status(), 200, url);
      assert.equal((await res.securityDetails())?.protocol, 'TLS 1.2', url);
      const body = await res.body();
      assert.ok(body.equals(readFileSync(camera.page)), `${url}: the camera's page`);
      const img = await shown(page);
      assert.deepEqual({ width: img.width, height: img.height }, { width, height }, url);
      assert.match(img.src, new RegExp(`^${base}/cgi-bin/framepusher`), `${url}: the stream over HTTPS`);
    }
  } finally {
    await browser.close();
  }
  await cameraFree(camera.con, 'the browser');
}

// A viewer who waits for each client below: its stream goes on.
function streaming(viewer) {
  return async (what) => {
    const seen = viewer.parts;
    await waitFor(() => viewer.parts >= seen + 3, partsLimitMs, `the viewer streaming ${what}`);
    assert.equal(viewer.bad, 0, `whole pictures ${what}`);
  };
}

// Each hostile client while the viewer who holds the camera streams: it
// streams during and after each; TLS 1.1 and CBC are refused, the AEAD
// suites agreed.
export async function hostileClients(camera) {
  const viewer = streamViewer({ port: camera.port, ca: readFileSync(camera.ca), name: camera.name,
    path: '/cgi-bin/framepusher', auth: camera.auth });
  const goesOn = streaming(viewer);
  try {
    await waitFor(() => viewer.parts >= 2, partsLimitMs, 'the viewer\'s first parts');
    assert.match(viewer.status, /^HTTP\/1\.[01] 200/);
    assert.equal(await programs(camera.con), 1, 'the viewer\'s program streams');
    const hello = await clientHello();
    for (const h of hostile) {
      const reply = rawClient(camera.port, h.bytes(hello), { end: !h.keepOpen, ms: freeLimitMs });
      await goesOn(`during ${h.what}`);
      assert.doesNotMatch((await reply).toString('latin1'), /HTTP\/1|ipcamera|<html/i, `${h.what}: nothing of the web server`);
      await goesOn(`after ${h.what}`);
    }
    const replies = crowd(camera.port, 200, hello, 2 * freeLimitMs);
    await goesOn('during 200 connections at once');
    assert.equal((await replies).length, 200);
    await goesOn('after 200 connections at once');
    assert.match(await camera.con.ok('cat /tmp/framepusher-tls.log'),
      /^framepusher-tls: \d+ connections at once on the HTTPS port: new ones are closed/m);
    for (const { args, agreed } of policy) {
      assert.equal(sClient(camera.port, camera.ca, args), agreed, args.join(' '));
      await goesOn(`after openssl s_client ${args.join(' ')}`);
    }
    assert.equal(viewer.closed, false);
  } finally {
    viewer.stop();
  }
  await cameraFree(camera.con, 'the viewer left');
}

// A viewer who stops reading after its first picture: the relay stalls, the
// program's own output deadline ends it, and the next viewer streams.
export async function stalledViewer(camera) {
  let stalled = false;
  const ca = readFileSync(camera.ca);
  const viewer = streamViewer({ port: camera.port, ca, name: camera.name, path: '/cgi-bin/framepusher?full',
    auth: camera.auth, onFirstPart: (v) => { v.socket.pause(); stalled = true; } });
  try {
    await waitFor(() => stalled, partsLimitMs, 'the stalling viewer\'s first part');
    assert.equal(await programs(camera.con), 1, 'the program streams');
    await cameraFree(camera.con, 'a viewer stopped reading');
  } finally {
    viewer.stop();
  }
  const next = streamViewer({ port: camera.port, ca, name: camera.name, path: '/cgi-bin/framepusher', auth: camera.auth });
  try {
    await waitFor(() => next.parts >= 2, partsLimitMs, 'the next viewer\'s parts');
  } finally {
    next.stop();
  }
  await cameraFree(camera.con, 'the next viewer left');
}
