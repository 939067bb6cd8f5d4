// Sums and row texts of the cost ledger.

import { moneyFixed, usage } from './format.js';

export function ledgerTotals(reply) {
  const groups = reply?.by_model || [];
  const total = Number(reply?.total_cny) || 0;
  const live = groups.reduce((a, g) => a + (Number(g.live_cny) || 0), 0);
  const byKind = { video: 0, image: 0, llm: 0 };
  for (const g of groups) if (g.kind in byKind) byKind[g.kind] += Number(g.cost_cny) || 0;
  return { total, live, mock: Math.max(0, total - live), byKind };
}

// Share of the total as a bar width (never thinner than 2 %) and as a rounded percentage.
export function groupShare(cost, total) {
  const share = total > 0 ? (Number(cost) || 0) / total : 0;
  return { bar: Math.max(2, share * 100), percent: Math.round(share * 100) };
}

export function groupLine(g, total) {
  const { percent } = groupShare(g.cost_cny, total);
  return g.calls + ' 次' + (g.unit ? ' · ' + usage(g.units, g.unit) : '') + ' · ' + percent + '%';
}

// Small amounts keep four decimals so a cheap call does not read ¥0.00.
export function rowCost(cost) {
  return moneyFixed(cost, (Number(cost) || 0) < 0.1 ? 4 : 2);
}
