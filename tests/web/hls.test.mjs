// The camera for a crowd: release/hls.sh turns the camera's stream (lighttpd
// running the program on the simulated camera) into HLS in a folder that the
// same lighttpd serves, and Chromium plays it on web/hls.html with hls.js.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startServer, sourceRoot, sleep, readFrameCounter } from './harness.mjs';
import { waitFor } from './relay.mjs';

const run = promisify(execFile);
const artifacts = process.env.FP_ARTIFACTS ?? path.join(sourceRoot, 'build/artifacts');
const script = path.join(sourceRoot, 'release/hls.sh');
let server, hls, dir;

before(async () => {
  server = await startServer({ width: 1280, height: 720 });
  dir = path.join(server.env.FP_WWW, 'hls');
  mkdirSync(dir);
  execFileSync('bash', ['-c', `. "${sourceRoot}/scripts/relay.sh" && relay_hls_page "$1"`, 'relay', dir],
    { env: { ...process.env, FP_SOURCE_ROOT: sourceRoot } });
  // Its own process group: stopping it must also stop its ffmpeg.
  hls = spawn(script, ['--segment', '1', `${server.base}/cgi-bin/framepusher`, dir],
    { detached: true, stdio: ['ignore', 'inherit', 'inherit'] });
});
after(async () => {
  if (hls?.exitCode === null) {
    const exited = new Promise((r) => hls.on('exit', r));
    process.kill(-hls.pid, 'SIGTERM');
    if (!await Promise.race([exited.then(() => true), sleep(5000)])) process.kill(-hls.pid, 'SIGKILL');
  }
  await server?.stop();
});

const listed = () => {
  try {
    return readFileSync(path.join(dir, 'live.m3u8'), 'utf8').split('\n').filter((l) => l.endsWith('.ts'));
  } catch { return []; }
};

test('the script checks its arguments', async () => {
  const cases = [
    [[], /expected CAMERA_URL and DIR/],
    [['http://127.0.0.1:1/x'], /expected CAMERA_URL and DIR/],
    [['ftp://camera/x', '/tmp'], /bad CAMERA_URL/],
    [['http://127.0.0.1:1/x', '/nonexistent/folder'], /not a writable folder/],
    [['--segment', '0', 'http://127.0.0.1:1/x', '/tmp'], /bad --segment/],
    [['--fps', 'many', 'http://127.0.0.1:1/x', '/tmp'], /bad --fps/],
    [['--segment'], /--segment needs a value/],
    [['--bitrate', '1', 'http://127.0.0.1:1/x', '/tmp'], /unknown option/],
  ];
  for (const [args, message] of cases) {
    const e = await run(script, args, { timeout: 10000 }).then(() => null, (err) => err);
    assert.ok(e, `${args.join(' ')}: accepted`);
    assert.equal(e.code, 2, `${args.join(' ')}: status ${e.code}`);
    assert.match(e.stderr, message, args.join(' '));
  }
  const { stdout } = await run(script, ['--help']);
  assert.match(stdout, /^Usage: release\/hls\.sh /m);
});

test('the playlist lists at least three segments, which ffprobe reads as H.264 at the camera size', async () => {
  assert.ok(await waitFor(() => listed().length >= 3 && listed().every((s) => existsSync(path.join(dir, s))), 60000, 200),
    `playlist: ${listed()}`);
  for (const segment of listed().slice(0, 3)) {
    const { stdout } = await run('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0',
      '-show_entries', 'stream=codec_name,width,height,nb_read_frames', '-of', 'json',
      path.join(dir, segment)], { timeout: 30000 });
    const [s] = JSON.parse(stdout).streams;
    assert.deepEqual([s.codec_name, s.width, s.height], ['h264', 640, 360], segment);
    assert.ok(Number(s.nb_read_frames) >= 1, `${segment}: no frames`);
  }
});

test('Chromium plays the page: the camera\'s picture, moving', async () => {
  assert.ok(await waitFor(() => listed().length >= 3, 60000, 200));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  try {
    const page = await browser.newPage();
    await page.goto(`${server.base}/hls/hls.html`);
    await page.waitForFunction(() => document.getElementById('state').textContent === 'playing', null, { timeout: 60000 });
    // The simulated camera's frame counter, read off the video (8 px squares
    // at half size): a picture of the camera, and a later one.
    const counter = () => page.evaluate(readFrameCounter, ['#video', 8]);
    const first = await counter();
    assert.notEqual(first.n, null, 'the video shows the camera\'s counter band');
    assert.deepEqual([first.width, first.height], [640, 360]);
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'hls-page.png') });
    assert.ok(await waitFor(async () => (await counter()).n > first.n, 15000, 250),
      `the counter stays at ${first.n}`);
  } finally {
    await browser.close();
  }
});

test('a camera restart: the script reads the camera again and the playlist goes on after a gap mark', async () => {
  assert.ok(await waitFor(() => server.cgiPids().length === 1, 30000), `${server.cgiPids()}`);
  const [camera] = server.cgiPids();
  process.kill(camera, 'SIGKILL');
  const after = () => {
    try {
      const text = readFileSync(path.join(dir, 'live.m3u8'), 'utf8');
      const gap = text.lastIndexOf('#EXT-X-DISCONTINUITY');
      return gap < 0 ? [] : text.slice(gap).split('\n').filter((l) => l.endsWith('.ts'));
    } catch { return []; }
  };
  assert.ok(await waitFor(() => after().length >= 2, 60000, 200), `playlist after the gap: ${after()}`);
  assert.ok(server.cgiPids().length === 1 && server.cgiPids()[0] !== camera, 'a new program holds the camera');
});
