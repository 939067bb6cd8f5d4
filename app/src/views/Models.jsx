import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { toast } from 'sonner';
import { Star } from 'lucide-react';
import { api, ignore } from '../api.js';
import { useProject, useSession } from '../stores.js';
import { useReconnect } from '../hooks.js';
import { editionOf, laneColor, MODEL_MODES, PROVIDERS, SHOT_KINDS, tierLabel } from '../lib/vocab.js';
import { modelPrice, moneyFixed } from '../lib/format.js';
import { addFallback, IMAGE_STAGES, laneLocked, LLM_ROLES, MAX_CHAIN, primaryText, removeAt, replaceAt, routingChanged } from '../lib/routing.js';
import { Badge, Button, Card, Loading, Segmented } from '../components/ui.jsx';

const selectClass = 'h-9 rounded-lg border border-edge bg-ink-900 px-2 text-xs outline-none focus:border-zorel-400';

export function Models() {
  const online = editionOf(useSession((s) => s.me)).key === 'saas';
  const statsLanes = useProject((s) => s.stats?.lanes);
  const [catalog, setCatalog] = useState(null);
  const [work, setWork] = useState(null);
  const [tier, setTier] = useState('standard');

  // Asked again when the engine is back; routing being edited is kept.
  const shown = useRef({});
  shown.current = { catalog, work };
  const load = useCallback(
    () =>
      api.catalog().then((c) => {
        const { catalog: old, work: w } = shown.current;
        setCatalog(c);
        if (!w || !old || !routingChanged(w, old.routing)) setWork(c?.routing || {});
      }, ignore),
    [],
  );
  useEffect(() => {
    load();
  }, [load]);
  useReconnect(load);

  const models = catalog?.models || [];
  const byKind = useMemo(() => ({ video: models.filter((m) => m.kind === 'video'), image: models.filter((m) => m.kind === 'image'), llm: models.filter((m) => m.kind === 'llm') }), [models]);
  if (!catalog || !work) return <Loading />;
  const changed = routingChanged(work, catalog.routing);

  function adopt(routing) {
    setCatalog((c) => ({ ...c, routing }));
    setWork(routing);
  }
  const save = () =>
    api.saveRouting(work).then((r) => {
      adopt(r);
      toast.success('路由已保存，下一次运行生效');
    }, ignore);
  const reset = () =>
    api.resetRouting().then((r) => {
      adopt(r);
      toast.success(online ? '已恢复平台默认路由' : '已恢复默认路由');
    }, ignore);

  const setVideo = (kind, chain) => setWork((w) => ({ ...w, video: { ...w.video, [tier]: { ...(w.video?.[tier] || {}), [kind]: chain } } }));
  const setImage = (role, chain) => setWork((w) => ({ ...w, image: { ...w.image, [role]: chain } }));
  const setLlm = (role, id) => setWork((w) => ({ ...w, llm: { ...w.llm, [role]: id } }));
  const tiers = catalog.tiers || [];
  const lanes = statsLanes || catalog.lanes || [];

  return (
    <div className="mx-auto flex max-w-7xl flex-col gap-6">
      <div className="flex flex-wrap items-start justify-between gap-4">
        <div>
          <h2 className="flex items-center gap-3 text-2xl font-semibold">
            模型路由 {online && <Badge color="#a3f53b">你的专属配置 · 只影响你的项目</Badge>}
          </h2>
          <p className="mt-1 max-w-3xl text-sm text-white/55">
            全部经 Orvane（Vantrel）网关调用。按镜头类型 × 出片档位自动选择优选模型，失败时沿备用链自动降级；请求参数按各模型 fal OpenAPI 规范构建。
          </p>
        </div>
        <div className="flex gap-2">
          <Button variant="outline" onClick={reset}>恢复默认</Button>
          <Button variant="primary" disabled={!changed} onClick={save}>{changed ? '保存路由' : '已保存'}</Button>
        </div>
      </div>

      <Card className="p-6">
        <div className="mb-4 flex flex-wrap items-center justify-between gap-3">
          <div className="flex flex-wrap items-baseline gap-x-3 gap-y-1">
            <h3 className="shrink-0 font-semibold">视频路由矩阵</h3>
            <span className="text-xs text-white/55">镜头类型 → 主力模型 → 备用链</span>
          </div>
          <Segmented options={tiers.map((t) => ({ value: t.key, label: t.label }))} value={tier} onChange={setTier} />
        </div>
        <div className="flex flex-col gap-3">
          {(catalog.shot_kinds || []).map((k) => (
            <div key={k.key} className="grid gap-2 rounded-xl bg-white/3 p-3 md:grid-cols-[180px_1fr] md:items-center">
              <div>
                <p className="text-sm font-semibold" style={{ color: SHOT_KINDS[k.key]?.color }}>{k.label}</p>
                <p className="text-[11px] text-white/55">{k.hint}</p>
              </div>
              <Chain label={k.label} chain={work.video?.[tier]?.[k.key] || []} models={byKind.video} onChange={(c) => setVideo(k.key, c)} />
            </div>
          ))}
        </div>
      </Card>

      <Card className="p-6">
        <div className="mb-4 flex flex-wrap items-baseline gap-x-3 gap-y-1">
          <h3 className="shrink-0 font-semibold">图像环节路由</h3>
          <span className="text-xs text-white/55">编辑类模型需要参考图，无参考时自动用文生图</span>
        </div>
        <div className="flex flex-col gap-3">
          {IMAGE_STAGES.map((s) => (
            <div key={s.role} className="grid gap-2 rounded-xl bg-white/3 p-3 md:grid-cols-[180px_1fr] md:items-center">
              <div>
                <p className="text-sm font-semibold">{s.label}</p>
                <p className="text-[11px] text-white/55">{s.note}</p>
              </div>
              <Chain label={s.label} chain={work.image?.[s.role] || []} models={byKind.image} onChange={(c) => setImage(s.role, c)} />
            </div>
          ))}
        </div>
      </Card>

      <div className="grid gap-6 lg:grid-cols-2">
        <Card className="p-6">
          <div className="mb-4 flex flex-wrap items-baseline gap-x-3 gap-y-1">
            <h3 className="shrink-0 font-semibold">编剧模型</h3>
            <span className="text-xs text-white/55">Orvane 对话接口（provider/model）</span>
          </div>
          <div className="flex flex-col gap-3">
            {LLM_ROLES.map((r) => (
              <div key={r.role} className="flex items-center justify-between gap-3 rounded-xl bg-white/3 p-3">
                <div>
                  <p className="text-sm font-semibold">{r.label}</p>
                  <p className="text-[11px] text-white/55">{r.note}</p>
                </div>
                <select aria-label={r.label} className={selectClass} value={work.llm?.[r.role] || ''} onChange={(e) => setLlm(r.role, e.target.value)}>
                  {byKind.llm.map((m) => (
                    <option key={m.id} value={m.id}>{m.name}</option>
                  ))}
                </select>
              </div>
            ))}
          </div>
        </Card>
        <Card className="p-6">
          <div className="mb-4 flex flex-wrap items-baseline gap-x-3 gap-y-1">
            <h3 className="shrink-0 font-semibold">算力通道并发</h3>
            <span className="text-xs text-white/55">{online ? '你的专属并发，上限由服务器设定' : '全局限流，保护 Orvane 配额'}</span>
          </div>
          <div className="flex flex-col gap-4">
            {lanes.map((l) => (
              <LaneSlider key={l.key} lane={l} />
            ))}
          </div>
        </Card>
      </div>

      <ModelSection title="视频模型" note={' 个 · ★ 为优选 · 价格为 Orvane 实扣：上游价 × 汇率 ' + catalog.cny_per_usd + ' × 平台 ' + catalog.markup} models={byKind.video} catalog={catalog} routing={work} />
      <ModelSection title="图像模型" note=" 个" models={byKind.image} catalog={catalog} routing={work} />
      <ModelSection title="编剧模型" note=" 个" models={byKind.llm} catalog={catalog} routing={work} />
    </div>
  );
}

