import { useEffect, useId, useMemo, useRef, useState } from 'react';
import { toast } from 'sonner';
import { ChevronDown } from 'lucide-react';
import { api, ignore } from '../api.js';
import { reloadProject, useProject } from '../stores.js';
import { characterColor, SHOT_KINDS, SHOT_STAGES, shortModel } from '../lib/vocab.js';
import { epLabel, isVideo, mediaUrl, money, shotLabel } from '../lib/format.js';
import {
  addCameraMove,
  CAMERA_MOVES,
  changeLine,
  changePrompt,
  CONTRACT_FIELDS,
  durationValue,
  MAX_DURATION,
  MIN_DURATION,
  moved,
  REGEN_LABELS,
  restartPoint,
  savedForm,
  startEdit,
  toggleCharacter,
  trimsAt,
  trimValue,
} from '../lib/board.js';
import { Badge, Button, cn, Compare, FadeImage, focusAfterRender, Modal, Segmented } from '../components/ui.jsx';

// The catalogue's video models and fix codes, asked once for the life of the page.
let catalogPromise = null;
function catalogOnce() {
  if (!catalogPromise) {
    catalogPromise = api.catalog({ quiet: true }).catch(() => {
      catalogPromise = null;
      return null;
    });
  }
  return catalogPromise;
}

const applyShot = (shot) => shot && useProject.getState().applyMany([{ type: 'shot', project_id: shot.project_id, data: shot }]);

const inputClass = 'w-full rounded-lg border border-edge bg-ink-900/80 px-2.5 py-2 text-xs outline-none focus:border-zorel-400';

function firstMedia(shot, live) {
  const clip = isVideo(shot.video);
  if (live && clip) return 'video';
  if (shot.keyframe && shot.lineart) return 'compare';
  if (shot.keyframe) return 'keyframe';
  if (clip) return 'video';
  return 'lineart';
}

