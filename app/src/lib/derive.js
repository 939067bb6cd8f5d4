// Sorted views of the open project's record maps.

export function sortedEpisodes(map) {
  return Object.values(map || {}).sort((a, b) => (a.num || 0) - (b.num || 0));
}

export function sortedCharacters(map) {
  return Object.values(map || {}).sort((a, b) => (a.tag || 0) - (b.tag || 0));
}

export function sortedScenes(map) {
  return Object.values(map || {}).sort(
    (a, b) => (a.created_at || 0) - (b.created_at || 0) || String(a.key || '').localeCompare(String(b.key || '')),
  );
}

// Shots by episode ID, each group in index order.
export function shotsByEpisode(map) {
  const groups = {};
  for (const s of Object.values(map || {})) (groups[s.episode_id] ||= []).push(s);
  for (const g of Object.values(groups)) g.sort((a, b) => (a.idx || 0) - (b.idx || 0));
  return groups;
}
