import { create } from 'zustand';
import { api } from './api.js';
import { applyMany, emptyProject, loadedProject } from './lib/stream.js';

export const useBalance = create((set) => ({
  balance: undefined,
  loading: false,
  error: '',
  rechargeOpen: false,
  // The settings page shows the error itself; the pill refreshes quietly in the background.
  async refresh() {
    set({ loading: true });
    try {
      const balance = await api.balance({ quiet: true });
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
  hitVersion: 0,
  health: undefined,
  stats: undefined,
  ...emptyProject(),
  setHealth: (health) => set({ health }),
  setConnected: (connected) => set({ connected }),
  load: (snapshot, events) => set(loadedProject(snapshot, events)),
  clear: () => set(emptyProject()),
  applyMany: (events) => set((s) => applyMany(s, events)),
}));

export const useSession = create((set, get) => ({
  me: undefined,
  error: '',
  setMe: (me) => set({ me, error: '' }),
  async refresh() {
    try {
      get().setMe(await api.me({ quiet: true }));
    } catch (e) {
      set({ error: e.message });
    }
  },
  signedOut: () => set((s) => ({ me: s.me ? { ...s.me, user: null } : s.me })),
}));
