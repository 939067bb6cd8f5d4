import { test } from 'node:test';
import assert from 'node:assert/strict';
import { discPosition, filterHits, radarCounts } from './radar.js';

const hits = [
  { id: 'f-1', kind: 'formula', title: '重生复仇', genre: '女频·都市', tags: ['Revenge', '逆袭'], heat: 95 },
  { id: 'c-1', kind: 'case', title: '战神归来', genre: '男频·都市', hook: '外卖', platform: '红果', tags: '战神、赘婿', heat: 80 },
  { id: 'hit_1', kind: 'case', source: 'radar', title: '冷宫', genre: '古装', heat: 70 },
];

test('radar counts and search', () => {
  assert.deepEqual(radarCounts(hits), { all: 3, formulas: 1, cases: 2, avgHeat: 82 });
  assert.deepEqual(radarCounts([]), { all: 0, formulas: 0, cases: 0, avgHeat: 0 });
  const ids = (k, q) => filterHits(hits, k, q).map((h) => h.id);
  assert.deepEqual(ids('all', ''), ['f-1', 'c-1', 'hit_1']);
  assert.deepEqual(ids('formula', ''), ['f-1']);
  assert.deepEqual(ids('case', ''), ['c-1', 'hit_1']);
  assert.deepEqual(ids('all', ' 赘婿 '), ['c-1'], 'tags are searched');
  assert.deepEqual(ids('all', '红果'), ['c-1'], 'platform is searched');
  assert.deepEqual(ids('all', 'Revenge'), ['f-1']);
  assert.deepEqual(ids('all', 'revenge'), [], 'letter case counts');
  assert.deepEqual(ids('formula', '都市'), ['f-1']);
});

test('disc positions', () => {
  const hot = discPosition(0, 100);
  assert.equal(hot.left, 56);
  assert.equal(hot.top, 50);
  const cold = discPosition(0, 50);
  assert.equal(cold.left, 94);
  assert.equal(discPosition(8, 90).delay, 0.3);
});
