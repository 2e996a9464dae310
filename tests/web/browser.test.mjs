// A real browser (Debian's chromium, driven by playwright-core) showing the stream.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startServer, sourceRoot, sleep, readFrameCounter } from './harness.mjs';

const artifacts = process.env.FP_ARTIFACTS ?? path.join(sourceRoot, 'build/artifacts');
let server, browser, page;

before(async () => {
  server = await startServer({ width: 1280, height: 720 });
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  // One context, so that a second tab shares it as a user's second tab would.
  page = await (await browser.newContext()).newPage();
});
after(async () => { await browser?.close(); await server.stop(); });

// The frame counter of the picture that `selector` shows; squares of bitPx.
async function frameCounter(selector, bitPx) {
  const { n } = await page.evaluate(readFrameCounter, [selector, bitPx]);
  assert.notEqual(n, null, `${selector} shows the camera's counter band`);
  return n;
}

async function naturalSize(selector) {
  await page.waitForFunction((sel) => document.querySelector(sel)?.naturalWidth > 0, selector, { timeout: 15000 });
  return page.evaluate((sel) => {
    const img = document.querySelector(sel);
    return { width: img.naturalWidth, height: img.naturalHeight };
  }, selector);
}

test('the page shows the half-size stream, and it moves', async () => {
  await page.goto(server.base + '/');
  assert.deepEqual(await naturalSize('#stream'), { width: 640, height: 360 });
  const first = await frameCounter('#stream', 8);
  await sleep(1000);
  const later = await frameCounter('#stream', 8);
  assert.ok(later > first, `frame counter ${first} then ${later}`);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'browser-half.png') });
});

test('the full-size link shows the capture size, and the way back the half size', async () => {
  await page.goto(server.base + '/');
  const href = await page.getAttribute('#full', 'href');
  assert.equal(href, '/?full');
  // Followed from the page, whose own stream must let go of the camera.
  await page.click('#full');
  await page.waitForURL(server.base + href, { waitUntil: 'commit' });
  assert.equal(await page.getAttribute('#stream', 'src'), '/cgi-bin/framepusher?full');
  assert.deepEqual(await naturalSize('#stream'), { width: 1280, height: 720 });
  const first = await frameCounter('#stream', 16);
  await sleep(1000);
  assert.ok(await frameCounter('#stream', 16) > first);
  await page.screenshot({ path: path.join(artifacts, 'browser-full.png') });
  await page.click('#half');
  await page.waitForURL(server.base + '/', { waitUntil: 'commit' });
  assert.deepEqual(await naturalSize('#stream'), { width: 640, height: 360 });
});

test('a second viewer is told that the camera is in use, and gets it once it is free', async () => {
  await page.goto(server.base + '/');
  assert.deepEqual(await naturalSize('#stream'), { width: 640, height: 360 });
  // The full-size view in a tab of its own, as a middle click opens it.
  const second = await page.context().newPage();
  try {
    await second.goto(server.base + '/?full');
    // The program waits five seconds for the camera before it gives up.
    await second.waitForSelector('#busy', { state: 'visible', timeout: 20000 });
    assert.equal(await second.textContent('#busy'), 'camera in use, trying again…');
    assert.equal(await second.isVisible('#stream'), false, 'no broken picture');
    await second.screenshot({ path: path.join(artifacts, 'browser-busy.png') });
    // The first viewer leaves; the second tab's own retries get the camera.
    await page.goto('about:blank');
    await second.waitForSelector('#stream', { state: 'visible', timeout: 30000 });
    assert.equal(await second.isVisible('#busy'), false);
    assert.deepEqual(await second.evaluate(() => document.querySelector('#stream').naturalWidth), 1280);
  } finally {
    await second.close();
  }
});

test('ten reloads in a row all show video', async () => {
  for (let i = 0; i < 10; i++) {
    await page.goto(server.base + '/');
    assert.deepEqual(await naturalSize('#stream'), { width: 640, height: 360 }, `reload ${i}`);
    const first = await frameCounter('#stream', 8);
    await sleep(300);
    assert.ok(await frameCounter('#stream', 8) > first, `reload ${i} moves`);
  }
});