export function ShotDialog({ open, shotId, startInEdit, onClose, onOpenShot }) {
  const shot = useProject((s) => (shotId ? s.shots[shotId] : undefined));
  const project = useProject((s) => s.project);
  const running = useProject((s) => s.running);
  const episode = useProject((s) => (shot ? s.episodes[shot.episode_id] : undefined));
  const charactersMap = useProject((s) => s.characters);
  const scenesMap = useProject((s) => s.scenes);
  const shotsMap = useProject((s) => s.shots);
  const characters = useMemo(() => Object.values(charactersMap).sort((a, b) => (a.tag || 0) - (b.tag || 0)), [charactersMap]);
  const scenes = useMemo(() => Object.values(scenesMap), [scenesMap]);
  const siblings = useMemo(() => (shot ? Object.values(shotsMap).filter((s) => s.episode_id === shot.episode_id).sort((a, b) => a.idx - b.idx) : []), [shotsMap, shot]);

  const [catalog, setCatalog] = useState(null);
  const [mode, setMode] = useState('info');
  const [media, setMedia] = useState('lineart');
  const [model, setModel] = useState('');
  const [edit, setEdit] = useState(null);
  const modeBox = useRef(null);

  useEffect(() => {
    if (!open) return;
    catalogOnce().then(setCatalog, ignore);
  }, [open]);

  // A new shot shown: pick the media view, reset the model choice and the form.
  useEffect(() => {
    if (!open || !shot) return;
    setMedia(firstMedia(shot, project.live));
    setModel('');
    setMode(startInEdit ? 'edit' : 'info');
    setEdit(startEdit(shot));
  }, [open, shotId, !!shot]);

  if (!shot || !episode) return <Modal open={false} onClose={onClose} />;
  const kind = SHOT_KINDS[shot.kind] || { label: shot.kind };
  const atGate = episode.status === 'previz';
  const byKey = new Map(characters.map((c) => [c.key, c]));
  const scene = scenes.find((s) => s.key === shot.scene_key);
  const title = epLabel(episode.num) + ' · ' + shotLabel(shot.idx) + ' · ' + kind.label;

  // A failure is told by the client and lets the button go.
  async function regenerate(opts, message) {
    await api.regenerateShot(shot.id, opts);
    toast.success(message);
  }
  const regenMessage = (stage) => '已开始重做' + SHOT_STAGES[stage] + (atGate && stage !== 'video' ? '（预演期只更新画面）' : '，完成后自动重新合成');

  return (
    <Modal open={open} onClose={onClose} title={title} className="max-w-5xl">
      <div className="grid gap-5 lg:grid-cols-[340px_1fr]">
        <div>
          <Segmented
            options={[
              { value: 'compare', label: '线稿 ↔ 上色' },
              { value: 'lineart', label: '线稿' },
              { value: 'keyframe', label: '关键帧' },
              { value: 'video', label: '视频' },
            ]}
            value={media}
            onChange={setMedia}
            className="mb-3 flex-wrap"
          />
          <MediaView shot={shot} view={media} aspect={project.aspect} videoRef={sharedVideo} />
        </div>
        <div className="min-w-0" ref={modeBox}>
          <Segmented
            options={[
              { value: 'info', label: '镜头信息' },
              { value: 'edit', label: '编辑镜头' },
            ]}
            value={mode}
            onChange={setMode}
            className="mb-4"
          />
          {mode === 'info' ? (
            <Info shot={shot} scene={scene} byKey={byKey} />
          ) : (
            edit && (
              <EditForm
                shot={shot}
                edit={edit}
                setEdit={setEdit}
                characters={characters}
                scenes={scenes}
                running={running}
                onSaved={() => {
                  setMode('info');
                  focusAfterRender(() => modeBox.current?.querySelector('[aria-pressed="true"]'));
                }}
              />
            )
          )}
          <CutTools shot={shot} siblings={siblings} project={project} episode={episode} running={running} onClose={onClose} onOpenShot={onOpenShot} />
          <section className="mt-5 rounded-xl bg-white/3 p-4">
            <p className="mb-3 text-xs font-semibold text-white/60">重做（下游环节会一并重做，并自动重新合成本集）</p>
            <div className="flex flex-wrap items-center gap-2">
              <Button size="sm" variant="outline" disabled={running} awaits={running} onClick={() => regenerate({ stage: 'lineart' }, regenMessage('lineart'))}>
                重做线稿
              </Button>
              <Button size="sm" variant="outline" disabled={running} awaits={running} onClick={() => regenerate({ stage: 'keyframe' }, regenMessage('keyframe'))}>
                重做上色
              </Button>
              <select aria-label="视频模型" className={inputClass + ' w-auto'} value={model} onChange={(e) => setModel(e.target.value)}>
                <option value="">按路由自动选模型</option>
                {(catalog?.models || [])
                  .filter((m) => m.kind === 'video')
                  .map((m) => (
                    <option key={m.id} value={m.id}>{m.name}</option>
                  ))}
              </select>
              <Button size="sm" variant="primary" disabled={running} awaits={running} onClick={() => regenerate({ stage: 'video', model }, regenMessage('video'))}>
                重做视频
              </Button>
            </div>
            {running && <p className="mt-2 text-[11px] text-ember-400">项目运行中：暂停后可重做单个镜头</p>}
          </section>
          {(catalog?.fix_codes || []).length > 0 && <FixDiagnosis shot={shot} codes={catalog.fix_codes} running={running} atGate={atGate} />}
        </div>
      </div>
    </Modal>
  );
}

// The dialog's video element, shared by the media view and the cut tools' "取播放位置".
const sharedVideo = { current: null };

function MediaView({ shot, view, aspect, videoRef }) {
  const box = cn('relative w-full overflow-hidden rounded-xl bg-ink-900', aspect === '16:9' ? 'aspect-video' : aspect === '1:1' ? 'aspect-square' : 'aspect-[9/16]');
  let body;
  if (view === 'compare') body = <Compare before={mediaUrl(shot.lineart)} after={mediaUrl(shot.keyframe)} className="h-full w-full" />;
  else if (view === 'lineart') body = <FadeImage src={mediaUrl(shot.lineart)} className="h-full w-full object-cover" />;
  else if (view === 'keyframe') body = <FadeImage src={mediaUrl(shot.keyframe)} className="h-full w-full object-cover" />;
  else if (isVideo(shot.video)) body = <video ref={(el) => (videoRef.current = el)} src={mediaUrl(shot.video)} controls autoPlay loop playsInline className="h-full w-full object-contain" />;
  else body = <p className="flex h-full items-center justify-center p-4 text-center text-xs text-white/55">{shot.video ? '未检测到 ffmpeg：模拟视频以静帧代替' : '视频尚未生成'}</p>;
  if (view !== 'video') videoRef.current = null;
  return (
    <div className={cn(box, shot.status === 'running' && 'running-border')}>
      {body}
      {shot.status === 'running' && <div className="shimmer pointer-events-none absolute inset-0" />}
    </div>
  );
}

