import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { createPortal } from 'react-dom';
import { AnimatePresence, m } from 'framer-motion';
import { clsx } from 'clsx';
import { twMerge } from 'tailwind-merge';
import { Loader2, X } from 'lucide-react';
import { toast } from 'sonner';
import { ApiError } from '../lib/api.js';

export const cn = (...args) => twMerge(clsx(...args));

export function Spinner({ className }) {
  return <Loader2 className={cn('size-5 animate-spin text-zorel-400', className)} />;
}

export function Loading() {
  return (
    <div className="flex min-h-[40vh] items-center justify-center">
      <Spinner className="size-7" />
    </div>
  );
}

const VARIANTS = {
  primary: 'bg-gradient-to-r from-zorel-500 to-ember-500 text-ink-950 shadow-lg shadow-zorel-500/20 hover:brightness-110',
  outline: 'border border-white/15 text-white/90 hover:bg-white/5',
  ghost: 'text-white/70 hover:bg-white/5 hover:text-white',
  soft: 'bg-white/8 text-white/90 hover:bg-white/12',
  danger: 'bg-[#ff5566]/15 text-[#ff8894] border border-[#ff5566]/30 hover:bg-[#ff5566]/25',
};
const SIZES = { sm: 'h-8 px-3 text-xs', md: 'h-10 px-4 text-sm', lg: 'h-12 px-6 text-base' };

const buttonClass = (variant, size, className) =>
  cn(
    'inline-flex items-center justify-center gap-2 rounded-xl font-medium transition disabled:cursor-not-allowed disabled:opacity-45',
    VARIANTS[variant],
    SIZES[size],
    className,
  );

// How long a control whose action starts paid work stays off waiting for the view to show
// the result, at most; and how long it takes no press after the view changed under it (a
// run button that turned into pause).
export const RESULT_WAIT_MS = 15_000;
export const SETTLE_MS = 1_000;

// One run of an action at a time: while its request is out, a second click or Enter on the
// same control does nothing. A ref, not state: two clicks can land before a render.
// With `awaits` (a value of the view that the action changes: the project's running, say),
// one press is one intent: after the request succeeded the control stays off until that
// value changes, and for SETTLE_MS after each change it takes no press, so a second Enter
// meant for the first does not land on what the control has turned into.
export function useOnce(fn, awaits) {
  const saved = useRef(fn);
  saved.current = fn;
  const watching = awaits !== undefined;
  const seen = useRef(awaits);
  const hold = useRef({ inFlight: false, waiting: false, until: 0 });
  const mounted = useRef(true);
  const [busy, setBusy] = useState(false);
  const [, rerender] = useState(0);
  const timers = useRef([]);
  const later = (ms, f) => timers.current.push(setTimeout(() => mounted.current && f(), ms));
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      timers.current.forEach(clearTimeout);
    };
  }, []);
  useEffect(() => {
    if (Object.is(seen.current, awaits)) return;
    seen.current = awaits;
    hold.current.waiting = false;
    hold.current.until = Date.now() + SETTLE_MS;
    setBusy(hold.current.inFlight);
    rerender((n) => n + 1);
    later(SETTLE_MS, () => rerender((n) => n + 1));
  }, [awaits]);
  const run = useCallback(async (...args) => {
    const h = hold.current;
    if (h.inFlight || h.waiting || Date.now() < h.until) return undefined;
    const from = seen.current;
    const r = saved.current(...args);
    if (!r || typeof r.then !== 'function') return r;
    h.inFlight = true;
    setBusy(true);
    let ok = false;
    try {
      const v = await r;
      ok = true;
      return v;
    } finally {
      h.inFlight = false;
      // The value may have changed while the request was out: the result is shown already.
      if (ok && watching && Object.is(seen.current, from) && mounted.current) {
        h.waiting = true;
        later(RESULT_WAIT_MS, () => {
          h.waiting = false;
          setBusy(false);
        });
      } else if (mounted.current) setBusy(false);
    }
  }, [watching]);
  const h = hold.current;
  return [run, busy && (h.inFlight || h.waiting), Date.now() < h.until];
}

