// What may be relayed: covers until the detector can run, and only
// composites of the current camera run that are fresh.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { coverReason, sendDecision } from '../../src/static/gate.js';
import { TEXTS } from '../../src/static/texts.js';

test('cover reasons (table)', () => {
  const ok = { detector: 'ready', cameraLive: true, notPaired: false };
  const cases = [
    [{}, null],
    [{ detector: 'loading' }, TEXTS.coverDetectorLoading],
    [{ detector: 'failed' }, TEXTS.coverDetectorFailed],
    [{ detector: 'timedout' }, TEXTS.coverDetectorSlow],
    [{ detector: undefined }, TEXTS.coverDetectorLoading],
    [{ cameraLive: false }, TEXTS.coverCameraStopped],
    [{ cameraLive: false, detector: 'failed' }, TEXTS.coverCameraStopped],
    [{ notPaired: true }, TEXTS.coverNotPaired],
  ];
  for (const [change, want] of cases) assert.equal(coverReason({ ...ok, ...change }), want, JSON.stringify(change));
});

test('send decisions (table)', () => {
  const cases = [
    [null, 1000, 1, 'skip'],
    [{ kind: 'masked', at: 900, run: 0 }, 1000, 1, 'skip'],
    [{ kind: 'masked', at: 900, run: 1 }, 1000, 1, 'send'],
    [{ kind: 'masked', at: 500, run: 1 }, 1000, 1, 'send'],
    [{ kind: 'masked', at: 499, run: 1 }, 1000, 1, 'stale'],
    [{ kind: 'cover', at: 0, run: 1 }, 1000, 1, 'send'],
  ];
  for (const [composed, now, run, want] of cases) assert.equal(sendDecision(composed, now, run, 500), want, JSON.stringify(composed));
});
