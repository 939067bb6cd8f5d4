// The contrast of every visible text as rendered: the page is shot once with every text made
// transparent, which leaves the pixels behind each text (gradients, pictures and translucent
// layers included), and each text's colour, with its own and its ancestors' opacity, is laid
// over them. axe-core cannot judge those backgrounds; this measures what the eye gets.

// Relative luminance and contrast ratio of sRGB colours (channels 0..255).
function luminance([r, g, b]) {
  const lin = (c) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// The texts on screen now, with their colour, opacity, size class and boxes.
function visibleTexts() {
  const out = [];
  const paint = Object.assign(document.createElement('canvas'), { width: 1, height: 1 }).getContext('2d', { willReadFrequently: true });
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.trim();
    const el = n.parentElement;
    if (!text || !el || el.closest('[inert], [aria-hidden="true"], script, style, option, select, noscript, svg')) continue;
    // Controls that are turned off are exempt from the contrast rule.
    if (el.closest('button:disabled, [aria-disabled="true"], fieldset:disabled')) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility === 'hidden') continue;
    let alpha = 1;
    for (let a = el; a; a = a.parentElement) alpha *= Number(getComputedStyle(a).opacity);
    if (alpha < 0.05) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const rects = [...range.getClientRects()]
      .filter((r) => r.width > 2 && r.height > 2 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth)
      .map((r) => [Math.max(0, r.left), Math.max(0, r.top), Math.min(innerWidth, r.right), Math.min(innerHeight, r.bottom)]);
    if (!rects.length) continue;
    // An element clipped away (the screen-reader-only texts) is not seen.
    const box = el.getBoundingClientRect();
    if (box.width <= 1 || box.height <= 1) continue;
    // The computed colour may be in any CSS form (oklab, color(srgb …)): a canvas turns it
    // into sRGB bytes.
    paint.clearRect(0, 0, 1, 1);
    paint.fillStyle = '#000';
    paint.fillStyle = cs.color;
    paint.fillRect(0, 0, 1, 1);
    const px = paint.getImageData(0, 0, 1, 1).data;
    const m = [px[0], px[1], px[2], px[3] / 255];
    const size = parseFloat(cs.fontSize);
    const weight = Number(cs.fontWeight) || 400;
    // Text painted by its background (a gradient clipped to the glyphs) has no colour of
    // its own to measure.
    if (m[3] * alpha < 0.05) continue;
    out.push({
      text: text.slice(0, 24),
      color: [m[0], m[1], m[2]],
      alpha: (m[3] ?? 1) * alpha,
      large: size >= 24 || (size >= 18.66 && weight >= 700),
      rects,
    });
  }
  return out;
}

// Samples the pixels of a PNG under each text's boxes, decoded by the page itself: about
// 400 of each box, as RGB bytes of all the texts in a row (base64) and a count per text.
// Bytes, not arrays of numbers: those would take longer to come back than all else.
async function samplesUnder({ png, texts }) {
  const img = new Image();
  img.src = 'data:image/png;base64,' + png;
  await img.decode();
  const c = document.createElement('canvas');
  c.width = img.width;
  c.height = img.height;
  const g = c.getContext('2d', { willReadFrequently: true });
  g.drawImage(img, 0, 0);
  const data = g.getImageData(0, 0, img.width, img.height).data;
  const scale = img.width / innerWidth;
  const out = [];
  const counts = texts.map((t) => {
    const from = out.length;
    for (const [l, tp, r, b] of t.rects) {
      const x = Math.floor(l * scale);
      const y = Math.floor(tp * scale);
      const w = Math.max(1, Math.min(img.width - x, Math.ceil((r - l) * scale)));
      const h = Math.max(1, Math.min(img.height - y, Math.ceil((b - tp) * scale)));
      const step = Math.max(1, Math.floor((w * h) / 400));
      for (let k = 0; k < w * h; k += step) {
        const i = ((y + Math.floor(k / w)) * img.width + x + (k % w)) * 4;
        out.push(data[i], data[i + 1], data[i + 2]);
      }
    }
    return (out.length - from) / 3;
  });
  let bin = '';
  for (let i = 0; i < out.length; i += 0x8000) bin += String.fromCharCode(...out.slice(i, i + 0x8000));
  return { counts, bytes: btoa(bin) };
}

// The texts of the page under the ratio they need (4.5:1, 3:1 when large), as lines naming
// `view`, the text and its ratio.
export async function lowContrast(page, view) {
  const texts = await page.evaluate(visibleTexts);
  const style = await page.addStyleTag({
    content: '*, *::before, *::after, *::placeholder { color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; caret-color: transparent !important; }',
  });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const shot = await page.screenshot({ type: 'png' });
  await style.evaluate((el) => el.remove());
  const { counts, bytes } = await page.evaluate(samplesUnder, { png: shot.toString('base64'), texts });
  const rgb = Buffer.from(bytes, 'base64');
  let at = 0;
  const samples = counts.map((n) => {
    const bg = [];
    for (let j = 0; j < n; j++, at += 3) bg.push([rgb[at], rgb[at + 1], rgb[at + 2]]);
    return bg;
  });
  const bad = [];
  texts.forEach((t, k) => {
    const ratios = samples[k]
      .map((b) => contrast(t.color.map((c, i) => c * t.alpha + b[i] * (1 - t.alpha)), b))
      .sort((a, b) => a - b);
    if (!ratios.length) return;
    // The tenth percentile: a stray pixel of a border or an icon beside the text does not count.
    const ratio = ratios[Math.floor(ratios.length * 0.1)];
    const need = t.large ? 3 : 4.5;
    if (ratio < need) bad.push(`${view}: "${t.text}" ${ratio.toFixed(2)} < ${need}`);
  });
  return bad;
}
