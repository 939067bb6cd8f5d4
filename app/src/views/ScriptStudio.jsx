import { useEffect, useId, useMemo, useState } from 'react';
import { AnimatePresence, motion } from 'framer-motion';
import { useProject, useSession } from '../stores.js';
import { characterColor, editionOf, scoreColor } from '../lib/vocab.js';
import { epLabel, signed } from '../lib/format.js';
import { sortedCharacters, sortedEpisodes } from '../lib/derive.js';
import { bar, CHART, pointX, pointY, radarPoints, smoothPath, spacing } from '../lib/chart.js';
import { Badge, Card, cn, ProgressBar, ProgressRing } from '../components/ui.jsx';

export function ScriptStudio() {
  const project = useProject((s) => s.project);
  const episodesMap = useProject((s) => s.episodes);
  const charactersMap = useProject((s) => s.characters);
  const episodes = useMemo(() => sortedEpisodes(episodesMap), [episodesMap]);
  const characters = useMemo(() => sortedCharacters(charactersMap), [charactersMap]);
  const [open, setOpen] = useState(null);
  const [primed, setPrimed] = useState(false);

  // The first time episodes exist, open the first scripted one (else the first).
  useEffect(() => {
    if (primed || !episodes.length) return;
    setOpen((episodes.find((e) => e.script) || episodes[0]).id);
    setPrimed(true);
  }, [episodes, primed]);

  const toggle = (id) => setOpen((cur) => (cur === id ? null : id));
  const scripted = episodes.filter((e) => e.script).length;
  return (
    <div className="flex flex-col gap-5">
      <BlueprintCard blueprint={project.blueprint} />
      <SeasonCurve episodes={episodes} openId={open} onPick={(id) => setOpen(id)} />
      {project.bible && <BibleCard bible={project.bible} />}
      <Card className="p-5">
        <div className="mb-4 flex flex-wrap items-baseline gap-x-3 gap-y-1">
          <h3 className="shrink-0 font-semibold">分集剧本</h3>
          <span className="text-xs text-white/55">
            {scripted}/{episodes.length} 集已成稿
          </span>
        </div>
        <div className="flex flex-col gap-2">
          {episodes.map((ep) => (
            <EpisodeRow key={ep.id} ep={ep} open={open === ep.id} onToggle={() => toggle(ep.id)} characters={characters} />
          ))}
        </div>
      </Card>
    </div>
  );
}

function List({ title, items, color }) {
  return (
    <div>
      <p className="mb-1 text-xs font-semibold" style={{ color }}>{title}</p>
      <ul className="flex flex-col gap-1 text-xs text-white/65">
        {(items || []).map((x, i) => (
          <li key={i}>· {x}</li>
        ))}
      </ul>
    </div>
  );
}

