// Many viewers through motion: lighttpd runs the program on the simulated
// camera, Debian's motion (on release/motion-camera.conf) is its one viewer
// and serves its own stream to ours, and records.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startServer, jpegSize, sleep, sourceRoot } from './harness.mjs';
import { startMotion, watchStream, frameCounters, countersOf, waitFor } from './relay.mjs';

const run = promisify(execFile);
const viewerCount = 5;
let server, motion;

before(async () => {
  server = await startServer({ width: 1280, height: 720 });
  motion = await startMotion(server, { movieSeconds: 2 });
});
after(async () => { await motion?.stop(); await server?.stop(); });

// The process that holds the camera: the live id in the lock file.
function holder() {
  try {
    const pid = Number(readFileSync(server.lockPath, 'utf8'));
    return pid > 0 && existsSync(`/proc/${pid}`) ? pid : null;
  } catch { return null; }
}

// lighttpd tells each CGI program its client's port; motion's is not ours.
function clientPort(pid) {
  try {
    const env = readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
    return Number(env.find((e) => e.startsWith('REMOTE_PORT='))?.slice(12));
  } catch { return null; }
}

const viewers = () => Array.from({ length: viewerCount }, () => watchStream(motion.streamUrl));
const closeAll = (vs) => vs.forEach((v) => v.close());

// Every viewer still connected, reading motion's stream without a fault.
function assertGoingOn(vs, when) {
  vs.forEach((v, i) => {
    assert.equal(v.error, null, `viewer ${i} ${when}: ${v.error}`);
    assert.equal(v.ended, false, `viewer ${i}'s stream ended ${when}`);
    assert.equal(v.status, 200);
  });
}

// Time from `since` to the first picture that a new camera process took: its
// frame counter starts again from 0, below the last one seen before, and goes
// up (motion repeats its last picture while the camera is away).
function resumedAfter(v, since, lastBefore) {
  const c = countersOf(v);
  const fresh = (k) => c[k] !== null && c[k] < lastBefore;
  const i = c.findIndex((n, k) => v.parts[k].t >= since && k > 0 && fresh(k) && n !== c[k - 1]
    && c.slice(k + 1, k + 10).some((m, j) => fresh(k + 1 + j) && m > n));
  return i < 0 ? null : v.parts[i].t - since;
}

// Waits until new pictures have reached every viewer; the times, in ms.
async function resumed(vs, since, lastBefore) {
  let times = [];
  await waitFor(() => (times = vs.map((v) => resumedAfter(v, since, lastBefore))).every((ms) => ms !== null), 30000, 500);
  assertGoingOn(vs, 'through the gap');
  assert.ok(times.every((ms) => ms !== null), `new pictures reached every viewer: ${times}`);
  return times;
}

async function partsSoFar(vs, n, ms) {
  assert.ok(await waitFor(() => vs.every((v) => v.parts.length >= n || v.error || v.ended), ms),
    `parts per viewer: ${vs.map((v) => v.parts.length)}`);
  assertGoingOn(vs, 'while waiting for parts');
}

const lastCounter = (vs) => Math.max(...vs.flatMap((v) => countersOf(v).filter((c) => c !== null)));

test('five viewers of motion at once each get whole pictures of the camera, from one program', async () => {
  const vs = viewers();
  const samples = [];
  try {
    for (const t0 = Date.now(); Date.now() - t0 < 4000; await sleep(100))
      samples.push({ pids: server.cgiPids(), holder: holder() });
    await partsSoFar(vs, 5, 10000);
  } finally { closeAll(vs); }
  for (const s of samples) {
    assert.equal(s.pids.length, 1, `framepusher processes: ${s.pids}`);
    assert.equal(s.holder, s.pids[0], 'the one program holds the camera');
  }
  vs.forEach((v, i) => {
    const jpegs = v.parts.map((p) => p.jpeg);
    for (const j of jpegs) assert.deepEqual(jpegSize(j), { width: 640, height: 360 });
    const counters = frameCounters(jpegs);  // decodes every picture
    assert.ok(counters.every((c) => c !== null), `viewer ${i}: pictures without the camera's band`);
    assert.ok(counters.every((c, k) => k === 0 || c >= counters[k - 1]), `viewer ${i}: ${counters}`);
    assert.ok(counters.at(-1) > counters[0], `viewer ${i}: the picture does not move: ${counters}`);
  });
});

