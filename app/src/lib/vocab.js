// Labels and colours every view shares. Lookups fall back the way the views expect, so a
// value the engine adds later still renders.

export const EDITIONS = {
  client: { name: '巢芽', en: 'Kestrun', tagline: 'AI 短剧孵化引擎' },
  saas: { name: '潮芯', en: 'Veloran', tagline: 'AI 短剧在线工坊' },
};

export function editionOf(me) {
  const key = me?.edition === 'saas' ? 'saas' : 'client';
  return { key, ...EDITIONS[key] };
}

export const STATUS = {
  draft: { label: '待孵化', color: '#8b86a3' },
  running: { label: '孵化中', color: '#ff3d7f' },
  paused: { label: '已暂停', color: '#ffb020' },
  done: { label: '已出片', color: '#a3f53b' },
  review: { label: '待复核', color: '#ffb020' },
  failed: { label: '失败', color: '#ff5566' },
  planned: { label: '未排期', color: '#6b6687' },
  queued: { label: '等待孵化槽', color: '#a78bfa' },
  pending: { label: '等待', color: '#8b86a3' },
  previz: { label: '预演待确认', color: '#38e1ff' },
};

export function statusOf(value) {
  return STATUS[value] || STATUS.pending;
}

// An episode that is not selected shows as planned whatever its status.
export function episodeStatus(ep) {
  return ep && ep.selected ? ep.status : 'planned';
}

export const PROJECT_STAGES = {
  blueprint: '拆解爆款',
  bible: '撰写圣经',
  outline: '规划大纲',
  design: '美术设定',
  episodes: '剧集孵化',
};

export const EPISODE_STAGES = {
  script: '写剧本',
  doctor: '剧本医生会诊',
  revise: '按医嘱改写',
  storyboard: '拆分镜',
  previz: '动态预演',
  shots: '镜头生产',
  assemble: '合成成片',
  done: '已完成',
};

// The badge of a record: its stage's label while it runs, else its status label.
export function badgeOf(status, stage, stages) {
  const s = statusOf(status);
  if (status === 'running' && stage && stages[stage]) return { label: stages[stage], color: s.color };
  return s;
}

export const STEP_COLORS = {
  blueprint: '#c4b5fd',
  script: '#a78bfa',
  doctor: '#f472b6',
  design: '#fb923c',
  storyboard: '#38e1ff',
  lineart: '#e5e7eb',
  keyframe: '#ffb020',
  video: '#ff3d7f',
  assemble: '#a3f53b',
};

export const TIERS = { draft: '草稿', standard: '标准', premium: '精品' };

export function tierLabel(tier) {
  return TIERS[tier] || TIERS.standard;
}

export const SHOT_KINDS = {
  dialogue: { label: '对白', color: '#ff4d8d' },
  multi: { label: '多人同框', color: '#ff8a3d' },
  action: { label: '动作', color: '#38e1ff' },
  establishing: { label: '空镜', color: '#a3f53b' },
  emotion: { label: '情绪特写', color: '#c084fc' },
};

export const SHOT_STAGES = { lineart: '线稿', keyframe: '上色', video: '视频' };

export const TOPICS = {
  script: { label: '编剧', color: '#a78bfa' },
  doctor: { label: '医生', color: '#f472b6' },
  art: { label: '美术', color: '#fb923c' },
  board: { label: '分镜', color: '#38e1ff' },
  shot: { label: '镜头', color: '#e5e7eb' },
  video: { label: '视频', color: '#ff3d7f' },
  cut: { label: '剪辑', color: '#a3f53b' },
  episode: { label: '剧集', color: '#ffb020' },
  system: { label: '系统', color: '#8b86a3' },
};

export function topicOf(topic) {
  return TOPICS[topic] || TOPICS.system;
}

export const LEVEL_COLORS = { info: '#8b86a3', success: '#a3f53b', warn: '#ffb020', error: '#ff5566' };

