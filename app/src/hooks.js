import { useEffect, useRef } from 'react';
import { useProject } from './stores.js';

// Calls fn now (when `immediate`) and then every `ms` while `active`; stops with the view.
export function useInterval(fn, ms, { active = true, immediate = false } = {}) {
  const saved = useRef(fn);
  saved.current = fn;
  useEffect(() => {
    if (!active) return undefined;
    if (immediate) saved.current();
    const id = setInterval(() => saved.current(), ms);
    return () => clearInterval(id);
  }, [ms, active, immediate]);
}

// Calls fn each time the event stream comes back after it was lost, so a view asks again
// for what it could not get (or may have missed) while the engine was away.
export function useReconnect(fn) {
  const saved = useRef(fn);
  saved.current = fn;
  const lost = useProject((s) => s.lost);
  const was = useRef(lost);
  useEffect(() => {
    if (was.current && !lost) saved.current();
    was.current = lost;
  }, [lost]);
}
