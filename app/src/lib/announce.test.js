import { test } from 'node:test';
import assert from 'node:assert/strict';
import { announcements, createAnnouncer, GAP_MS, GATHER_MS } from './announce.js';
import { applyMany } from './stream.js';

const state = (over = {}) => ({
  pid: 'p1',
  project: { id: 'p1', status: 'running', stage: 'design', progress: 0.2, cost_cny: 1 },
  episodes: { e1: { id: 'e1', num: 1, status: 'running', stage: 'script' } },
  shots: { s1: { id: 's1', episode_id: 'e1', idx: 3, status: 'running' } },
  characters: { c1: { id: 'c1', name: '林晚', status: 'running' } },
  scenes: { k1: { id: 'k1', name: '雨巷', status: 'running' } },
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
    ['a character fails', state({ characters: { c1: { ...a.characters.c1, status: 'failed' } } }), ['林晚 角色设定失败']],
    ['a character is designed', state({ characters: { c1: { ...a.characters.c1, status: 'done' } } }), ['林晚 角色设定完成']],
    ['a scene is designed', { ...a, scenes: { k1: { id: 'k1', name: '雨巷', status: 'done' } } }, ['雨巷 场景设计完成']],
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

// A clock and timers the test moves by hand.
function fakeTime() {
  let t = 0;
  const timers = [];
  return {
    now: () => t,
    setTimer: (f, ms) => {
      const id = { at: t + ms, f };
      timers.push(id);
      return id;
    },
    advance(ms) {
      const end = t + ms;
      for (;;) {
        timers.sort((a, b) => a.at - b.at);
        const next = timers[0];
        if (!next || next.at > end) break;
        timers.shift();
        t = next.at;
        next.f();
      }
      t = end;
    },
  };
}

test('every line is said once, a burst in one message, and messages keep their distance', () => {
  const clock = fakeTime();
  const said = [];
  const a = createAnnouncer((text) => said.push([clock.now(), text]), clock);
  a.push(['林晚 角色设定完成']);
  a.push(['雨巷 场景设计完成', '林晚 角色设定完成']);
  clock.advance(GATHER_MS);
  assert.deepEqual(said, [[GATHER_MS, '林晚 角色设定完成；雨巷 场景设计完成']]);
  // Twenty lines a second for a minute: none is dropped, and no two messages come closer
  // than the gap.
  const lines = [];
  for (let i = 0; i < 1200; i++) {
    lines.push('EP01-S' + i + ' 已出片');
    a.push([lines[i]]);
    clock.advance(50);
  }
  clock.advance(GAP_MS);
  const later = said.slice(1);
  assert.deepEqual(later.flatMap(([, text]) => text.split('；')), lines);
  for (let i = 1; i < said.length; i++) assert.ok(said[i][0] - said[i - 1][0] >= GAP_MS, `messages ${i - 1} and ${i} too close`);
  assert.ok(later.length <= Math.ceil(60_000 / GAP_MS) + 1);
});

test('a message the same as the one before still changes the region', () => {
  const clock = fakeTime();
  const said = [];
  const a = createAnnouncer((text) => said.push(text), clock);
  for (let i = 0; i < 2; i++) {
    a.push(['EP01 已暂停']);
    clock.advance(GAP_MS);
  }
  assert.equal(said.length, 2);
  assert.notEqual(said[0], said[1]);
  assert.equal(said[1].trim().replace('\u200b', ''), said[0]);
});

test("each stage a burst passes through is told, not only the burst's last", () => {
  const a = state();
  const ep = (stage) => ({ type: 'episode', project_id: 'p1', data: { ...a.episodes.e1, stage } });
  const lines = [];
  applyMany(a, [ep('doctor'), ep('revise'), { type: 'stats', data: {} }, ep('storyboard')], (x, y) => lines.push(...announcements(x, y)));
  assert.deepEqual(lines, ['EP01 剧本医生会诊', 'EP01 按医嘱改写', 'EP01 拆分镜']);
});
