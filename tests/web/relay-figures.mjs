// Figures of the two roads to many viewers, from one run (scripts/relay-figures.sh):
// motion in front of the camera at 1, 5 and 20 viewers (pictures per second
// each viewer gets, the delay motion adds, motion's CPU per viewer), and HLS
// (segment length, delay behind the live picture, the transcoder's CPU).
// Delays come from the simulated camera's frame counter: a small proxy in
// front of the camera notes when each frame leaves it, and the same frame is
// found again, by its counter, in motion's pictures, in the HLS segments and
// in the browser's video.
// Usage: node tests/web/relay-figures.mjs [SECONDS]   (per figure, default 10)
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startServer, freePort, sleep, sourceRoot, readFrameCounter } from './harness.mjs';
import { startMotion, watchStream, splitMultipart, frameCounters, cpuSeconds, waitFor } from './relay.mjs';

const seconds = Number(process.argv[2] ?? 10);
if (!(seconds >= 2 && seconds <= 600)) {
  console.error('relay-figures: SECONDS from 2 to 600');
  process.exit(2);
}

// A pass-through proxy in front of the camera that notes, for every frame
// counter, when its part passed. Counters start again with every camera
// process: the notes are those of the latest connection.
async function startProxy(upstream) {
  let seen = new Map();
  const pending = [];
  const server = http.createServer((req, res) => {
    const up = http.get(upstream + req.url, (r) => {
      res.writeHead(r.statusCode, r.headers);
      const notes = new Map();
      if (r.statusCode === 200) seen = notes;
      let buf = Buffer.alloc(0);
      r.on('data', (d) => {
        res.write(d);
        buf = Buffer.concat([buf, d]);
        const { parts, pos } = splitMultipart(buf, 'ipcamera');
        const t = Date.now();
        for (const jpeg of parts) pending.push({ t, jpeg, notes });
        buf = buf.subarray(pos);
      });
      r.on('end', () => res.end());
    });
    up.on('error', () => res.destroy());
    req.on('close', () => up.destroy());
  });
  const port = await freePort();
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return {
    port,
    // Counter -> time its frame left the camera (decoded on demand).
    times() {
      const batch = pending.splice(0);
      frameCounters(batch.map((p) => p.jpeg)).forEach((c, i) => {
        const { notes, t } = batch[i];
        if (c !== null && !notes.has(c)) notes.set(c, t);
      });
      return seen;
    },
    close: () => { server.closeAllConnections(); server.close(); },
  };
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : NaN; };
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
const f0 = (x) => (Number.isFinite(x) ? x.toFixed(0) : '-');

// CPU per cent of a process over a window.
async function cpuOver(pids, ms) {
  const a = pids.map(cpuSeconds);
  const t0 = Date.now();
  await sleep(ms);
  const wall = (Date.now() - t0) / 1000;
  return pids.map((p, i) => (100 * (cpuSeconds(p) - a[i])) / wall);
}

// Delay of each viewer's pictures behind the camera: its first sight of a
// counter against the moment that frame passed the proxy.
function delays(viewers, times) {
  const out = [];
  for (const v of viewers) {
    const counters = frameCounters(v.parts.map((p) => p.jpeg));
    const first = new Set();
    counters.forEach((c, i) => {
      if (c === null || first.has(c) || !times.has(c)) return;
      first.add(c);
      out.push(v.parts[i].t - times.get(c));
    });
  }
  return out;
}

async function motionFigures(server, proxy) {
  const motion = await startMotion({ base: `http://127.0.0.1:${proxy.port}`, port: proxy.port });
  const rows = [];
  try {
    await sleep(3000);
    const camera = () => server.cgiPids()[0];
    const [idle] = await cpuOver([motion.proc.pid], seconds * 1000);
    for (const n of [1, 5, 20]) {
      const vs = Array.from({ length: n }, () => watchStream(motion.streamUrl));
      await waitFor(() => vs.every((v) => v.parts.length > 0), 10000);
      await sleep(2000);
      vs.forEach((v) => { v.parts.length = 0; });
      const t0 = Date.now();
      const [cpu, fpCpu] = await cpuOver([motion.proc.pid, camera()], seconds * 1000);
      const wall = (Date.now() - t0) / 1000;
      vs.forEach((v) => v.close());
      const fps = vs.map((v) => v.parts.length / wall);
      const d = delays(vs, proxy.times());
      rows.push({ n, fps, delay: median(d), cpu, perViewer: (cpu - idle) / n, fpCpu });
    }
    return { idle, rows };
  } finally { await motion.stop(); }
}

