// The serial console of the camera in a box (scripts/box/camera-disks.sh),
// for the tests that drive it as its owner would.
import assert from 'node:assert/strict';
import net from 'node:net';
import { sleep } from './harness.mjs';

// A guard against a camera that hangs, never a measure of speed.
export const commandLimitMs = 120_000;

// The camera's serial console: a shell made non-interactive (no prompt, no
// echo, no line editing), each command followed by a marker line carrying
// its status. Input lines follow the command as typed at the console.
export class Console {
  constructor(socketPath) {
    this.text = '';
    this.n = 0;
    this.socket = net.connect(socketPath);
    this.socket.on('data', (d) => { this.text += d.toString('latin1').replaceAll('\r', ''); });
    this.ready = new Promise((resolve, reject) => { this.socket.on('connect', resolve); this.socket.on('error', reject); });
  }

  async waitFor(pattern, from, ms) {
    for (const t0 = Date.now(); Date.now() - t0 < ms; await sleep(200)) {
      const m = pattern.exec(this.text.slice(from));
      if (m) return m;
    }
    assert.fail(`no ${pattern} on the camera's console in ${ms} ms; it ends:\n${this.text.slice(-3000)}`);
  }

  // The shell that busybox init gives the console, turned into ours: its
  // standard error a pipe, so that it neither prompts nor edits lines.
  async shell() {
    await this.ready;
    const from = this.text.length;
    this.socket.write('\nstty -echo; exec sh -c \'echo fp-""ready; exec sh 2>&1 | cat\'\n');
    await this.waitFor(/^fp-ready$/m, from, commandLimitMs);
  }

  async run(command, { input = [], ms = commandLimitMs } = {}) {
    const id = ++this.n;
    const from = this.text.length;
    this.socket.write(`${command}\n${input.map((l) => `${l}\n`).join('')}echo "@@${id}"" $?"\n`);
    const m = await this.waitFor(new RegExp(`^([\\s\\S]*?)@@${id} (\\d+)$`, 'm'), from, ms);
    return { status: Number(m[2]), out: m[1] };
  }

  // The command must succeed; its output.
  async ok(command, options) {
    const r = await this.run(command, options);
    assert.equal(r.status, 0, `${command}:\n${r.out}`);
    return r.out;
  }
}
