// A viewer who stops reading but keeps the connection must not hold the
// camera: through lighttpd, the next viewer gets a picture. Without a bound on
// the stalled write this takes as long as the server idles (minutes); the
// deadline below is a hang guard, not a measure (tests/web/stall.mjs gives the
// figures).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, haveBuild } from './harness.mjs';
import { stallRound } from './stall.mjs';

test('a stalled viewer lets the next viewer in', { skip: !haveBuild() && 'no build' }, async () => {
  const server = await startServer();
  try {
    const seconds = await stallRound(server, '', 90000);
    assert.notEqual(seconds, null, 'the next viewer got no picture within 90 s of the stall');
  } finally {
    await server.stop();
  }
});
