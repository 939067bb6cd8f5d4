// Formatting rules shared by every view. Pure functions: times take "now" as an argument
// where the result depends on it.

const pad2 = (n) => String(n).padStart(2, '0');

export function money(amount) {
  const v = Number(amount) || 0;
  return '¥' + (Math.abs(v) >= 1000 ? v.toFixed(0) : v.toFixed(2));
}

export function moneyFixed(amount, decimals = 2) {
  return '¥' + (Number(amount) || 0).toFixed(decimals);
}

export const epLabel = (num) => 'EP' + pad2(num || 0);
export const shotLabel = (idx) => 'S' + pad2(idx || 0);

export function episodeCount(n) {
  return n > 0 ? n + ' 集' : '集数由编剧定';
}

export function elapsed(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${pad2(m)}:${pad2(s)}`;
}

export function mediaLength(seconds) {
  const t = Math.round(Number(seconds) || 0);
  return t >= 60 ? `${Math.floor(t / 60)}:${pad2(t % 60)}` : `${t}s`;
}

export function clock(ms) {
  if (!ms) return '';
  return new Date(ms).toLocaleTimeString('zh-CN', { hour12: false });
}

export function relative(ms, now = Date.now()) {
  if (!ms) return '';
  const secs = (now - ms) / 1000;
  if (secs < 10) return '刚刚';
  if (secs < 60) return Math.floor(secs) + ' 秒前';
  if (secs < 3600) return Math.floor(secs / 60) + ' 分钟前';
  if (secs < 86400) return Math.floor(secs / 3600) + ' 小时前';
  return new Date(ms).toLocaleDateString('zh-CN');
}

export function usage(amount, unit) {
  const v = Number(amount) || 0;
  if (unit === 'tokens') {
    return v >= 10000 ? (v / 10000).toFixed(1) + ' 万 tokens' : Math.round(v) + ' tokens';
  }
  return Math.round(v * 10) / 10 + ' ' + unit;
}

export function tags(text) {
  if (!text) return [];
  return String(text)
    .split(/[、,，;；\s]+/)
    .map((t) => t.trim())
    .filter(Boolean);
}

// Price line of a catalogue model; `price` is the catalogue's price entry for it.
export function modelPrice(model, price) {
  if (!model || !price) return '—';
  if (model.kind === 'video' && Array.isArray(price.tiers) && price.tiers.length) {
    const t = price.tiers.find((x) => x.tier === 'standard') || price.tiers[0];
    return moneyFixed(t.per_sec) + '/秒';
  }
  if (model.kind === 'image' && price.per_call != null) return moneyFixed(price.per_call) + '/张';
  if (model.kind === 'llm' && (price.in != null || price.out != null)) {
    return moneyFixed(price.in) + ' / ' + moneyFixed(price.out);
  }
  return '—';
}

// Address of a stored media value; the time stamp makes a regenerated file load anew.
export function mediaUrl(media) {
  if (typeof media === 'string') return media ? '/media/' + media : '';
  if (media && typeof media === 'object' && media.path) {
    return '/media/' + media.path + (media.at ? '?v=' + media.at : '');
  }
  return '';
}

export function isVideo(media) {
  const path = typeof media === 'string' ? media : media?.path;
  return typeof path === 'string' && /\.(mp4|mov|webm)$/i.test(path);
}

// Balance in yuan from the gateway's balance reply; undefined without a reply.
// A reply without either figure has no balance to show (a dash), not a balance of zero.
export function balanceYuan(reply) {
  if (!reply) return undefined;
  if (typeof reply.zelv_energy_display === 'number') return reply.zelv_energy_display / 100;
  if (!isFigure(reply.balance_cents)) return undefined;
  return (Number(reply.balance_cents) - (Number(reply.pending_debt_cents) || 0)) / 100;
}

const isFigure = (v) => v !== null && v !== '' && Number.isFinite(Number(v));

export function signed(n) {
  const v = Number(n) || 0;
  return v > 0 ? '+' + v : String(v);
}