function Chain({ label, chain, models, onChange }) {
  return (
    <div className="flex flex-wrap items-center gap-2">
      {chain.map((id, i) => {
        const color = models.find((m) => m.id === id)?.color;
        const place = i === 0 ? '主力' : '备用 ' + i;
        return (
          <div key={i} className="flex items-center gap-1 rounded-lg bg-white/5 p-1 pl-2">
            <span className="text-[10px] text-white/55">{place}</span>
            <select aria-label={label + ' · ' + place} className={selectClass} style={{ color }} value={id} onChange={(e) => onChange(replaceAt(chain, i, e.target.value))}>
              {models.map((m) => (
                <option key={m.id} value={m.id}>{m.name}</option>
              ))}
            </select>
            {chain.length > 1 && (
              <button type="button" className="px-1.5 text-[11px] text-white/55 hover:text-[#ff5566]" onClick={() => onChange(removeAt(chain, i))}>
                移除
              </button>
            )}
          </div>
        );
      })}
      {chain.length < MAX_CHAIN && (
        <button type="button" className="rounded-lg border border-dashed border-white/15 px-2.5 py-1.5 text-xs text-white/55 hover:text-white" onClick={() => onChange(addFallback(chain, models))}>
          + 备用
        </button>
      )}
    </div>
  );
}

const LANE_SETTLE_MS = 600;

