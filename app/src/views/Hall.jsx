import { useMemo, useState } from 'react';
import { Link } from 'react-router';
import { motion } from 'framer-motion';
import { AlertTriangle, Check, Circle, Play } from 'lucide-react';
import { api, ignore } from '../api.js';
import { useProject } from '../stores.js';
import { badgeOf, characterColor, EPISODE_STAGES, episodeStatus, laneColor, LEVEL_COLORS, scoreColor, SHOT_KINDS, shortModel, STEP_COLORS, topicOf } from '../lib/vocab.js';
import { clock, epLabel, mediaLength, mediaUrl, money, signed } from '../lib/format.js';
import { sortedCharacters, sortedEpisodes, sortedScenes, shotsByEpisode } from '../lib/derive.js';
import { FEED_FILTERS, feedModel, feedView, MINI_LABELS, miniPipeline, stageMetrics } from '../lib/hall.js';
import { Badge, Card, cn, FadeImage, ProgressRing, Segmented, Switch, tintText, VideoDialog } from '../components/ui.jsx';

export function useProjectLists() {
  const project = useProject((s) => s.project);
  const episodesMap = useProject((s) => s.episodes);
  const charactersMap = useProject((s) => s.characters);
  const scenesMap = useProject((s) => s.scenes);
  const shotsMap = useProject((s) => s.shots);
  const episodes = useMemo(() => sortedEpisodes(episodesMap), [episodesMap]);
  const characters = useMemo(() => sortedCharacters(charactersMap), [charactersMap]);
  const scenes = useMemo(() => sortedScenes(scenesMap), [scenesMap]);
  const shots = useMemo(() => Object.values(shotsMap), [shotsMap]);
  const byEpisode = useMemo(() => shotsByEpisode(shotsMap), [shotsMap]);
  return { project, episodes, characters, scenes, shots, byEpisode };
}

export function Hall() {
  const lists = useProjectLists();
  const running = useProject((s) => s.running);
  const { project, episodes, characters, scenes, shots } = lists;
  const metrics = useMemo(() => stageMetrics({ project, episodes, characters, scenes, shots }), [project, episodes, characters, scenes, shots]);
  const selected = episodes.filter((e) => e.selected);
  return (
    <div className="flex flex-col gap-5">
      <StageStrip metrics={metrics} running={running} />
      <Card className="p-5">
        <div className="mb-4 flex flex-wrap items-center justify-between gap-2">
          <div className="flex flex-wrap items-baseline gap-x-3 gap-y-1">
            <h3 className="shrink-0 font-semibold">剧集卵舱</h3>
            <span className="text-xs text-white/55">{episodes.length ? selected.length + ' 集排期 · 孵化槽并发 ' + project.concurrency : '分集大纲完成后出现'}</span>
          </div>
          <div className="flex gap-3 text-[11px] text-white/55">
            {[
              ['线稿', '#e5e7eb'],
              ['上色', '#ffb020'],
              ['成片', '#ff3d7f'],
            ].map(([l, c]) => (
              <span key={l} className="flex items-center gap-1">
                <span className="size-2 rounded-sm" style={{ background: c }} />
                {l}
              </span>
            ))}
          </div>
        </div>
        {episodes.length ? <Pods lists={lists} running={running} /> : <Checklist project={project} running={running} />}
      </Card>
      {/* Tracks of minmax(0, 1fr): a long strip of cards scrolls inside its card instead of
          widening the column (and the page) on a narrow window. */}
      <div className="grid grid-cols-1 gap-5 xl:grid-cols-2">
        <div className="flex min-w-0 flex-col gap-5">
          {(characters.length > 0 || scenes.length > 0) && <Cast characters={characters} scenes={scenes} projectId={project.id} />}
          <Lanes />
        </div>
        <Feed />
      </div>
    </div>
  );
}

