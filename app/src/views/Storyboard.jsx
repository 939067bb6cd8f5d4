import { useEffect, useMemo, useState } from 'react';
import { Link, useParams } from 'react-router';
import { AnimatePresence, motion, useReducedMotion } from 'framer-motion';
import { toast } from 'sonner';
import { AlertTriangle, Download, Pause, Play, Plus, Scissors } from 'lucide-react';
import { api } from '../api.js';
import { reloadProject, useProject } from '../stores.js';
import { badgeOf, EPISODE_STAGES, episodeStatus, scoreColor, SHOT_KINDS, SHOT_STAGES, shortModel, statusOf } from '../lib/vocab.js';
import { epLabel, isVideo, mediaLength, mediaUrl, money, shotLabel } from '../lib/format.js';
import { animaticFrames, defaultView } from '../lib/board.js';
import { useProjectLists } from './Hall.jsx';
import { Badge, Button, Card, cn, FadeImage, focusAfterRender, PhoneFrame, Segmented } from '../components/ui.jsx';
import { ShotDialog } from './ShotDialog.jsx';

const aspectClass = (aspect) => (aspect === '16:9' ? 'aspect-video' : aspect === '1:1' ? 'aspect-square' : 'aspect-[9/16]');

export function Storyboard() {
  const { num } = useParams();
  const { project, episodes, characters, byEpisode } = useProjectLists();
  const running = useProject((s) => s.running);
  const [dialog, setDialog] = useState(null);
  const names = useMemo(() => Object.fromEntries(characters.map((c) => [c.key, c.name])), [characters]);
  const chosenNum = num ? Number(num) : (episodes.find((e) => e.selected) || {}).num || 1;
  const ep = episodes.find((e) => e.num === chosenNum);

  if (!episodes.length) {
    return (
      <Card className="p-12 text-center">
        <p className="text-lg font-semibold">分集大纲生成后开放分镜台</p>
        <p className="mt-2 text-sm text-white/50">每集剧本会拆成 6–12 个竖屏镜头：线稿、上色关键帧，再由优选视频模型出片。</p>
      </Card>
    );
  }
  const base = '/p/' + encodeURIComponent(project.id);
  const shots = ep ? byEpisode[ep.id] || [] : [];
  return (
    <div className="flex flex-col gap-5">
      <div className="flex gap-2 overflow-x-auto pb-1">
        {episodes.map((e) => {
          const st = statusOf(episodeStatus(e));
          return (
            <Link
              key={e.id}
              to={base + '/ep/' + e.num}
              className={cn('flex shrink-0 items-center gap-2 rounded-xl border px-3 py-2 text-xs transition', e.num === chosenNum ? 'border-zorel-400/60 bg-zorel-500/10' : 'border-white/8 hover:bg-white/5', !e.selected && 'border-dashed text-white/60')}
            >
              <span className={cn('size-1.5 rounded-full', e.status === 'running' && 'animate-pulse')} style={{ background: st.color }} />
              {epLabel(e.num)}
              {e.paywall && <span className="text-ember-400">¥</span>}
            </Link>
          );
        })}
      </div>
      {!ep ? (
        <Card className="p-12 text-center text-white/60">未找到该集</Card>
      ) : (
        <Desk
          key={ep.id}
          ep={ep}
          shots={shots}
          project={project}
          running={running}
          names={names}
          openShot={(id, edit) => setDialog({ id, edit })}
        />
      )}
      <ShotDialog open={!!dialog} shotId={dialog?.id} startInEdit={dialog?.edit} onClose={() => setDialog(null)} onOpenShot={(id, edit) => setDialog({ id, edit })} />
    </div>
  );
}

