import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { Navigate, NavLink, Route, Routes, useLocation } from 'react-router';
import { AnimatePresence, m } from 'framer-motion';
import { Compass, Cpu, Home, LogOut, Menu, PlusCircle, Settings as SettingsIcon, Wallet, X } from 'lucide-react';
import { api, ignore, notify } from '../api.js';
import { UNREACHABLE } from '../lib/api.js';
import { loadCode } from '../lib/lazy.js';
import { onNews, useBalance, useProject, useSession } from '../stores.js';
import { createBatcher, decodeMessage, openStream, streamUrl } from '../lib/stream.js';
import { editionOf, laneColor } from '../lib/vocab.js';
import { balanceYuan, money } from '../lib/format.js';
import { useInterval, useReconnect } from '../hooks.js';
import { cn, Egg, Loading, Spinner, useModalLayer, viewHeading } from '../components/ui.jsx';
import { Workshop } from '../views/Workshop.jsx';

// The workshop comes with the shell; every other view loads when it is first opened.
const RELOADED_KEY = 'kr:code-reload';
export const codeEnv = {
  engineUp: () => api.health({ quiet: true }).then(() => true, () => false),
  notify: () => notify(UNREACHABLE),
  reload: () => window.location.reload(),
  wait: (ms) => new Promise((r) => setTimeout(r, ms)),
  now: () => Date.now(),
  lastReload: () => {
    try {
      return Number(window.sessionStorage.getItem(RELOADED_KEY)) || 0;
    } catch {
      // Without storage a reload could not be told from the last one: never reload.
      return Date.now();
    }
  },
  markReload: (t) => {
    try {
      window.sessionStorage.setItem(RELOADED_KEY, String(t));
    } catch {
      // lastReload answers "just now" already
    }
  },
};
const named = (load, name) => lazy(() => loadCode(load, codeEnv).then((m) => ({ default: m[name] })));
const Wizard = named(() => import('../views/Wizard.jsx'), 'Wizard');
const ProjectLayout = named(() => import('../views/Project.jsx'), 'ProjectLayout');
const ProjectTab = named(() => import('../views/Project.jsx'), 'ProjectTab');
const Settings = named(() => import('../views/Settings.jsx'), 'Settings');
const Radar = named(() => import('../views/Radar.jsx'), 'Radar');
const Models = named(() => import('../views/Models.jsx'), 'Models');
const Recharge = named(() => import('../views/Recharge.jsx'), 'Recharge');

// The open project's ID, taken from the path.
function openProjectId(pathname) {
  if (!pathname.startsWith('/p/')) return undefined;
  return decodeURIComponent(pathname.slice(3).split('/')[0]) || undefined;
}

// The part of the routes a view's code belongs to: "/p/<id>" for every tab of a project.
function viewKey(pathname) {
  const [first, id] = pathname.split('/').slice(1);
  return first === 'p' ? 'p/' + id : first;
}

// The view a path shows, to tell a new view from the same one at another address: a
// project's tab is a view of its own; its episodes are one.
function shownView(pathname) {
  const [first, id, tab = ''] = pathname.split('/').slice(1);
  return first === 'p' ? `p/${id}/${tab}` : first;
}

const VIEW_FOCUS_WAIT_MS = 10_000;

// After a nav or tab link, focus moves to the new view's heading, so a screen reader says
// where it went and Tab goes on from there. The view may still be fetching its code or its
// project: its heading is waited for, unless the user pressed or clicked something meanwhile
// and focus is somewhere. (The menu drawer that closes on the way gives focus back to its
// button first, which is not the user's doing.)
function useViewFocus(pathname) {
  const shown = useRef(shownView(pathname));
  useEffect(() => {
    const next = shownView(pathname);
    const prev = shown.current;
    shown.current = next;
    if (next === prev) return undefined;
    const sameProject = next.startsWith('p/') && prev.split('/').slice(0, 2).join('/') === next.split('/').slice(0, 2).join('/');
    const deadline = Date.now() + VIEW_FOCUS_WAIT_MS;
    let moved = false;
    let timer;
    const mark = (e) => void (e.repeat || (moved = true));
    const stop = () => {
      clearTimeout(timer);
      window.removeEventListener('keydown', mark, true);
      window.removeEventListener('pointerdown', mark, true);
    };
    const look = () => {
      const at = document.activeElement;
      if (moved && at && at !== document.body) return stop();
      const main = document.getElementById('main');
      const root = sameProject ? main?.querySelector('[data-kr-tab]') : main;
      if (root?.querySelector('h1, h2, h3')) viewHeading(root).focus();
      else if (Date.now() < deadline) return void (timer = setTimeout(look, 100));
      else main?.focus({ preventScroll: true });
      stop();
    };
    window.addEventListener('keydown', mark, true);
    window.addEventListener('pointerdown', mark, true);
    timer = setTimeout(look, 0);
    return stop;
  }, [pathname]);
}

