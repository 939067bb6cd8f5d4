// The reference-hit radar: counts, search, and where each hit sits on the radar disc.

const tagText = (tags) => (Array.isArray(tags) ? tags.join(' ') : tags || '');

export function radarCounts(hits) {
  const formulas = hits.filter((h) => h.kind === 'formula').length;
  const avg = hits.length ? Math.round(hits.reduce((a, h) => a + (Number(h.heat) || 0), 0) / hits.length) : 0;
  return { all: hits.length, formulas, cases: hits.length - formulas, avgHeat: avg };
}

// Kind filter ("all", "formula", "case") and a case-sensitive search over title, genre,
// hook, platform and tags.
export function filterHits(hits, kind, search) {
  const q = String(search || '').trim();
  return hits.filter((h) => {
    if (kind === 'formula' && h.kind !== 'formula') return false;
    if (kind === 'case' && h.kind === 'formula') return false;
    if (!q) return true;
    return [h.title, h.genre, h.hook, h.platform, tagText(h.tags)].join(' ').includes(q);
  });
}

// Position on the disc in percent of its size: the hotter, the nearer the centre.
export function discPosition(i, heat) {
  const angle = (i * 137.5 * Math.PI) / 180;
  const r = (0.12 + Math.max(0, Math.min(1, (100 - (Number(heat) || 0)) / 40)) * 0.76) * 50;
  return { left: 50 + r * Math.cos(angle), top: 50 + r * Math.sin(angle), delay: (i % 7) * 0.3 };
}
