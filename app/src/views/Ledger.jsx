import { useCallback, useEffect, useState } from 'react';
import { RefreshCw } from 'lucide-react';
import { api, ignore } from '../api.js';
import { MODEL_KINDS, shortModel, taskLabel } from '../lib/vocab.js';
import { clock, moneyFixed, usage } from '../lib/format.js';
import { groupLine, groupShare, ledgerTotals, rowCost } from '../lib/ledger.js';
import { useInterval, useReconnect } from '../hooks.js';
import { Badge, Button, Card, Loading } from '../components/ui.jsx';

const kindColor = (kind) => MODEL_KINDS[kind]?.color || '#8b86a3';

// The cost ledger of one project (scope: episodes) or of all projects (scope: projects).
// Its failures are silent: the last answer stays.
export function Ledger({ projectId, scopeTitle, scopeLabel, rowScope }) {
  const [reply, setReply] = useState(null);
  const load = useCallback(() => api.ledger(projectId, 300, { quiet: true }).then(setReply, ignore), [projectId]);
  useEffect(() => {
    setReply(null);
  }, [projectId]);
  useInterval(load, 15000, { immediate: true });
  useReconnect(load);

  if (!reply) return <Loading />;
  const t = ledgerTotals(reply);
  const recent = reply.recent || [];
  const rates = reply.rates || {};
  return (
    <div className="flex flex-col gap-5">
      <Card className="p-6">
        <div className="flex flex-wrap items-start justify-between gap-4">
          <div>
            <p className="text-xs text-white/50">累计花费（按 Orvane 计费规则记账）</p>
            <p className="mt-1 text-3xl font-semibold text-ember-400">{moneyFixed(t.total)}</p>
            <p className="mt-1 text-xs text-white/55">
              实扣 {moneyFixed(t.live)} · 模拟 {moneyFixed(t.mock)} · 上游价 × 汇率 {rates.cny_per_usd} × 平台 {rates.markup}
            </p>
          </div>
          <div className="flex flex-wrap items-center gap-x-5 gap-y-2">
            {Object.entries(MODEL_KINDS).map(([k, v]) => (
              <div key={k} className="text-right">
                <p className="text-[11px]" style={{ color: v.color }}>{v.label}</p>
                <p className="font-semibold">{moneyFixed(t.byKind[k])}</p>
              </div>
            ))}
            <Button size="sm" variant="ghost" onClick={load}>
              <RefreshCw className="size-3.5" />
              刷新
            </Button>
          </div>
        </div>
      </Card>
      {recent.length === 0 ? (
        <Card className="p-10 text-center">
          <p className="font-semibold">还没有计费记录</p>
          <p className="mt-1 text-sm text-white/50">每一次模型调用（编剧、图像、视频）都会按 Orvane 计费规则记入账本。</p>
        </Card>
      ) : (
        <>
          <div className="grid gap-5 lg:grid-cols-3">
            <Groups title="按模型" groups={reply.by_model} total={t.total} label={(g) => shortModel(g.key)} />
            <Groups title="按环节" groups={reply.by_task} total={t.total} label={(g) => taskLabel(g.key)} />
            <Groups title={scopeTitle} groups={reply.by_scope} total={t.total} label={(g) => scopeLabel(g.key)} />
          </div>
          <Card className="overflow-x-auto p-5">
            <div className="mb-3 flex flex-wrap items-baseline gap-x-3 gap-y-1">
              <h3 className="shrink-0 font-semibold">调用明细</h3>
              <span className="text-xs text-white/55">最近 {recent.length} 笔</span>
            </div>
            {/* A region of its own that takes focus: its rows scroll sideways by keyboard too. */}
            <div tabIndex={0} role="region" aria-label="调用明细" className="hidden overflow-x-auto md:block">
              <table className="w-full whitespace-nowrap text-left text-xs">
                <thead className="text-white/55">
                  <tr>
                    {['时间', scopeTitle.replace('按', ''), '环节', '模型', '用量 / 规格', '费用'].map((h) => (
                      <th key={h} className="py-2 pr-4 font-normal">{h}</th>
                    ))}
                  </tr>
                </thead>
                <tbody>
                  {recent.map((r, i) => (
                    <tr key={r.seq || i} className="border-t border-white/5">
                      <td className="py-2 pr-4 text-white/50">{clock(r.ts)}</td>
                      <td className="py-2 pr-4">{scopeLabel(rowScope(r))}</td>
                      <td className="py-2 pr-4">
                        <span className="mr-1.5 inline-block size-1.5 rounded-full" style={{ background: kindColor(r.kind) }} />
                        {taskLabel(r.task)}
                      </td>
                      <td className="py-2 pr-4">{shortModel(r.model)}</td>
                      <td className="py-2 pr-4 text-white/60">{r.detail || usage(r.units, r.unit)}</td>
                      <td className="py-2 pr-4">
                        <Cost r={r} />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
            {/* Too narrow for the table: a row a card, its step and cost first. */}
            <ul data-ledger-rows="" className="flex flex-col md:hidden">
              {recent.map((r, i) => (
                <li key={r.seq || i} className="border-t border-white/5 py-2 text-xs">
                  <div className="flex items-start justify-between gap-3">
                    <span className="min-w-0">
                      <span className="mr-1.5 inline-block size-1.5 rounded-full" style={{ background: kindColor(r.kind) }} />
                      {taskLabel(r.task)}
                    </span>
                    <span className="shrink-0 whitespace-nowrap">
                      <Cost r={r} />
                    </span>
                  </div>
                  <p className="mt-0.5 break-words text-[11px] text-white/55">
                    {[clock(r.ts), scopeLabel(rowScope(r)), shortModel(r.model), r.detail || usage(r.units, r.unit)].filter(Boolean).join(' · ')}
                  </p>
                </li>
              ))}
            </ul>
          </Card>
        </>
      )}
    </div>
  );
}

function Cost({ r }) {
  return (
    <>
      {rowCost(r.cost_cny)} {!r.live && <Badge color="#8b86a3" className="ml-1">模拟</Badge>}
    </>
  );
}

function Groups({ title, groups, total, label }) {
  const list = groups || [];
  return (
    <Card className="p-5">
      <h3 className="mb-3 font-semibold">
        {title} <span className="ml-1 text-xs font-normal text-white/55">{list.length ? list.length + ' 项' : '暂无记录'}</span>
      </h3>
      <div className="flex flex-col gap-3">
        {list.map((g) => (
          <div key={g.key} className="text-xs">
            <div className="mb-1 flex items-center justify-between gap-2">
              <span className="flex min-w-0 items-center gap-1.5">
                <span className="size-1.5 shrink-0 rounded-full" style={{ background: kindColor(g.kind) }} />
                <span className="truncate">{label(g)}</span>
              </span>
              <span className="font-semibold">{moneyFixed(g.cost_cny)}</span>
            </div>
            <div className="h-1 rounded-full bg-white/8">
              <div className="h-full rounded-full" style={{ width: groupShare(g.cost_cny, total).bar + '%', background: kindColor(g.kind) }} />
            </div>
            <p className="mt-1 text-[10px] text-white/55">{groupLine(g, total)}</p>
          </div>
        ))}
      </div>
    </Card>
  );
}