// A held Enter repeats its key-down, and each repeat would press the focused button, follow
// a link or submit a form again (a paid run, a delete). Repeats are dropped for the whole
// page; a text area keeps them for its new lines.
export function dropKeyRepeats(target = window) {
  const drop = (e) => {
    if (!e.repeat || e.key !== 'Enter') return;
    const el = e.composedPath?.()[0] || e.target;
    if (el?.closest?.('textarea, [contenteditable="true"], [contenteditable=""]')) return;
    e.preventDefault();
  };
  target.addEventListener('keydown', drop, true);
  return () => target.removeEventListener('keydown', drop, true);
}

// How many frames focusAfterRender waits for a late render, at most.
const FOCUS_WAIT_FRAMES = 60;

// After an action took the focused control away (a removed card, a closed form), focus
// would fall to the page: once the change has rendered, `find` names where it goes instead.
// Focus the user has moved somewhere meanwhile stays where it is. The change may render a
// few frames late on a busy machine: while the control that had focus is still there with
// it, a frame more is waited for (a second's worth at most, then it is left where it is).
export function focusAfterRender(find) {
  const from = document.activeElement;
  const look = (left) => {
    const at = document.activeElement;
    if (!at || at === document.body || !at.isConnected) {
      find()?.focus({ preventScroll: false });
    } else if (at === from && left > 0) {
      requestAnimationFrame(() => look(left - 1));
    }
  };
  requestAnimationFrame(() => requestAnimationFrame(() => look(FOCUS_WAIT_FRAMES)));
}

// Where focus goes when a view took its place under it: the first heading in `root` (the
// main region by default), else the main region.
export function viewHeading(root = document.getElementById('main')) {
  const h = root?.querySelector('h1, h2, h3');
  if (!h) return document.getElementById('main');
  if (!h.hasAttribute('tabindex')) h.tabIndex = -1;
  return h;
}

// A button whose action may be asynchronous; it shows a spinner while the action runs, and
// runs it once at a time (useOnce, with its `awaits`). The second click of a double click
// is not a second intent.
// A button that turns off while it has focus keeps the focus (marked aria-disabled, its
// clicks ignored) until the user moves on: taking it away would drop focus to the page.
export function Button({ variant = 'soft', size = 'md', onClick, disabled, awaits, className, children, type = 'button', onFocus, onBlur, ...rest }) {
  const [focused, setFocused] = useState(false);
  const [run, busy, settling] = useOnce((e) => onClick(e), awaits);
  const off = !!(disabled || busy || settling);
  const held = off && focused;
  function handle(e) {
    if (off || e.detail > 1) {
      e.preventDefault();
      return;
    }
    if (!onClick) return;
    const r = run(e);
    // The API client has already told the user of its failures; anything else would
    // otherwise end the action without a word. A failure lets the control go at once.
    if (r && typeof r.then === 'function') r.catch((err) => void (err instanceof ApiError || toast.error(err?.message || String(err))));
  }
  return (
    <button
      type={type}
      disabled={off && !held}
      aria-disabled={held || undefined}
      onClick={handle}
      onFocus={(e) => {
        setFocused(true);
        onFocus?.(e);
      }}
      onBlur={(e) => {
        setFocused(false);
        onBlur?.(e);
      }}
      className={buttonClass(variant, size, cn(held && 'cursor-not-allowed opacity-45', className))}
      {...rest}
    >
      {busy && <Loader2 className="size-4 animate-spin" />}
      {children}
    </button>
  );
}

// A link that looks like a button: one element, one tab stop (a button inside a link is
// neither valid nor reachable once).
export function ButtonLink({ variant = 'soft', size = 'md', className, ...rest }) {
  return <Link className={buttonClass(variant, size, className)} {...rest} />;
}

