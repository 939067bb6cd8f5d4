// What a screen reader is told of the open project as it runs: the stage the project or an
// episode moves to, and each episode, shot, character or scene that finishes or fails, each
// with its own word. The ticks of progress and cost in between say nothing.
import { epLabel, shotLabel } from './format.js';
import { EPISODE_STAGES, PROJECT_STAGES, statusOf } from './vocab.js';

const ENDED = new Set(['done', 'review', 'failed', 'previz', 'paused']);
const FINISHED = new Set(['done', 'failed']);
// "已出片" is footage: a character or a scene that is done has its design finished.
const DESIGNED = {
  characters: { done: '角色设定完成', failed: '角色设定失败' },
  scenes: { done: '场景设计完成', failed: '场景设计失败' },
};

// The lines to announce for the change from `before` to `after` (project store states);
// nothing when another project was loaded in between.
export function announcements(before, after) {
  if (!before?.project || !after?.project || before.pid !== after.pid) return [];
  const out = [];
  const p0 = before.project;
  const p1 = after.project;
  if (p1.stage && p1.stage !== p0.stage && PROJECT_STAGES[p1.stage]) out.push(PROJECT_STAGES[p1.stage]);
  if (p1.status !== p0.status && ENDED.has(p1.status)) out.push(statusOf(p1.status).label);

  const changed = (map0, map1, fn) => {
    if (map0 === map1) return;
    for (const [id, r1] of Object.entries(map1 || {})) {
      const r0 = map0?.[id];
      if (r0 && r0 !== r1) fn(r0, r1);
    }
  };
  changed(before.episodes, after.episodes, (e0, e1) => {
    if (e1.status === 'running' && e1.stage !== e0.stage && EPISODE_STAGES[e1.stage]) out.push(epLabel(e1.num) + ' ' + EPISODE_STAGES[e1.stage]);
    if (e1.status !== e0.status && ENDED.has(e1.status)) out.push(epLabel(e1.num) + ' ' + statusOf(e1.status).label);
  });
  changed(before.shots, after.shots, (s0, s1) => {
    if (s1.status === s0.status || !FINISHED.has(s1.status)) return;
    const ep = after.episodes?.[s1.episode_id];
    out.push((ep ? epLabel(ep.num) + '-' : '') + shotLabel(s1.idx) + ' ' + statusOf(s1.status).label);
  });
  for (const kind of ['characters', 'scenes']) {
    changed(before[kind], after[kind], (r0, r1) => {
      if (r1.status !== r0.status && FINISHED.has(r1.status)) out.push((r1.name || r1.key || '') + ' ' + DESIGNED[kind][r1.status]);
    });
  }
  return out;
}

// At most one message each GAP_MS (a dozen a minute); the lines that come meanwhile wait and
// are said together in the next one, none dropped. A burst's first line waits GATHER_MS for
// the rest of its burst.
export const GAP_MS = 5000;
export const GATHER_MS = 700;

// Turns lines into messages for a live region: `say(text)` gets each message.
export function createAnnouncer(say, { now = Date.now, setTimer = setTimeout } = {}) {
  let queue = [];
  let timer = null;
  let last = -Infinity;
  let previous = '';
  const flush = () => {
    timer = null;
    let text = queue.join('；');
    queue = [];
    last = now();
    // The same text twice in a row would not be read again.
    if (text === previous) text += '\u200b';
    previous = text;
    say(text);
  };
  return {
    push(lines) {
      for (const l of lines) if (l && !queue.includes(l)) queue.push(l);
      if (!queue.length || timer !== null) return;
      timer = setTimer(flush, Math.max(GATHER_MS, last + GAP_MS - now()));
    },
  };
}