function Desk({ ep, shots, project, running, names, openShot }) {
  const [view, setView] = useState(null);
  const [line, setLine] = useState(false);
  const frames = useMemo(() => animaticFrames(shots, { line, names }), [shots, line, names]);
  const hasFinal = !!ep.final;
  const shown = view || defaultView({ hasFinal, live: project.live, frameCount: frames.length });
  const enabled = shots.filter((s) => !s.disabled);
  const enabledSeconds = enabled.reduce((a, s) => a + (Number(s.duration) || 0), 0);

  let caption = '';
  if (shown === 'final' && hasFinal) caption = '成片 · ' + mediaLength(ep.duration) + (project.live ? '' : ' · 模拟模式渐变占位视频');
  else if (frames.length) caption = (line ? '白模预演（分镜线稿 + 镜头时长）' : '彩色预演（关键帧 + 推拉运镜）') + (hasFinal ? '' : ' · 合成后可切换成片');

  return (
    <>
      <div className="grid gap-5 lg:grid-cols-[auto_1fr]">
        <div className="flex flex-col items-center gap-3">
          {hasFinal && frames.length > 0 && (
            <Segmented
              options={[
                { value: 'final', label: '成片' },
                { value: 'animatic', label: '动态预演' },
              ]}
              value={shown}
              onChange={setView}
            />
          )}
          {shown === 'animatic' && frames.length > 0 && (
            <Segmented
              options={[
                { value: false, label: '彩色预演' },
                { value: true, label: '白模预演（线稿）' },
              ]}
              value={line}
              onChange={setLine}
            />
          )}
          <PhoneFrame aspect={project.aspect}>
            {shown === 'final' && hasFinal ? (
              <video src={mediaUrl(ep.final)} controls playsInline poster={mediaUrl(frames[0]?.picture)} className="h-full w-full object-contain" />
            ) : frames.length ? (
              <Animatic frames={frames} />
            ) : (
              <div className="flex h-full items-center justify-center p-6 text-center text-xs text-white/55">分镜生成后，这里播放动态预演</div>
            )}
          </PhoneFrame>
          {caption && <p className="max-w-[280px] text-center text-[11px] text-white/55">{caption}</p>}
        </div>
        <div className="flex flex-col gap-5">
          {ep.status === 'previz' && <PrevizGate ep={ep} project={project} running={running} enabled={enabled} seconds={enabledSeconds} />}
          <EpisodeCard ep={ep} shots={shots} enabled={enabled} seconds={enabledSeconds} project={project} running={running} />
        </div>
      </div>
      <ShotGrid ep={ep} shots={shots} enabled={enabled} seconds={enabledSeconds} project={project} running={running} names={names} openShot={openShot} />
    </>
  );
}

// Plays by itself unless the user asks for less motion; either way the button pauses and
// plays it.
function Animatic({ frames }) {
  const [i, setI] = useState(0);
  const still = useReducedMotion();
  const [chosen, setChosen] = useState(null);
  const playing = chosen ?? !still;
  const at = i % frames.length;
  useEffect(() => {
    if (!playing) return undefined;
    const t = setTimeout(() => setI((n) => (n + 1) % frames.length), frames[at].ms);
    return () => clearTimeout(t);
  }, [at, frames, playing]);
  const f = frames[at];
  const Icon = playing ? Pause : Play;
  return (
    <div className="relative h-full w-full overflow-hidden">
      <AnimatePresence>
        <motion.div key={f.id + f.picture?.path} className="absolute inset-0" initial={{ opacity: 0, scale: 1 }} animate={{ opacity: 1, scale: 1.06 }} exit={{ opacity: 0 }} transition={{ opacity: { duration: 0.7 }, scale: { duration: f.ms / 1000 } }}>
          <img src={mediaUrl(f.picture)} alt="" className="h-full w-full object-cover" />
        </motion.div>
      </AnimatePresence>
      <span className="absolute left-2 top-2 rounded-md bg-black/55 px-1.5 py-0.5 text-[10px]">
        {shotLabel(f.idx)} · {SHOT_KINDS[f.kind]?.label || f.kind}
      </span>
      {f.caption && <p className="absolute inset-x-3 bottom-8 rounded-lg bg-black/55 px-2 py-1 text-center text-xs">{f.caption}</p>}
      <div className="absolute inset-x-0 bottom-2 flex justify-center gap-1">
        {frames.map((x, j) => (
          <span key={x.id} className="size-1.5 rounded-full bg-white" style={{ opacity: j === at ? 1 : j < at ? 0.55 : 0.2 }} />
        ))}
      </div>
      <button
        type="button"
        aria-label={playing ? '暂停预演' : '播放预演'}
        title={playing ? '暂停预演' : '播放预演'}
        onClick={() => setChosen(!playing)}
        className="absolute right-2 top-2 flex size-8 items-center justify-center rounded-full bg-black/55 text-white hover:bg-black/75"
      >
        <Icon className="size-4" />
      </button>
    </div>
  );
}

