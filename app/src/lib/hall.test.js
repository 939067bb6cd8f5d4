import { test } from 'node:test';
import assert from 'node:assert/strict';
import { feedModel, feedView, miniPipeline, stageMetrics } from './hall.js';

const media = { path: 'projects/p/x.png' };

test('stage metrics count done, total and active work', () => {
  const episodes = [
    { id: 'e1', selected: true, script: { scenes: [] }, doctor: { overall: 82 }, status: 'running', stage: 'assemble' },
    { id: 'e2', selected: true, status: 'running', stage: 'revise', script: { scenes: [] } },
    { id: 'e3', selected: false, script: { scenes: [] }, final: media },
  ];
  const shots = [
    { episode_id: 'e1', lineart: media, keyframe: media, video: media, status: 'done' },
    { episode_id: 'e1', lineart: media, status: 'running', stage: 'keyframe' },
    { episode_id: 'e3', status: 'pending' },
  ];
  const characters = [{ sheet: media, lineart: media, status: 'done' }, { status: 'running' }];
  const scenes = [{ lineart: media, status: 'done' }];
  const got = stageMetrics({ project: { stage: 'episodes' }, episodes, characters, scenes, shots });
  const byKey = Object.fromEntries(got.map((m) => [m.key, [m.done, m.total, m.active]]));
  assert.deepEqual(byKey, {
    blueprint: [0, 1, 0],
    script: [2, 2, 1],
    doctor: [1, 2, 0],
    design: [3, 6, 1],
    storyboard: [1, 2, 0],
    lineart: [2, 3, 0],
    keyframe: [1, 3, 1],
    video: [1, 3, 0],
    assemble: [0, 2, 1],
  });
  const early = stageMetrics({ project: { stage: 'outline', blueprint: { formula: 'x' } }, episodes: [], characters: [], scenes: [], shots: [] });
  assert.deepEqual(early.slice(0, 2).map((m) => [m.done, m.total, m.active]), [[1, 1, 0], [0, 0, 1]]);
});

test('episode mini pipeline', () => {
  assert.deepEqual(miniPipeline({ stage: 'script' }, []), { script: 0.5, doctor: 0, storyboard: 0, lineart: 0, keyframe: 0, video: 0, assemble: 0 });
  const shots = [{ lineart: media, keyframe: media }, { lineart: media }, {}, { lineart: media, keyframe: media, video: media }];
  assert.deepEqual(miniPipeline({ stage: 'assemble', script: {}, doctor: {} }, shots), {
    script: 1, doctor: 1, storyboard: 1, lineart: 0.75, keyframe: 0.5, video: 0.25, assemble: 0.5,
  });
});

test('feed filters and the model named in a line', () => {
  const feed = [
    { seq: 1, topic: 'script', level: 'info' },
    { seq: 2, topic: 'video', level: 'warn' },
    { seq: 3, topic: 'art', level: 'error' },
    { seq: 4, topic: 'board', level: 'success' },
  ];
  const seqs = (k, n) => feedView(feed, k, n).map((l) => l.seq);
  assert.deepEqual(seqs('all'), [4, 3, 2, 1]);
  assert.deepEqual(seqs('script'), [4, 1]);
  assert.deepEqual(seqs('issue'), [3, 2]);
  assert.deepEqual(seqs('video'), [2]);
  assert.deepEqual(seqs('all', 2), [4, 3]);
  assert.equal(feedModel({ data: { model: 'mock' } }), '');
  assert.equal(feedModel({ data: { model: 'nb2' } }), 'nb2');
  assert.equal(feedModel({ data: { model: 3 } }), '');
  assert.equal(feedModel({}), '');
});
