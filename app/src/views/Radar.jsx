import { useCallback, useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router';
import { toast } from 'sonner';
import { Radar as RadarIcon, Search, Sparkles } from 'lucide-react';
import { api, ignore } from '../api.js';
import { useProject } from '../stores.js';
import { useReconnect } from '../hooks.js';
import { heatColor, hitType, isBuiltinHit } from '../lib/vocab.js';
import { discPosition, filterHits, radarCounts } from '../lib/radar.js';
import { HitCard } from '../components/HitCard.jsx';
import { Badge, Button, Card, Loading, Modal, Segmented } from '../components/ui.jsx';

const inputClass = 'w-full rounded-xl border border-edge bg-ink-900/80 px-3 py-2.5 text-sm outline-none focus:border-zorel-400';

// The last list the engine gave: a visit while the engine is down shows it, not an empty radar.
let lastHits = null;

export function Radar() {
  const navigate = useNavigate();
  const hitVersion = useProject((s) => s.hitVersion);
  const live = useProject((s) => s.health?.live);
  const [hits, setHits] = useState(lastHits);
  const [kind, setKind] = useState('all');
  const [search, setSearch] = useState('');
  const [text, setText] = useState('');
  const [url, setUrl] = useState('');
  const [fresh, setFresh] = useState('');
  const [open, setOpen] = useState(null);

  const load = useCallback(
    () =>
      api.hits().then((h) => {
        lastHits = h || [];
        setHits(lastHits);
      }, ignore),
    [],
  );
  useEffect(() => {
    load();
  }, [load, hitVersion]);
  useReconnect(load);

  const list = useMemo(() => filterHits(hits || [], kind, search), [hits, kind, search]);
  // Unknown counts show as a dash until the engine has answered once.
  const counts = hits === null ? { all: '', formulas: '—', cases: '—', avgHeat: '—' } : radarCounts(hits);

  async function collect() {
    if (!text.trim() && !url.trim()) {
      toast.error('粘贴爆款资料或填写链接');
      return;
    }
    try {
      const hit = await api.analyzeHit(text, url);
      setFresh(hit.id);
      setText('');
      setUrl('');
      toast.success('已拆解入库：' + hit.title);
      await load();
      setOpen(hit);
    } catch {
      // reported by the client
    }
  }

  async function remove(hit) {
    try {
      await api.deleteHit(hit.id);
      toast.success('已删除');
      setOpen(null);
      load();
    } catch {
      // reported by the client
    }
  }

  return (
    <div className="mx-auto flex max-w-7xl flex-col gap-6">
      <Card className="grid gap-8 p-8 lg:grid-cols-[280px_1fr]">
        <div className="relative mx-auto aspect-square w-64 rounded-full border border-white/10 bg-[radial-gradient(circle,rgba(255,61,127,0.12),transparent_70%)]">
          {[0.25, 0.5, 0.75].map((r) => (
            <div key={r} className="absolute rounded-full border border-white/6" style={{ inset: (1 - r) * 50 + '%' }} />
          ))}
          {(hits || []).slice(0, 22).map((h, i) => {
            const pos = discPosition(i, h.heat);
            return (
              <span
                key={h.id}
                title={h.title}
                className="blink absolute size-2 -translate-x-1/2 -translate-y-1/2 rounded-full"
                style={{ left: pos.left + '%', top: pos.top + '%', background: heatColor(h.heat), animationDelay: pos.delay + 's' }}
              />
            );
          })}
        </div>
        <div>
          <Badge color="#a3f53b">
            <RadarIcon className="size-3" />
            爆款雷达 · 持续采集
          </Badge>
          <h2 className="mt-3 text-3xl font-bold">
            拆解爆款的<span className="bg-gradient-to-r from-zorel-400 to-ember-500 bg-clip-text text-transparent">骨架</span>
          </h2>
          <p className="mt-3 max-w-2xl text-sm leading-relaxed text-white/60">
            内置重生复仇、隐藏身份、穿越逆袭、末世进化、家庭伦理、悬疑反转等题材公式。每张卡把一部爆款拆成开场钩子、核心冲突、节拍、反转、付费卡点与爽点，新剧只借结构，不借故事。
          </p>
          <div className="mt-5 grid max-w-md grid-cols-3 gap-3">
            {[
              [counts.formulas, '题材公式'],
              [counts.cases, '案例 / 采集'],
              [counts.avgHeat, '平均热度', hits === null ? undefined : heatColor(counts.avgHeat)],
            ].map(([v, c, color]) => (
              <div key={c} className="rounded-xl bg-white/4 p-3">
                <p className="text-xl font-semibold" style={{ color }}>{v}</p>
                <p className="text-[11px] text-white/55">{c}</p>
              </div>
            ))}
          </div>
        </div>
      </Card>

      <Card className="p-6">
        <h3 className="mb-3 flex items-center gap-2 font-semibold">
          <Sparkles className="size-4 text-ichor-400" />
          采集爆款 · AI 拆解入库
        </h3>
        <textarea
          rows={5}
          className={inputClass}
          placeholder="粘贴爆款短剧的标题、简介、榜单文字或观众评论，例如：《闪婚后，豪门老公每天都在掉马甲》女主被迫替嫁，婚后发现丈夫竟是首富……"
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
        <div className="mt-3 flex flex-col gap-3 sm:flex-row">
          <input className={inputClass} placeholder="或粘贴网页链接（百科 / 榜单 / 资讯）" value={url} onChange={(e) => setUrl(e.target.value)} />
          <Button variant="primary" onClick={collect} className="shrink-0">
            AI 拆解
          </Button>
        </div>
        <p className="mt-2 text-xs text-white/55">
          {live ? '由 Orvane 编剧模型拆解钩子 / 反转 / 卡点 / 爽点，结构化入库供新剧借鉴。' : '模拟模式：按关键词匹配内置公式生成拆解卡；填写 Orvane Key 后由 LLM 深度拆解。'}
        </p>
      </Card>

      <div className="flex flex-wrap items-center justify-between gap-3">
        <Segmented
          options={[
            { value: 'all', label: '全部 ' + counts.all },
            { value: 'formula', label: '题材公式 ' + (hits === null ? '' : counts.formulas) },
            { value: 'case', label: '案例 / 采集 ' + (hits === null ? '' : counts.cases) },
          ]}
          value={kind}
          onChange={setKind}
        />
        <label className="relative w-full sm:w-72">
          <Search className="absolute left-3 top-3 size-4 text-white/55" />
          <input className={inputClass + ' pl-9'} aria-label="搜索题材 / 标签 / 钩子" placeholder="搜索题材 / 标签 / 钩子" value={search} onChange={(e) => setSearch(e.target.value)} />
        </label>
      </div>
      {hits === null ? (
        <Loading />
      ) : list.length === 0 ? (
        <Card className="p-10 text-center">
          <p className="font-semibold">没有匹配的爆款</p>
          <p className="mt-1 text-sm text-white/50">换个关键词，或在右上角采集新的爆款。</p>
        </Card>
      ) : (
        <div className="grid gap-4 sm:grid-cols-2 xl:grid-cols-4">
          {list.map((h) => (
            <HitCard key={h.id} hit={h} glow={h.id === fresh} onClick={() => setOpen(h)} />
          ))}
        </div>
      )}
      <HitDialog hit={open} onClose={() => setOpen(null)} onUse={(h) => navigate('/new?hits=' + encodeURIComponent(h.id))} onDelete={remove} />
    </div>
  );
}

function Block({ title, children }) {
  return (
    <section className="mt-4">
      <h4 className="mb-1.5 text-xs font-semibold text-white/60">{title}</h4>
      {children}
    </section>
  );
}

const listOf = (v) => (Array.isArray(v) ? v.filter(Boolean) : v ? [v] : []);

function HitDialog({ hit, onClose, onUse, onDelete }) {
  if (!hit) return <Modal open={false} onClose={onClose} />;
  const type = hitType(hit);
  const beats = listOf(hit.beats);
  const reversals = listOf(hit.reversals);
  const satisfaction = listOf(hit.satisfaction);
  const tips = listOf(hit.tips);
  return (
    <Modal open={!!hit} onClose={onClose} title={hit.title} className="max-w-2xl">
      <div className="flex flex-wrap gap-1.5">
        <Badge color={type.color}>{type.label}</Badge>
        {hit.genre && <Badge color="#c4b5fd">{hit.genre}</Badge>}
        {hit.platform && <Badge color="#38e1ff">{hit.platform}</Badge>}
        <Badge color={heatColor(hit.heat)}>热度 {hit.heat}</Badge>
      </div>
      {hit.logline && <p className="mt-3 text-sm text-white/70">{hit.logline}</p>}
      {hit.hook && <Block title="开场钩子"><p className="text-sm">{hit.hook}</p></Block>}
      {hit.core_conflict && <Block title="核心冲突"><p className="text-sm">{hit.core_conflict}</p></Block>}
      {beats.length > 0 && (
        <Block title="节拍结构">
          <ol className="list-decimal pl-5 text-sm">{beats.map((b, i) => <li key={i}>{b}</li>)}</ol>
        </Block>
      )}
      {reversals.length > 0 && (
        <Block title="反转设计">
          <ul className="list-disc pl-5 text-sm">{reversals.map((b, i) => <li key={i}>{b}</li>)}</ul>
        </Block>
      )}
      {hit.paywall && <Block title="付费卡点"><p className="text-sm">{hit.paywall}</p></Block>}
      {satisfaction.length > 0 && (
        <Block title="爽点">
          <div className="flex flex-wrap gap-1.5">{satisfaction.map((s) => <Badge key={s} color="#ffb020">{s}</Badge>)}</div>
        </Block>
      )}
      {hit.why && <Block title="为什么爆"><p className="text-sm">{hit.why}</p></Block>}
      {tips.length > 0 && (
        <Block title="可借鉴的结构技巧">
          <ul className="list-disc pl-5 text-sm">{tips.map((b, i) => <li key={i}>{b}</li>)}</ul>
        </Block>
      )}
      <div className="mt-6 flex flex-wrap gap-2">
        <Button variant="primary" onClick={() => onUse(hit)}>借它的结构孵化新剧</Button>
        {!isBuiltinHit(hit) && (
          <Button variant="danger" onClick={() => onDelete(hit)}>删除</Button>
        )}
      </div>
    </Modal>
  );
}
