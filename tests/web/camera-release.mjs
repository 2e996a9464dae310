// The release as the tests' camera owner takes it: the newest tarball of
// build/release unpacked, a second build of it that the camera tells apart
// by its bytes, and the checksum lists of a folder whose files a test changed.
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { promisify } from 'node:util';
import { createHash } from 'node:crypto';
import { copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync,
  writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sourceRoot } from './harness.mjs';

const run = promisify(execFile);

// The newest tarball of build/release, unpacked into `into` as README says.
export async function unpackRelease(into) {
  const dir = path.join(sourceRoot, 'build/release');
  const tarball = readdirSync(dir).filter((f) => /^framepusher-.*-arm\.tar\.gz$/.test(f)).sort().at(-1);
  assert.ok(tarball, 'no tarball in build/release (scripts/release.sh)');
  mkdirSync(into, { recursive: true });
  await run('tar', ['-xzf', path.join(dir, tarball), '-C', into]);
  const name = readdirSync(into).find((f) => f.startsWith('framepusher-'));
  return { name, version: name.slice('framepusher-'.length) };
}

// Makes the unpacked release in `folder` a second build: each of `programs`
// gains a note that the loader ignores (`scratch` holds the note's file).
export async function markSecondBuild(folder, programs, scratch) {
  const note = path.join(scratch, 'note');
  writeFileSync(note, 'framepusher: second build\n');
  for (const f of programs)
    await run('arm-linux-gnueabihf-objcopy', ['--add-section', `.note.fp-build=${note}`, path.join(folder, f)]);
}

// The checksum lists of the release in `folder` (any name ending in "SUMS"
// or "sums") written again for its files as they are now, as install.sh
// checks what it copies against them.
export function writeSums(folder) {
  for (const f of readdirSync(folder).filter((n) => /sums$/i.test(n))) {
    const list = path.join(folder, f);
    const out = readFileSync(list, 'utf8').split('\n').map((l) => {
      const m = /^([0-9a-f]{32,128})( [ *])(.+)$/.exec(l);
      if (!m) return l;
      const algo = { 32: 'md5', 40: 'sha1', 64: 'sha256', 128: 'sha512' }[m[1].length];
      return `${createHash(algo).update(readFileSync(path.join(folder, m[3]))).digest('hex')}${m[2]}${m[3]}`;
    });
    writeFileSync(list, out.join('\n'));
  }
}

// Release 1.0.0 as its tarball held it, from its commit: its installer and
// the files that installer copies (git archive), with this release's
// programs in the places of its own (only the installer is upgraded from).
// Kept in build/ from one run to the next. Its version, as that commit's
// CMakeLists.txt says it.
export const previousCommit = '19e4922';
export function previousRelease(programsFrom) {
  const dir = path.join(sourceRoot, 'build/previous-release', previousCommit);
  const git = (...args) => {
    const r = spawnSync('git', ['-C', sourceRoot, ...args], { maxBuffer: 64 << 20 });
    assert.equal(r.status, 0, `git ${args.join(' ')} (a clone with the project's history): ${r.stderr}`);
    return r.stdout;
  };
  if (!existsSync(path.join(dir, 'install.sh'))) {
    const part = `${dir}.part`;
    rmSync(part, { recursive: true, force: true });
    mkdirSync(part, { recursive: true });
    const tar = git('archive', '--format=tar', previousCommit, 'release/install.sh', 'release/httpd.conf',
      'release/lighttpd.conf', 'web/index.html', 'LICENSE');
    const x = spawnSync('tar', ['-x', '-C', part, '--transform', 's|.*/||'], { input: tar });
    assert.equal(x.status, 0, String(x.stderr));
    for (const d of ['release', 'web']) rmSync(path.join(part, d), { recursive: true, force: true });
    renameSync(part, dir);
  }
  const folder = path.join(mkdtempSync(path.join(os.tmpdir(), 'fp-prev-')), 'framepusher-old');
  cpSync(dir, folder, { recursive: true });
  for (const f of ['framepusher', 'framepusher-check', 'isp_sc1346.conf']) copyFileSync(path.join(programsFrom, f), path.join(folder, f));
  const version = /project\(framepusher VERSION ([0-9.]+)/.exec(String(git('show', `${previousCommit}:CMakeLists.txt`)))[1];
  return { folder, version };
}

// The line a web server's wrapper CGI runs (harness.mjs, startServer's
// `cgi`): the tarball's program as its dynamic armel twin in `armelDir`
// under qemu-arm, with the simulated camera given to the program alone (-E),
// so that the shell and qemu-arm load nothing of it.
export function armelTwinCgi(armelDir) {
  const q = (v) => `'${String(v).replaceAll("'", "'\\''")}'`;
  return (name, env) => `exec -a ${q(name)} qemu-arm -L /usr/arm-linux-gnueabi ` +
    `-E LD_PRELOAD=${q(path.join(armelDir, 'libcamsim.so'))} ` +
    `-E CAMSIM_ROOT=${q(env.FP_CAMROOT)} -E CAMSIM_FPS=${q(env.FP_FPS)} ` +
    `-E CAMSIM_WIDTH=${q(env.FP_WIDTH)} -E CAMSIM_HEIGHT=${q(env.FP_HEIGHT)} ${q(path.join(armelDir, 'framepusher'))}`;
}