function BlueprintCard({ blueprint: bp }) {
  const edition = editionOf(useSession((s) => s.me));
  if (!bp) {
    return (
      <Card className="p-6">
        <div className="shimmer mb-3 h-5 w-48 rounded" />
        <div className="shimmer mb-2 h-3 w-full rounded" />
        <div className="shimmer h-3 w-2/3 rounded" />
        <p className="mt-4 text-sm text-white/50">{edition.name}正在拆解参考爆款的钩子、反转与付费卡点…</p>
      </Card>
    );
  }
  const o = Number(bp.originality) || 0;
  return (
    <Card className="p-6">
      <div className="flex flex-wrap items-start justify-between gap-6">
        <div className="min-w-0 flex-1 basis-64">
          <div className="flex flex-wrap items-baseline gap-x-3">
            <h3 className="whitespace-nowrap font-semibold">爆款蓝图</h3>
            <span className="text-xs text-white/55">借结构 · 原创表层</span>
          </div>
          <p className="mt-2 text-lg font-semibold">{bp.formula}</p>
          <p className="mt-1 text-sm text-white/60">{bp.positioning}</p>
          <p className="mt-3 text-xs text-white/55">核心钩子</p>
          <p className="text-sm">{bp.core_hook}</p>
          <p className="mt-3 text-xs text-white/55">目标受众</p>
          <p className="text-sm">{bp.audience}</p>
        </div>
        <div className="flex flex-col items-center">
          <svg viewBox="0 0 120 70" className="w-32">
            <path d="M10,60 A50,50 0 0 1 110,60" stroke="rgba(255,255,255,.1)" strokeWidth="10" fill="none" strokeLinecap="round" />
            <path d="M10,60 A50,50 0 0 1 110,60" stroke={scoreColor(o)} strokeWidth="10" fill="none" strokeLinecap="round" pathLength="100" strokeDasharray={`${Math.max(0, Math.min(100, o))} 100`} />
            <text x="60" y="58" textAnchor="middle" fill="#fff" fontSize="20" fontWeight="600">{o}</text>
          </svg>
          <p className="text-xs text-white/50">原创度</p>
        </div>
      </div>
      <div className="mt-5 grid gap-4 md:grid-cols-3">
        <List title="借鉴的结构" items={bp.borrowed} color="#38e1ff" />
        <List title="原创改造" items={bp.original} color="#a3f53b" />
        <List title="禁区" items={bp.avoid} color="#ff5566" />
      </div>
      {(bp.selling_points || []).length > 0 && (
        <div className="mt-4 flex flex-wrap gap-1.5">
          {bp.selling_points.map((s) => (
            <Badge key={s} color="#ff6f9f">{s}</Badge>
          ))}
        </div>
      )}
    </Card>
  );
}

