// The live event stream: the reducer that folds stream events into the open project's
// state, the 90 ms batcher, and an event source that reopens itself after the server
// refused it (a browser's EventSource gives up for good on a non-200 answer).

export const FEED_LIMIT = 400;
export const BATCH_MS = 90;

const RECORD_MAPS = { character: 'characters', scene: 'scenes', episode: 'episodes', shot: 'shots' };

export function emptyProject() {
  return {
    pid: undefined,
    project: undefined,
    running: false,
    characters: {},
    scenes: {},
    episodes: {},
    shots: {},
    feed: [],
  };
}

export function byId(list) {
  const out = {};
  for (const r of list || []) if (r && r.id) out[r.id] = r;
  return out;
}

// State of the open project after a snapshot and its log lines were loaded.
export function loadedProject(snapshot, events) {
  return {
    pid: snapshot.project.id,
    project: snapshot.project,
    running: !!snapshot.running,
    characters: byId(snapshot.characters),
    scenes: byId(snapshot.scenes),
    episodes: byId(snapshot.episodes),
    shots: byId(snapshot.shots),
    feed: (events || []).slice(-FEED_LIMIT),
  };
}

// A log line is a repeat when the feed already holds its sequence number. Lines whose
// storing failed carry 0, which is shared by unrelated lines and proves nothing.
function isRepeat(feed, line) {
  return line.seq > 0 && feed.some((f) => f.seq === line.seq);
}

function applyOne(state, ev) {
  if (!ev || typeof ev !== 'object') return state;
  const { type, data } = ev;
  const pid = state.pid;
  switch (type) {
    case 'stats': {
      const next = { ...state, stats: data };
      if (pid) next.running = !!data?.runs?.some((r) => r.project_id === pid);
      return next;
    }
    case 'hit':
      return { ...state, hitVersion: (state.hitVersion || 0) + 1 };
    case 'log': {
      if (!pid || !data || data.project_id !== pid || isRepeat(state.feed, data)) return state;
      const feed = state.feed.length >= FEED_LIMIT ? state.feed.slice(state.feed.length - FEED_LIMIT + 1) : state.feed.slice();
      feed.push(data);
      return { ...state, feed };
    }
    case 'project':
      if (!pid || ev.project_id !== pid || !data) return state;
      return { ...state, project: data, running: data.status === 'running' };
    default: {
      const key = RECORD_MAPS[type];
      if (!key || !pid || ev.project_id !== pid || !data?.id) return state;
      return { ...state, [key]: { ...state[key], [data.id]: data } };
    }
  }
}

// `step(before, after)`, when given, sees each event that changed the state: a burst's
// record may pass through several states, each worth telling.
export function applyMany(state, events, step) {
  let s = state;
  for (const ev of events) {
    const next = applyOne(s, ev);
    if (step && next !== s) step(s, next);
    s = next;
  }
  return s;
}

// Loads of the open project that hold against the stream. A snapshot may be taken before
// events that reach the store while it is on its way; loading it as it came would put the
// older state back for good, so those events are applied again on top of it (the stream is
// ordered, so the newest state wins). A load that started before one already applied is
// dropped, and so is one whose project is no longer wanted when it arrives.
export function createLoader({ fetch, getState, setState }) {
  let started = 0;
  let applied = 0;
  const pending = new Set();
  return {
    // Every batch of events that reaches the store passes here too.
    note(events) {
      for (const replay of pending) replay.push(...events);
    },
    async load(id, wanted = () => true) {
      const seq = ++started;
      const replay = [];
      pending.add(replay);
      try {
        const [snapshot, events] = await fetch(id);
        if (seq < applied || !wanted()) return false;
        applied = seq;
        setState(applyMany({ ...getState(), ...loadedProject(snapshot, events) }, replay));
        return true;
      } finally {
        pending.delete(replay);
      }
    },
  };
}

// Collects messages and hands each burst to `flush` once, BATCH_MS after its first message.
export function createBatcher(flush, { delay = BATCH_MS, setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  let batch = [];
  let timer = null;
  return {
    push(ev) {
      batch.push(ev);
      if (timer === null) {
        timer = setTimer(() => {
          timer = null;
          const out = batch;
          batch = [];
          flush(out);
        }, delay);
      }
    },
    // Drops a pending batch; used when the stream is closed.
    cancel() {
      if (timer !== null) clearTimer(timer);
      timer = null;
      batch = [];
    },
  };
}

export function decodeMessage(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export const REOPEN_MIN_MS = 1000;
export const REOPEN_MAX_MS = 30000;

export function streamUrl(projectId) {
  return '/api/stream' + (projectId ? '?project=' + encodeURIComponent(projectId) : '');
}

// Opens an event source and keeps it open. While the browser retries by itself (the source
// is CONNECTING) nothing is done; once it has given up (CLOSED, as after a non-200 answer)
// a new source is opened after a back-off that doubles up to REOPEN_MAX_MS and starts
// again from REOPEN_MIN_MS after a successful open.
export function openStream(url, { onOpen, onDown, onMessage }, env = {}) {
  const Source = env.EventSource || globalThis.EventSource;
  const setTimer = env.setTimeout || setTimeout;
  const clearTimer = env.clearTimeout || clearTimeout;
  let source = null;
  let timer = null;
  let backoff = REOPEN_MIN_MS;
  let closed = false;

  function connect() {
    timer = null;
    if (closed) return;
    const es = new Source(url);
    source = es;
    es.onopen = () => {
      if (source !== es) return;
      backoff = REOPEN_MIN_MS;
      onOpen?.();
    };
    es.onmessage = (m) => {
      if (source === es) onMessage?.(m.data);
    };
    es.onerror = () => {
      if (source !== es) return;
      onDown?.();
      if (es.readyState === 2 /* CLOSED */) {
        es.close();
        source = null;
        timer = setTimer(connect, backoff);
        backoff = Math.min(backoff * 2, REOPEN_MAX_MS);
      }
    };
  }

  connect();
  return {
    close() {
      closed = true;
      if (timer !== null) clearTimer(timer);
      timer = null;
      if (source) source.close();
      source = null;
    },
  };
}
