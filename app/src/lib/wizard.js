// The new-project wizard's arithmetic and the brief it sends.

export const AUTO_EPISODES_BUDGET = 12;

export const DEFAULT_FORM = {
  title: '',
  brief: '',
  genre: '女频·都市',
  style: '国漫厚涂',
  aspect: '9:16',
  language: '普通话',
  episodes: 10,
  auto_episodes: true,
  ep_seconds: 60,
  tier: 'standard',
  mode: 'test',
  concurrency: 10,
  hit_ids: [],
};

export const MAX_HITS = 4;

// Episode count the estimate assumes.
export function plannedEpisodes(form) {
  return form.auto_episodes ? AUTO_EPISODES_BUDGET : form.episodes;
}

export function derive(form, testCount = 1) {
  const g = plannedEpisodes(form);
  const seasonMax = Math.max(1, Math.min(10, g));
  const testMax = Math.max(1, Math.min(5, g));
  const seasonConcurrency = Math.min(form.concurrency, seasonMax);
  const tests = Math.min(testCount, testMax);
  return {
    g,
    seasonMax,
    testMax,
    seasonConcurrency,
    testCount: tests,
    batch: form.mode === 'test' ? tests : g,
  };
}

// The previz switch follows the mode until the user touches it.
export function previzOn(choice, mode) {
  return choice === undefined ? mode === 'test' : choice;
}

export function createBody(form, { testCount = 1, previz, subtitles = true } = {}) {
  const d = derive(form, testCount);
  return {
    ...form,
    episodes: form.auto_episodes ? 0 : form.episodes,
    concurrency: form.mode === 'test' ? d.testCount : d.seasonConcurrency,
    previz_gate: previzOn(previz, form.mode),
    subtitles,
    start: true,
  };
}

// Hits offered for the genre: those whose genre shares a part of it (split at "·"),
// unless the filter is "all" or none match; hottest first.
export function shownHits(hits, genre, filter) {
  const parts = String(genre || '').split('·').filter(Boolean);
  const matching = (hits || []).filter((h) => parts.some((p) => String(h.genre || '').includes(p)));
  const list = filter === 'match' && matching.length ? matching : hits || [];
  return { matching, list: list.slice().sort((a, b) => (b.heat || 0) - (a.heat || 0)) };
}

// Hit selection and genre from the address's "hits" query (comma-separated IDs).
export function hitsFromQuery(query, hits) {
  if (!query) return null;
  const known = new Map((hits || []).map((h) => [h.id, h]));
  const ids = String(query)
    .split(',')
    .map((s) => s.trim())
    .filter((id) => known.has(id));
  if (!ids.length) return null;
  const picked = ids.slice(0, MAX_HITS);
  return { hit_ids: picked, genre: known.get(picked[0]).genre || undefined };
}

// Toggles one hit; null when the selection is full.
export function toggleHit(selected, id) {
  if (selected.includes(id)) return selected.filter((x) => x !== id);
  if (selected.length >= MAX_HITS) return null;
  return [...selected, id];
}

export const clampStep = (n) => Math.max(0, Math.min(2, n));

export function testEpisodesText(n) {
  return n <= 1 ? 'EP01' : 'EP01–EP' + String(n).padStart(2, '0');
}
