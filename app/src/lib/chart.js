// Geometry of the season curve (an 880 × 260 chart) and of the doctor's radar chart.

export const CHART = { width: 880, height: 260, left: 40, span: 800, top: 30, plot: 196, base: 226 };

const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));

export function spacing(n) {
  return n > 1 ? CHART.span / (n - 1) : 80;
}

export function pointX(i, n) {
  return n > 1 ? CHART.left + (i * CHART.span) / (n - 1) : 440;
}

export function pointY(emotion) {
  return CHART.top + ((5 - clamp(Number(emotion) || 0, -5, 5)) / 10) * CHART.plot;
}

export function bar(satisfaction, n) {
  const height = (clamp(Number(satisfaction) || 0, 0, 10) / 10) * CHART.plot * 0.55;
  // A lone episode keeps the full 0.34 × 80 bar; a season's bars stay within 6..24.
  const width = n > 1 ? clamp(0.34 * spacing(n), 6, 24) : 0.34 * 80;
  return { height, width, y: CHART.base - height };
}

// A smooth line through the points: cubic segments whose control points lie one sixth of
// the neighbours' difference away.
export function smoothPath(points) {
  if (!points.length) return '';
  let d = `M${points[0].x},${points[0].y}`;
  for (let i = 0; i < points.length - 1; i++) {
    const p0 = points[i - 1] || points[i];
    const p1 = points[i];
    const p2 = points[i + 1];
    const p3 = points[i + 2] || p2;
    const c1 = { x: p1.x + (p2.x - p0.x) / 6, y: p1.y + (p2.y - p0.y) / 6 };
    const c2 = { x: p2.x - (p3.x - p1.x) / 6, y: p2.y - (p3.y - p1.y) / 6 };
    d += ` C${c1.x},${c1.y} ${c2.x},${c2.y} ${p2.x},${p2.y}`;
  }
  return d;
}

// Corner points of a radar polygon for values in 0..100 around (cx, cy).
export function radarPoints(values, cx, cy, r) {
  const n = values.length;
  return values.map((v, i) => {
    const a = -Math.PI / 2 + (i * 2 * Math.PI) / n;
    const k = clamp(Number(v) || 0, 0, 100) / 100;
    return { x: cx + Math.cos(a) * r * k, y: cy + Math.sin(a) * r * k, ax: cx + Math.cos(a) * r, ay: cy + Math.sin(a) * r };
  });
}