function StageStrip({ metrics, running }) {
  return (
    <Card tabIndex={0} role="region" aria-label="孵化进度" className="overflow-x-auto p-5 outline-none focus-visible:ring-2 focus-visible:ring-zorel-400/60">
      <div className="flex min-w-[760px] items-start">
        {metrics.map((m, i) => {
          const color = STEP_COLORS[m.key];
          const complete = m.total > 0 && m.done >= m.total;
          const active = m.active > 0;
          const next = metrics[i + 1];
          return (
            <div key={m.key} className="flex flex-1 items-start">
              <div className="flex w-20 flex-col items-center text-center">
                <div className="relative" style={{ filter: active || complete ? `drop-shadow(0 0 8px ${color}88)` : 'none' }}>
                  <ProgressRing value={m.total ? m.done / m.total : 0} size={52} color={color} label={m.label}>
                    {complete && !active ? <Check className="size-4" style={{ color }} /> : <Circle className="size-2" style={{ color, fill: color }} />}
                  </ProgressRing>
                  {active && (
                    <span className="absolute -right-1 -top-1 flex size-5 items-center justify-center rounded-full text-[10px] font-bold text-black" style={{ background: color }}>
                      {m.active}
                    </span>
                  )}
                </div>
                <p className="mt-2 text-xs">{m.label}</p>
                <p className="text-[11px] text-white/55">{m.total ? m.done + '/' + m.total : '—'}</p>
              </div>
              {next && (
                <div className="relative mt-6 h-0.5 flex-1 overflow-hidden rounded-full bg-white/8">
                  {m.done > 0 && <div className="absolute inset-0" style={{ background: color, opacity: 0.6 }} />}
                  {running && (m.active > 0 || next.active > 0) && (
                    <motion.div className="absolute inset-y-0 w-1/3" style={{ background: `linear-gradient(90deg, transparent, ${color}, transparent)` }} animate={{ x: ['-100%', '300%'] }} transition={{ duration: 1.4, repeat: Infinity, ease: 'linear' }} />
                  )}
                </div>
              )}
            </div>
          );
        })}
      </div>
    </Card>
  );
}

function Checklist({ project, running }) {
  const bp = project.blueprint;
  const bible = project.bible;
  const characters = useProject((s) => Object.keys(s.characters).length);
  const steps = [
    { label: '爆款雷达 · 拆解结构、制定原创蓝图', done: !!bp, detail: bp ? bp.formula + ' · 原创度 ' + bp.originality : '' },
    { label: '主笔 · 剧集圣经（世界观 / 角色 / 场景）', done: !!bible, detail: bible ? '《' + bible.title + '》· ' + characters + ' 个角色' : '' },
    { label: '分集大纲 · ' + (project.episodes > 0 ? project.episodes + ' 集' : '集数由编剧按故事体量定') + ' · 付费卡点', done: false, detail: '' },
  ];
  const firstOpen = steps.findIndex((s) => !s.done);
  return (
    <div className="flex flex-col gap-2">
      {steps.map((s, i) => (
        <div key={s.label} className={cn('flex items-center gap-3 rounded-xl bg-white/4 p-3 text-sm', running && i === firstOpen && 'breathe')}>
          <span className={cn('flex size-6 items-center justify-center rounded-full', s.done ? 'bg-ichor-500 text-black' : 'bg-white/10')}>{s.done ? <Check className="size-3.5" /> : i + 1}</span>
          <span className="flex-1">{s.label}</span>
          {s.detail && <span className="text-xs text-white/50">{s.detail}</span>}
        </div>
      ))}
    </div>
  );
}

function Pods({ lists, running }) {
  const { project, episodes, byEpisode } = lists;
  const [playing, setPlaying] = useState(null);
  return (
    <>
      <div className="grid gap-4 md:grid-cols-2 2xl:grid-cols-3">
        {episodes.map((ep) => (
          <Pod key={ep.id} ep={ep} shots={byEpisode[ep.id] || []} project={project} running={running} onPlay={() => setPlaying(ep)} />
        ))}
      </div>
      <VideoDialog
        open={!!playing}
        onClose={() => setPlaying(null)}
        title={playing ? epLabel(playing.num) + ' · ' + playing.title : ''}
        src={playing ? mediaUrl(playing.final) : ''}
        note={project.live ? '' : '模拟模式：镜头视频为渐变占位，配置 Orvane Key 后由优选模型生成真实成片'}
      />
    </>
  );
}