// One stream for the shell's life, reopened when the open project changes. Bursts are
// applied to the store at once; a pending burst is dropped with its stream.
function useEventStream(pid) {
  useEffect(() => {
    const store = useProject.getState();
    const batcher = createBatcher((batch) => useProject.getState().applyMany(batch));
    const stream = openStream(streamUrl(pid), {
      onOpen: () => store.streamOpen(),
      onDown: () => store.streamDown(),
      onMessage: (text) => {
        const ev = decodeMessage(text);
        if (ev !== undefined) batcher.push(ev);
      },
    });
    return () => {
      stream.close();
      batcher.cancel();
      useProject.getState().setConnected(false);
    };
  }, [pid]);
}

export function Shell() {
  const { pathname } = useLocation();
  const pid = openProjectId(pathname);
  const setHealth = useProject((s) => s.setHealth);
  useEventStream(pid);
  useViewFocus(pathname);
  const askHealth = () => api.health({ quiet: true }).then(setHealth, ignore);
  useInterval(askHealth, 8000, { immediate: true });
  useReconnect(askHealth);

  return (
    <div className="flex min-h-screen bg-[radial-gradient(ellipse_at_top_left,rgba(255,61,127,0.08),transparent_50%),radial-gradient(ellipse_at_bottom_right,rgba(255,176,32,0.06),transparent_50%)]">
      <a
        href="#main"
        onClick={(e) => {
          e.preventDefault();
          document.getElementById('main')?.focus();
        }}
        className="sr-only z-50 rounded-xl bg-ink-800 px-4 py-2 text-sm text-white focus:not-sr-only focus:fixed focus:left-3 focus:top-3"
      >
        跳到主要内容
      </a>
      <Sidebar pathname={pathname} className="sticky top-0 hidden h-screen md:flex" />
      <div className="flex min-w-0 flex-1 flex-col">
        <Header pathname={pathname} />
        <main id="main" tabIndex={-1} className="min-w-0 flex-1 px-3 pb-16 pt-4 outline-none sm:px-6 lg:px-10">
          {/* A boundary of each view's own: a view whose code has not come shows its place at
              once (and the nav follows), instead of the old view staying on. */}
          <Suspense key={viewKey(pathname)} fallback={<ViewPending />}>
            <Routes>
              <Route path="/" element={<Workshop />} />
              <Route path="/new" element={<Wizard />} />
              <Route path="/radar" element={<Radar />} />
              <Route path="/models" element={<Models />} />
              <Route path="/settings" element={<Settings />} />
              <Route path="/p/:id" element={<ProjectLayout />}>
                <Route index element={<ProjectTab tab="hall" />} />
                <Route path="script" element={<ProjectTab tab="script" />} />
                <Route path="art" element={<ProjectTab tab="art" />} />
                <Route path="ledger" element={<ProjectTab tab="ledger" />} />
                <Route path="ep" element={<ProjectTab tab="ep" />} />
                <Route path="ep/:num" element={<ProjectTab tab="ep" />} />
              </Route>
              <Route path="*" element={<Navigate to="/" replace />} />
            </Routes>
          </Suspense>
        </main>
      </div>
      <RechargeOnDemand />
      <Announcer />
    </div>
  );
}

// A polite live region that says what the open project reached: its stages and finished
// items, every one, never the ticks in between.
function Announcer() {
  const [text, setText] = useState('');
  useEffect(() => onNews(setText), []);
  // Beside the page, as the toasts are: an open dialog holds the page, not this.
  return createPortal(
    <div data-kr-live="" role="status" aria-live="polite" className="sr-only">
      {text}
    </div>,
    document.body,
  );
}

// The place of a view whose code is on its way; while the engine is away, why it waits.
function ViewPending() {
  const lost = useProject((s) => s.lost);
  if (!lost) return <Loading />;
  return (
    <div role="status" className="flex min-h-[40vh] flex-col items-center justify-center gap-3 text-center">
      <Spinner className="size-7 text-ember-400" />
      <p className="text-sm text-white/70">{UNREACHABLE}</p>
      <p className="text-xs text-white/55">引擎恢复后自动打开</p>
    </div>
  );
}

// The recharge dialog's code is fetched the first time it is opened.
function RechargeOnDemand() {
  const open = useBalance((s) => s.rechargeOpen);
  const [wanted, setWanted] = useState(open);
  if (open && !wanted) setWanted(true);
  if (!wanted) return null;
  return (
    <Suspense fallback={null}>
      <Recharge />
    </Suspense>
  );
}