function SeasonCurve({ episodes, openId, onPick }) {
  const [hover, setHover] = useState(null);
  const gradient = useId();
  const n = episodes.length;
  const points = episodes.map((e, i) => ({ x: pointX(i, n), y: pointY(e.emotion), ep: e }));
  const line = smoothPath(points);
  const area = points.length ? line + ` L${points.at(-1).x},${CHART.base} L${points[0].x},${CHART.base} Z` : '';
  const shown = hover ? episodes.find((e) => e.id === hover) : null;
  return (
    <Card className="p-5">
      <div className="mb-3 flex flex-wrap items-baseline justify-between gap-2">
        <div className="flex flex-wrap items-baseline gap-x-3 gap-y-1">
          <h3 className="shrink-0 font-semibold">第一季爆点曲线</h3>
          <span className="text-xs text-white/55">点击节点查看分集</span>
        </div>
        <div className="flex gap-3 text-[11px] text-white/50">
          <span className="flex items-center gap-1"><span className="h-0.5 w-3 bg-zorel-400" />情绪曲线</span>
          <span className="flex items-center gap-1"><span className="size-2 rounded-sm bg-ember-500/70" />爽点强度</span>
          <span className="flex items-center gap-1"><span className="size-2 rounded-sm border border-dashed border-ember-500" />付费卡点</span>
        </div>
      </div>
      {!n ? (
        <div className="flex h-40 flex-col items-center justify-center text-center">
          <p className="font-semibold">分集大纲生成中</p>
          <p className="mt-1 text-xs text-white/55">大纲完成后，这里会画出每集的情绪起伏与爽点强度。</p>
        </div>
      ) : (
        <div className="relative">
          {/* Never drawn narrower than its own size: on a phone the curve scrolls sideways
              with labels that can be read, instead of shrinking them to specks. */}
          <div tabIndex={0} role="region" aria-label="第一季爆点曲线" className="overflow-x-auto rounded-lg outline-none focus-visible:ring-2 focus-visible:ring-zorel-400/60">
          <svg viewBox={`0 0 ${CHART.width} ${CHART.height}`} className="w-full min-w-[880px]">
            <defs>
              <linearGradient id={gradient} x1="0" y1="0" x2="0" y2="1">
                <stop offset="0" stopColor="#ff3d7f" stopOpacity="0.35" />
                <stop offset="1" stopColor="#ff3d7f" stopOpacity="0" />
              </linearGradient>
            </defs>
            {[5, 0, -5].map((v) => (
              <g key={v}>
                <line x1={CHART.left} x2={CHART.left + CHART.span} y1={pointY(v)} y2={pointY(v)} stroke="rgba(255,255,255,.08)" strokeDasharray={v === 0 ? '4 4' : undefined} />
                <text x={CHART.left - 10} y={pointY(v) + 4} textAnchor="end" fontSize="10" fill="rgba(255,255,255,.6)">{v > 0 ? '+5' : String(v)}</text>
              </g>
            ))}
            {points.map((p) => {
              const b = bar(p.ep.satisfaction, n);
              return (
                <g key={p.ep.id}>
                  {p.ep.paywall && (
                    <g>
                      <rect x={p.x - spacing(n) / 2 + 2} y={CHART.top - 18} width={spacing(n) - 4} height={CHART.base - CHART.top + 18} fill="none" stroke="#ffb020" strokeDasharray="4 3" rx="6" opacity="0.6" />
                      <text x={p.x} y={CHART.top - 6} textAnchor="middle" fontSize="9" fill="#ffb020">付费卡点</text>
                    </g>
                  )}
                  <rect x={p.x - b.width / 2} y={b.y} width={b.width} height={b.height} rx="3" fill="#ffb020" opacity="0.45" />
                </g>
              );
            })}
            <path d={area} fill={`url(#${gradient})`} />
            <path d={line} stroke="#ff6f9f" strokeWidth="2.5" fill="none" />
            {points.map((p) => {
              const big = p.ep.id === openId || p.ep.id === hover;
              return (
                <g key={p.ep.id} className="cursor-pointer" onMouseEnter={() => setHover(p.ep.id)} onMouseLeave={() => setHover(null)} onClick={() => onPick(p.ep.id)}>
                  <circle cx={p.x} cy={p.y} r={14} fill="transparent" />
                  <circle cx={p.x} cy={p.y} r={big ? 7 : 4.5} fill="#ff3d7f" stroke="#fff" strokeWidth={big ? 2 : 1} />
                  <text x={p.x} y={CHART.height - 14} textAnchor="middle" fontSize="10" fill="rgba(255,255,255,.5)">{epLabel(p.ep.num)}</text>
                </g>
              );
            })}
          </svg>
          </div>
          {shown && (
            <div className="pointer-events-none absolute right-2 top-2 w-64 rounded-xl border border-white/10 bg-ink-800/95 p-3 text-xs">
              <p className="font-semibold">
                {epLabel(shown.num)} {shown.title}
              </p>
              <p className="mt-1 text-white/60">钩子：{shown.hook_open}</p>
              <p className="text-white/60">反转：{shown.turning_point}</p>
              <p className="text-white/60">结尾：{shown.cliffhanger}</p>
              <p className="mt-1 text-white/55">
                情绪 {signed(shown.emotion)} · 爽点 {shown.satisfaction || 0}/10
              </p>
            </div>
          )}
        </div>
      )}
    </Card>
  );
}

function BibleCard({ bible }) {
  return (
    <Card className="p-6">
      <h3 className="text-xs text-white/55">剧集圣经</h3>
      <p className="mt-1 text-xl font-semibold">《{bible.title}》</p>
      <div className="mt-2 flex flex-wrap gap-1.5">
        {bible.genre && <Badge color="#c4b5fd">{bible.genre}</Badge>}
        {bible.tone && <Badge color="#f472b6">{bible.tone}</Badge>}
        {(bible.themes || []).map((t) => (
          <Badge key={t} color="#38e1ff">{t}</Badge>
        ))}
      </div>
      <div className="mt-4 grid gap-4 md:grid-cols-3">
        {[
          ['世界观', bible.world],
          ['第一季主线', bible.season_arc],
          ['统一视觉风格', bible.visual_style],
        ].map(([t, v]) => (
          <div key={t}>
            <p className="mb-1 text-xs font-semibold text-white/50">{t}</p>
            <p className="text-sm leading-relaxed text-white/75">{v}</p>
          </div>
        ))}
      </div>
    </Card>
  );
}

