// The storyboard desk's rules: animatic frames and timing, the player's choice, the shot
// edit form, cut tools and the retake diagnosis.

export const CONTRACT_FIELDS = [
  { key: 'goal', label: '镜头目标', placeholder: '本镜让观众看懂/感受到什么' },
  { key: 'blocking', label: '站位', placeholder: '几人、左右前后位置、朝向、关键道具' },
  { key: 'open_state', label: '首帧', placeholder: '承接上一镜尾帧的姿态与视线' },
  { key: 'beats', label: '节拍', placeholder: '0–1.5s …；1.5–4s 说台词；4–6s 落定' },
  { key: 'close_state', label: '尾帧', placeholder: '交给下一镜的状态' },
  { key: 'camera_end', label: '运镜落点', placeholder: '结束构图与焦点' },
  { key: 'audio', label: '环境声', placeholder: '底噪与拟音（不写音乐）' },
  { key: 'hold', label: '必须保持', placeholder: '服装、伤势、道具、光线方向' },
  { key: 'avoid', label: '避免', placeholder: '额外人物、左右翻转…' },
];

export const CAMERA_MOVES = ['推近', '拉远', '横摇', '横移', '跟拍', '环绕', '升降', '手持'];

export const REGEN_LABELS = { video: '重做视频', keyframe: '重做上色与视频', lineart: '重画画面（线稿 → 上色 → 视频）' };

export const DEFAULT_DURATION = 5;

// How long an animatic frame stays, in milliseconds.
export function frameMs(duration) {
  const d = Number(duration) > 0 ? Number(duration) : DEFAULT_DURATION;
  return Math.max(1400, Math.min(4200, d * 450));
}

// Enabled shots with a picture, in index order; `line` picks line art first.
export function animaticFrames(shots, { line = false, names = {} } = {}) {
  return shots
    .filter((s) => !s.disabled && (s.keyframe || s.lineart))
    .sort((a, b) => a.idx - b.idx)
    .map((s) => ({
      id: s.id,
      picture: line ? s.lineart || s.keyframe : s.keyframe || s.lineart,
      ms: frameMs(s.duration),
      caption: s.dialogue ? (names[s.speaker] || s.speaker || '') + '：' + s.dialogue : '',
      idx: s.idx,
      kind: s.kind,
    }));
}

// "final" or "animatic" when the user made no choice.
export function defaultView({ hasFinal, live, frameCount }) {
  if (hasFinal && (live || frameCount === 0)) return 'final';
  if (frameCount > 0) return 'animatic';
  return 'final';
}

const text = (v) => (typeof v === 'string' ? v : '');

export function editForm(shot) {
  const form = {
    scene_key: text(shot.scene_key),
    kind: text(shot.kind),
    characters: Array.isArray(shot.characters) ? [...shot.characters] : [],
    speaker: text(shot.speaker),
    dialogue: text(shot.dialogue),
    action: text(shot.action),
    camera: text(shot.camera),
    composition: text(shot.composition),
    emotion: text(shot.emotion),
    duration: Number(shot.duration) > 0 ? Number(shot.duration) : DEFAULT_DURATION,
    transition: shot.transition || 'cut',
    video_prompt: text(shot.video_prompt),
    color_prompt: text(shot.color_prompt),
    lineart_prompt: text(shot.lineart_prompt),
  };
  for (const f of CONTRACT_FIELDS) form[f.key] = text(shot[f.key]);
  return form;
}

// The edit form keeps a base (a settled line and the prompt it sits in): the one the
// dialog opened with, renewed whenever the prompt itself is edited. Line edits replace the
// base line in the base prompt, so a half-typed line never rewrites other words.
export function startEdit(shot) {
  const form = editForm(shot);
  return { form, base: { line: form.dialogue, prompt: form.video_prompt } };
}

export function changeLine(edit, line) {
  const { base } = edit;
  const form = { ...edit.form, dialogue: line };
  if (base.line && base.prompt.includes(base.line)) form.video_prompt = base.prompt.split(base.line).join(line);
  return { ...edit, form };
}

export function changePrompt(edit, prompt) {
  return { form: { ...edit.form, video_prompt: prompt }, base: { line: edit.form.dialogue, prompt } };
}

export function addCameraMove(camera, move) {
  if (camera.includes(move)) return camera;
  return camera ? camera + '，' + move : move;
}

export function toggleCharacter(list, key) {
  return list.includes(key) ? list.filter((k) => k !== key) : [...list, key];
}

export const MIN_DURATION = 2;
export const MAX_DURATION = 15;

// A duration entry as it is kept: an empty or zero entry becomes the default, any other
// is brought into 2..15 (the engine would store 15 for 40 without a word).
export function durationValue(v) {
  const d = Number(v);
  if (!(d > 0)) return DEFAULT_DURATION;
  return Math.min(MAX_DURATION, Math.max(MIN_DURATION, d));
}

// The form as sent.
export function savedForm(form) {
  return { ...form, duration: durationValue(form.duration) };
}

export function trimValue(v) {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

const tenth = (v) => Math.max(0, Math.round(v * 10) / 10);

// Trims taken from the playing position.
export function trimsAt(current, length) {
  return { trim_in: tenth(current), trim_out: tenth(length - current) };
}

// Shot IDs after moving the shot at position i by delta (−1 or +1); null at the ends.
export function moved(ids, i, delta) {
  const j = i + delta;
  if (j < 0 || j >= ids.length) return null;
  const out = [...ids];
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

export function restartPoint(codes, selected) {
  const keyframe = codes.some((c) => selected.includes(c.code) && c.stage === 'keyframe');
  return keyframe ? '上色关键帧 → 视频' : '视频';
}