// Below the width where the side bar fits, it folds into this drawer behind a menu button.
function NavDrawer({ pathname }) {
  const [open, setOpen] = useState(false);
  const layer = useRef(null);
  const panel = useRef(null);
  const close = () => setOpen(false);
  useModalLayer(open, layer, panel, close);
  const shownAt = useRef(pathname);
  useEffect(() => {
    // Following a link closes the drawer.
    if (shownAt.current !== pathname) setOpen(false);
    shownAt.current = pathname;
  }, [pathname]);
  return (
    <>
      <button
        type="button"
        aria-label="菜单"
        title="菜单"
        aria-expanded={open}
        onClick={() => setOpen(true)}
        className="-ml-1 rounded-lg p-1.5 text-white/70 hover:bg-white/10 hover:text-white md:hidden"
      >
        <Menu className="size-5" />
      </button>
      {createPortal(
        <AnimatePresence>
          {open && (
            <m.div
              ref={layer}
              className="fixed inset-0 z-50 bg-black/60 backdrop-blur-sm md:hidden"
              initial={{ opacity: 0 }}
              animate={{ opacity: 1 }}
              exit={{ opacity: 0 }}
              onMouseDown={(e) => e.target === e.currentTarget && close()}
            >
              <m.div
                ref={panel}
                role="dialog"
                aria-modal="true"
                aria-label="导航"
                tabIndex={-1}
                className="h-full w-60 max-w-[85vw] outline-none"
                initial={{ x: -240 }}
                animate={{ x: 0 }}
                exit={{ x: -240 }}
                transition={{ type: 'spring', stiffness: 420, damping: 40 }}
              >
                <Sidebar pathname={pathname} className="flex h-full" onClose={close} />
              </m.div>
            </m.div>
          )}
        </AnimatePresence>,
        document.body,
      )}
    </>
  );
}

const NAV = [
  { to: '/', label: '孵化工坊', icon: Home, active: (p) => p === '/' || p.startsWith('/p/') },
  { to: '/new', label: '新建短剧', icon: PlusCircle },
  { to: '/radar', label: '爆款雷达', icon: Compass },
  { to: '/models', label: '模型路由', icon: Cpu },
  { to: '/settings', label: '设置', icon: SettingsIcon },
];

function Sidebar({ pathname, className, onClose }) {
  const me = useSession((s) => s.me);
  const signedOut = useSession((s) => s.signedOut);
  const health = useProject((s) => s.health);
  const connected = useProject((s) => s.connected);
  const edition = editionOf(me);
  const live = health?.live;

  const connection = (
    <p className="mt-1 flex items-center gap-1.5 text-[11px] text-white/55">
      <span className={cn('size-1.5 rounded-full', connected ? 'bg-ichor-500' : 'animate-pulse bg-ember-500')} />
      {connected ? '实时连接' : '连接中…'}
      {health?.version && <span>· v{health.version}</span>}
    </p>
  );

  return (
    <aside className={cn('w-60 shrink-0 flex-col border-r border-white/5 bg-ink-900/70 px-4 py-6 backdrop-blur', onClose && 'bg-ink-900', className)}>
      <div className="mb-8 flex items-center gap-3 px-2">
        <Egg className="size-9" />
        <div className="min-w-0 flex-1">
          <p className="text-base font-semibold tracking-wide">{edition.en}</p>
          <p className="text-[11px] text-white/50">
            {edition.name} · {edition.tagline}
          </p>
        </div>
        {onClose && (
          <button type="button" aria-label="关闭菜单" title="关闭菜单" onClick={onClose} className="rounded-lg p-1 text-white/50 hover:bg-white/10 hover:text-white">
            <X className="size-5" />
          </button>
        )}
      </div>
      <nav aria-label="导航" className="flex flex-col gap-1">
        {NAV.map((n) => {
          const active = n.active ? n.active(pathname) : pathname === n.to;
          const Icon = n.icon;
          return (
            <NavLink key={n.to} to={n.to} className={cn('relative flex items-center gap-3 rounded-xl px-3 py-2.5 text-sm transition', active ? 'text-white' : 'text-white/55 hover:text-white/85')}>
              {active && <m.span layoutId="nav-marker" className="absolute inset-0 rounded-xl border border-white/10 bg-white/8" transition={{ type: 'spring', stiffness: 400, damping: 34 }} />}
              <Icon className="relative size-4" />
              <span className="relative">{n.label}</span>
            </NavLink>
          );
        })}
      </nav>
      <div className="mt-auto">
        {edition.key === 'saas' ? (
          <div className="glass p-3">
            <div className="flex items-center gap-3">
              <span className="flex size-8 items-center justify-center rounded-full bg-gradient-to-br from-zorel-500 to-ember-500 text-sm font-semibold text-ink-950">
                {(me?.user?.name || '?').slice(0, 1).toUpperCase()}
              </span>
              <div className="min-w-0 flex-1">
                <p className="truncate text-sm">{me?.user?.name}</p>
                <p className="text-[11px] text-white/55">Orvane 账号 · {live === false ? '模拟模式' : '实时生成'}</p>
              </div>
              <button
                type="button"
                className="flex items-center gap-1 rounded-lg px-2 py-1 text-xs text-white/50 hover:bg-white/10 hover:text-white"
                onClick={async () => {
                  await api.logout({ quiet: true }).catch(ignore);
                  signedOut();
                }}
              >
                <LogOut className="size-3.5" />
                退出
              </button>
            </div>
            {connection}
          </div>
        ) : (
          <NavLink to="/settings" className="glass block p-3 hover:bg-white/5">
            <p className="flex items-center gap-2 text-sm">
              <span className={cn('size-2 rounded-full', live ? 'bg-ichor-500' : 'bg-ember-500')} />
              {live ? 'Orvane 实时生成' : '模拟模式'}
            </p>
            <p className="mt-1 text-[11px] text-white/55">{live ? '优选模型已接入' : '填写 Orvane Key 即切换实时'}</p>
            {connection}
          </NavLink>
        )}
      </div>
    </aside>
  );
}