function EpisodeRow({ ep, open, onToggle, characters }) {
  const badge = ep.doctor ? { label: '医生 ' + ep.doctor.overall, color: scoreColor(ep.doctor.overall) } : ep.script ? { label: '待会诊', color: '#ffb020' } : { label: '大纲', color: '#8b86a3' };
  return (
    <div className={cn('rounded-2xl border border-white/6 bg-white/3', open && 'border-white/12 bg-white/5')}>
      <button type="button" aria-expanded={open} onClick={onToggle} className="grid w-full grid-cols-[56px_1fr_auto] items-center gap-3 p-3 text-left md:grid-cols-[56px_1fr_180px_auto]">
        <span className="font-mono text-sm font-semibold text-white/70">{epLabel(ep.num)}</span>
        <span className="min-w-0">
          {/* On a narrow screen the badge goes below the title rather than squeeze it. */}
          <span className="flex flex-wrap items-center gap-x-2 gap-y-1">
            <span className="min-w-0 max-w-full truncate font-semibold">{ep.title}</span>
            {ep.paywall && <Badge color="#ffb020">付费卡点</Badge>}
          </span>
          <span className="block truncate text-xs text-white/50">{ep.synopsis}</span>
        </span>
        <span className="hidden flex-col gap-1 md:flex">
          <span className="flex items-center gap-2 text-[10px] text-white/55">
            情绪 <ProgressBar value={((Number(ep.emotion) || 0) + 5) / 10} color="#ff6f9f" className="flex-1" label={'情绪 ' + epLabel(ep.num)} />
          </span>
          <span className="flex items-center gap-2 text-[10px] text-white/55">
            爽点 <ProgressBar value={(Number(ep.satisfaction) || 0) / 10} color="#ffb020" className="flex-1" label={'爽点 ' + epLabel(ep.num)} />
          </span>
        </span>
        <Badge color={badge.color}>{badge.label}</Badge>
      </button>
      <AnimatePresence initial={false}>
        {open && (
          <motion.div initial={{ height: 0, opacity: 0 }} animate={{ height: 'auto', opacity: 1 }} exit={{ height: 0, opacity: 0 }} className="overflow-hidden">
            <div className="grid gap-5 border-t border-white/6 p-4 lg:grid-cols-[1fr_340px]">
              <div>{ep.script ? <ScriptView script={ep.script} characters={characters} /> : <Outline ep={ep} />}</div>
              <div>{ep.doctor ? <DoctorView report={ep.doctor} revisions={ep.revisions} /> : <p className="rounded-xl bg-white/4 p-4 text-xs text-white/55">剧本医生会诊后显示 10 维评分与医嘱</p>}</div>
            </div>
          </motion.div>
        )}
      </AnimatePresence>
    </div>
  );
}

function Outline({ ep }) {
  return (
    <div className="flex flex-col gap-3 text-sm">
      <p className="text-white/75">{ep.synopsis}</p>
      {[
        ['开场钩子', ep.hook_open],
        ['反转 / 打脸', ep.turning_point],
        ['结尾钩子', ep.cliffhanger],
      ].map(([t, v]) => (
        <div key={t}>
          <p className="text-xs text-white/55">{t}</p>
          <p>{v}</p>
        </div>
      ))}
      <p className="text-xs text-white/55">{ep.selected ? '已排期：进入孵化槽后生成完整剧本' : '未排期：孵化整季时生成完整剧本'}</p>
    </div>
  );
}

