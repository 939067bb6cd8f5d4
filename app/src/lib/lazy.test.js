import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadCode, RELOAD_GUARD_MS } from './lazy.js';
import { REOPEN_MAX_MS } from './stream.js';

// A rig whose fetches fail `failures` times, with the engine up or down at each failure as
// `up` says, then succeed; it records what loadCode did.
function rig({ failures, up, lastReload = 0, now = 1_000_000 }) {
  const seen = { loads: 0, told: 0, waits: [], reloads: 0, marked: [] };
  const env = {
    engineUp: async () => up[Math.min(seen.loads - 1, up.length - 1)],
    notify: () => seen.told++,
    reload: () => seen.reloads++,
    wait: async (ms) => seen.waits.push(ms),
    now: () => now,
    lastReload: () => lastReload,
    markReload: (t) => seen.marked.push(t),
  };
  const load = async () => {
    seen.loads++;
    if (seen.loads <= failures) throw new TypeError('Failed to fetch dynamically imported module');
    return { View: 'the view' };
  };
  return { seen, run: () => loadCode(load, env) };
}

const settle = () => new Promise((r) => setTimeout(r, 20));

test('while the engine is down the code is asked for again, backing off, and the user told once', async () => {
  const { seen, run } = rig({ failures: 7, up: [false] });
  assert.deepEqual(await run(), { View: 'the view' });
  assert.equal(seen.loads, 8);
  assert.equal(seen.told, 1);
  assert.deepEqual(seen.waits, [1000, 2000, 4000, 8000, 16000, REOPEN_MAX_MS, REOPEN_MAX_MS]);
  assert.equal(seen.reloads, 0);
});

test('code missing from an engine that answers loads the page anew, unless it just did', async () => {
  const now = 5_000_000;
  const cases = [
    { name: 'never reloaded', lastReload: 0, reloads: 1 },
    { name: 'reloaded long ago', lastReload: now - RELOAD_GUARD_MS - 1, reloads: 1 },
    { name: 'reloaded a moment ago', lastReload: now - 10_000, reloads: 0 },
  ];
  for (const c of cases) {
    const { seen, run } = rig({ failures: 3, up: [true], lastReload: c.lastReload, now });
    let result;
    run().then((m) => (result = m));
    await settle();
    assert.equal(seen.reloads, c.reloads, c.name);
    assert.equal(seen.told, 0, c.name + ': the engine answers, so it is not called unreachable');
    if (c.reloads) {
      assert.deepEqual(seen.marked, [now], c.name);
      assert.equal(seen.loads, 2, c.name + ': asked once more, then nothing while the page goes');
      assert.equal(result, undefined, c.name + ': the view never renders');
    } else {
      assert.deepEqual(result, { View: 'the view' }, c.name + ': tried again instead');
      assert.deepEqual(seen.waits, [1000, 2000], c.name + ': asked once more at once, then backing off');
    }
  }
});

test('an engine that comes back as another build: told while down, then the page is loaded anew', async () => {
  const { seen, run } = rig({ failures: 5, up: [false, false, true] });
  run();
  await settle();
  assert.equal(seen.told, 1);
  assert.deepEqual(seen.waits, [1000, 2000]);
  assert.equal(seen.reloads, 1);
  assert.equal(seen.loads, 4);
});

test('an engine back between a failed fetch and the check that follows it: the code is asked for again, not the page', async () => {
  // The one fetch failed while the engine was down; by the check it answers.
  const { seen, run } = rig({ failures: 1, up: [true] });
  assert.deepEqual(await run(), { View: 'the view' });
  assert.equal(seen.loads, 2);
  assert.equal(seen.reloads, 0);
  assert.deepEqual(seen.waits, []);
  assert.equal(seen.told, 0);
});
