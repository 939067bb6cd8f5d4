import { create } from 'zustand';
import { api } from './api.js';
import { applyMany, createLoader, emptyProject, loadedProject } from './lib/stream.js';

export const useBalance = create((set) => ({
  balance: undefined,
  loading: false,
  error: '',
  rechargeOpen: false,
  // Background refreshes are quiet (the settings page shows `error`); a refresh the user
  // asked for passes { quiet: false } and so also toasts its failure.
  async refresh({ quiet = true } = {}) {
    set({ loading: true });
    try {
      const balance = await api.balance({ quiet });
      set({ balance, error: '' });
    } catch (e) {
      set({ error: e.message });
    } finally {
      set({ loading: false });
    }
  },
  openRecharge: () => set({ rechargeOpen: true }),
  closeRecharge: () => set({ rechargeOpen: false }),
}));

export const useProject = create((set) => ({
  connected: false,
  // The stream was lost and has not come back (not set while a first stream, or the one
  // for another project, is still opening).
  lost: false,
  hitVersion: 0,
  health: undefined,
  stats: undefined,
  ...emptyProject(),
  setHealth: (health) => set({ health }),
  setConnected: (connected) => set({ connected }),
  streamOpen: () => set({ connected: true, lost: false }),
  streamDown: () => set({ connected: false, lost: true }),
  load: (snapshot, events) => set(loadedProject(snapshot, events)),
  clear: () => set(emptyProject()),
  applyMany: (events) => {
    loader.note(events);
    const lines = [];
    set((s) => applyMany(s, events, narrator && ((a, b) => lines.push(...narrator.lines(a, b)))));
    narrator?.push(lines);
  },
}));

// What the project's live region says (the shell shows it): the lines of every event, and
// of a reload what changed meanwhile. The narrator comes with the project views, the only
// ones that load a project, so its code is not part of the first load.
let narrator = null;
export const setNarrator = (n) => void (narrator = n);
const listeners = new Set();
export const say = (text) => listeners.forEach((f) => f(text));
export const onNews = (f) => {
  listeners.add(f);
  return () => listeners.delete(f);
};

// A project's snapshot and its last 300 log lines, as the project store loads them.
export const fetchProject = (id) => Promise.all([api.project(id), api.events(id, 300)]);

const loader = createLoader({
  fetch: fetchProject,
  getState: () => useProject.getState(),
  setState: (s) => {
    const before = useProject.getState();
    useProject.setState(s);
    narrator?.push(narrator.lines(before, useProject.getState()));
  },
});

// Loads a project into the store unless `wanted` says otherwise by the time it arrives;
// true when it was loaded. Failures are thrown.
export const loadProject = (id, wanted) => loader.load(id, wanted);

// Reloads the open project after approvals, re-runs and deletions.
export async function reloadProject(id) {
  try {
    await loadProject(id, () => useProject.getState().pid === id);
  } catch {
    // reported by the client
  }
}

// The one GET /api/me in flight: a refresh asked for while one runs joins it.
let asking = null;

export const useSession = create((set, get) => ({
  me: undefined,
  error: '',
  setMe: (me) => set({ me, error: '' }),
  refresh() {
    asking ??= api
      .me({ quiet: true })
      .then(get().setMe, (e) => set({ error: e.message }))
      .finally(() => (asking = null));
    return asking;
  },
  signedOut: () => set((s) => ({ me: s.me ? { ...s.me, user: null } : s.me })),
}));