function PrevizGate({ ep, project, running, enabled, seconds }) {
  async function approve() {
    await api.approvePreviz(project.id, ep.id);
    toast.success(epLabel(ep.num) + ' 预演已确认，开始按分镜生成视频');
    await reloadProject(project.id);
    // The gate card is gone with the button: its episode's card takes the focus.
    focusAfterRender(() => document.getElementById('ep-card-title'));
  }
  return (
    <Card className="border-[#38e1ff]/40 p-5">
      <p className="font-semibold text-[#38e1ff]">{epLabel(ep.num)} 预演待确认</p>
      <p className="mt-2 text-sm leading-relaxed text-white/65">
        请在左侧分别以彩色与白模两种模式检查动态预演：镜头衔接、首尾帧、站位与轴线。可逐个镜头修改或重画画面（预演期间不生成视频）。确认后将为 {enabled.length} 个入片镜头（共 {seconds} 秒）生成视频。
      </p>
      <Button variant="primary" className="mt-4" disabled={running} awaits={running} onClick={approve}>
        确认预演，开拍
      </Button>
    </Card>
  );
}

const RERUNS = [
  { from: 'assemble', label: '重新合成', message: '按当前剪辑重新合成（新插入的镜头会先生成）', ask: false },
  { from: 'storyboard', label: '重拆分镜', message: '重新拆分镜（会清空镜头素材）', ask: true },
  { from: 'script', label: '重写本集', message: '重写本集剧本（会清空分镜与镜头素材）', ask: true },
];

function EpisodeCard({ ep, shots, enabled, seconds, project, running }) {
  const badge = ep.status === 'running' ? { label: EPISODE_STAGES[ep.stage] || '孵化中', color: statusOf('running').color } : badgeOf(episodeStatus(ep), ep.stage, EPISODE_STAGES);
  const anyClip = shots.some((s) => s.video);
  const disabledFor = { assemble: running || !anyClip, storyboard: running || !ep.script, script: running };

  // Asked before anything is sent: a "no" is no action, and the button stays free.
  const rerun = (r) => (!r.ask || window.confirm('确认' + r.message + '？')) && startRerun(r);
  async function startRerun(r) {
    await api.rerunEpisode(project.id, ep.id, r.from);
    toast.success('已开始：' + r.message);
    reloadProject(project.id);
  }

  return (
    <Card className="p-5">
      <h3 id="ep-card-title" tabIndex={-1} className="flex flex-wrap items-center gap-2 outline-none">
        <span className="font-mono font-semibold text-white/70">{epLabel(ep.num)}</span>
        {ep.paywall && <Badge color="#ffb020">付费卡点</Badge>}
        <span className="font-semibold">{ep.title}</span>
        <Badge color={badge.color} pulse={ep.status === 'running'}>{badge.label}</Badge>
      </h3>
      <p className="mt-2 text-sm text-white/60">{ep.synopsis}</p>
      <div className="mt-4 grid grid-cols-4 gap-2 text-center">
        {[
          ['医生', ep.doctor ? <b style={{ color: scoreColor(ep.doctor.overall) }}>{ep.doctor.overall}</b> : '—'],
          ['镜头', enabled.length === shots.length ? String(shots.length) : enabled.length + '/' + shots.length],
          ['时长', seconds > 0 ? seconds + 's' : '—'],
          ['成本', ep.cost_cny > 0 ? money(ep.cost_cny) : '—'],
        ].map(([l, v]) => (
          <div key={l} className="rounded-xl bg-white/4 p-2">
            <p className="text-[11px] text-white/55">{l}</p>
            <p className="mt-0.5 text-sm font-semibold">{v}</p>
          </div>
        ))}
      </div>
      {ep.cut_edited && <p className="mt-3 rounded-lg bg-ember-500/10 p-2 text-xs text-ember-400">剪辑已修改（顺序 / 移除 / 裁剪 / 转场 / 新镜头），点「重新合成」生成新成片</p>}
      <div className="mt-4 flex flex-wrap gap-2">
        {RERUNS.map((r) => (
          <Button
            key={r.from}
            size="sm"
            variant={r.from === 'assemble' ? (ep.cut_edited ? 'primary' : 'soft') : r.from === 'script' ? 'danger' : 'outline'}
            disabled={disabledFor[r.from]}
            awaits={running}
            onClick={() => rerun(r)}
          >
            {r.label}
          </Button>
        ))}
      </div>
      {ep.final && (
        <p className="mt-3 flex flex-wrap items-center gap-2 text-[11px] text-white/50">
          成片已含「AI 生成」标识与 AIGC 元数据{!project.no_subtitles && ' · 台词字幕已烧录'}
          {ep.subs && (
            <a href={mediaUrl(ep.subs)} download className="inline-flex items-center gap-1 text-zorel-300 hover:underline">
              <Download className="size-3" />
              下载 SRT
            </a>
          )}
        </p>
      )}
      {running && <p className="mt-2 text-[11px] text-ember-400">运行中的项目需先暂停再重制</p>}
    </Card>
  );
}

