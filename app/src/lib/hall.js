// Numbers of the project hall: stage metrics, each episode's mini pipeline, feed filters.

const has = (v) => v !== undefined && v !== null && v !== '';
const runningIn = (r, stages) => r.status === 'running' && stages.includes(r.stage);

export const METRIC_LABELS = {
  blueprint: '爆款蓝图',
  script: '剧本',
  doctor: '剧本医生',
  design: '美术设定',
  storyboard: '分镜',
  lineart: '线稿',
  keyframe: '上色',
  video: '视频',
  assemble: '合成',
};

// Nine {key, label, done, total, active} entries in pipeline order.
export function stageMetrics({ project, episodes, characters, scenes, shots }) {
  const sel = episodes.filter((e) => e.selected);
  const shotCount = new Map();
  for (const s of shots) shotCount.set(s.episode_id, (shotCount.get(s.episode_id) || 0) + 1);
  const count = (list, pred) => list.filter(pred).length;
  const stage = project?.stage;
  const design =
    count(characters, (c) => has(c.sheet)) + count(characters, (c) => has(c.lineart)) + count(scenes, (s) => has(s.lineart)) + count(scenes, (s) => has(s.concept));
  const rows = [
    ['blueprint', has(project?.blueprint) ? 1 : 0, 1, stage === 'blueprint' ? 1 : 0],
    ['script', count(sel, (e) => has(e.script)), sel.length, count(sel, (e) => runningIn(e, ['script', 'revise'])) + (stage === 'bible' || stage === 'outline' ? 1 : 0)],
    ['doctor', count(sel, (e) => has(e.doctor)), sel.length, count(sel, (e) => runningIn(e, ['doctor']))],
    ['design', design, 2 * (characters.length + scenes.length), count(characters, (c) => c.status === 'running') + count(scenes, (s) => s.status === 'running')],
    ['storyboard', count(sel, (e) => shotCount.get(e.id) > 0), sel.length, count(sel, (e) => runningIn(e, ['storyboard']))],
    ['lineart', count(shots, (s) => has(s.lineart)), shots.length, count(shots, (s) => runningIn(s, ['lineart']))],
    ['keyframe', count(shots, (s) => has(s.keyframe)), shots.length, count(shots, (s) => runningIn(s, ['keyframe']))],
    ['video', count(shots, (s) => has(s.video)), shots.length, count(shots, (s) => runningIn(s, ['video']))],
    ['assemble', count(sel, (e) => has(e.final)), sel.length, count(sel, (e) => runningIn(e, ['assemble']))],
  ];
  return rows.map(([key, done, total, active]) => ({ key, label: METRIC_LABELS[key], done, total, active }));
}

export const MINI_LABELS = { script: '剧本', doctor: '医生', storyboard: '分镜', lineart: '线稿', keyframe: '上色', video: '视频', assemble: '合成' };

// Seven values in 0..1 for one episode and its shots.
export function miniPipeline(ep, shots) {
  const inStage = (...stages) => stages.includes(ep.stage);
  const share = (field) => (shots.length ? shots.filter((s) => has(s[field])).length / shots.length : 0);
  return {
    script: has(ep.script) ? 1 : inStage('script') ? 0.5 : 0,
    doctor: has(ep.doctor) ? 1 : inStage('doctor', 'revise') ? 0.5 : 0,
    storyboard: shots.length ? 1 : inStage('storyboard') ? 0.5 : 0,
    lineart: share('lineart'),
    keyframe: share('keyframe'),
    video: share('video'),
    assemble: has(ep.final) ? 1 : inStage('assemble') ? 0.5 : 0,
  };
}

export const FEED_FILTERS = [
  { key: 'all', label: '全部', pass: () => true },
  { key: 'script', label: '编剧', pass: (l) => ['script', 'doctor', 'board'].includes(l.topic) },
  { key: 'art', label: '美术', pass: (l) => l.topic === 'art' },
  { key: 'video', label: '视频', pass: (l) => ['video', 'shot', 'cut'].includes(l.topic) },
  { key: 'issue', label: '异常', pass: (l) => l.level === 'warn' || l.level === 'error' },
];

// The newest `limit` lines passing the filter, newest first.
export function feedView(feed, filterKey, limit = 150) {
  const f = FEED_FILTERS.find((x) => x.key === filterKey) || FEED_FILTERS[0];
  const out = [];
  for (let i = feed.length - 1; i >= 0 && out.length < limit; i--) if (f.pass(feed[i])) out.push(feed[i]);
  return out;
}

// The model a log line names, unless it is the mock stand-in.
export function feedModel(line) {
  const m = line?.data?.model;
  return typeof m === 'string' && m && m !== 'mock' ? m : '';
}
