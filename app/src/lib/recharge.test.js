import { test } from 'node:test';
import assert from 'node:assert/strict';
import { packageYuan, pollOrder, preselect, PAY_MAX_QUERIES } from './recharge.js';

test('package figures: a missing one is a dash, never ¥0', () => {
  const cases = [
    [[1000, { whole: true }], '¥10'],
    [[5500], '¥55'],
    [[550], '¥5.5'],
    [[0], '¥0'],
    [[undefined, { whole: true }], '—'],
    [[null], '—'],
    [['x'], '—'],
  ];
  for (const [args, want] of cases) assert.equal(packageYuan(...args), want, JSON.stringify(args));
});

test('package preselection', () => {
  const three = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
  assert.equal(preselect(three), 'b');
  assert.equal(preselect(three, 'c'), 'c');
  assert.equal(preselect(three, 'gone'), 'b');
  assert.equal(preselect([{ id: 'a' }]), 'a');
  assert.equal(preselect([]), undefined);
});

// Runs the poller with immediate timers until it ends or stops asking.
async function run(answers) {
  const queue = [];
  let queries = 0;
  let result;
  const stop = pollOrder(
    async () => {
      const a = answers(queries++);
      if (a instanceof Error) throw a;
      return a;
    },
    (s) => (result = s),
    { setTimer: (fn) => (queue.push(fn), queue.length), clearTimer: () => {} },
  );
  while (queue.length && result === undefined) await queue.shift()();
  stop();
  return { result, queries };
}

test('order polling', async () => {
  assert.deepEqual(await run((n) => (n < 2 ? 'pending' : 'paid')), { result: 'paid', queries: 3 });
  assert.deepEqual(await run((n) => (n === 0 ? new Error('down') : 'failed')), { result: 'failed', queries: 2 });
  assert.deepEqual(await run(() => 'pending'), { result: 'expired', queries: PAY_MAX_QUERIES });
});
