import { test } from 'node:test';
import assert from 'node:assert/strict';
import { announcements } from './announce.js';

const state = (over = {}) => ({
  pid: 'p1',
  project: { id: 'p1', status: 'running', stage: 'design', progress: 0.2, cost_cny: 1 },
  episodes: { e1: { id: 'e1', num: 1, status: 'running', stage: 'script' } },
  shots: { s1: { id: 's1', episode_id: 'e1', idx: 3, status: 'running' } },
  characters: { c1: { id: 'c1', name: '林晚', status: 'running' } },
  scenes: {},
  ...over,
});

test('stage changes and finished items are announced; progress ticks are not', () => {
  const a = state();
  const cases = [
    ['a progress and cost tick', state({ project: { ...a.project, progress: 0.3, cost_cny: 2 } }), []],
    ['the project moves to its episodes', state({ project: { ...a.project, stage: 'episodes' } }), ['剧集孵化']],
    ['an episode moves on', state({ episodes: { e1: { ...a.episodes.e1, stage: 'storyboard' } } }), ['EP01 拆分镜']],
    ['an episode stops at its gate', state({ episodes: { e1: { ...a.episodes.e1, status: 'previz', stage: 'previz' } } }), ['EP01 预演待确认']],
    ['a shot finishes', state({ shots: { s1: { ...a.shots.s1, status: 'done' } } }), ['EP01-S03 已出片']],
    ['a shot moves to its next stage', state({ shots: { s1: { ...a.shots.s1, stage: 'video' } } }), []],
    ['a character fails', state({ characters: { c1: { ...a.characters.c1, status: 'failed' } } }), ['林晚 失败']],
    ['the run ends', state({ project: { ...a.project, status: 'done', stage: '' } }), ['已出片']],
  ];
  for (const [name, b, want] of cases) assert.deepEqual(announcements(a, b), want, name);
});

test('loading a project, or another one, announces nothing', () => {
  const a = state();
  assert.deepEqual(announcements({ pid: undefined, project: undefined }, a), []);
  assert.deepEqual(announcements(a, state({ pid: 'p2', project: { ...a.project, id: 'p2', status: 'done' } })), []);
  // A record that arrives new is not a finished one.
  assert.deepEqual(announcements(a, state({ shots: { ...a.shots, s2: { id: 's2', episode_id: 'e1', idx: 4, status: 'done' } } })), []);
});