function Row({ label, children }) {
  if (children === undefined || children === null || children === '') return null;
  return (
    <>
      <dt className="text-white/55">{label}</dt>
      <dd className="text-white/80">{children}</dd>
    </>
  );
}

function Prompt({ title, text }) {
  const [open, setOpen] = useState(false);
  if (!text) return null;
  return (
    <div className="rounded-lg bg-white/3">
      <button type="button" aria-expanded={open} onClick={() => setOpen(!open)} className="flex w-full items-center justify-between px-3 py-2 text-xs text-white/60">
        {title}
        <ChevronDown className={cn('size-3.5 transition', open && 'rotate-180')} />
      </button>
      {open && <p className="whitespace-pre-wrap px-3 pb-3 text-xs leading-relaxed text-white/70">{text}</p>}
    </div>
  );
}

function Info({ shot, scene, byKey }) {
  const speaker = byKey.get(shot.speaker)?.name || shot.speaker;
  const trims = shot.trim_in > 0 || shot.trim_out > 0 ? ' · 裁掉开头 ' + (shot.trim_in || 0) + 's / 结尾 ' + (shot.trim_out || 0) + 's' : '';
  const out = [shortModel(shot.video_model) || '—', shot.attempts > 0 ? ' · 尝试 ' + shot.attempts + ' 次' : '', shot.cost_cny > 0 ? ' · ' + money(shot.cost_cny) : ''].join('');
  const contract = CONTRACT_FIELDS.filter((f) => shot[f.key]);
  return (
    <div className="text-xs">
      <dl className="grid grid-cols-[72px_1fr] gap-x-3 gap-y-2">
        <Row label="场景">{scene?.name || shot.scene_key}</Row>
        <Row label="角色">
          {(shot.characters || []).length ? (
            <span className="flex flex-wrap gap-1">
              {shot.characters.map((k) => {
                const c = byKey.get(k);
                return (
                  <Badge key={k} color={characterColor(c?.tag)}>{c?.name || k}</Badge>
                );
              })}
            </span>
          ) : null}
        </Row>
        <Row label="镜头">{shot.camera}</Row>
        <Row label="构图">{shot.composition}</Row>
        <Row label="动作">{shot.action}</Row>
        <Row label="台词">{shot.dialogue ? speaker + '：「' + shot.dialogue + '」' : null}</Row>
        <Row label="情绪">{shot.emotion}</Row>
        <Row label="衔接">{shot.continuity}</Row>
        <Row label="转场">{shot.transition === 'fade' ? '淡入' : '硬切'}</Row>
        <Row label="时长">{(shot.duration || 0) + ' 秒' + trims}</Row>
        <Row label="出片">{out}</Row>
      </dl>
      {contract.length > 0 && (
        <div className="mt-4 rounded-xl border border-white/8 p-3">
          <p className="mb-2 text-[11px] font-semibold text-white/55">镜头契约（首尾帧承接 · 一个主运镜 · 台词时段）</p>
          <dl className="grid grid-cols-[72px_1fr] gap-x-3 gap-y-1.5">
            {contract.map((f) => (
              <Row key={f.key} label={f.label}>
                <span className={f.key === 'avoid' ? 'text-ember-400' : ''}>{shot[f.key]}</span>
              </Row>
            ))}
          </dl>
        </div>
      )}
      <div className="mt-4 flex flex-col gap-2">
        <Prompt title="线稿提示词" text={shot.lineart_prompt} />
        <Prompt title="上色提示词" text={shot.color_prompt} />
        <Prompt title="视频提示词（1 动作 + 1 情绪 + 1 运镜）" text={shot.video_prompt} />
      </div>
      {shot.error && <p className="mt-3 rounded-lg bg-[#ff5566]/10 p-2 text-[#ff8894]">{shot.error}</p>}
    </div>
  );
}

function Field({ label, children }) {
  return (
    <label className="flex flex-col gap-1 text-xs">
      <span className="text-white/60">{label}</span>
      {children}
    </label>
  );
}

