// Starts a web server on a free loopback port, serving the framepusher binary
// of a build folder on the simulated camera, and offers small clients for the
// tests. The server is lighttpd with web/lighttpd.conf, or busybox httpd with
// the camera's release/httpd.conf (FP_WEB_SERVER=busybox, or the option).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, existsSync, readFileSync, writeFileSync, rmSync, openSync, closeSync } from 'node:fs';
import net from 'node:net';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const sourceRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.FP_BUILD_DIR ?? path.join(sourceRoot, 'build/host');

export const CRLF = '\r\n';
export const header = 'Content-Type: multipart/x-mixed-replace;boundary=ipcamera';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

function sh(script, env) {
  return execFileSync('bash', ['-c', script], { env: { ...process.env, ...env }, encoding: 'utf8' });
}

export const serverKind = process.env.FP_WEB_SERVER ?? 'lighttpd';

// busybox httpd gives its own environment to CGI programs and names them
// relative to cgi-bin/, so a script stands at the program's place: it sets the
// simulated camera for the program alone and keeps the program's full path as
// its name, by which the tests find it. `cgi(name, env)` gives the line that
// starts the program instead (the release test runs the armhf program under
// qemu-arm that way).
function writeWrapper(env, buildDir, cgi) {
  const target = `${env.FP_WWW}/cgi-bin/framepusher`;
  const q = (v) => `'${String(v).replaceAll("'", "'\\''")}'`;
  const exec = cgi ? cgi(target, env) : `exec -a ${q(target)} ${q(path.join(buildDir, 'framepusher'))}`;
  const lines = cgi ? [] : [
    `export LD_PRELOAD=${q(env.FP_PRELOAD)} CAMSIM_ROOT=${q(env.FP_CAMROOT)}`,
    `export CAMSIM_FPS=${q(env.FP_FPS)} CAMSIM_WIDTH=${q(env.FP_WIDTH)} CAMSIM_HEIGHT=${q(env.FP_HEIGHT)}`];
  rmSync(target, { force: true });
  writeFileSync(target, ['#!/bin/bash', ...lines, exec, ''].join('\n'), { mode: 0o755 });
}

function spawnServer(kind, env) {
  if (kind === 'lighttpd')
    return spawn('lighttpd', ['-D', '-f', path.join(sourceRoot, 'web/lighttpd.conf')],
      { env, stdio: ['ignore', 'inherit', 'inherit'] });
  // busybox httpd hands its standard error to the CGI programs.
  const err = openSync(path.join(env.FP_STATE, 'cgi-stderr.log'), 'a');
  const proc = spawn('busybox', ['httpd', '-f', '-p', `127.0.0.1:${env.FP_PORT}`, '-h', env.FP_WWW,
    '-c', path.join(sourceRoot, 'release/httpd.conf')], { env, stdio: ['ignore', 'inherit', err] });
  closeSync(err);
  return proc;
}

// One web server with its own state folder; stop() ends it and its CGI
// processes. `server` is 'lighttpd' or 'busybox'; `cgi`, see writeWrapper;
// `build`, the folder of the simulated camera and the tuning file.
export async function startServer(camera = {}, { server: kind = serverKind, cgi, build = buildDir } = {}) {
  const port = await freePort();
  const state = mkdtempSync(path.join(os.tmpdir(), 'fp-web-'));
  const env = {
    FP_SOURCE_ROOT: sourceRoot,
    CAMSIM_FPS: String(camera.fps ?? 25),
    CAMSIM_WIDTH: String(camera.width ?? 1280),
    CAMSIM_HEIGHT: String(camera.height ?? 720),
  };
  // webroot_make exports what the server configuration reads.
  const exported = sh(`. "${sourceRoot}/scripts/webroot.sh" && webroot_make "${build}" "${state}" ${port} && env -0`, env);
  const serverEnv = Object.fromEntries(exported.split('\0').filter(Boolean).map((kv) => {
    const i = kv.indexOf('='); return [kv.slice(0, i), kv.slice(i + 1)];
  }));
  if (kind === 'busybox' || cgi) writeWrapper(serverEnv, build, cgi);
  // The script sets the camera itself: nothing to preload into the shell.
  if (cgi) serverEnv.FP_PRELOAD = '';
  const proc = spawnServer(kind, serverEnv);
  const base = `http://127.0.0.1:${port}`;
  let up = false;
  for (let i = 0; i < 100 && !up && proc.exitCode === null; i++) {
    up = await canConnect(port);
    if (!up) await sleep(50);
  }
  if (!up) {
    // Never leave a server behind that the caller cannot stop.
    proc.kill('SIGKILL');
    throw new Error(`${kind} did not answer on port ${port} (state folder: ${state})`);
  }
  return {
    base, state, port, env: serverEnv, kind,
    lockPath: path.join(serverEnv.FP_CAMROOT, 'tmp/framepusher.pid'),
    cgiPids: () => cgiPids(serverEnv.FP_WWW),
    async stop() {
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.on('exit', r)));
      sh(`. "${sourceRoot}/scripts/webroot.sh" && webroot_stop`, serverEnv);
      rmSync(state, { recursive: true, force: true });
    },
  };
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

