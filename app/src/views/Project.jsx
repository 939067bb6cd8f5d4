import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Link, NavLink, Outlet, useLocation, useParams } from 'react-router';
import { motion } from 'framer-motion';
import { toast } from 'sonner';
import { Layers, Pause, Play } from 'lucide-react';
import { api } from '../api.js';
import { loadProject, say, setNarrator, useProject } from '../stores.js';
import { announcements, createAnnouncer } from '../lib/announce.js';
import { badgeOf, PROJECT_STAGES, tierLabel } from '../lib/vocab.js';
import { elapsed, epLabel, money } from '../lib/format.js';
import { sortedEpisodes } from '../lib/derive.js';
import { useInterval } from '../hooks.js';
import { Badge, Button, ButtonLink, Card, cn, Loading, Modal, ProgressRing, Switch } from '../components/ui.jsx';
import { Counter } from '../components/Counter.jsx';
import { Hall } from './Hall.jsx';
import { Ledger } from './Ledger.jsx';
import { ScriptStudio } from './ScriptStudio.jsx';
import { ArtDept } from './ArtDept.jsx';
import { Storyboard } from './Storyboard.jsx';

setNarrator({ lines: announcements, push: createAnnouncer(say).push });

// Loads the project into the store when the ID changes and again whenever the stream comes
// back (to make up for events missed while it was down); clears it on leaving.
export function ProjectLayout() {
  const { id } = useParams();
  const pid = useProject((s) => s.pid);
  const connected = useProject((s) => s.connected);
  const clear = useProject((s) => s.clear);
  const [failure, setFailure] = useState('');
  const wasConnected = useRef(connected);
  const current = useRef(id);
  current.current = id;

  const refetch = useCallback(async () => {
    try {
      // Dropped when another project was opened meanwhile.
      if (await loadProject(id, () => current.current === id)) setFailure('');
    } catch (e) {
      if (current.current === id) setFailure(e.message);
    }
  }, [id]);

  useEffect(() => {
    refetch();
  }, [refetch]);

  useEffect(() => {
    if (connected && !wasConnected.current) refetch();
    wasConnected.current = connected;
  }, [connected, refetch]);

  useEffect(() => () => clear(), [id, clear]);

  if (failure && pid !== id) {
    return (
      <Card className="mx-auto mt-16 max-w-md p-8 text-center">
        <p className="text-lg font-semibold">项目加载失败</p>
        <p className="mt-2 text-sm text-white/55">{failure}</p>
        <ButtonLink to="/" variant="outline" className="mt-6">
          返回孵化工坊
        </ButtonLink>
      </Card>
    );
  }
  if (pid !== id) return <Loading />;
  return (
    <div className="mx-auto max-w-7xl">
      <ProjectHeader />
      <Tabs />
      {/* A tab's own content: where focus goes when another tab is opened. */}
      <div data-kr-tab="">
        <Outlet />
      </div>
    </div>
  );
}

export function ProjectTab({ tab }) {
  if (tab === 'hall') return <Hall />;
  if (tab === 'ledger') return <ProjectLedger />;
  if (tab === 'script') return <ScriptStudio />;
  if (tab === 'art') return <ArtDept />;
  if (tab === 'ep') return <Storyboard />;
  return null;
}

function ProjectLedger() {
  const pid = useProject((s) => s.pid);
  const episodes = useProject((s) => s.episodes);
  const label = (key) => {
    const ep = key && episodes[key];
    return ep ? epLabel(ep.num) + ' ' + ep.title : '前期制作（蓝图 · 圣经 · 大纲 · 美术）';
  };
  return <Ledger key={pid} projectId={pid} scopeTitle="按分集" scopeLabel={label} rowScope={(r) => r.episode_id} />;
}

function useElapsed(project, running) {
  const [now, setNow] = useState(Date.now());
  useInterval(() => setNow(Date.now()), 1000, { active: running });
  if (!project?.started_at) return 0;
  const end = running ? now : project.finished_at || project.updated_at || now;
  return Math.max(0, end - project.started_at);
}