// Scheduling is changed only while nothing of the episode runs or is finished.
const canSchedule = (ep, running) => !running && !ep.final && ep.status !== 'running';

function ScheduleSwitch({ ep, project, running }) {
  if (!canSchedule(ep, running)) return null;
  return (
    <label className="flex items-center gap-2 text-xs text-white/60">
      排期
      <Switch checked={!!ep.selected} onChange={(v) => api.selectEpisode(project.id, ep.id, v).catch(ignore)} label={'排期 ' + epLabel(ep.num)} />
    </label>
  );
}

function Pod({ ep, shots, project, running, onPlay }) {
  const head = (
    <div className="flex items-center gap-2">
      <span className="font-mono text-sm font-semibold text-white/80">{epLabel(ep.num)}</span>
      {ep.paywall && <Badge color="#ffb020">付费卡点</Badge>}
      <span className="min-w-0 flex-1 truncate text-sm">{ep.title}</span>
    </div>
  );
  if (!ep.selected && shots.length === 0 && !ep.final) {
    return (
      // Its own height, not that of the scheduled pod beside it in the grid row.
      <div className="self-start rounded-2xl border border-white/6 bg-white/3 p-3">
        {head}
        <div className="mt-2 flex items-center justify-between gap-2">
          <Badge color="#6b6687">未排期</Badge>
          <ScheduleSwitch ep={ep} project={project} running={running} />
        </div>
        <p className="mt-2 line-clamp-2 text-xs text-white/50">{ep.synopsis}</p>
        <p className="mt-1 text-[11px] text-white/55">
          情绪 {signed(ep.emotion)} · 爽点 {ep.satisfaction || 0}/10
        </p>
      </div>
    );
  }
  const status = episodeStatus(ep);
  const badge = badgeOf(status, ep.stage, EPISODE_STAGES);
  const wide = project.aspect === '16:9';
  const cols = wide ? 4 : 6;
  const tiles = [...shots];
  while (tiles.length < cols) tiles.push(null);
  const pipeline = miniPipeline(ep, shots);
  const epRunning = ep.status === 'running';
  return (
    <div className={cn('glass p-4', epRunning && 'running-border', status === 'queued' && 'breathe', !ep.selected && '[&_img]:opacity-60')}>
      {head}
      <div className="mt-2">
        <Badge color={badge.color} pulse={epRunning}>{badge.label}</Badge>
      </div>
      <div className="relative mt-3">
        <div className={cn('grid gap-1', wide ? 'grid-cols-4' : 'grid-cols-6')}>
          {tiles.map((s, i) => (s ? <ShotTile key={s.id} shot={s} wide={wide} /> : <div key={'ph' + i} className={cn('rounded-md bg-white/4', wide ? 'aspect-video' : 'aspect-[9/16]', epRunning && 'shimmer')} />))}
        </div>
        {ep.final && (
          <button type="button" onClick={onPlay} title="播放成片" className="absolute inset-0 flex items-center justify-center rounded-md bg-black/30 opacity-0 transition hover:opacity-100 focus-visible:opacity-100">
            <span className="flex size-12 items-center justify-center rounded-full bg-zorel-500/90">
              <Play className="size-5 fill-white" />
            </span>
          </button>
        )}
      </div>
      <div className="mt-3 grid grid-cols-7 gap-1">
        {Object.entries(MINI_LABELS).map(([k, label]) => (
          <div key={k} className="text-center">
            <div className="h-1 overflow-hidden rounded-full bg-white/8">
              <div className="h-full rounded-full" style={{ width: pipeline[k] * 100 + '%', background: STEP_COLORS[k] }} />
            </div>
            <p className="mt-1 text-[10px] text-white/55">{label}</p>
          </div>
        ))}
      </div>
      <div className="mt-2 flex flex-wrap items-center gap-x-3 gap-y-1 text-[11px] text-white/50">
        {ep.doctor && (
          <span>
            医生 <b style={{ color: scoreColor(ep.doctor.overall) }}>{ep.doctor.overall}</b>
          </span>
        )}
        {ep.revisions > 0 && <span>改写 ×{ep.revisions}</span>}
        {ep.final && <span>{mediaLength(ep.duration)}</span>}
        <span>{money(ep.cost_cny)}</span>
        <span className="ml-auto">
          {canSchedule(ep, running) ? (
            <ScheduleSwitch ep={ep} project={project} running={running} />
          ) : (
            ep.final && (
              <button type="button" onClick={onPlay} className="text-zorel-300 hover:underline">
                播放成片
              </button>
            )
          )}
        </span>
      </div>
      {ep.error && <p className="mt-2 text-[11px] text-[#ff8894]">{ep.error}</p>}
    </div>
  );
}

