import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shotsByEpisode, sortedCharacters, sortedEpisodes, sortedScenes } from './derive.js';

test('sorted views of the record maps', () => {
  const ids = (list) => list.map((r) => r.id);
  assert.deepEqual(ids(sortedEpisodes({ a: { id: 'a', num: 2 }, b: { id: 'b', num: 1 } })), ['b', 'a']);
  assert.deepEqual(ids(sortedCharacters({ a: { id: 'a', tag: 3 }, b: { id: 'b', tag: 1 } })), ['b', 'a']);
  const scenes = {
    x: { id: 'x', created_at: 5, key: 's2' },
    y: { id: 'y', created_at: 5, key: 's10' },
    z: { id: 'z', created_at: 1, key: 's9' },
  };
  assert.deepEqual(ids(sortedScenes(scenes)), ['z', 'y', 'x']);
  const groups = shotsByEpisode({
    a: { id: 'a', episode_id: 'e1', idx: 2 },
    b: { id: 'b', episode_id: 'e2', idx: 1 },
    c: { id: 'c', episode_id: 'e1', idx: 1 },
  });
  assert.deepEqual(Object.fromEntries(Object.entries(groups).map(([k, v]) => [k, ids(v)])), { e1: ['c', 'a'], e2: ['b'] });
});