function ScriptView({ script, characters }) {
  const byKey = new Map(characters.map((c) => [c.key, c]));
  return (
    <div className="flex flex-col gap-4 text-sm">
      <div className="rounded-xl bg-zorel-500/8 p-3">
        <p className="text-xs text-zorel-300">开场钩子 · 前 3 秒</p>
        <p className="mt-1">{script.hook_open}</p>
      </div>
      {(script.scenes || []).map((sc, i) => (
        <div key={i}>
          <p className="mb-2 text-xs font-semibold text-white/55">
            场 {i + 1} {sc.heading}
          </p>
          <div className="flex flex-col gap-2">
            {(sc.beats || []).map((b, j) => {
              if (b.type === 'action') {
                return (
                  <p key={j} className="text-white/60">
                    △ {b.text}
                  </p>
                );
              }
              const c = byKey.get(b.character);
              const name = c?.name || b.character || '旁白';
              const color = c ? characterColor(c.tag) : '#8b86a3';
              return (
                <div key={j} className="flex gap-2">
                  <span className="flex size-6 shrink-0 items-center justify-center rounded-full text-[11px] font-semibold text-black" style={{ background: color }}>
                    {Array.from(name)[0]}
                  </span>
                  <div>
                    <p className="text-xs" style={{ color }}>
                      {name}
                      {b.type === 'vo' && '（画外音）'}
                      {b.emotion && ' · ' + b.emotion}
                    </p>
                    <p>「{b.text}」</p>
                  </div>
                </div>
              );
            })}
          </div>
        </div>
      ))}
      <div className="rounded-xl bg-ember-500/8 p-3">
        <p className="text-xs text-ember-400">结尾钩子</p>
        <p className="mt-1">{script.cliffhanger}</p>
      </div>
    </div>
  );
}

function DoctorView({ report, revisions }) {
  const dims = report.dimensions || [];
  const size = 240;
  const pts = radarPoints(dims.map((d) => d.score), size / 2, size / 2, 80);
  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center gap-3">
        <ProgressRing value={(report.overall || 0) / 100} size={56} color={scoreColor(report.overall)} label="剧本医生">
          {report.overall}
        </ProgressRing>
        <div>
          <p className="font-semibold">剧本医生</p>
          <p className="text-xs text-white/55">{report.verdict}</p>
          {revisions > 0 && <p className="text-[11px] text-ember-400">已按医嘱改写 {revisions} 次</p>}
        </div>
      </div>
      {dims.length >= 3 && (
        <svg viewBox={`0 0 ${size} ${size}`} className="mx-auto w-full max-w-[260px]">
          {[0.25, 0.5, 0.75, 1].map((k) => (
            <polygon key={k} points={radarPoints(dims.map(() => k * 100), size / 2, size / 2, 80).map((p) => p.x + ',' + p.y).join(' ')} fill="none" stroke="rgba(255,255,255,.1)" />
          ))}
          {pts.map((p, i) => (
            <g key={i}>
              <line x1={size / 2} y1={size / 2} x2={p.ax} y2={p.ay} stroke="rgba(255,255,255,.08)" />
              <text x={size / 2 + (p.ax - size / 2) * 1.28} y={size / 2 + (p.ay - size / 2) * 1.28 + 3} textAnchor="middle" fontSize="9" fill="rgba(255,255,255,.6)">
                {dims[i].label} {dims[i].score}
              </text>
            </g>
          ))}
          <polygon points={pts.map((p) => p.x + ',' + p.y).join(' ')} fill="#f472b6" fillOpacity="0.25" stroke="#f472b6" strokeWidth="1.5" />
        </svg>
      )}
      {(report.issues || []).length > 0 && (
        <div>
          <p className="mb-1 text-xs font-semibold text-white/50">医嘱</p>
          <ul className="flex flex-col gap-2 text-xs">
            {report.issues.map((x, i) => (
              <li key={i} className="rounded-lg bg-white/4 p-2">
                <p className="text-white/75">{x.issue}</p>
                <p className="text-ichor-400">→ {x.fix}</p>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