// A chip's text (a badge's, say) in its colour, lifted toward white as far as it takes to be read on the
// colour's own tint over the lightest card (4.5:1, with a margin); the dot, tint and border
// keep the colour.
const readable = new Map();
export function tintText(color) {
  if (readable.has(color)) return readable.get(color);
  const rgb = /^#[0-9a-f]{6}$/i.test(color) ? [1, 3, 5].map((i) => parseInt(color.slice(i, i + 2), 16)) : null;
  let out = color;
  if (rgb) {
    const lum = (c) => {
      const l = c.map((v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
      return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
    };
    const ground = [0x1b, 0x15, 0x30].map((g, i) => g + (rgb[i] - g) * (0x1f / 255));
    const ratio = (c) => (lum(c) + 0.05) / (lum(ground) + 0.05);
    for (let w = 0; w <= 1; w += 0.05) {
      const mixed = rgb.map((v) => Math.round(v + (255 - v) * w));
      if (ratio(mixed) >= 4.8) {
        out = w === 0 ? color : '#' + mixed.map((v) => v.toString(16).padStart(2, '0')).join('');
        break;
      }
    }
  }
  readable.set(color, out);
  return out;
}

export function Badge({ color = '#8b86a3', pulse, className, children, title }) {
  return (
    <span
      title={title}
      className={cn('inline-flex items-center gap-1.5 whitespace-nowrap rounded-full px-2.5 py-0.5 text-xs font-medium', className)}
      style={{ color: tintText(color), background: color + '1f', border: `1px solid ${color}40` }}
    >
      {pulse !== undefined && (
        <span className={cn('size-1.5 rounded-full', pulse && 'animate-pulse')} style={{ background: color }} />
      )}
      {children}
    </span>
  );
}

// Segmented control; the active pill slides between options.
export function Segmented({ options, value, onChange, className, layoutId }) {
  const id = useRef(layoutId || 'seg-' + Math.random().toString(36).slice(2)).current;
  return (
    <div className={cn('inline-flex rounded-xl bg-white/5 p-1', className)}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          aria-pressed={value === o.value}
          onClick={() => onChange(o.value)}
          className={cn('relative rounded-lg px-3 py-1.5 text-xs transition', value === o.value ? 'text-white' : 'text-white/55 hover:text-white/80')}
        >
          {value === o.value && (
            <m.span layoutId={id} className="absolute inset-0 rounded-lg bg-white/12" transition={{ type: 'spring', stiffness: 420, damping: 34 }} />
          )}
          <span className="relative">{o.label}</span>
        </button>
      ))}
    </div>
  );
}

const clamp01 = (v) => Math.max(0, Math.min(1, Number(v) || 0));

// What a screen reader hears of a bar or ring: its name and the percentage.
const progressProps = (value, label) => ({
  role: 'progressbar',
  'aria-label': label,
  'aria-valuemin': 0,
  'aria-valuemax': 100,
  'aria-valuenow': Math.round(clamp01(value) * 100),
});

export function ProgressBar({ value, color, className, label = '进度' }) {
  return (
    <div className={cn('h-1.5 overflow-hidden rounded-full bg-white/8', className)} {...progressProps(value, label)}>
      <m.div
        className="h-full rounded-full"
        style={{ background: color || 'linear-gradient(90deg,#ff3d7f,#ffb020)' }}
        initial={false}
        animate={{ width: clamp01(value) * 100 + '%' }}
        transition={{ duration: 0.6 }}
      />
    </div>
  );
}

export function ProgressRing({ value, size = 48, stroke = 4, color = '#ff3d7f', children, label = '进度' }) {
  const r = (size - stroke) / 2;
  const c = 2 * Math.PI * r;
  return (
    <div className="relative inline-flex items-center justify-center" style={{ width: size, height: size }} {...progressProps(value, label)}>
      <svg width={size} height={size} className="-rotate-90">
        <circle cx={size / 2} cy={size / 2} r={r} stroke="rgba(255,255,255,.08)" strokeWidth={stroke} fill="none" />
        <m.circle
          cx={size / 2}
          cy={size / 2}
          r={r}
          stroke={color}
          strokeWidth={stroke}
          fill="none"
          strokeLinecap="round"
          strokeDasharray={c}
          initial={false}
          animate={{ strokeDashoffset: c * (1 - clamp01(value)) }}
          transition={{ duration: 0.8 }}
        />
      </svg>
      <div className="absolute inset-0 flex items-center justify-center text-xs font-semibold">{children}</div>
    </div>
  );
}

export function Switch({ checked, onChange, disabled, label }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={!!checked}
      aria-label={label}
      disabled={disabled}
      onClick={(e) => e.detail > 1 || onChange(!checked)}
      className={cn(
        'relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition disabled:opacity-40',
        checked ? 'bg-gradient-to-r from-zorel-500 to-ember-500' : 'bg-edge',
      )}
    >
      <m.span
        className="absolute size-5 rounded-full bg-white shadow"
        initial={false}
        animate={{ left: checked ? 22 : 2 }}
        transition={{ type: 'spring', stiffness: 500, damping: 32 }}
      />
    </button>
  );
}

