import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_FORM, derive, createBody, previzOn, shownHits, hitsFromQuery, toggleHit, clampStep, testEpisodesText } from './wizard.js';

test('derived counts', () => {
  const cases = [
    { name: 'automatic, test', form: {}, tests: 1, want: { g: 12, testMax: 5, seasonMax: 10, testCount: 1, seasonConcurrency: 10, batch: 1 } },
    { name: 'automatic, test count above the max', form: {}, tests: 9, want: { g: 12, testMax: 5, seasonMax: 10, testCount: 5, seasonConcurrency: 10, batch: 5 } },
    { name: 'manual 3, season at 10', form: { auto_episodes: false, episodes: 3, mode: 'season' }, tests: 1, want: { g: 3, testMax: 3, seasonMax: 3, testCount: 1, seasonConcurrency: 3, batch: 3 } },
    { name: 'manual 1', form: { auto_episodes: false, episodes: 1 }, tests: 3, want: { g: 1, testMax: 1, seasonMax: 1, testCount: 1, seasonConcurrency: 1, batch: 1 } },
    { name: 'manual 40, season slider at 4', form: { auto_episodes: false, episodes: 40, mode: 'season', concurrency: 4 }, tests: 1, want: { g: 40, testMax: 5, seasonMax: 10, testCount: 1, seasonConcurrency: 4, batch: 40 } },
  ];
  for (const c of cases) assert.deepEqual(derive({ ...DEFAULT_FORM, ...c.form }, c.tests), c.want, c.name);
});

test('the brief sent on start', () => {
  const auto = createBody({ ...DEFAULT_FORM, brief: '一句话' }, { testCount: 1 });
  assert.equal(auto.episodes, 0);
  assert.equal(auto.concurrency, 1);
  assert.equal(auto.previz_gate, true);
  assert.equal(auto.subtitles, true);
  assert.equal(auto.start, true);
  assert.equal(auto.auto_episodes, true);

  const season = createBody({ ...DEFAULT_FORM, auto_episodes: false, episodes: 3, mode: 'season' }, { subtitles: false });
  assert.equal(season.episodes, 3);
  assert.equal(season.concurrency, 3);
  assert.equal(season.previz_gate, false, 'untouched previz follows the season mode');
  assert.equal(season.subtitles, false);

  const touched = createBody({ ...DEFAULT_FORM, mode: 'season' }, { previz: true });
  assert.equal(touched.previz_gate, true);
  assert.equal(previzOn(false, 'test'), false);
});

test('hits offered for a genre', () => {
  const hits = [
    { id: 'a', genre: '男频·奇幻', heat: 70 },
    { id: 'b', genre: '女频·古装', heat: 95 },
    { id: 'c', genre: '都市', heat: 80 },
    { id: 'd', genre: '悬疑', heat: 99 },
  ];
  const ids = (r) => r.list.map((h) => h.id);
  assert.deepEqual(ids(shownHits(hits, '女频·都市', 'match')), ['b', 'c']);
  assert.deepEqual(ids(shownHits(hits, '女频·都市', 'all')), ['d', 'b', 'c', 'a']);
  assert.deepEqual(ids(shownHits(hits, '家庭·银发', 'match')), ['d', 'b', 'c', 'a'], 'no match shows all');
  assert.equal(shownHits(hits, '女频·都市', 'all').matching.length, 2);
});

test('hits from the address', () => {
  const hits = ['h1', 'h2', 'h3', 'h4', 'h5'].map((id, i) => ({ id, genre: i === 0 ? '女频·古装' : '' }));
  assert.deepEqual(hitsFromQuery('h1,h2,h3,h4,h5', hits), { hit_ids: ['h1', 'h2', 'h3', 'h4'], genre: '女频·古装' });
  assert.deepEqual(hitsFromQuery('nope,h3', hits), { hit_ids: ['h3'], genre: undefined });
  assert.equal(hitsFromQuery('nope', hits), null);
  assert.equal(hitsFromQuery('', hits), null);
});

test('hit selection, steps and the test-episode text', () => {
  assert.deepEqual(toggleHit(['a'], 'b'), ['a', 'b']);
  assert.deepEqual(toggleHit(['a', 'b'], 'a'), ['b']);
  assert.equal(toggleHit(['a', 'b', 'c', 'd'], 'e'), null);
  assert.deepEqual(toggleHit(['a', 'b', 'c', 'd'], 'd'), ['a', 'b', 'c']);
  assert.deepEqual([-1, 0, 2, 3].map(clampStep), [0, 0, 2, 2]);
  assert.equal(testEpisodesText(1), 'EP01');
  assert.equal(testEpisodesText(3), 'EP01–EP03');
});