async function hlsFigures(server, proxy) {
  const dir = path.join(server.env.FP_WWW, 'hls');
  mkdirSync(dir);
  execFileSync('bash', ['-c', `. "${sourceRoot}/scripts/relay.sh" && relay_hls_page "$1"`, 'relay', dir],
    { env: { ...process.env, FP_SOURCE_ROOT: sourceRoot } });
  const segment = 2;
  const hls = spawn(path.join(sourceRoot, 'release/hls.sh'), ['--segment', String(segment),
    `http://127.0.0.1:${proxy.port}/cgi-bin/framepusher`, dir], { detached: true, stdio: 'ignore' });
  const playlist = () => { try { return readFileSync(path.join(dir, 'live.m3u8'), 'utf8'); } catch { return ''; } };
  try {
    // When each segment is listed, and the counter of its first frame.
    const listedAt = new Map();
    const watchList = setInterval(() => {
      for (const s of playlist().split('\n').filter((l) => l.endsWith('.ts')))
        if (!listedAt.has(s)) listedAt.set(s, Date.now());
    }, 20);
    await waitFor(() => listedAt.size >= 2, 60000);
    const ffmpeg = Number(execFileSync('pgrep', ['-P', String(hls.pid), 'ffmpeg'], { encoding: 'utf8' }).trim());
    const [cpu, fpCpu] = await cpuOver([ffmpeg, server.cgiPids()[0]], seconds * 1000);

    // The player: Chromium on the page, reading the counter off its video.
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required'] });
    const playerDelays = [];
    try {
      const page = await browser.newPage();
      await page.goto(`${server.base}/hls/hls.html`);
      await page.waitForFunction(() => document.getElementById('state').textContent === 'playing', null, { timeout: 60000 });
      for (const t0 = Date.now(); Date.now() - t0 < seconds * 1000; await sleep(250)) {
        const { n: c } = await page.evaluate(readFrameCounter, ['#video', 8]);
        const seen = Date.now();
        const times = proxy.times();
        if (c !== null && times.has(c)) playerDelays.push(seen - times.get(c));
      }
    } finally { await browser.close(); }
    clearInterval(watchList);

    // Segment lengths and the delay of each segment's first frame to its listing.
    const text = playlist();
    const lengths = [...text.matchAll(/#EXTINF:([0-9.]+)/g)].map((m) => Number(m[1]));
    const times = proxy.times();
    const listDelays = [];
    for (const [s, t] of listedAt) {
      if (!existsSync(path.join(dir, s))) continue;
      const first = execFileSync('ffmpeg', ['-v', 'error', '-i', path.join(dir, s), '-frames:v', '1', '-f', 'image2pipe',
        '-c:v', 'mjpeg', '-q:v', '2', 'pipe:1']);
      const [c] = frameCounters([first]);
      if (c !== null && times.has(c)) listDelays.push(t - times.get(c));
    }
    return { segment, lengths, listDelay: median(listDelays), playerDelay: median(playerDelays), cpu, fpCpu };
  } finally {
    process.kill(-hls.pid, 'SIGTERM');
    await sleep(500);
  }
}

const server = await startServer({ width: 1280, height: 720 });
const proxy = await startProxy(server.base);
try {
  const m = await motionFigures(server, proxy);
  await waitFor(() => server.cgiPids().length === 0, 15000);
  const h = await hlsFigures(server, proxy);
  console.log(`\nCamera: simulated, 1280 x 720 at 25 frames/s, the half-size stream (640 x 360); ${seconds} s per figure.`);
  console.log(`\nmotion in front of the camera (idle, no viewer: ${f1(m.idle)} % CPU):\n`);
  console.log('| viewers | pictures/s per viewer (min / median / max) | delay motion adds, ms (median) | motion CPU % | motion CPU % per viewer | framepusher CPU % |');
  console.log('|--:|---|--:|--:|--:|--:|');
  for (const r of m.rows)
    console.log(`| ${r.n} | ${f1(Math.min(...r.fps))} / ${f1(median(r.fps))} / ${f1(Math.max(...r.fps))} | ${f0(r.delay)} | ${f1(r.cpu)} | ${f1(r.perViewer)} | ${f1(r.fpCpu)} |`);
  console.log(`\nHLS (release/hls.sh --segment ${h.segment}, libx264 veryfast):\n`);
  console.log('| segment length, s (median of the playlist) | first frame of a segment to its listing, ms | delay of the picture in Chromium (hls.js), ms | ffmpeg CPU % per stream | framepusher CPU % |');
  console.log('|--:|--:|--:|--:|--:|');
  console.log(`| ${f1(median(h.lengths))} | ${f0(h.listDelay)} | ${f0(h.playerDelay)} | ${f1(h.cpu)} | ${f1(h.fpCpu)} |`);
} finally {
  proxy.close();
  await server.stop();
}