// Open modals, the newest last. Everything on the page but the newest modal and the live
// regions (the toasts, the progress announcements: marked data-kr-live) is made inert: no focus, no clicks, nothing for a screen reader, as the platform's own
// modal dialog would do. (A native modal dialog would also cover the toasts, which tell
// the user what the dialog's actions did.)
const modals = [];

function holdPage() {
  const top = modals[modals.length - 1];
  for (const el of document.body.children) {
    const hold = !!top && el !== top && !el.hasAttribute('data-kr-live');
    if (hold && !el.inert) {
      el.inert = true;
      el.setAttribute('data-kr-held', '');
    } else if (!hold && el.hasAttribute('data-kr-held')) {
      el.inert = false;
      el.removeAttribute('data-kr-held');
    }
  }
}

// Everything that can take focus with Tab, in page order; the trap only needs the two ends.
const FOCUSABLE =
  'button, [href], input, select, textarea, summary, video[controls], audio[controls], iframe, [contenteditable="true"], [contenteditable=""], [tabindex]';

function tabbable(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(
    (n) => (n.tabIndex >= 0 || n.matches('video[controls], audio[controls]')) && !n.disabled && !n.closest('[inert]') && n.checkVisibility({ visibilityProperty: true }),
  );
}

// Focuses the first element of the list that takes it.
function focusOne(list) {
  for (const n of list) {
    n.focus({ preventScroll: false });
    if (n === document.activeElement || n.contains(document.activeElement)) return true;
  }
  return false;
}

// While `open`, makes the layer the newest modal: the page behind it is held, focus moves to
// the panel, Tab and Shift+Tab cycle inside the panel, Escape calls onClose; on closing, focus
// goes back to where it was. Tab moves as the browser moves it (through a video's own
// controls too); only leaving the panel is caught, by a focusable guard at each end of the
// layer that hands focus to the panel's other end.
export function useModalLayer(open, layer, panel, onClose) {
  const close = useRef(onClose);
  close.current = onClose;
  useLayoutEffect(() => {
    if (!open || !layer.current) return;
    const el = layer.current;
    el.inert = false;
    const before = document.activeElement;
    modals.push(el);
    holdPage();
    const guard = (toEnd) => {
      const g = document.createElement('span');
      g.tabIndex = 0;
      g.setAttribute('data-kr-guard', '');
      g.style.cssText = 'position:fixed;width:1px;height:1px;overflow:hidden;outline:none;opacity:0;pointer-events:none';
      g.addEventListener('focus', () => {
        const items = panel.current ? tabbable(panel.current) : [];
        if (!focusOne(toEnd ? items.reverse() : items)) panel.current?.focus();
      });
      return g;
    };
    const head = guard(true);
    const tail = guard(false);
    el.prepend(head);
    el.append(tail);
    const first = panel.current?.querySelector('[autofocus]') || panel.current;
    first?.focus({ preventScroll: true });
    // Escape closes the newest modal only, wherever focus went. A video's own controls keep
    // their key events from the page, so there the browser's close request (a close
    // watcher) does it; an Escape the page sees is taken here and not passed on to it.
    const onEscape = (e) => {
      // An Escape that ends an IME composition belongs to the field, not the dialog.
      if (e.key !== 'Escape' || e.isComposing || e.keyCode === 229 || modals[modals.length - 1] !== el) return;
      e.preventDefault();
      close.current?.();
    };
    window.addEventListener('keydown', onEscape, true);
    let watcher = null;
    try {
      watcher = typeof CloseWatcher === 'function' ? new CloseWatcher() : null;
    } catch {
      watcher = null;
    }
    if (watcher) watcher.onclose = () => modals[modals.length - 1] === el && close.current?.();
    return () => {
      window.removeEventListener('keydown', onEscape, true);
      watcher?.destroy();
      head.remove();
      tail.remove();
      modals.splice(modals.indexOf(el), 1);
      holdPage();
      // The layer stays for its exit animation: nothing in it takes focus or clicks meanwhile.
      el.inert = true;
      // An opener that went away or was turned off meanwhile cannot take focus back: the
      // view's main region does, rather than the page's body.
      const usable = before && before !== document.body && before.isConnected && !before.disabled && typeof before.focus === 'function';
      const back = usable ? before : modals.length === 0 ? document.getElementById('main') : null;
      // After the commit this runs in: React puts focus back on the element that had it
      // before the commit (a clip in the closing dialog) when it is still in the page.
      queueMicrotask(() => back?.focus({ preventScroll: true }));
    };
  }, [open, layer, panel]);
}

