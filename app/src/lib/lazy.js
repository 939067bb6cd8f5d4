import { REOPEN_MAX_MS, REOPEN_MIN_MS } from './stream.js';

// How long after a reload for missing code another one is not tried: a page whose code
// stays missing must not reload itself over and over.
export const RELOAD_GUARD_MS = 60_000;

// Fetches a view's code, which comes from the engine the first time the view opens. While
// the engine cannot be reached, the user is told once and the fetch is tried again with a
// back-off, the open view staying as it is; a failure given up on would take the whole page
// down. When the engine answers and the code still does not come, the engine is another
// build whose files have other names: the page is loaded anew, at most once a minute.
// An engine that answers after one failed fetch may only just have come back, so the code
// is asked for once more before that is concluded.
export async function loadCode(load, { engineUp, notify, reload, wait, now, lastReload, markReload }) {
  let backoff = REOPEN_MIN_MS;
  let told = false;
  let upBefore = false;
  for (;;) {
    try {
      return await load();
    } catch {
      const up = await engineUp();
      const askedAgain = up && !upBefore;
      upBefore = up;
      if (askedAgain) continue;
      const last = lastReload();
      if (up && !(last && now() - last < RELOAD_GUARD_MS)) {
        markReload(now());
        reload();
        // The page is going away; the view never renders.
        return new Promise(() => {});
      }
      if (!up && !told) {
        told = true;
        notify();
      }
      await wait(backoff);
      backoff = Math.min(backoff * 2, REOPEN_MAX_MS);
    }
  }
}