function ShotGrid({ ep, shots, enabled, seconds, project, running, names, openShot }) {
  async function add() {
    try {
      const shot = await api.insertShot(project.id, ep.id);
      useProject.getState().applyMany([{ type: 'shot', project_id: project.id, data: shot }]);
      openShot(shot.id, true);
    } catch {
      // reported by the client
    }
  }
  return (
    <Card className="p-5">
      <div className="mb-4 flex flex-wrap items-center justify-between gap-3">
        <div>
          <h3 className="shrink-0 font-semibold">镜头</h3>
          <p className="text-xs text-white/55">
            {enabled.length} 个入片 · 合计 {seconds} 秒 · 点击镜头可编辑、裁剪、调整顺序
          </p>
        </div>
        <div className="flex flex-wrap items-center gap-3">
          {Object.entries(SHOT_KINDS).map(([k, v]) => (
            <span key={k} className="flex items-center gap-1 text-[11px] text-white/50">
              <span className="size-2 rounded-sm" style={{ background: v.color }} />
              {v.label}
            </span>
          ))}
          {shots.length > 0 && (
            <Button size="sm" variant="outline" disabled={running} onClick={add}>
              <Plus className="size-3.5" />
              新增镜头
            </Button>
          )}
        </div>
      </div>
      {shots.length === 0 ? (
        <div className="py-10 text-center">
          <p className="font-semibold">{ep.status === 'running' ? '分镜师正在拆镜头…' : '尚未拆分镜头'}</p>
          <p className="mt-1 text-sm text-white/50">{ep.selected ? '剧本通过剧本医生会诊后，会自动拆成竖屏分镜。' : '该集未排期：在孵化大厅打开「排期」或点击「孵化整季」。'}</p>
        </div>
      ) : (
        // Two cards a row on a phone: three leave too little for a chip and a model name.
        <div className={cn('grid gap-3', project.aspect === '16:9' ? 'grid-cols-2 md:grid-cols-3 xl:grid-cols-4' : 'grid-cols-2 sm:grid-cols-3 md:grid-cols-4 xl:grid-cols-6')}>
          {shots.map((s) => (
            <ShotCard key={s.id} shot={s} aspect={project.aspect} names={names} onClick={() => openShot(s.id, false)} />
          ))}
        </div>
      )}
    </Card>
  );
}

