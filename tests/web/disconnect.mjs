// Viewers in a row through the real web server (lighttpd with
// web/lighttpd.conf, the program on the simulated camera at 25 frames per
// second): each connects, reads a few parts and leaves, and the next comes at
// once. Counts what a viewer who leaves can cost the next one. Prints the
// figures; exits with 1 when a viewer was not served, waited more than a
// second for the first part, or a program outlived its viewer by 3 s.
// A lock still held when the next viewer starts is counted, not failed: the
// program notices the viewer's leaving only at its next write, after the next
// frame, so the next viewer may wait one 100 ms step of the lock.
//
//   node tests/web/disconnect.mjs [VIEWERS] [PARTS]   (default 100 and 3;
//   FP_BUILD_DIR names the build, default build/host)
import { existsSync, readFileSync } from 'node:fs';
import { startServer, readParts, sleep, haveBuild, buildDir } from './harness.mjs';

function countArg(index, name, fallback) {
  const word = process.argv[index];
  if (word === undefined) return fallback;
  if (!/^[1-9][0-9]{0,5}$/.test(word)) {
    console.error(`disconnect: bad ${name} '${word}' (a whole number from 1 to 999999)`);
    process.exit(2);
  }
  return Number(word);
}
if (process.argv.length > 4) {
  console.error('usage: node tests/web/disconnect.mjs [VIEWERS] [PARTS]');
  process.exit(2);
}
const viewers = countArg(2, 'VIEWERS', 100);
const partsEach = countArg(3, 'PARTS', 3);
if (!haveBuild()) {
  console.error(`disconnect: no framepusher and libcamsim.so in ${buildDir}: build it first (scripts/test.sh host)`);
  process.exit(1);
}

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch (e) { return e.code === 'EPERM'; }
}

// What the next viewer's program finds: no lock file, a stale one that it
// clears at once, or one whose holder still runs, which it has to wait for.
function lockState(lockPath) {
  if (!existsSync(lockPath)) return 'absent';
  let text = '';
  try { text = readFileSync(lockPath, 'latin1'); } catch { return 'absent'; }
  if (!/^[0-9]+$/.test(text)) return 'stale';
  return alive(Number(text)) ? 'held' : 'stale';
}

const server = await startServer();
const counts = { served: 0, notServed: 0, heldAtNext: 0, staleAtNext: 0, slowFirstPart: 0 };
const firstPartMs = [];
try {
  for (let i = 0; i < viewers; i++) {
    const state = lockState(server.lockPath);
    if (state === 'held') counts.heldAtNext++;
    if (state === 'stale') counts.staleAtNext++;
    let res;
    try {
      res = await readParts(`${server.base}/cgi-bin/framepusher`, partsEach, { timeoutMs: 10000 });
    } catch (e) {
      res = { parts: [], error: e.message };
    }
    if (res.parts.length >= partsEach) counts.served++; else counts.notServed++;
    if (res.firstPartMs !== null && res.firstPartMs !== undefined) {
      firstPartMs.push(res.firstPartMs);
      if (res.firstPartMs > 1000) counts.slowFirstPart++;
    } else {
      counts.slowFirstPart++;
    }
  }
  const rightAfter = server.cgiPids().length;
  let leftover = rightAfter;
  for (let t = 0; t < 3000 && leftover > 0; t += 100) {
    await sleep(100);
    leftover = server.cgiPids().length;
  }
  const lockAtEnd = lockState(server.lockPath);
  firstPartMs.sort((a, b) => a - b);
  const pct = (p) => firstPartMs.length ? firstPartMs[Math.min(firstPartMs.length - 1, Math.floor(p * firstPartMs.length))] : NaN;
  const refused = (readFileSync(`${server.state}/cgi-stderr.log`, 'latin1').match(/couldn't obtain lock/g) ?? []).length;

  console.log(`disconnect: ${viewers} viewers of ${partsEach} parts each; served ${counts.served}, not served ${counts.notServed}, refused the lock ${refused}`);
  console.log(`disconnect: lock file at the next viewer's start: held by a live program ${counts.heldAtNext}, stale (cleared at once) ${counts.staleAtNext}`);
  console.log(`disconnect: first part later than 1 s: ${counts.slowFirstPart}; first part ms: median ${pct(0.5)}, 95th ${pct(0.95)}, max ${firstPartMs.at(-1)}`);
  console.log(`disconnect: programs still running right after the last viewer ${rightAfter}, after 3 s ${leftover}; lock file at the end: ${lockAtEnd}`);
  const ok = counts.notServed === 0 && counts.slowFirstPart === 0 && leftover === 0 &&
    lockAtEnd !== 'held';
  process.exitCode = ok ? 0 : 1;
} finally {
  await server.stop();
}