// Modal dialog that closes on Escape, on the backdrop and on its close button, and holds
// focus while open (useModalLayer).
export function Modal({ open, onClose, title, children, className }) {
  const layer = useRef(null);
  const panel = useRef(null);
  useModalLayer(open, layer, panel, onClose);
  return createPortal(
    <AnimatePresence>
      {open && (
        <m.div
          ref={layer}
          className="fixed inset-0 z-50 flex items-center justify-center bg-black/70 p-2 backdrop-blur-sm sm:p-4"
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          onMouseDown={(e) => e.target === e.currentTarget && onClose?.()}
        >
          <m.div
            ref={panel}
            role="dialog"
            aria-modal="true"
            aria-label={typeof title === 'string' ? title : undefined}
            tabIndex={-1}
            className={cn('glass max-h-[90vh] w-full max-w-lg overflow-y-auto bg-ink-800 p-4 outline-none sm:p-6', className)}
            initial={{ scale: 0.96, y: 12 }}
            animate={{ scale: 1, y: 0 }}
            exit={{ scale: 0.96, y: 12 }}
          >
            <div className="mb-4 flex items-start justify-between gap-4">
              <h3 className="min-w-0 break-words text-lg font-semibold">{title}</h3>
              <button type="button" aria-label="关闭" title="关闭" onClick={onClose} className="shrink-0 rounded-lg p-1 text-white/50 hover:bg-white/10 hover:text-white">
                <X className="size-5" />
              </button>
            </div>
            {children}
          </m.div>
        </m.div>
      )}
    </AnimatePresence>,
    document.body,
  );
}

// Lazy image that fades in once loaded. The loaded state belongs to one address, so a new
// address starts hidden without an effect that could run after a cached image's load event;
// an image already complete when it mounts shows at once.
export function FadeImage({ src, alt = '', className, style }) {
  const [loadedSrc, setLoadedSrc] = useState(null);
  const seen = useCallback(
    (img) => {
      if (img && img.complete && img.naturalWidth > 0) setLoadedSrc(src);
    },
    [src],
  );
  if (!src) return null;
  const loaded = loadedSrc === src;
  return (
    <img
      ref={seen}
      src={src}
      alt={alt}
      loading="lazy"
      onLoad={() => setLoadedSrc(src)}
      className={cn('transition-opacity duration-500', loaded ? 'opacity-100' : 'opacity-0', className)}
      style={style}
    />
  );
}

// Before-and-after slider: starts at 52 %, follows the pointer (drag on touch, hover with a mouse)
// and the arrow keys (Home and End to the ends). Its labels sit at the top, or at the bottom
// (`low`) for pictures with a title at the top.
const COMPARE_KEYS = { ArrowLeft: -5, ArrowDown: -5, ArrowRight: 5, ArrowUp: 5, PageDown: -25, PageUp: 25, Home: -100, End: 100 };