function ShotTile({ shot, wide }) {
  const src = mediaUrl(shot.keyframe) || mediaUrl(shot.lineart);
  const frame = shot.video ? '#ff3d7f' : shot.keyframe ? '#ffb020' : shot.lineart ? '#e5e7eb' : '#3a305f';
  const kind = SHOT_KINDS[shot.kind]?.label || shot.kind;
  return (
    <div
      title={'S' + shot.idx + ' · ' + kind + ' · ' + shot.stage}
      className={cn('relative overflow-hidden rounded-md bg-ink-900', wide ? 'aspect-video' : 'aspect-[9/16]', shot.status === 'running' && 'shimmer')}
      style={{ boxShadow: `inset 0 0 0 1.5px ${frame}` }}
    >
      {src && <FadeImage src={src} className={cn('h-full w-full object-cover', !shot.keyframe && 'grayscale')} />}
      {shot.video && <span className="absolute bottom-1 right-1 size-1.5 rounded-full bg-zorel-500" />}
      {shot.status === 'failed' && <AlertTriangle className="absolute left-1 top-1 size-3 text-[#ff5566]" />}
    </div>
  );
}

function Cast({ characters, scenes, projectId }) {
  return (
    <Card className="p-5">
      <div className="mb-3 flex items-baseline justify-between gap-3">
        <div className="flex min-w-0 flex-wrap items-baseline gap-x-3 gap-y-1">
          <h3 className="shrink-0 font-semibold">演员与场景</h3>
          <span className="text-xs text-white/55">角色：设定图 → 线稿 · 场景：线稿 → 概念图</span>
        </div>
        <Link to={'/p/' + encodeURIComponent(projectId) + '/art'} className="shrink-0 whitespace-nowrap text-xs text-zorel-300 hover:underline">
          美术部 →
        </Link>
      </div>
      <div tabIndex={0} role="region" aria-label="演员与场景" className="flex gap-3 overflow-x-auto rounded-lg pb-1 outline-none focus-visible:ring-2 focus-visible:ring-zorel-400/60">
        {characters.map((c) => (
          <div key={c.id} className="w-24 shrink-0">
            <div className="aspect-[3/4] overflow-hidden rounded-xl bg-ink-900">
              <FadeImage src={mediaUrl(c.sheet) || mediaUrl(c.lineart)} className="h-full w-full object-cover" />
            </div>
            <p className="mt-1 flex items-center gap-1 truncate text-xs">
              <span className="size-1.5 rounded-full" style={{ background: characterColor(c.tag) }} />
              {c.name}
            </p>
            <p className="truncate text-[10px] text-white/55">{c.role}</p>
          </div>
        ))}
        {scenes.map((s) => (
          <div key={s.id} className="w-32 shrink-0">
            <div className="aspect-video overflow-hidden rounded-xl bg-ink-900">
              <FadeImage src={mediaUrl(s.concept) || mediaUrl(s.lineart)} className="h-full w-full object-cover" />
            </div>
            <p className="mt-1 truncate text-xs">{s.name}</p>
          </div>
        ))}
      </div>
    </Card>
  );
}