function StageDot({ on, active }) {
  return <span className={cn('size-1.5 rounded-full', on ? 'bg-ichor-500' : 'bg-white/15', active && 'breathe bg-ember-500')} />;
}

function ShotCard({ shot, aspect, names, onClick }) {
  const [hover, setHover] = useState(false);
  const kind = SHOT_KINDS[shot.kind] || { label: shot.kind, color: '#8b86a3' };
  const picture = mediaUrl(shot.keyframe) || mediaUrl(shot.lineart);
  const clip = isVideo(shot.video) && !shot.disabled;
  const trimmed = shot.trim_in > 0 || shot.trim_out > 0;
  const runningStage = shot.status === 'running' ? shot.stage : '';
  return (
    <button type="button" data-shot={shot.id} onClick={onClick} onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)} className={cn('group text-left', shot.disabled && 'opacity-45')}>
      <div className={cn('relative overflow-hidden rounded-xl bg-ink-900', aspectClass(aspect), shot.status === 'running' && 'running-border')}>
        {picture && <FadeImage src={picture} className={cn('h-full w-full object-cover', !shot.keyframe && 'grayscale')} />}
        {hover && clip && <video src={mediaUrl(shot.video)} autoPlay muted loop playsInline className="absolute inset-0 h-full w-full object-cover" />}
        {!clip && <Play className="absolute right-2 top-2 size-3.5 text-white/55" />}
        <span className="absolute left-1.5 top-1.5 rounded bg-black/60 px-1 text-[10px]">
          {shotLabel(shot.idx)}
          {shot.transition === 'fade' && ' 淡入'}
        </span>
        {trimmed && (
          <span className="absolute bottom-1.5 right-1.5 flex items-center gap-0.5 rounded bg-black/60 px-1 text-[10px]">
            <Scissors className="size-2.5" />
            {shot.duration}s
          </span>
        )}
        {shot.status === 'failed' && (
          <span className="absolute inset-x-0 bottom-0 flex items-center gap-1 bg-[#ff5566]/80 px-1.5 py-1 text-[10px]">
            <AlertTriangle className="size-3" />
            {SHOT_STAGES[shot.stage] || ''}失败 · 点击查看
          </span>
        )}
        {!shot.disabled && shot.status === 'pending' && !shot.lineart && <span className="absolute inset-x-0 bottom-0 bg-zorel-500/70 px-1.5 py-1 text-[10px]">新镜头 · 待生成</span>}
        {shot.disabled && <span className="absolute inset-x-0 bottom-0 bg-black/70 px-1.5 py-1 text-[10px]">已从成片移除</span>}
      </div>
      {/* The chip and the dots keep their width; the model name wraps below them when the
          card is too narrow for all three on one line. */}
      <div className="mt-1.5 flex flex-wrap items-center gap-x-1.5 gap-y-0.5">
        <span data-chip="" className="shrink-0 whitespace-nowrap rounded px-1 text-[10px]" style={{ color: kind.color, background: kind.color + '22' }}>
          {kind.label}
        </span>
        <span className="flex shrink-0 gap-0.5">
          <StageDot on={!!shot.lineart} active={runningStage === 'lineart'} />
          <StageDot on={!!shot.keyframe} active={runningStage === 'keyframe'} />
          <StageDot on={!!shot.video} active={runningStage === 'video'} />
        </span>
        {shot.video_model && (
          <span data-model="" title={shortModel(shot.video_model)} className="min-w-0 max-w-full truncate text-[10px] text-white/55">
            {shortModel(shot.video_model)}
          </span>
        )}
      </div>
      <p className="mt-1 line-clamp-2 text-[11px] text-white/65">{shot.dialogue ? (names[shot.speaker] || shot.speaker || '') + '：「' + shot.dialogue + '」' : shot.action}</p>
      <p className="truncate text-[10px] text-white/55">{shot.camera}</p>
    </button>
  );
}
