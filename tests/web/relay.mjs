// motion in front of the camera, for the relay tests and figures: starts
// Debian's motion on the camera file we ship (scripts/relay.sh), reads
// multipart streams of any boundary as they come, and reads the simulated
// camera's frame counter out of pictures that others have encoded again.
import { spawn, execFileSync } from 'node:child_process';
import { rmSync, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { buildDir, sourceRoot, freePort, sleep } from './harness.mjs';

// Waits for cond() (sync or async) until the deadline; the last answer.
export async function waitFor(cond, ms, stepMs = 50) {
  for (const t0 = Date.now(); Date.now() - t0 < ms; await sleep(stepMs)) if (await cond()) return true;
  return cond();
}

// motion with its run folder under the build folder; `movieSeconds` cuts
// recordings into short files so that a test finds a finished one.
export async function startMotion(server, { movieSeconds } = {}) {
  const port = await freePort();
  const run = path.join(buildDir, 'relay', `motion-${port}`);
  rmSync(run, { recursive: true, force: true });
  execFileSync('bash', ['-c', `. "${sourceRoot}/scripts/relay.sh" && relay_motion_conf "$@"`, 'relay',
    run, `127.0.0.1:${server.port}`, String(port), movieSeconds ? String(movieSeconds) : ''],
  { env: { ...process.env, FP_SOURCE_ROOT: sourceRoot } });
  const proc = spawn('motion', ['-n', '-c', path.join(run, 'motion.conf')], { stdio: 'ignore' });
  let spawnError = null;
  proc.on('error', (e) => { spawnError = e; });
  const streamUrl = `http://127.0.0.1:${port}/`;
  const motion = {
    run, port, streamUrl, proc,
    recordings: path.join(run, 'recordings'),
    log: () => { try { return readFileSync(path.join(run, 'motion.log'), 'utf8'); } catch { return ''; } },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const exited = new Promise((r) => proc.on('exit', r));
        proc.kill('SIGTERM');
        if (!await Promise.race([exited.then(() => true), sleep(10000).then(() => false)])) {
          proc.kill('SIGKILL');
          await exited;
        }
      }
      rmSync(run, { recursive: true, force: true });
    },
  };
  // Up once its stream sends a picture of the camera.
  const up = await waitFor(async () => {
    if (spawnError) throw new Error(`motion: ${spawnError.message} (apt-get install motion)`);
    if (proc.exitCode !== null) return true;
    const s = watchStream(streamUrl);
    const got = await waitFor(() => s.parts.length > 0 || s.error || s.ended, 3000);
    s.close();
    return got && s.parts.length > 0;
  }, 30000, 200);
  if (!up || proc.exitCode !== null) {
    const log = motion.log();
    await motion.stop();
    throw new Error(`motion did not stream on port ${port}:\n${log.split('\n').slice(-10).join('\n')}`);
  }
  return motion;
}

// Splits a multipart body (boundary `boundary`) into complete parts from
// `pos` on; throws on any byte out of place. Returns the parts and where the
// first incomplete one starts.
export function splitMultipart(buf, boundary, pos = 0) {
  const parts = [];
  const head = `--${boundary}\r\n`;
  for (;;) {
    // motion puts a blank line before some delimiters.
    while (buf.subarray(pos, pos + 2).toString('latin1') === '\r\n') pos += 2;
    if (buf.length - pos < head.length) return { parts, pos };
    const at = buf.subarray(pos, pos + head.length).toString('latin1');
    if (at !== head) throw new Error(`"${head.trim()}" expected at byte ${pos}: ${JSON.stringify(at)}`);
    const end = buf.indexOf('\r\n\r\n', pos + head.length, 'latin1');
    if (end < 0) return { parts, pos };
    const fields = buf.subarray(pos + head.length, end).toString('latin1').split('\r\n');
    const lenField = fields.find((f) => /^content-length:/i.test(f));
    if (!lenField) throw new Error(`part without Content-Length at byte ${pos}`);
    const len = Number(lenField.slice(lenField.indexOf(':') + 1).trim());
    if (!Number.isInteger(len) || len <= 0) throw new Error(`bad ${lenField}`);
    const start = end + 4;
    if (start + len + 2 > buf.length) return { parts, pos };
    if (buf.subarray(start + len, start + len + 2).toString('latin1') !== '\r\n')
      throw new Error(`CR LF expected after the body of the part at byte ${pos}`);
    parts.push(buf.subarray(start, start + len));
    pos = start + len + 2;
  }
}

// A viewer that keeps reading a multipart stream; every complete part is
// kept with its arrival time (ms since the epoch). close() lets go.
export function watchStream(url) {
  const s = { parts: [], status: null, ended: false, error: null, bytes: 0 };
  let buf = Buffer.alloc(0);
  let boundary = null;
  const req = http.get(url, (res) => {
    s.status = res.statusCode;
    boundary = /boundary="?([^";]+)"?/.exec(res.headers['content-type'] ?? '')?.[1] ?? null;
    res.on('data', (d) => {
      s.bytes += d.length;
      if (!boundary) return;
      buf = Buffer.concat([buf, d]);
      try {
        const { parts, pos } = splitMultipart(buf, boundary);
        const t = Date.now();
        for (const jpeg of parts) s.parts.push({ t, jpeg });
        buf = buf.subarray(pos);
      } catch (e) {
        s.error = e; req.destroy();
      }
    });
    res.on('end', () => { s.ended = true; });
    res.on('error', () => { s.ended = true; });
  });
  req.on('socket', (sock) => sock.on('connect', () => { s.localPort = sock.localPort; }));
  req.on('error', (e) => { if (!s.closed) s.error = e; });
  s.close = () => { s.closed = true; req.destroy(); };
  return s;
}

// Decodes each JPEG with ffmpeg (any damage fails it) and reads the frame
// counter band of the simulated camera at half size (8 x 8 squares along the
// top): one counter per picture, null where the band is not there (a picture
// that is not the camera's).
export function frameCounters(jpegs) {
  if (jpegs.length === 0) return [];
  const raw = execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-xerror', '-err_detect', 'explode',
    '-f', 'jpeg_pipe', '-i', 'pipe:0', '-fps_mode', 'passthrough',
    '-vf', 'crop=256:8:0:0', '-pix_fmt', 'gray', '-f', 'rawvideo', 'pipe:1'],
  { input: Buffer.concat(jpegs), maxBuffer: 1 << 28 });
  const frame = 256 * 8;
  if (raw.length !== jpegs.length * frame)
    throw new Error(`ffmpeg decoded ${raw.length / frame} of ${jpegs.length} pictures`);
  const counters = [];
  for (let f = 0; f < jpegs.length; f++) {
    let n = 0;
    for (let bit = 0; bit < 32 && n !== null; bit++) {
      let sum = 0;
      for (let y = 2; y < 6; y++) for (let x = bit * 8 + 2; x < bit * 8 + 6; x++) sum += raw[f * frame + y * 256 + x];
      const mean = sum / 16;
      n = mean > 60 && mean < 190 ? null : n * 2 + (mean >= 190 ? 1 : 0);
    }
    counters.push(n);
  }
  return counters;
}

// The frame counters of a viewer's pictures so far, decoding only the new ones.
export function countersOf(v) {
  v.counters ??= [];
  if (v.counters.length < v.parts.length)
    v.counters.push(...frameCounters(v.parts.slice(v.counters.length).map((p) => p.jpeg)));
  return v.counters;
}

// CPU seconds (user + system) that a process has used so far.
export function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;  // utime, stime in clock ticks (USER_HZ 100)
}
