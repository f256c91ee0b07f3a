// `vboard --web` as a command: the address it prints, a port in use, a bad address.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { IMAGE, runVboard, startBoard } from './harness.mjs';

test('a port in use is an error with status 2 naming it, and the first board goes on', async () => {
  const board = await startBoard();
  try {
    const port = new URL(board.url).port;
    const second = await runVboard(['--web', `127.0.0.1:${port}`, IMAGE]);
    assert.equal(second.code, 2);
    assert.match(second.err, new RegExp(`^vboard: cannot listen on 127\\.0\\.0\\.1:${port}: Address already in use\\n$`));
    const page = await fetch(board.url);
    assert.equal(page.status, 200);
    assert.match(await page.text(), /<title>vboard<\/title>/);
  } finally {
    assert.equal(await board.stop(), 0);
  }
});

test('a bad address is an error with status 2', async () => {
  for (const bad of ['http', '70000', 'localhost:', '::1:80']) {
    const r = await runVboard(['--web', bad, IMAGE]);
    assert.equal(r.code, 2, bad);
    assert.match(r.err, /^vboard: --web: .*\n$/, bad);
  }
});
