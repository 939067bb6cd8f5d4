// The routing page's editing rules: model chains and where a model is the first choice.

import { SHOT_KINDS, tierLabel } from './vocab.js';

export const MAX_CHAIN = 4;

export const IMAGE_STAGES = [
  { role: 'sheet', label: '角色设定图', note: '三视图 + 表情，锁定外观' },
  { role: 'char_lineart', label: '角色线稿', note: '设定图 → 干净线稿' },
  { role: 'scene_lineart', label: '场景线稿', note: '锁定透视与空间' },
  { role: 'scene_concept', label: '场景概念图', note: '线稿 → 上色定调' },
  { role: 'shot_lineart', label: '镜头线稿', note: '参考场景/角色线稿，锁构图' },
  { role: 'keyframe', label: '上色关键帧', note: '线稿 + 角色设定 + 场景概念' },
];

export const LLM_ROLES = [
  { role: 'writer', label: '主笔', note: '爆款蓝图 / 圣经 / 大纲 / 剧本 / 改写' },
  { role: 'doctor', label: '剧本医生', note: '10 维评分，建议与主笔异源' },
  { role: 'board', label: '分镜师', note: '剧本 → 竖屏分镜与提示词' },
  { role: 'radar', label: '爆款雷达', note: '拆解市场爆款结构' },
];

// A chain can grow by the first offered model it lacks, up to MAX_CHAIN entries.
export function addFallback(chain, models) {
  if (chain.length >= MAX_CHAIN) return chain;
  const next = models.find((m) => !chain.includes(m.id));
  return next ? [...chain, next.id] : chain;
}

export function removeAt(chain, i) {
  return chain.length > 1 ? chain.filter((_, j) => j !== i) : chain;
}

export function replaceAt(chain, i, id) {
  return chain.map((x, j) => (j === i ? id : x));
}

export const routingChanged = (work, saved) => JSON.stringify(work) !== JSON.stringify(saved);

// Places where the model is the first choice: "tier·kind" for video chains, the stage label
// for image chains, the role label for language-model roles.
export function primaryPlaces(id, routing) {
  const out = [];
  for (const [tier, kinds] of Object.entries(routing?.video || {})) {
    for (const [kind, chain] of Object.entries(kinds || {})) {
      if (chain?.[0] === id) out.push(tierLabel(tier) + '·' + (SHOT_KINDS[kind]?.label || kind));
    }
  }
  for (const s of IMAGE_STAGES) if (routing?.image?.[s.role]?.[0] === id) out.push(s.label);
  for (const r of LLM_ROLES) if (routing?.llm?.[r.role] === id) out.push(r.label);
  return out;
}

export function primaryText(id, routing) {
  const places = primaryPlaces(id, routing);
  if (!places.length) return '';
  return '主力：' + places.slice(0, 4).join('、') + (places.length > 4 ? ' …' : '');
}

// Lanes the user may not change here.
export const laneLocked = (lane) => lane.key === 'episode' || !!lane.shared;