function ProjectHeader() {
  const project = useProject((s) => s.project);
  const running = useProject((s) => s.running);
  const episodesMap = useProject((s) => s.episodes);
  const shotsMap = useProject((s) => s.shots);
  const episodes = useMemo(() => sortedEpisodes(episodesMap), [episodesMap]);
  const shots = useMemo(() => Object.values(shotsMap), [shotsMap]);
  const ms = useElapsed(project, running);
  const p = project;
  const selected = episodes.filter((e) => e.selected);
  const delivered = selected.filter((e) => e.status === 'done' || e.status === 'review').length;
  const badge = badgeOf(running ? 'running' : p.status, p.stage, PROJECT_STAGES);
  const runLabel = p.status === 'draft' ? '开始孵化' : '继续孵化';
  const [seasonOpen, setSeasonOpen] = useState(false);

  // A failure is told by the client and lets the button go at once.
  async function act(fn, message) {
    await fn();
    toast.success(message);
  }

  return (
    <Card running={running} className="mb-5 p-4 sm:p-6">
      <p className="text-xs text-white/55">
        <Link to="/" className="hover:text-white">孵化工坊</Link> › 项目
      </p>
      <div className="mt-2 flex flex-col gap-6 lg:flex-row lg:items-start">
        <div className="min-w-0 flex-1">
          <h2 className="text-2xl font-semibold">{p.title || p.bible?.title || '孵化中…'}</h2>
          <p className="mt-1 text-sm text-white/55">{p.bible?.logline || p.brief}</p>
          <div className="mt-3 flex flex-wrap gap-1.5">
            <Badge color={badge.color} pulse={running}>{badge.label}</Badge>
            <Badge color={p.live ? '#a3f53b' : '#8b86a3'}>{p.live ? 'Orvane 实时' : '模拟引擎'}</Badge>
            {p.genre && <Badge color="#c4b5fd">{p.genre}</Badge>}
            {p.style && <Badge color="#fb923c">{p.style}</Badge>}
            <Badge color="#38e1ff">对白 {p.language || '普通话'}</Badge>
            <Badge color="#8b86a3">{p.auto_episodes ? (p.episodes > 0 ? '编剧定 ' + p.episodes + ' 集' : '集数由编剧定') : p.episodes + ' 集'}</Badge>
            <Badge color="#8b86a3">{p.aspect}</Badge>
            <Badge color="#ffb020">{tierLabel(p.tier)}档</Badge>
            <Badge color="#ff6f9f">{p.mode === 'season' ? '整季 · 并发 ' + p.concurrency : '测试 · ' + p.concurrency + ' 集'}</Badge>
          </div>
          {p.error && !running && <p className="mt-3 rounded-xl bg-[#ff5566]/10 p-3 text-xs text-[#ff8894]">{p.error}</p>}
        </div>
        <div className="flex flex-wrap items-center gap-5">
          <div className="flex items-center gap-3">
            <ProgressRing value={p.progress} size={64} stroke={5} label="总进度">
              {Math.round((p.progress || 0) * 100)}
            </ProgressRing>
            <span className="whitespace-nowrap text-xs text-white/50">% 总进度</span>
          </div>
          <div className="grid grid-cols-2 gap-x-6 gap-y-1 text-sm">
            <Fact label="出片" value={delivered + '/' + (selected.length || p.episodes || '—')} />
            <Fact label="镜头" value={shots.filter((s) => s.video).length + '/' + shots.length} />
            <Fact label="用时" value={elapsed(ms)} />
            <Fact label={p.live ? '成本' : '预估成本'} value={<Counter value={p.cost_cny} format={money} />} />
          </div>
        </div>
      </div>
      <div className="mt-5 flex flex-wrap gap-2">
        {!running && p.mode === 'test' && episodes.length > 0 && selected.length < episodes.length && (
          <Button variant="outline" onClick={() => setSeasonOpen(true)}>
            <Layers className="size-4" />
            孵化整季
          </Button>
        )}
        {running ? (
          <Button variant="outline" awaits={running} onClick={() => act(() => api.pause(p.id), '已暂停，进度已保存')}>
            <Pause className="size-4" />
            暂停
          </Button>
        ) : (
          p.status !== 'done' && (
            <Button variant="primary" awaits={running} onClick={() => act(() => api.run(p.id), runLabel)}>
              <Play className="size-4" />
              {runLabel}
            </Button>
          )
        )}
      </div>
      <SeasonDialog open={seasonOpen} onClose={() => setSeasonOpen(false)} project={p} count={episodes.length} />
    </Card>
  );
}

