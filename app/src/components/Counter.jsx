import { useEffect, useRef, useState } from 'react';
import { animate } from 'framer-motion';

// A number that animates to each new value in 0.9 s.
export function Counter({ value, format = (v) => String(Math.round(v)) }) {
  const [shown, setShown] = useState(Number(value) || 0);
  const from = useRef(shown);
  useEffect(() => {
    const controls = animate(from.current, Number(value) || 0, {
      duration: 0.9,
      onUpdate: (v) => {
        from.current = v;
        setShown(v);
      },
    });
    return () => controls.stop();
  }, [value]);
  return <span>{format(shown)}</span>;
}