export function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// Resolves with the match when `pattern` appears in `text()`, the output of
// `child` so far; rejects when `name` (the child) ends first or the limit passes.
export function outputSays(child, text, pattern, ms, name) {
  return new Promise((resolve, reject) => {
    const check = () => { const m = pattern.exec(text()); if (m) { done(); resolve(m); } };
    const ended = () => { done(); reject(new Error(`${name} ended:\n${text()}`)); };
    const timer = setTimeout(() => { done(); reject(new Error(`no ${pattern} in ${ms} ms:\n${text()}`)); }, ms);
    const done = () => { clearTimeout(timer); child.stdout.off('data', check); child.stderr.off('data', check); child.off('exit', ended); };
    child.stdout.on('data', check);
    child.stderr.on('data', check);
    child.on('exit', ended);
    check();
  });
}

// The simulated camera's frame counter, read in the page off an <img> or a
// <video>: 32 squares at the top of the picture, most significant bit first,
// light for a one, `squarePx` wide (16 at full size, 8 at half size). Returns
// the picture's size and the counter, null where a square is neither clearly
// light nor clearly dark (not the camera's picture, or two frames blended).
// It runs in the page: page.evaluate(readFrameCounter, [selector, squarePx]).
export function readFrameCounter([selector, squarePx]) {
  const el = document.querySelector(selector);
  const width = el.videoWidth ?? el.naturalWidth, height = el.videoHeight ?? el.naturalHeight;
  const canvas = Object.assign(document.createElement('canvas'), { width: 32 * squarePx, height: squarePx });
  const g = canvas.getContext('2d');
  g.drawImage(el, 0, 0);
  let n = 0;
  for (let i = 0; i < 32 && n !== null; i++) {
    const [r] = g.getImageData(i * squarePx + squarePx / 2, squarePx / 2, 1, 1).data;
    n = r > 60 && r < 190 ? null : n * 2 + (r >= 190 ? 1 : 0);
  }
  return { n, width, height };
}

// Process ids of the CGI programs that this server started.
export function cgiPids(www) {
  try {
    return execFileSync('pgrep', ['-f', `^${www}/cgi-bin/framepusher`], { encoding: 'utf8' })
      .split('\n').filter(Boolean).map(Number);
  } catch { return []; }
}

// Splits a multipart body into complete parts; throws on any byte out of
// place. A body cut off by the reader ends the list without an error.
const partPrefix = '--ipcamera\r\nContent-Type: image/jpeg\r\nContent-Length: ';
export function parseParts(buf) {
  const parts = [];
  let pos = 0;
  while (pos < buf.length) {
    const rest = buf.subarray(pos, pos + partPrefix.length + 16).toString('latin1');
    const m = /^([0-9]+)\r\n\r\n/.exec(rest.slice(partPrefix.length));
    if (!rest.startsWith(partPrefix) || !m) {
      const cut = rest.length < partPrefix.length ? partPrefix.startsWith(rest)
        : rest.startsWith(partPrefix) && /^[0-9]*(\r(\n(\r)?)?)?$/.test(rest.slice(partPrefix.length));
      if (cut && pos + rest.length === buf.length) return parts;
      throw new Error(`part header expected at byte ${pos}: ${JSON.stringify(rest)}`);
    }
    if (m[1].length > 1 && m[1][0] === '0') throw new Error(`leading zero in length at byte ${pos}`);
    const len = Number(m[1]);
    const start = pos + partPrefix.length + m[0].length;
    if (start + len + 2 > buf.length) return parts;
    if (buf.subarray(start + len, start + len + 2).toString('latin1') !== CRLF)
      throw new Error(`CR LF expected after the body of part ${parts.length}`);
    parts.push(buf.subarray(start, start + len));
    pos = start + len + 2;
  }
  return parts;
}

// Reads a streaming response until `count` complete parts have arrived, then
// drops the connection. Resolves with the response headers, the parts and the
// time to the first part.
export function readParts(url, count, { timeoutMs = 20000 } = {}) {
  return new Promise((resolve, reject) => {
    const t0 = Date.now();
    let firstPartMs = null;
    const req = http.get(url, (res) => {
      const chunks = [];
      let total = 0;
      res.on('data', (d) => {
        chunks.push(d); total += d.length;
        const parts = parseParts(Buffer.concat(chunks, total));
        if (parts.length >= 1 && firstPartMs === null) firstPartMs = Date.now() - t0;
        if (parts.length >= count) {
          clearTimeout(timer);
          req.destroy();
          resolve({ status: res.statusCode, headers: res.headers, parts, firstPartMs });
        }
      });
      res.on('end', () => {
        clearTimeout(timer);
        resolve({ status: res.statusCode, headers: res.headers,
                  parts: parseParts(Buffer.concat(chunks, total)), firstPartMs, ended: true,
                  body: Buffer.concat(chunks, total) });
      });
    });
    const timer = setTimeout(() => { req.destroy(); reject(new Error(`no ${count} parts within ${timeoutMs} ms`)); }, timeoutMs);
    req.on('error', (e) => { if (!req.destroyed) reject(e); });
  });
}

export function jpegSize(buf) {
  // Walks the markers to the first start-of-frame.
  let i = 2;
  while (i + 9 < buf.length) {
    if (buf[i] !== 0xff) throw new Error('marker expected');
    const marker = buf[i + 1];
    const len = buf.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xc3) return { height: buf.readUInt16BE(i + 5), width: buf.readUInt16BE(i + 7) };
    i += 2 + len;
  }
  throw new Error('no start-of-frame');
}

export const haveBuild = () => existsSync(path.join(buildDir, 'framepusher')) && existsSync(path.join(buildDir, 'libcamsim.so'));
export { readFileSync };