export const LANE_COLORS = {
  episode: '#ff3d7f',
  llm: '#a78bfa',
  image: '#ffb020',
  video: '#38e1ff',
  ffmpeg: '#a3f53b',
};

export function laneColor(key) {
  return LANE_COLORS[key] || '#8b86a3';
}

const CHARACTER_COLORS = ['#ff6f9f', '#38e1ff', '#ffb020', '#a3f53b', '#c084fc', '#fb923c'];

export function characterColor(tag) {
  const n = Number(tag) > 0 ? Math.floor(Number(tag)) : 1;
  return CHARACTER_COLORS[(n - 1) % CHARACTER_COLORS.length];
}

export function scoreColor(score) {
  if (score >= 85) return '#a3f53b';
  if (score >= 75) return '#ffb020';
  return '#ff5566';
}

export const MODEL_KINDS = {
  video: { label: '视频', color: '#ff3d7f' },
  image: { label: '图像', color: '#ffb020' },
  llm: { label: '编剧 LLM', color: '#a78bfa' },
};

export const MODEL_MODES = {
  i2v: '图生视频',
  r2v: '参考生视频',
  t2v: '文生视频',
  t2i: '文生图',
  edit: '图像编辑',
  chat: '对话',
};

export const PROVIDERS = { fal: 'fal 队列', volcengine: '火山方舟', chat: 'Chat' };

const SHORT_MODEL_NAMES = {
  'seedance-2.0': 'Seedance 2.0',
  'seedance-2.0-fast': 'Seedance 2.0 Fast',
  'seedance-2.5-r2v': 'Seedance 2.5 参考',
  'seedance-2.5-i2v': 'Seedance 2.5',
  'h3-i2v': 'MiniMax H3',
  'h3-max-r2v': 'H3 Max 参考',
  'h3-turbo-i2v': 'H3 Max Turbo',
  'omni-i2v': 'Gemini Omni',
  'omni-r2v': 'Gemini Omni 参考',
  'wan3-i2v': 'Wan 3.0',
  'wan3-r2v': 'Wan 3.0 参考',
  nb2: 'Nano Banana 2',
  'nb2-edit': 'Nano Banana 2 编辑',
  'gpt-image-2.5': 'GPT Image 2.5',
  'gpt-image-2.5-edit': 'GPT Image 2.5 编辑',
};

export function shortModel(id) {
  if (!id) return '';
  if (SHORT_MODEL_NAMES[id]) return SHORT_MODEL_NAMES[id];
  const parts = String(id).split('/');
  return parts[parts.length - 1];
}

const TASK_LABELS = {
  blueprint: '爆款蓝图',
  bible: '剧集圣经',
  outline: '分集大纲',
  script: '剧本',
  doctor: '剧本医生',
  revise: '按医嘱改写',
  recheck: '复诊',
  storyboard: '分镜',
  sheet: '角色设定图',
  char_lineart: '角色线稿',
  scene_lineart: '场景线稿',
  scene_concept: '场景概念图',
  shot_lineart: '镜头线稿',
  keyframe: '上色关键帧',
  dialogue: '对白镜头',
  multi: '多人同框镜头',
  action: '动作镜头',
  establishing: '空镜',
  emotion: '情绪特写',
};

export function taskLabel(task) {
  return TASK_LABELS[task] || task;
}

export function hitType(hit) {
  if (hit?.kind === 'formula') return { label: '爆款公式', color: '#a78bfa' };
  if (hit?.source === 'radar') return { label: '雷达采集', color: '#a3f53b' };
  return { label: '代表案例', color: '#38e1ff' };
}

export function heatColor(heat) {
  if (heat >= 90) return '#ff3d7f';
  if (heat >= 80) return '#ff8a3d';
  if (heat >= 70) return '#ffb020';
  return '#8b86a3';
}

// Built-in hits keep fixed identifiers and cannot be deleted.
export const isBuiltinHit = (hit) => /^(f-|c-)/.test(hit?.id || '');
