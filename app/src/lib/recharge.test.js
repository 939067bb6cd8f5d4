import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pollOrder, preselect, PAY_MAX_QUERIES } from './recharge.js';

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
