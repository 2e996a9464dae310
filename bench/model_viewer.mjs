// The viewer's end of the camera model's HTTPS rows (scripts/bench.sh
// target): on the host, as a viewer's own machine, it speaks TLS to the
// camera's front through qemu's forwarded port, the camera's certificate
// pinned, and hands the plain bytes back to the viewer in the guest, which
// reached it at 10.0.2.2 (qemu's user network): the guest keeps its own
// clock for every figure, and the camera spends only its front's work.
//   node bench/model_viewer.mjs HTTPS_PORT CERT_PEM
// prints the port it listens on (127.0.0.1). A connection from the guest that
// begins "HANDSHAKES N\n" gets N handshakes with the front, one after the
// other, then "done N\n"; any other is relayed both ways over TLS.
import { X509Certificate } from 'node:crypto';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

const [httpsPort, certFile] = process.argv.slice(2);
const ca = readFileSync(certFile, 'utf8');
const pin = new X509Certificate(ca).fingerprint256;

function toCamera() {
  return tls.connect({
    host: '127.0.0.1', port: Number(httpsPort), ca, minVersion: 'TLSv1.2',
    // The camera's own self-signed certificate, this one and no other.
    checkServerIdentity: (_host, cert) => (cert.fingerprint256 === pin ? undefined : new Error('not the camera\'s certificate')),
  });
}

function handshakes(n) {
  return new Promise((resolve, reject) => {
    const one = (left) => {
      if (left === 0) { resolve(); return; }
      const t = toCamera();
      t.once('error', reject);
      t.once('secureConnect', () => {
        if (left === n) console.error(`model_viewer: ${t.getProtocol()} ${t.getCipher().standardName}`);
        t.once('close', () => one(left - 1));
        t.end();
      });
    };
    one(n);
  });
}

const server = net.createServer((guest) => {
  guest.once('data', async (first) => {
    const ask = /^HANDSHAKES (\d+)\n/.exec(first.toString('latin1'));
    if (ask) {
      try {
        await handshakes(Number(ask[1]));
        guest.end(`done ${ask[1]}\n`);
      } catch (e) {
        console.error(`model_viewer: handshake: ${e.message}`);
        guest.destroy();
      }
      return;
    }
    const camera = toCamera();
    camera.write(first);
    guest.pipe(camera).pipe(guest);
    camera.on('error', (e) => { console.error(`model_viewer: ${e.message}`); guest.destroy(); });
    guest.on('error', () => camera.destroy());
    guest.on('close', () => camera.destroy());
    camera.on('close', () => guest.destroy());
  });
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
