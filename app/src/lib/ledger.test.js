import { test } from 'node:test';
import assert from 'node:assert/strict';
import { groupLine, groupShare, ledgerTotals, rowCost } from './ledger.js';

test('ledger totals and rows', () => {
  const reply = {
    total_cny: 10,
    by_model: [
      { kind: 'video', key: 'seedance-2.0', calls: 3, units: 15, unit: '秒', cost_cny: 7, live_cny: 7 },
      { kind: 'image', key: 'nb2', calls: 4, units: 4, unit: '张', cost_cny: 2.5, live_cny: 0 },
      { kind: 'llm', key: 'x/y', calls: 5, units: 123456, unit: 'tokens', cost_cny: 0.5, live_cny: 0.25 },
    ],
  };
  assert.deepEqual(ledgerTotals(reply), { total: 10, live: 7.25, mock: 2.75, byKind: { video: 7, image: 2.5, llm: 0.5 } });
  assert.deepEqual(ledgerTotals({ total_cny: 1, by_model: [{ live_cny: 3 }] }).mock, 0);
  assert.deepEqual(groupShare(0.01, 10), { bar: 2, percent: 0 });
  assert.deepEqual(groupShare(5, 10), { bar: 50, percent: 50 });
  assert.deepEqual(groupShare(1, 0), { bar: 2, percent: 0 });
  assert.equal(groupLine(reply.by_model[2], 10), '5 次 · 12.3 万 tokens · 5%');
  assert.equal(groupLine({ calls: 2, cost_cny: 1 }, 4), '2 次 · 25%');
  assert.equal(rowCost(0.0123), '¥0.0123');
  assert.equal(rowCost(0.1), '¥0.10');
});
