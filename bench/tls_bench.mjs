// The HTTPS front's cost (scripts/bench.sh tls): the released front
// (ARMv5TE, static) under qemu-arm on an ARM926 core (no NEON, no AES
// instructions) before busybox httpd: CPU time per handshake and per MB
// relayed with each cipher, beside the program's own CPU time per picture
// under the same emulator in the same run, so that only ratios are read
// (an emulator's seconds are not a camera's); and the memory each
// connection holds, in the host build (x86-64: 64-bit pointers, so an upper
// bound for the camera; under the emulator its own pages would count).
//   node bench/tls_bench.mjs ARMEL_RELEASE_DIR HOST_BUILD_DIR
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync, mkdirSync, copyFileSync } from 'node:fs';
import tls from 'node:tls';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [armel, host] = process.argv.slice(2).map((d) => path.resolve(d));
const scratch = mkdtempSync(path.join(os.tmpdir(), 'fp-tls-bench-'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const children = [];
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); rmSync(scratch, { recursive: true, force: true }); });
const hz = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const core = ['-cpu', 'arm926'];

async function freePort() {
  return new Promise((resolve) => { const s = net.createServer(); s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); }); });
}
// CPU seconds of a process, itself and its reaped children.
function cpu(pid, withChildren = true) {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').slice(readFileSync(`/proc/${pid}/stat`, 'utf8').lastIndexOf(')') + 2).split(' ');
  const own = Number(f[11]) + Number(f[12]), reaped = Number(f[13]) + Number(f[14]);
  return (own + (withChildren ? reaped : 0)) / hz;
}
async function until(cond, ms, what) {
  for (const t0 = Date.now(); Date.now() - t0 < ms; await sleep(50)) if (cond()) return;
  throw new Error(`${what}: not within ${ms} ms`);
}

// Key, certificate and the files busybox httpd serves.
const cert = path.join(scratch, 'cert.pem'), key = path.join(scratch, 'key.pem');
execFileSync(path.join(host, 'framepusher-tls'), ['--make-key', key, '--make-cert', cert, '--name', '127.0.0.1']);
const www = path.join(scratch, 'www');
mkdirSync(www);
const mb = 16;
writeFileSync(path.join(www, 'big'), Buffer.alloc(mb << 20, 7));
writeFileSync(path.join(www, 'small'), 'x');
const httpdPort = await freePort();
const httpd = spawn('busybox', ['httpd', '-f', '-p', `127.0.0.1:${httpdPort}`, '-h', www], { stdio: 'ignore' });
children.push(httpd);

async function startFront(cmd, args) {
  const port = await freePort();
  const p = spawn(cmd, [...args, '--listen', `127.0.0.1:${port}`, '--to', `127.0.0.1:${httpdPort}`, '--cert', cert, '--key', key,
    '--max', '64', '--idle-seconds', '600'], { stdio: ['ignore', 'ignore', 'pipe'] });
  children.push(p);
  let log = '';
  p.stderr.on('data', (d) => { log += d; });
  await until(() => /HTTPS on/.test(log), 30000, 'the front');
  return { port, proc: p };
}
const curl = (port, file, cipher) => {
  const r = spawnSync('curl', ['-sS', '--cacert', cert, '--ciphers', cipher, '-o', '/dev/null', `https://127.0.0.1:${port}/${file}`]);
  if (r.status !== 0) throw new Error(r.stderr.toString());
};

// 1. Handshakes and relay, under the emulator.
const front = await startFront('qemu-arm', [...core, path.join(armel, 'framepusher-tls')]);
const handshakes = 20;
let t0 = cpu(front.proc.pid);
for (let i = 0; i < handshakes; i++) curl(front.port, 'small', 'ECDHE-ECDSA-CHACHA20-POLY1305');
const perHandshake = (cpu(front.proc.pid) - t0) / handshakes;
const relay = {};
for (const cipher of ['ECDHE-ECDSA-CHACHA20-POLY1305', 'ECDHE-ECDSA-AES128-GCM-SHA256']) {
  t0 = cpu(front.proc.pid);
  for (let i = 0; i < 2; i++) curl(front.port, 'big', cipher);
  relay[cipher] = (cpu(front.proc.pid) - t0 - 2 * perHandshake) / (2 * mb);
}