function SeasonDialog({ open, onClose, project, count }) {
  const running = useProject((s) => s.running);
  const max = Math.max(1, Math.min(10, count));
  const [concurrency, setConcurrency] = useState(max);
  const [previz, setPreviz] = useState(!!project.previz_gate);
  useEffect(() => {
    if (!open) return;
    setConcurrency(max);
    setPreviz(!!project.previz_gate);
  }, [open, max, project.previz_gate]);

  // A failure is told by the client; the dialog stays open.
  async function start() {
    if (previz !== !!project.previz_gate) await api.patchProject(project.id, { previz_gate: previz });
    await api.season(project.id, concurrency);
    toast.success('整季孵化启动：' + concurrency + ' 集并发' + (previz ? ' · 每集先出预演待确认' : ''));
    onClose();
  }

  return (
    <Modal open={open} onClose={onClose} title="孵化整季">
      <p className="text-sm leading-relaxed text-white/60">
        全部 {count} 集进入孵化槽排队生产；已完成的剧集不会重做，角色与场景沿用现有设定，保证全季一致。
      </p>
      <div className="mt-5">
        <div className="mb-2 flex justify-between text-sm">
          <span>孵化槽并发</span>
          <span className="text-zorel-300">{concurrency} 集同时</span>
        </div>
        <input type="range" aria-label="孵化槽并发" min={1} max={max} value={concurrency} onChange={(e) => setConcurrency(Number(e.target.value))} className="w-full accent-[#ff3d7f]" />
      </div>
      <div className="mt-5 flex items-center justify-between gap-4 rounded-xl bg-white/4 p-3">
        <span className="text-sm">出片前预演确认（白模 + 彩色动态预演）</span>
        <Switch checked={previz} onChange={setPreviz} label="出片前预演确认" />
      </div>
      <Button variant="primary" className="mt-6 w-full" awaits={running} onClick={start}>
        开始整季孵化
      </Button>
    </Modal>
  );
}

function Fact({ label, value }) {
  return (
    <p className="flex items-baseline gap-2">
      <span className="whitespace-nowrap text-xs text-white/55">{label}</span>
      <span className="font-semibold">{value}</span>
    </p>
  );
}

function Tabs() {
  const { pathname } = useLocation();
  const project = useProject((s) => s.project);
  const episodesMap = useProject((s) => s.episodes);
  const base = '/p/' + encodeURIComponent(project.id);
  const episodes = sortedEpisodes(episodesMap);
  const firstEp = (episodes.find((e) => e.selected) || episodes[0])?.num || 1;
  const tabs = [
    { to: base, label: '孵化大厅', active: pathname === base || pathname === base + '/' },
    { to: base + '/script', label: '剧本工作室' },
    { to: base + '/art', label: '美术部' },
    { to: base + '/ep/' + firstEp, label: '分镜台', active: pathname.includes('/ep') },
    { to: base + '/ledger', label: '成本账本' },
  ];
  return (
    <nav aria-label="项目" className="mb-5 flex gap-1 overflow-x-auto border-b border-white/8">
      {tabs.map((t) => {
        const active = t.active ?? pathname.startsWith(t.to);
        return (
          <NavLink key={t.label} to={t.to} end className={cn('relative shrink-0 whitespace-nowrap px-3 py-2.5 text-sm transition sm:px-4', active ? 'text-white' : 'text-white/50 hover:text-white/80')}>
            {t.label}
            {active && <motion.span layoutId="tab-underline" className="absolute inset-x-2 bottom-0 h-0.5 rounded-full bg-gradient-to-r from-zorel-500 to-ember-500" />}
          </NavLink>
        );
      })}
    </nav>
  );
}
