import { useEffect, useRef } from 'react';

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