function EditForm({ shot, edit, setEdit, characters, scenes, running, onSaved }) {
  const f = edit.form;
  const set = (patch) => setEdit((e) => ({ ...e, form: { ...e.form, ...patch } }));
  const isNew = !shot.lineart;
  const castId = useId();

  // A failure is told by the client; the form stays.
  async function save(stage) {
    const reply = await api.updateShot(shot.id, savedForm(f));
    applyShot(reply);
    if (stage) await api.regenerateShot(shot.id, { stage });
    toast.success(!stage ? '已保存' : isNew ? '已保存，开始生成该镜头，完成后自动合成本集' : '已保存，开始' + REGEN_LABELS[stage] + '，完成后自动重新合成');
    onSaved();
  }

  return (
    <div className="flex flex-col gap-3">
      <div className="grid gap-3 sm:grid-cols-2">
        <Field label="场景">
          <select className={inputClass} value={f.scene_key} onChange={(e) => set({ scene_key: e.target.value })}>
            {!scenes.some((s) => s.key === f.scene_key) && <option value={f.scene_key}>{f.scene_key || '—'}</option>}
            {scenes.map((s) => (
              <option key={s.key} value={s.key}>{s.name}</option>
            ))}
          </select>
        </Field>
        <Field label="镜头类型">
          <select className={inputClass} value={f.kind} onChange={(e) => set({ kind: e.target.value })}>
            {Object.entries(SHOT_KINDS).map(([k, v]) => (
              <option key={k} value={k}>{v.label}</option>
            ))}
          </select>
        </Field>
      </div>
      {/* A group of toggles, not a label: each chip is read by its own name and state. */}
      <div role="group" aria-labelledby={castId} className="flex flex-col gap-1 text-xs">
        <span id={castId} className="text-white/60">出镜角色</span>
        <span className="flex flex-wrap gap-1.5">
          {characters.map((c) => {
            const on = f.characters.includes(c.key);
            const color = characterColor(c.tag);
            return (
              <button
                key={c.key}
                type="button"
                aria-pressed={on}
                onClick={() => set({ characters: toggleCharacter(f.characters, c.key) })}
                className="rounded-full border px-2.5 py-1 text-xs"
                style={{ borderColor: on ? color : 'rgba(255,255,255,.12)', color: on ? color : 'rgba(255,255,255,.5)', background: on ? color + '1f' : 'transparent' }}
              >
                {c.name}
              </button>
            );
          })}
        </span>
      </div>
      <div className="grid gap-3 sm:grid-cols-[160px_1fr]">
        <Field label="说话人">
          <select className={inputClass} value={f.speaker} onChange={(e) => set({ speaker: e.target.value })}>
            <option value="">无台词</option>
            {characters.map((c) => (
              <option key={c.key} value={c.key}>{c.name}</option>
            ))}
          </select>
        </Field>
        <Field label="台词">
          <input className={inputClass} placeholder="留空 = 本镜头没人说话" value={f.dialogue} onChange={(e) => setEdit((x) => changeLine(x, e.target.value))} />
        </Field>
      </div>
      <Field label="动作">
        <textarea rows={2} className={inputClass} value={f.action} onChange={(e) => set({ action: e.target.value })} />
      </Field>
      <Field label="运镜（景别 + 运动）">
        <input className={inputClass} value={f.camera} onChange={(e) => set({ camera: e.target.value })} />
      </Field>
      <div className="-mt-1 flex flex-wrap gap-1">
        {CAMERA_MOVES.map((m) => (
          <button key={m} type="button" onClick={() => set({ camera: addCameraMove(f.camera, m) })} className="rounded-md bg-white/5 px-2 py-0.5 text-[11px] text-white/60 hover:bg-white/10">
            +{m}
          </button>
        ))}
      </div>
      <div className="grid gap-3 sm:grid-cols-2">
        <Field label="构图">
          <input className={inputClass} value={f.composition} onChange={(e) => set({ composition: e.target.value })} />
        </Field>
        <Field label="情绪">
          <input className={inputClass} value={f.emotion} onChange={(e) => set({ emotion: e.target.value })} />
        </Field>
        <Field label="时长（秒）">
          <input
            type="number"
            min={MIN_DURATION}
            max={MAX_DURATION}
            className={inputClass}
            value={f.duration}
            onChange={(e) => set({ duration: e.target.value === '' ? '' : Number(e.target.value) })}
            onBlur={(e) => e.target.value !== '' && set({ duration: durationValue(e.target.value) })}
          />
        </Field>
        <Field label="进入本镜头">
          <select className={inputClass} value={f.transition} onChange={(e) => set({ transition: e.target.value })}>
            <option value="cut">硬切</option>
            <option value="fade">淡入</option>
          </select>
        </Field>
      </div>
      <details className="rounded-lg bg-white/3 p-3">
        <summary className="cursor-pointer text-xs text-white/60">高级：镜头契约与提示词</summary>
        <div className="mt-3 grid gap-3 sm:grid-cols-2">
          {CONTRACT_FIELDS.map((c) => (
            <Field key={c.key} label={c.label}>
              <input className={inputClass} placeholder={c.placeholder} value={f[c.key]} onChange={(e) => set({ [c.key]: e.target.value })} />
            </Field>
          ))}
        </div>
        <div className="mt-3 flex flex-col gap-3">
          <Field label="视频提示词">
            <textarea rows={3} className={inputClass} value={f.video_prompt} onChange={(e) => setEdit((x) => changePrompt(x, e.target.value))} />
          </Field>
          <Field label="上色提示词（光影与色调）">
            <textarea rows={2} className={inputClass} value={f.color_prompt} onChange={(e) => set({ color_prompt: e.target.value })} />
          </Field>
          <Field label="线稿提示词（构图与姿态）">
            <textarea rows={2} className={inputClass} value={f.lineart_prompt} onChange={(e) => set({ lineart_prompt: e.target.value })} />
          </Field>
        </div>
      </details>
      <div className="flex flex-wrap gap-2">
        {isNew ? (
          <Button variant="primary" size="sm" disabled={running || !f.action.trim()} awaits={running} onClick={() => save('lineart')}>
            保存并生成
          </Button>
        ) : (
          <>
            <Button variant="soft" size="sm" disabled={running} onClick={() => save('')}>
              仅保存
            </Button>
            <Button variant="outline" size="sm" disabled={running} awaits={running} onClick={() => save('video')}>
              保存并重做视频
            </Button>
            <Button variant="primary" size="sm" disabled={running} awaits={running} onClick={() => save('lineart')}>
              保存并重画画面（线稿 → 上色 → 视频）
            </Button>
          </>
        )}
      </div>
      <p className="text-[11px] text-white/55">
        改台词、动作、情绪、运镜：重做视频即可；改场景、角色、构图：需要重画画面。{running && ' 项目运行中，暂停后才能保存。'}
      </p>
    </div>
  );
}

