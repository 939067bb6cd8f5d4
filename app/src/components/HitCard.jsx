import { Check } from 'lucide-react';
import { heatColor, hitType } from '../lib/vocab.js';
import { Badge, cn } from './ui.jsx';

function tagList(tags) {
  if (Array.isArray(tags)) return tags;
  return tags ? String(tags).split(/[、,，\s]+/).filter(Boolean) : [];
}

// A reference hit as a card; compact in the wizard.
export function HitCard({ hit, compact, selected, glow, onClick }) {
  const type = hitType(hit);
  const heat = Number(hit.heat) || 0;
  const beats = Array.isArray(hit.beats) ? hit.beats : [];
  return (
    <button
      type="button"
      data-hit={hit.id}
      aria-pressed={compact ? !!selected : undefined}
      onClick={onClick}
      className={cn(
        'glass relative flex w-full flex-col gap-2 p-4 text-left transition hover:bg-white/6',
        selected && 'border-zorel-400/70 bg-zorel-500/8',
        glow && 'shadow-[0_0_24px_rgba(163,245,59,0.35)]',
      )}
    >
      <div className="flex items-center justify-between gap-2">
        <Badge color={type.color}>{type.label}</Badge>
        <div className="h-1.5 w-16 overflow-hidden rounded-full bg-white/10" title={'热度 ' + heat}>
          <div className="h-full rounded-full" style={{ width: Math.max(0, Math.min(100, heat)) + '%', background: heatColor(heat) }} />
        </div>
      </div>
      <p className="font-semibold leading-snug">{hit.title}</p>
      <p className="text-xs text-white/55">
        {hit.genre}
        {hit.platform ? ' · ' + hit.platform : ''}
      </p>
      <p className={cn('text-xs leading-relaxed text-white/60', compact ? 'line-clamp-2' : 'line-clamp-3')}>{hit.hook || hit.logline}</p>
      {!compact && beats.length > 0 && (
        <div className="flex gap-0.5">
          {beats.map((_, i) => (
            <span key={i} className="h-1 flex-1 rounded-full bg-zorel-400" style={{ opacity: 0.25 + (0.75 * (i + 1)) / beats.length }} />
          ))}
        </div>
      )}
      <div className="flex flex-wrap gap-1">
        {tagList(hit.tags)
          .slice(0, compact ? 3 : 5)
          .map((t) => (
            <span key={t} className="rounded-md bg-white/6 px-1.5 py-0.5 text-[10px] text-white/55">{t}</span>
          ))}
      </div>
      {selected && (
        <span className="absolute right-3 top-10 flex size-5 items-center justify-center rounded-full bg-zorel-500">
          <Check className="size-3.5" />
        </span>
      )}
    </button>
  );
}
