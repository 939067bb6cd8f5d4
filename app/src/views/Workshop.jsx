import { useCallback, useEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { m } from 'framer-motion';
import { toast } from 'sonner';
import { Plus, Sparkles, Trash2 } from 'lucide-react';
import { api, ignore } from '../api.js';
import { useProject, useSession } from '../stores.js';
import { badgeOf, editionOf, PROJECT_STAGES, tierLabel } from '../lib/vocab.js';
import { episodeCount, mediaUrl, money, relative } from '../lib/format.js';
import { useInterval, useReconnect } from '../hooks.js';
import { Badge, ButtonLink, Card, Egg, FadeImage, Loading, focusAfterRender, ProgressBar, ProgressRing, useOnce } from '../components/ui.jsx';

// What the engine last said: a visit while it is down shows that, not an empty workshop.
const last = { projects: null, hitCount: null };

export function Workshop() {
  const [projects, setProjects] = useState(last.projects);
  const [hitCount, setHitCount] = useState(last.hitCount);
  const [preferred, setPreferred] = useState(null);
  const anyRun = useProject((s) => (s.stats?.runs?.length || 0) > 0);
  const theatre = useRef(null);

  const load = useCallback(
    () =>
      api.projects().then((list) => {
        last.projects = list;
        setProjects(list);
      }, ignore),
    [],
  );

  // Asked on opening and again when the engine is back after the stream was lost.
  const refresh = useCallback(() => {
    load();
    api.hits({ quiet: true }).then((h) => {
      last.hitCount = (h || []).length;
      setHitCount(last.hitCount);
    }, ignore);
    api.catalog({ quiet: true }).then((c) => {
      const models = c?.models || [];
      const count = (kind) => models.filter((m) => m.kind === kind && m.preferred).length;
      setPreferred({ video: count('video'), image: count('image') });
    }, ignore);
  }, [load]);

  useEffect(refresh, [refresh]);
  useReconnect(refresh);

  useInterval(load, 2500, { active: anyRun });

  async function remove(p) {
    if (!window.confirm('删除「' + (p.title || '未命名项目') + '」及其全部素材？')) return;
    const list = projects || [];
    const at = list.findIndex((x) => x.id === p.id);
    const next = list[at + 1] || list[at - 1];
    try {
      await api.deleteProject(p.id);
      toast.success('已删除');
      await load();
      // The next card (or the one before) takes the focus the deleted card had.
      focusAfterRender(() => (next && document.querySelector(`main a[href="/p/${encodeURIComponent(next.id)}"]`)) || theatre.current);
    } catch {
      // reported by the client
    }
  }

  return (
    <div className="mx-auto max-w-7xl">
      <Hero hitCount={hitCount} preferred={preferred} />
      <section className="mt-10">
        <div className="mb-4 flex items-center justify-between">
          <h2 ref={theatre} tabIndex={-1} className="text-lg font-semibold outline-none">
            我的剧场 <span className="ml-1 text-sm font-normal text-white/55">{projects ? projects.length + ' 部' : ''}</span>
          </h2>
          <ButtonLink to="/new" size="sm" variant="outline">
            <Plus className="size-4" />
            新建
          </ButtonLink>
        </div>
        {projects === null ? (
          <Loading />
        ) : projects.length === 0 ? (
          <EmptyTheatre />
        ) : (
          <div className="grid gap-5 sm:grid-cols-2 xl:grid-cols-3">
            {projects.map((p) => (
              <ProjectCard key={p.id} p={p} onDelete={() => remove(p)} />
            ))}
          </div>
        )}
      </section>
    </div>
  );
}

function Hero({ hitCount, preferred }) {
  const live = useProject((s) => s.health?.live);
  const figures = [
    { value: hitCount ?? '—', caption: '爆款公式 / 案例' },
    { value: preferred ? preferred.video + ' + ' + preferred.image : '—', caption: '优选视频 + 图像模型' },
    { value: '2 → 10', caption: '并发孵化集数' },
    { value: live ? '实时' : '模拟', caption: live ? 'Orvane 已连接' : '未填 Key 也能跑通' },
  ];
  return (
    <Card className="relative overflow-hidden p-8 lg:p-10">
      <div className="pointer-events-none absolute -right-10 -top-10 size-72 rounded-full bg-zorel-500/15 blur-3xl" />
      <div className="flex flex-col gap-8 lg:flex-row lg:items-center">
        <div className="flex-1">
          <Badge color="#ff6f9f">
            <Sparkles className="size-3" />
            一句创意 → 一整季 AI 短剧
          </Badge>
          <h2 className="mt-4 text-3xl font-bold leading-tight lg:text-4xl">
            把爆款的<span className="bg-gradient-to-r from-zorel-400 to-ember-500 bg-clip-text text-transparent">骨架</span>，
            <br />
            孵化成你的<span className="bg-gradient-to-r from-zorel-400 to-ember-500 bg-clip-text text-transparent">原创剧集</span>
          </h2>
          <p className="mt-4 max-w-2xl text-sm leading-relaxed text-white/60">
            拆解爆款的钩子与反转，主笔重新写出原创剧本并经剧本医生会诊；美术部完成角色与场景设定和线稿，分镜逐镜头画线稿、上色，再调度优选视频模型出片，最后自动合成整集。先出一集测试，满意后十集同时孵化。
          </p>
          <div className="mt-6 flex flex-wrap gap-3">
            <ButtonLink to="/new" variant="primary" size="lg">
              孵化一部新剧
            </ButtonLink>
            <ButtonLink to="/radar" variant="outline" size="lg">
              逛逛爆款雷达
            </ButtonLink>
          </div>
        </div>
        <div className="flex justify-center lg:w-56">
          <Egg className="size-40" animated />
        </div>
      </div>
      <div className="mt-8 grid grid-cols-2 gap-4 lg:grid-cols-4">
        {figures.map((f) => (
          <div key={f.caption} className="rounded-2xl bg-white/4 p-4">
            <p className="text-2xl font-semibold">{f.value}</p>
            <p className="mt-1 text-xs text-white/50">{f.caption}</p>
          </div>
        ))}
      </div>
    </Card>
  );
}

function EmptyTheatre() {
  const edition = editionOf(useSession((s) => s.me));
  return (
    <Card className="flex flex-col items-center px-6 py-14 text-center">
      <Egg className="mb-4 size-16 opacity-80" />
      <p className="text-lg font-semibold">还没有短剧</p>
      <p className="mt-2 max-w-md text-sm text-white/55">
        从一句创意开始：{edition.name}会拆解爆款、写剧本、做美术与分镜，并调度优选模型出片。
      </p>
      <ButtonLink to="/new" variant="primary" className="mt-6">
        开始孵化
      </ButtonLink>
    </Card>
  );
}

function ProjectCard({ p, onDelete }) {
  const [remove] = useOnce(onDelete);
  const running = p.running || p.status === 'running';
  const badge = badgeOf(running ? 'running' : p.status, p.stage, PROJECT_STAGES);
  const thumbs = (p.thumbs || []).slice(0, 4);
  const planned = p.episodes_selected || p.episodes || '—';
  const progressName = '进度 · ' + (p.title || '孵化中…');
  return (
    <m.div whileHover={{ y: -4 }} transition={{ type: 'spring', stiffness: 300, damping: 24 }}>
      <Card running={running} className="group relative overflow-hidden">
        <Link to={'/p/' + encodeURIComponent(p.id)} className="block p-4">
          <div className="relative mb-4 aspect-[16/10] overflow-hidden rounded-2xl bg-ink-900">
            {thumbs.length ? (
              <div className="grid h-full grid-cols-2 grid-rows-2 gap-0.5">
                {thumbs.map((t, i) => (
                  <FadeImage key={i} src={mediaUrl(t)} className="h-full w-full object-cover" />
                ))}
              </div>
            ) : (
              <div className="flex h-full items-center justify-center">
                <Egg className="size-14 opacity-60" />
              </div>
            )}
            {/* Over a picture the badges' tints need a dark ground to be read. */}
            <div className="absolute left-3 top-3 flex gap-2">
              <span className="rounded-full bg-ink-950/95">
                <Badge color={badge.color} pulse={running}>{badge.label}</Badge>
              </span>
              <span className="rounded-full bg-ink-950/95">
                <Badge color={p.live ? '#a3f53b' : '#8b86a3'}>{p.live ? '实时' : '模拟'}</Badge>
              </span>
            </div>
            <div className="absolute bottom-3 right-3 rounded-full bg-black/60 p-0.5">
              <ProgressRing value={p.progress} size={44} label={progressName}>
                {Math.round((p.progress || 0) * 100)}%
              </ProgressRing>
            </div>
          </div>
          <h3 className="truncate text-base font-semibold">{p.title || '孵化中…'}</h3>
          <p className="mt-1 line-clamp-2 min-h-[2.5rem] text-sm text-white/55">{p.bible?.logline || p.brief || '—'}</p>
          <div className="mt-3 flex flex-wrap gap-1.5">
            {p.genre && <Badge color="#c4b5fd">{p.genre}</Badge>}
            <Badge color="#ffb020">{tierLabel(p.tier)}</Badge>
            <Badge color="#38e1ff">{p.mode === 'season' ? '整季 · 并发 ' + p.concurrency : '测试 · ' + p.concurrency + ' 集'}</Badge>
          </div>
          <ProgressBar value={p.progress} className="mt-4" label={progressName} />
          <div className="mt-2 flex items-center justify-between text-xs text-white/50">
            <span>
              {p.episodes_done || 0}/{planned} 集出片 · {p.episodes > 0 ? '共 ' : ''}
              {episodeCount(p.episodes)}
            </span>
            <span>
              {money(p.cost_cny)} · {relative(p.updated_at)}
            </span>
          </div>
        </Link>
        <button
          type="button"
          title="删除"
          aria-label="删除"
          onClick={remove}
          className="absolute right-6 top-6 rounded-lg bg-black/60 p-1.5 text-white/70 opacity-0 transition hover:text-[#ff5566] focus-visible:opacity-100 group-hover:opacity-100 group-focus-within:opacity-100 [@media(hover:none)]:opacity-100"
        >
          <Trash2 className="size-4" />
        </button>
      </Card>
    </m.div>
  );
}