function LaneSlider({ lane }) {
  const [value, setValue] = useState(lane.limit);
  useEffect(() => setValue(lane.limit), [lane.limit]);
  const locked = laneLocked(lane);
  const max = lane.max || 32;
  const color = laneColor(lane.key);
  // Arrow keys move the value a step a press: it is sent once the keys have been still a
  // moment, one request and one toast for the lot.
  const settle = useRef(null);
  const latest = useRef({});
  latest.current = { value, limit: lane.limit, locked };
  useEffect(() => () => clearTimeout(settle.current), []);
  function release() {
    clearTimeout(settle.current);
    settle.current = setTimeout(() => {
      const { value: v, limit, locked: off } = latest.current;
      if (off || v === limit) return;
      api.setLane(lane.key, v).then(() => toast.success(lane.label + ' 并发 → ' + v), ignore);
    }, LANE_SETTLE_MS);
  }
  const note = lane.shared
    ? '服务器合成通道，全站共享'
    : lane.key === 'episode'
      ? '由项目的孵化模式决定（测试集数 / 整季并发）'
      : '运行 ' + lane.active + ' · 排队 ' + lane.waiting + ' · 完成 ' + lane.done + (lane.max ? ' · 上限 ' + lane.max : '');
  return (
    <div className="text-xs">
      <div className="mb-1 flex justify-between">
        <span>{lane.label}</span>
        <b style={{ color }}>{value}</b>
      </div>
      <input
        type="range"
        aria-label={lane.label}
        min={1}
        max={max}
        value={value}
        disabled={locked}
        onChange={(e) => setValue(Number(e.target.value))}
        onPointerUp={release}
        onKeyUp={release}
        className="w-full disabled:opacity-40"
        style={{ accentColor: color }}
      />
      <p className="text-[10px] text-white/55">{note}</p>
    </div>
  );
}

function ModelSection({ title, note, models, catalog, routing }) {
  return (
    <section>
      <div className="mb-3 flex flex-wrap items-baseline gap-x-3 gap-y-1">
        <h3 className="shrink-0 text-lg font-semibold">{title}</h3>
        <span className="text-xs text-white/55">
          {models.length}
          {note}
        </span>
      </div>
      <div className="grid gap-4 md:grid-cols-2 xl:grid-cols-3">
        {models.map((m) => (
          <ModelCard key={m.id} m={m} price={catalog.prices?.[m.id]} routing={routing} />
        ))}
      </div>
    </section>
  );
}

function ModelCard({ m, price, routing }) {
  const p = price || {};
  const lead = primaryText(m.id, routing);
  return (
    <Card className="overflow-hidden">
      <div className="h-1" style={{ background: m.color || '#8b86a3' }} />
      <div className="p-4">
        <p className="text-[11px] text-white/55">{m.vendor}</p>
        <p className="flex items-center gap-1.5 font-semibold">
          {m.name}
          {m.preferred && <Star className="size-3.5 fill-ember-500 text-ember-500" />}
        </p>
        <div className="mt-2 flex flex-wrap gap-1.5">
          {m.mode && <Badge color="#38e1ff">{MODEL_MODES[m.mode] || m.mode}</Badge>}
          {m.provider && <Badge color="#8b86a3">{PROVIDERS[m.provider] || m.provider}</Badge>}
          {m.kind === 'video' && m.audio && <Badge color="#a3f53b">原生音频</Badge>}
        </div>
        <p className="mt-3 text-lg font-semibold text-ember-400">{modelPrice(m, price)}</p>
        {m.kind === 'video' && (
          <p className="text-[11px] text-white/50">
            {m.min_dur}–{m.max_dur}s{m.max_refs ? ' · ≤' + m.max_refs + ' 参考' : ''}
          </p>
        )}
        {p.promo_until > 0 && <p className="text-[11px] text-ichor-400">限时半价 · 至 {new Date(p.promo_until).toLocaleDateString('zh-CN')}</p>}
        <div className="mt-2 text-[11px] text-white/50">
          {m.kind === 'video' &&
            (p.tiers || []).map((t) => (
              <p key={t.tier} className={t.promo ? 'text-ichor-400' : ''} title={'上游 ' + t.base}>
                {tierLabel(t.tier)} · {t.res} {moneyFixed(t.per_sec)}/秒
              </p>
            ))}
          {m.kind === 'llm' && (
            <p>
              输入 {moneyFixed(p.in)} · 输出 {moneyFixed(p.out)} / 百万 tokens
            </p>
          )}
          {p.base !== undefined && m.kind !== 'video' && <p>上游 {String(p.base)}</p>}
        </div>
        {(m.strengths || []).length > 0 && (
          <div className="mt-2 flex flex-wrap gap-1">
            {m.strengths.map((s) => (
              <span key={s} className="rounded-md bg-white/6 px-1.5 py-0.5 text-[10px] text-white/55">{s}</span>
            ))}
          </div>
        )}
        {lead && <p className="mt-2 text-[11px] text-zorel-300">{lead}</p>}
        <p className="mt-2 truncate font-mono text-[10px] text-white/55">{m.endpoint}</p>
      </div>
    </Card>
  );
}