test('the demo page in relay mode shows motion\'s stream, says so, and leaves the camera to motion', async () => {
  execFileSync('bash', ['-c', `. "${sourceRoot}/scripts/relay.sh" && relay_page "$@"`, 'relay',
    server.env.FP_WWW, motion.streamUrl], { env: { ...process.env, FP_SOURCE_ROOT: sourceRoot } });
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'] });
  try {
    const context = await browser.newContext();
    // Two tabs, as a newcomer opens them: both play.
    const tabs = [await context.newPage(), await context.newPage()];
    for (const tab of tabs) {
      await tab.goto(server.base + '/');
      await tab.waitForFunction(() => document.querySelector('#stream')?.naturalWidth > 0, null, { timeout: 15000 });
      assert.equal(await tab.getAttribute('#stream', 'src'), motion.streamUrl);
      assert.equal(await tab.evaluate(() => document.querySelector('#stream').naturalWidth), 640);
      assert.match(await tab.textContent('#mode'), new RegExp(`^Through motion.*${motion.streamUrl}$`));
      assert.equal(await tab.isVisible('#busy'), false);
    }
    assert.equal(server.cgiPids().length, 1);
  } finally { await browser.close(); }
});

test('the camera restarting: motion takes it up again by itself and the viewers go on', async (t) => {
  const vs = viewers();
  try {
    await partsSoFar(vs, 3, 10000);
    const [old] = server.cgiPids();
    const lastBefore = lastCounter(vs);
    assert.ok(lastBefore > 50, 'the old program ran long enough to tell its pictures from a new one\'s');
    const since = Date.now();
    process.kill(old, 'SIGKILL');
    assert.ok(await waitFor(() => { const h = holder(); return h !== null && h !== old; }, 30000),
      'motion opened the camera again');
    const times = await resumed(vs, since, lastBefore);
    t.diagnostic(`camera killed -> new pictures at the viewers after ${times.join(', ')} ms`);
    assert.ok(await waitFor(() => server.cgiPids().length === 1, 10000), `${server.cgiPids()}`);
  } finally { closeAll(vs); }
});

test('the camera busy with another viewer for a while: motion waits it out and the viewers go on', async (t) => {
  const vs = viewers();
  let direct = null;
  try {
    await partsSoFar(vs, 3, 10000);
    const lastBefore = lastCounter(vs);
    assert.ok(lastBefore > 50);
    const refusals = () => (readFileSync(path.join(server.state, 'cgi-stderr.log'), 'utf8')
      .match(/couldn't obtain lock/g) ?? []).length;
    const refusedBefore = refusals();
    // Another viewer waits for the camera while motion's program is ended;
    // motion's own new request can come first, so end motion's until ours has it.
    const ours = () => direct?.localPort && clientPort(holder()) === direct.localPort;
    assert.ok(await waitFor(async () => {
      if (!direct || direct.ended || direct.error) {
        direct?.close();
        direct = watchStream(`${server.base}/cgi-bin/framepusher`);
        await sleep(300);
      }
      const h = holder();
      if (h && !ours()) process.kill(h, 'SIGKILL');
      await waitFor(() => direct.parts.length > 0 || direct.ended, 1500);
      return direct.parts.length > 0;
    }, 30000, 0), 'the other viewer got the camera');
    // Longer than a program waits for the camera: motion is refused at least once.
    await sleep(7000);
    assert.ok(refusals() > refusedBefore, 'motion asked for the camera while it was busy');
    assertGoingOn(vs, 'while the camera was busy');
    const since = Date.now();
    direct.close();
    assert.ok(await waitFor(() => { const h = holder(); return h !== null && !ours(); }, 30000),
      'motion opened the camera again');
    const times = await resumed(vs, since, lastBefore);
    t.diagnostic(`camera free again -> new pictures at the viewers after ${times.join(', ')} ms`);
    assert.ok(await waitFor(() => server.cgiPids().length === 1, 10000), `${server.cgiPids()}`);
  } finally { closeAll(vs); direct?.close(); }
});

test('motion records what moves: a finished recording that ffprobe reads at the camera size', async () => {
  const files = () => readdirSync(motion.recordings).filter((f) => f.endsWith('.mkv'))
    .map((f) => path.join(motion.recordings, f)).sort((a, b) => statSync(a).mtimeMs - statSync(b).mtimeMs);
  // The newest file is being written; an older one is finished.
  assert.ok(await waitFor(() => files().length >= 2, 30000), `recordings: ${files()}`);
  const done = files().slice(0, -1).sort((a, b) => statSync(b).size - statSync(a).size)[0];
  assert.match(motion.log(), new RegExp(`Writing movie to file: ${done.replaceAll('.', '\\.')}`));
  const { stdout } = await run('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0',
    '-show_entries', 'stream=codec_name,width,height,nb_read_frames', '-of', 'json', done], { timeout: 30000 });
  const [s] = JSON.parse(stdout).streams;
  assert.equal(s.codec_name, 'h264');
  assert.deepEqual([s.width, s.height], [640, 360]);
  assert.ok(Number(s.nb_read_frames) >= 5, `${s.nb_read_frames} frames in ${done}`);
});