function CutTools({ shot, siblings, project, episode, running, onClose, onOpenShot }) {
  const [trimIn, setTrimIn] = useState(shot.trim_in || 0);
  const [trimOut, setTrimOut] = useState(shot.trim_out || 0);
  const [moving, setMoving] = useState(false);
  const box = useRef(null);
  useEffect(() => {
    setTrimIn(shot.trim_in || 0);
    setTrimOut(shot.trim_out || 0);
  }, [shot.id, shot.trim_in, shot.trim_out]);
  const pos = siblings.findIndex((s) => s.id === shot.id);
  const ids = siblings.map((s) => s.id);
  const changed = trimValue(trimIn) !== (shot.trim_in || 0) || trimValue(trimOut) !== (shot.trim_out || 0);

  function takePosition(which) {
    const v = sharedVideo.current;
    if (!v || !Number.isFinite(v.duration) || !(v.duration > 0)) {
      toast.error('先切到「视频」页，播放到想要的位置');
      return;
    }
    const t = trimsAt(v.currentTime, v.duration);
    if (which === 'in') setTrimIn(t.trim_in);
    else setTrimOut(t.trim_out);
  }

  async function call(fn, message) {
    try {
      const reply = await fn();
      if (reply && reply.id) applyShot(reply);
      if (message) toast.success(message);
      return reply;
    } catch {
      return undefined;
    }
  }

  // The button goes once the trims are saved: the first trim field takes the focus.
  async function saveTrims() {
    const reply = await call(() => api.updateShot(shot.id, { trim_in: trimValue(trimIn), trim_out: trimValue(trimOut) }), '裁剪已保存');
    if (reply) focusAfterRender(() => box.current?.querySelector('input'));
  }

  async function move(delta) {
    const next = moved(ids, pos, delta);
    if (!next) return;
    setMoving(true);
    await call(() => api.reorderShots(project.id, episode.id, next));
    setMoving(false);
  }

  async function insertAfter() {
    const s = await call(() => api.insertShot(project.id, episode.id, shot.id), '已插入新镜头：填好动作后点「保存并生成」');
    if (s?.id) onOpenShot(s.id, true);
  }

  async function remove() {
    if (!window.confirm('删除该镜头？只是不想让它出现在成片里，用「从成片移除」即可（可恢复）。')) return;
    try {
      await api.deleteShot(shot.id);
      await reloadProject(project.id);
      onClose();
      toast.success('镜头已删除');
    } catch {
      // reported by the client
    }
  }

  return (
    <section ref={box} className="mt-5 rounded-xl bg-white/3 p-4">
      <p className="mb-3 flex justify-between text-xs font-semibold text-white/60">
        剪辑（改完点左侧「重新合成」生效）
        <span className="font-normal text-white/55">
          第 {pos + 1}/{siblings.length} 镜
        </span>
      </p>
      <div className="grid gap-3 sm:grid-cols-2">
        {[
          ['开头裁掉', trimIn, setTrimIn, 'in'],
          ['结尾裁掉', trimOut, setTrimOut, 'out'],
        ].map(([label, value, setter, which]) => (
          <Field key={which} label={label}>
            <span className="flex gap-2">
              <input type="number" step={0.1} min={0} max={30} className={inputClass} value={value} disabled={running} onChange={(e) => setter(e.target.value)} onBlur={(e) => setter(trimValue(e.target.value))} />
              <Button size="sm" variant="ghost" disabled={running} onClick={() => takePosition(which)}>
                取播放位置
              </Button>
            </span>
          </Field>
        ))}
      </div>
      <div className="mt-3 flex flex-wrap gap-2">
        {changed && (
          <Button size="sm" variant="primary" disabled={running} onClick={() => saveTrims()}>
            保存裁剪
          </Button>
        )}
        <Button size="sm" variant="ghost" disabled={running || moving || pos <= 0} onClick={() => move(-1)}>
          前移
        </Button>
        <Button size="sm" variant="ghost" disabled={running || moving || pos >= siblings.length - 1} onClick={() => move(1)}>
          后移
        </Button>
        <Button size="sm" variant="outline" disabled={running} onClick={() => call(() => api.updateShot(shot.id, { disabled: !shot.disabled }), shot.disabled ? '已恢复到成片' : '已从成片移除')}>
          {shot.disabled ? '恢复到成片' : '从成片移除'}
        </Button>
        <Button size="sm" variant="outline" disabled={running} onClick={insertAfter}>
          后面插入镜头
        </Button>
        <Button size="sm" variant="danger" disabled={running} onClick={remove}>
          删除镜头
        </Button>
      </div>
    </section>
  );
}