function Header({ pathname }) {
  const stats = useProject((s) => s.stats);
  const keySet = useProject((s) => s.health?.key_set);
  const lost = useProject((s) => s.lost);
  return (
    <header className="sticky top-0 z-30 flex flex-wrap items-center gap-x-4 gap-y-2 border-b border-white/5 bg-ink-950/70 px-3 py-3 backdrop-blur sm:px-6 lg:px-10">
      <NavDrawer pathname={pathname} />
      <h1 className="text-sm font-semibold tracking-wide text-white/80">Tessavel · 孵化池</h1>
      {/* The side bar folds away on a phone: the page's own header says the engine is away. */}
      {lost && (
        <span role="status" title={UNREACHABLE} className="flex items-center gap-1.5 rounded-full border border-ember-500/40 bg-ember-500/10 px-2.5 py-1 text-[11px] text-ember-400">
          <span className="size-1.5 animate-pulse rounded-full bg-ember-500" />
          引擎未连接 · 连接中…
        </span>
      )}
      {/* On a narrow window the lane meters take a row of their own below the title. */}
      <div className="order-last flex w-full min-w-0 flex-wrap items-center gap-x-4 gap-y-1 sm:order-none sm:w-auto sm:flex-1">
        {(stats?.lanes || []).map((l) => (
          <LaneMeter key={l.key} lane={l} />
        ))}
      </div>
      {keySet === true && <BalancePill />}
    </header>
  );
}

function LaneMeter({ lane }) {
  const color = laneColor(lane.key);
  const segments = Math.max(1, Math.min(lane.limit || 0, 10));
  const title = `${lane.label}：运行 ${lane.active} / 上限 ${lane.limit} · 排队 ${lane.waiting} · 完成 ${lane.done}`;
  return (
    <div className="flex items-center gap-2 text-[11px] text-white/60" title={title}>
      <span>{lane.label}</span>
      <span className="flex gap-0.5">
        {Array.from({ length: segments }, (_, i) => (
          <span key={i} className="h-3 w-1.5 rounded-sm" style={{ background: i < lane.active ? color : 'rgba(255,255,255,.1)' }} />
        ))}
      </span>
      <span className="tabular-nums">
        {lane.active}/{lane.limit}
        {lane.waiting > 0 && ' +' + lane.waiting}
      </span>
    </div>
  );
}

function BalancePill() {
  const balance = useBalance((s) => s.balance);
  const refresh = useBalance((s) => s.refresh);
  const openRecharge = useBalance((s) => s.openRecharge);
  useInterval(refresh, 60000, { immediate: true });
  useReconnect(refresh);
  const yuan = balanceYuan(balance);
  const low = yuan !== undefined && yuan < 20;
  return (
    <button
      type="button"
      title="Orvane 余额 · 点击充值"
      onClick={openRecharge}
      className={cn(
        'ml-auto flex items-center gap-2 rounded-full border px-3 py-1.5 text-xs transition hover:bg-white/5 sm:ml-0',
        low ? 'border-ember-500/50 text-ember-400' : 'border-white/10 text-white/80',
      )}
    >
      <Wallet className="size-3.5" />
      <span>余额 {yuan === undefined ? '—' : money(yuan)}</span>
      <span className="rounded-full bg-white/10 px-2 py-0.5">充值</span>
    </button>
  );
}