function Lanes() {
  const lanes = useProject((s) => s.stats?.lanes);
  return (
    <Card className="p-5">
      <div className="mb-3 flex flex-wrap items-baseline gap-x-3 gap-y-1">
        <h3 className="shrink-0 font-semibold">算力通道</h3>
        <span className="text-xs text-white/55">全局并发 · 实时</span>
      </div>
      {!lanes ? (
        <p className="text-sm text-white/55">等待引擎统计…</p>
      ) : (
        <div className="flex flex-col gap-3">
          {lanes.map((l) => {
            const color = laneColor(l.key);
            const segments = Math.max(1, Math.min(l.limit || 0, 16));
            return (
              <div key={l.key} className="text-xs">
                <div className="mb-1 flex justify-between">
                  <span className="text-white/70">{l.label}</span>
                  <span className="text-white/50">
                    <b style={{ color: l.active > 0 ? color : undefined }}>{l.active}</b>/{l.limit}
                    {l.waiting > 0 && ' · 排队 ' + l.waiting}
                  </span>
                </div>
                <div className="flex gap-0.5">
                  {Array.from({ length: segments }, (_, i) => (
                    <span key={i} className="h-2 flex-1 rounded-sm" style={{ background: i < l.active ? color : 'rgba(255,255,255,.08)' }} />
                  ))}
                </div>
                <p className="mt-1 text-[10px] text-white/55">
                  完成 {l.done}
                  {l.failed > 0 && ' · 失败 ' + l.failed}
                </p>
              </div>
            );
          })}
        </div>
      )}
    </Card>
  );
}

function Feed() {
  const feed = useProject((s) => s.feed);
  const [filter, setFilter] = useState('all');
  const lines = useMemo(() => feedView(feed, filter), [feed, filter]);
  return (
    <Card className="flex max-h-[640px] flex-col p-5">
      <div className="mb-3 flex flex-wrap items-center justify-between gap-2">
        <div className="flex flex-wrap items-baseline gap-x-3 gap-y-1">
          <h3 className="shrink-0 font-semibold">孵化动态</h3>
          <span className="text-xs text-white/55">{feed.length} 条</span>
        </div>
        <Segmented options={FEED_FILTERS.map((f) => ({ value: f.key, label: f.label }))} value={filter} onChange={setFilter} />
      </div>
      <div tabIndex={0} role="region" aria-label="孵化动态" className="-mr-2 flex-1 overflow-y-auto rounded-lg pr-2 outline-none focus-visible:ring-2 focus-visible:ring-zorel-400/60">
        {lines.length === 0 ? (
          <p className="py-8 text-center text-sm text-white/55">暂无动态</p>
        ) : (
          lines.map((l, i) => {
            const topic = topicOf(l.topic);
            const model = feedModel(l);
            return (
              <div key={(l.seq || 'u') + '-' + i} className="mb-1.5 rounded-lg border-l-2 bg-white/3 px-3 py-2 text-xs" style={{ borderColor: LEVEL_COLORS[l.level] || LEVEL_COLORS.info }}>
                <div className="mb-0.5 flex items-center gap-2 text-[10px] text-white/55">
                  <span className="rounded px-1.5 py-0.5" style={{ color: tintText(topic.color), background: topic.color + '1f' }}>
                    {topic.label}
                  </span>
                  <span>{clock(l.ts)}</span>
                  {model && <span>{shortModel(model)}</span>}
                </div>
                <p className="leading-relaxed text-white/80">{l.message}</p>
              </div>
            );
          })
        )}
      </div>
    </Card>
  );
}
