// Desktop in-app payment: package choice and the order-status polling.

export const PAY_POLL_MS = 3000;
export const PAY_MAX_QUERIES = 300;

// The kept package when it is still offered, else the second, else the first.
export function preselect(packages, keptId) {
  const list = packages || [];
  if (keptId && list.some((p) => p.id === keptId)) return keptId;
  return (list[1] || list[0])?.id;
}

// Yuan of a figure in cents, or undefined when the figure is missing.
export function yuan(cents) {
  if (cents === null || cents === undefined || cents === '' || !Number.isFinite(Number(cents))) return undefined;
  return Number(cents) / 100;
}

// A package figure in cents as shown: "¥" and the yuan (`whole`: without decimals), or
// "—" when the figure is missing.
export function packageYuan(cents, { whole = false } = {}) {
  const y = yuan(cents);
  if (y === undefined) return '—';
  return '¥' + (whole ? y.toFixed(0) : String(y));
}

// Polls an order every PAY_POLL_MS: `query` answers a status (or throws); `done` gets
// "paid", "failed" or "expired". Other answers and failures keep waiting; the tick after
// the last query gives up as "expired" without asking. Returns a stop function.
export function pollOrder(query, done, { setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  let ticks = 0;
  let timer = null;
  let stopped = false;
  async function tick() {
    ticks++;
    if (ticks > PAY_MAX_QUERIES) return finish('expired');
    let status;
    try {
      status = await query();
    } catch {
      status = undefined;
    }
    if (stopped) return;
    if (status === 'paid' || status === 'failed' || status === 'expired') return finish(status);
    timer = setTimer(tick, PAY_POLL_MS);
  }
  function finish(status) {
    stopped = true;
    done(status);
  }
  timer = setTimer(tick, PAY_POLL_MS);
  return () => {
    stopped = true;
    if (timer !== null) clearTimer(timer);
  };
}
