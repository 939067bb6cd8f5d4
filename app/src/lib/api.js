// The API client: one request function and the named operations over it. Every failure is
// reported through `notify` (a toast in the app) unless the caller passes { quiet: true },
// and is then thrown, so no action fails silently and callers may still react to it.

export class ApiError extends Error {
  constructor(message, status, reason) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.reason = reason;
  }
}

function parse(text) {
  if (!text) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

const enc = encodeURIComponent;

// What a request that never reached the engine says: the browser's own text ("Failed to
// fetch") tells the user nothing.
export const UNREACHABLE = '无法连接引擎，请确认引擎正在运行';

export function createApi({ fetch, onAuth = () => {}, notify = () => {} }) {
  async function request(method, path, body, opts = {}) {
    let res;
    let data;
    try {
      const init = { method, headers: {}, credentials: 'same-origin' };
      if (body !== undefined) {
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
      }
      res = await fetch(path, init);
      data = parse(await res.text());
    } catch (err) {
      // Network failures have no status; they still reach the user, in words they can act on.
      const e = new ApiError(UNREACHABLE, 0, err?.message || String(err));
      if (!opts.quiet) notify(e.message);
      throw e;
    }
    if (!res.ok) {
      if (res.status === 401 && data && data.login === true) onAuth();
      const message = (data && typeof data.error === 'string' && data.error) || 'HTTP ' + res.status;
      const e = new ApiError(message, res.status, data?.reason);
      if (!opts.quiet) notify(e.message);
      throw e;
    }
    return data;
  }

  const get = (path, opts) => request('GET', path, undefined, opts);
  const post = (path, body, opts) => request('POST', path, body, opts);

  return {
    request,
    health: (o) => get('/api/health', o),
    me: (o) => get('/api/me', o),
    login: (account, password, o) => post('/api/auth/login', { account, password }, o),
    logout: (o) => post('/api/auth/logout', undefined, o),
    settings: (o) => get('/api/settings', o),
    saveSettings: (body, o) => request('PUT', '/api/settings', body, o),
    testSettings: (o) => post('/api/settings/test', undefined, o),
    catalog: (o) => get('/api/catalog', o),
    saveRouting: (routing, o) => request('PUT', '/api/routing', routing, o),
    resetRouting: (o) => post('/api/routing/reset', undefined, o),
    setLane: (key, limit, o) => request('PUT', `/api/lanes/${enc(key)}`, { limit }, o),
    stats: (o) => get('/api/stats', o),
    estimate: (body, o) => post('/api/estimate', body, o),
    ledger: (projectId, limit = 200, o) =>
      get((projectId ? `/api/projects/${enc(projectId)}/ledger` : '/api/ledger') + `?limit=${limit}`, o),
    balance: (o) => get('/api/orvane/balance', o),
    topup: (password, o) => post('/api/orvane/topup', password ? { password } : {}, o),
    payPackages: (o) => get('/api/orvane/pay/packages', o),
    payCreate: (channel, packageId, o) => post('/api/orvane/pay', { channel, package_id: packageId }, o),
    payQuery: (orderNo, o) => get(`/api/orvane/pay/query?order_no=${enc(orderNo)}`, o),
    hits: (o) => get('/api/hits', o),
    analyzeHit: (text, url, o) => post('/api/hits/analyze', { text, url }, o),
    deleteHit: (id, o) => request('DELETE', `/api/hits/${enc(id)}`, undefined, o),
    projects: (o) => get('/api/projects', o),
    createProject: (brief, o) => post('/api/projects', brief, o),
    project: (id, o) => get(`/api/projects/${enc(id)}`, o),
    deleteProject: (id, o) => request('DELETE', `/api/projects/${enc(id)}`, undefined, o),
    patchProject: (id, patch, o) => request('PATCH', `/api/projects/${enc(id)}`, patch, o),
    approvePreviz: (id, eid, o) => post(`/api/projects/${enc(id)}/episodes/${enc(eid)}/approve`, undefined, o),
    run: (id, o) => post(`/api/projects/${enc(id)}/run`, undefined, o),
    pause: (id, o) => post(`/api/projects/${enc(id)}/pause`, undefined, o),
    season: (id, concurrency, o) => post(`/api/projects/${enc(id)}/season`, { concurrency }, o),
    events: (id, limit = 300, o) => get(`/api/projects/${enc(id)}/events?limit=${limit}`, o),
    selectEpisode: (id, eid, selected, o) =>
      request('PATCH', `/api/projects/${enc(id)}/episodes/${enc(eid)}`, { selected }, o),
    rerunEpisode: (id, eid, from, o) => post(`/api/projects/${enc(id)}/episodes/${enc(eid)}/rerun`, { from }, o),
    regenerateShot: (id, { stage, model, fixes } = {}, o) => {
      const body = {};
      if (stage) body.stage = stage;
      if (model) body.model = model;
      if (fixes !== undefined) body.fixes = fixes;
      return post(`/api/shots/${enc(id)}/regenerate`, body, o);
    },
    updateShot: (id, patch, o) => request('PATCH', `/api/shots/${enc(id)}`, patch, o),
    deleteShot: (id, o) => request('DELETE', `/api/shots/${enc(id)}`, undefined, o),
    insertShot: (id, eid, after, o) =>
      post(`/api/projects/${enc(id)}/episodes/${enc(eid)}/shots`, after ? { after } : {}, o),
    reorderShots: (id, eid, ids, o) => request('PUT', `/api/projects/${enc(id)}/episodes/${enc(eid)}/order`, { ids }, o),
  };
}