function FixDiagnosis({ shot, codes, running, atGate }) {
  const current = shot.fixes || [];
  const [selected, setSelected] = useState(current);
  const key = current.join('|');
  useEffect(() => setSelected(key ? key.split('|') : []), [key]);
  const point = restartPoint(codes, selected);
  const toggle = (code) => setSelected((s) => (s.includes(code) ? s.filter((c) => c !== code) : [...s, code]));

  async function submit() {
    await api.regenerateShot(shot.id, { fixes: selected });
    toast.success(selected.length ? '按诊断重拍：从' + point + '开始重做' + (atGate ? '（预演期只重做画面）' : '，完成后自动重新合成') : '已清除重拍修正');
  }

  return (
    <section className="mt-5 rounded-xl bg-white/3 p-4">
      <p className="mb-3 text-xs font-semibold text-white/60">重拍诊断：勾选看到的问题，只改负责的那一层</p>
      <div className="flex flex-wrap gap-1.5">
        {codes.map((c) => (
          <button
            key={c.code}
            type="button"
            title={c.hint}
            aria-pressed={selected.includes(c.code)}
            onClick={() => toggle(c.code)}
            className={cn('rounded-full border px-2.5 py-1 text-xs', selected.includes(c.code) ? 'border-zorel-400/70 bg-zorel-500/15 text-white' : 'border-white/10 text-white/55')}
          >
            {c.label}
          </button>
        ))}
      </div>
      {selected.length > 0 && (
        <ul className="mt-2 text-[11px] text-white/60">
          {codes
            .filter((c) => selected.includes(c.code))
            .map((c) => (
              <li key={c.code}>· {c.hint}</li>
            ))}
        </ul>
      )}
      <Button size="sm" variant="soft" className="mt-3" disabled={running || (!selected.length && !current.length)} awaits={running} onClick={submit}>
        {selected.length ? '按诊断重拍（从' + point + '开始）' : '清除重拍修正'}
      </Button>
    </section>
  );
}