// 2. The program's own CPU per picture, the same core and emulator.
const camera = path.join(scratch, 'camera');
mkdirSync(path.join(camera, 'tmp'), { recursive: true });
mkdirSync(path.join(camera, 'usr/local'), { recursive: true });
copyFileSync(path.join(armel, 'isp_sc1346.conf'), path.join(camera, 'usr/local/isp_sc1346.conf'));
async function pictures(query, count) {
  const p = spawn('qemu-arm', [...core, '-L', '/usr/arm-linux-gnueabi', '-E', `LD_PRELOAD=${path.join(armel, 'libcamsim.so')}`,
    '-E', `CAMSIM_ROOT=${camera}`, '-E', 'CAMSIM_FPS=0', '-E', 'CAMSIM_WIDTH=1280', '-E', 'CAMSIM_HEIGHT=720', '-E', `QUERY_STRING=${query}`, path.join(armel, 'framepusher')],
  { stdio: ['ignore', 'pipe', 'ignore'] });
  children.push(p);
  let bytes = 0, parts = 0, start = null;
  p.stdout.on('data', (d) => { bytes += d.length; parts += d.toString('latin1').split('--ipcamera').length - 1; });
  await until(() => parts >= 2, 120000, 'the first pictures');
  start = { cpu: cpu(p.pid, false), bytes, parts };
  await until(() => parts >= start.parts + count, 300000, `${count} pictures`);
  const out = { cpu: (cpu(p.pid, false) - start.cpu) / (parts - start.parts), bytes: (bytes - start.bytes) / (parts - start.parts) };
  p.kill('SIGKILL');
  await until(() => p.exitCode !== null || p.signalCode, 10000, 'the program ending');
  return out;
}
const sizes = { half: await pictures('', 20), full: await pictures('full', 10) };

// 3. Memory per connection: connections past the handshake, held open.
async function memory(cmd, args, n) {
  const f = await startFront(cmd, args);
  const held = [];
  for (let i = 0; i < n; i++)
    held.push(await new Promise((resolve, reject) => {
      const s = tls.connect({ host: '127.0.0.1', port: f.port, ca: readFileSync(cert) }, () => resolve(s));
      s.on('error', reject);
    }));
  await sleep(500);
  const kids = execFileSync('pgrep', ['-P', String(f.proc.pid)], { encoding: 'utf8' }).split('\n').filter(Boolean);
  const dirty = (pid) => Number(/Private_Dirty:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]);
  const perChild = kids.map(dirty).reduce((a, b) => a + b, 0) / kids.length;
  const parent = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${f.proc.pid}/status`, 'utf8'))[1]);
  for (const s of held) s.destroy();
  f.proc.kill('SIGTERM');
  return { perChild, parent, count: kids.length };
}
const native = await memory(path.join(host, 'framepusher-tls'), [], 16);

const ms = (s) => (s * 1000).toFixed(1);
console.log('| the front under qemu-arm, ARM926 core | CPU time | share |');
console.log('|---|--:|--:|');
console.log(`| one handshake (ECDHE x25519, ECDSA P-256) | ${ms(perHandshake)} ms | ${(perHandshake / sizes.half.cpu).toFixed(2)} half-size pictures' time |`);
for (const [cipher, perMb] of Object.entries(relay))
  for (const [size, p] of Object.entries(sizes))
    console.log(`| relay, ${cipher}, ${size} size (${(p.bytes / 1024).toFixed(0)} KiB a picture) | ${ms(perMb * p.bytes / (1 << 20))} ms a picture, ${ms(perMb)} ms a MiB | ${(100 * perMb * p.bytes / (1 << 20) / p.cpu).toFixed(1)} % of the program's ${ms(p.cpu)} ms a picture |`);
console.log();
console.log('| memory | per connection (private, written) | the listening process |');
console.log('|---|--:|--:|');
console.log(`| host build, x86-64, ${native.count} connections | ${native.perChild.toFixed(0)} KiB | ${native.parent} KiB resident |`);
console.log(`| at the default maximum, 16 connections on the HTTPS port | ${(16 * native.perChild / 1024).toFixed(1)} MiB | |`);
process.exit(0);