export function Compare({ before, after, beforeLabel = '线稿', afterLabel = '上色', className, low }) {
  const [pos, setPos] = useState(52);
  const box = useRef(null);
  const to = (v) => setPos(Math.max(0, Math.min(100, v)));
  const follow = (e) => {
    const r = box.current?.getBoundingClientRect();
    if (!r || !r.width) return;
    to(((e.clientX - r.left) / r.width) * 100);
  };
  if (!before || !after) {
    const one = before || after;
    return (
      <div className={cn('relative overflow-hidden bg-ink-900', className)}>
        {one && <FadeImage src={one} className="h-full w-full object-cover" />}
        {one && <Tag low={low}>{before ? beforeLabel : afterLabel}</Tag>}
      </div>
    );
  }
  return (
    <div
      ref={box}
      role="slider"
      tabIndex={0}
      aria-label={beforeLabel + ' ↔ ' + afterLabel}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(pos)}
      aria-valuetext={`${beforeLabel} ${Math.round(pos)}%`}
      className={cn('group relative touch-none select-none overflow-hidden bg-ink-900 outline-none', className)}
      onPointerMove={(e) => (e.pointerType === 'mouse' || e.buttons) && follow(e)}
      onPointerDown={(e) => {
        if (e.pointerType !== 'mouse') e.currentTarget.setPointerCapture(e.pointerId);
        follow(e);
      }}
      onKeyDown={(e) => {
        const step = COMPARE_KEYS[e.key];
        if (step === undefined) return;
        e.preventDefault();
        to(pos + step);
      }}
    >
      <FadeImage src={after} className="absolute inset-0 h-full w-full object-cover" />
      <div className="absolute inset-0" style={{ clipPath: `inset(0 ${100 - pos}% 0 0)` }}>
        <FadeImage src={before} className="h-full w-full object-cover grayscale" />
      </div>
      <div className="absolute inset-y-0 w-px bg-white/80" style={{ left: pos + '%' }} />
      <Tag low={low}>{beforeLabel}</Tag>
      <Tag right low={low}>
        {afterLabel}
      </Tag>
      {/* The pictures cover the box: its focus ring is drawn above them. */}
      <span className="pointer-events-none absolute inset-0 rounded-[inherit] ring-2 ring-inset ring-zorel-400 opacity-0 group-focus-visible:opacity-100" />
    </div>
  );
}

function Tag({ children, right, low }) {
  return (
    <span className={cn('absolute rounded-md bg-black/70 px-1.5 py-0.5 text-[10px] text-white', low ? 'bottom-2' : 'top-2', right ? 'right-2' : 'left-2')}>
      {children}
    </span>
  );
}

// The frame has its own width: in a column sized by its content, a video and an animatic
// would otherwise give it two different widths.
export function PhoneFrame({ aspect, children, className }) {
  const landscape = aspect === '16:9';
  return (
    <div
      className={cn(
        'relative overflow-hidden rounded-[1.6rem] border-4 border-white/10 bg-black shadow-2xl shadow-zorel-500/10',
        landscape ? 'aspect-video w-xl max-w-full' : aspect === '1:1' ? 'aspect-square w-sm max-w-full' : 'aspect-[9/16] w-[280px] max-w-full',
        className,
      )}
    >
      {children}
    </div>
  );
}

export function VideoDialog({ open, onClose, title, src, note, poster }) {
  return (
    <Modal open={open} onClose={onClose} title={title} className="max-w-xl">
      {/* As tall as the dialog leaves room for beside its title and note: a portrait video
          at the dialog's full width would push its controls below the window. */}
      {src && <video src={src} poster={poster} autoPlay controls playsInline className="mx-auto block max-h-[calc(90vh-11rem)] w-auto max-w-full rounded-xl bg-black" />}
      {note && <p className="mt-3 text-xs text-white/60">{note}</p>}
    </Modal>
  );
}

export function Card({ className, running, children, ...rest }) {
  return (
    <div className={cn('glass', running && 'running-border', className)} {...rest}>
      {children}
    </div>
  );
}

// The decorative egg used as logo and empty-state art.
export function Egg({ className, animated }) {
  // Every drawing has its own gradient: an id used twice would make the visible egg refer
  // to a copy in a hidden part of the page, which then paints grey.
  const gradient = useId();
  const body = (
    <svg viewBox="0 0 64 64" className={className}>
      <defs>
        <linearGradient id={gradient} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#ff3d7f" />
          <stop offset="1" stopColor="#ffb020" />
        </linearGradient>
      </defs>
      <ellipse cx="32" cy="35" rx="21" ry="26" fill={`url(#${gradient})`} />
      <ellipse cx="24" cy="24" rx="6" ry="9" fill="#fff" fillOpacity=".35" />
    </svg>
  );
  if (!animated) return body;
  return (
    <m.div animate={{ y: [0, -10, 0], rotate: [0, -3, 3, 0] }} transition={{ duration: 5, repeat: Infinity, ease: 'easeInOut' }}>
      {body}
    </m.div>
  );
}
