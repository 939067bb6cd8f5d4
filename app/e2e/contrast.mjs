// The contrast of every visible text as rendered: the page is shot once with every text made
// transparent, which leaves the pixels behind each text (gradients, pictures and translucent
// layers included), and each text's colour, with its own and its ancestors' opacity, is laid
// over them. axe-core cannot judge those backgrounds; this measures what the eye gets. The
// edges of text fields and switches are measured the same way, on one screenshot, against the
// pixels just outside them.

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
    if (!text || !el || el.closest('[inert], [aria-hidden="true"], script, style, option, select, noscript')) continue;
    // Of a drawing, only its text is read (not a title or a description).
    const drawn = !!el.closest('svg');
    if (drawn && (!el.closest('text') || el.closest('title, desc, defs'))) continue;
    // Controls that are turned off are exempt from the contrast rule.
    if (el.closest('button:disabled, [aria-disabled="true"], fieldset:disabled')) continue;
    // Hidden, or in a part the browser skips (a closed disclosure's content).
    if (!el.checkVisibility({ visibilityProperty: true })) continue;
    const cs = getComputedStyle(el);
    let alpha = 1;
    for (let a = el; a; a = a.parentElement) alpha *= Number(getComputedStyle(a).opacity);
    if (alpha < 0.05) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const rects = [...(drawn ? [el.getBoundingClientRect()] : range.getClientRects())]
      .filter((r) => r.width > 2 && r.height > 2 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth)
      .map((r) => [Math.max(0, r.left), Math.max(0, r.top), Math.min(innerWidth, r.right), Math.min(innerHeight, r.bottom)]);
    if (!rects.length) continue;
    // An element clipped away (the screen-reader-only texts) is not seen.
    const box = el.getBoundingClientRect();
    if (box.width <= 1 || box.height <= 1) continue;
    // The computed colour may be in any CSS form (oklab, color(srgb …)): a canvas turns it
    // into sRGB bytes.
    // A drawing's text is painted in its fill, at its opacity, at the drawing's scale.
    paint.clearRect(0, 0, 1, 1);
    paint.fillStyle = '#000';
    paint.fillStyle = drawn ? cs.fill : cs.color;
    paint.fillRect(0, 0, 1, 1);
    if (drawn && !/^(rgb|#|color|ok|hsl|hwb|lab|lch)/.test(cs.fill)) continue; // a gradient or pattern
    const px = paint.getImageData(0, 0, 1, 1).data;
    const m = [px[0], px[1], px[2], (px[3] / 255) * (drawn ? Number(cs.fillOpacity) : 1)];
    const ctm = drawn ? el.closest('text').getScreenCTM() : null;
    const size = parseFloat(cs.fontSize) * (ctm ? Math.hypot(ctm.a, ctm.b) : 1);
    const weight = Number(cs.fontWeight) || 400;
    // Text painted by its background (a gradient clipped to the glyphs) has no colour of
    // its own to measure.
    if (m[3] * alpha < 0.05) continue;
    out.push({
      text: text.slice(0, 24),
      drawn,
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

// Every visible text of the page with the ratio it has on its background and the one it
// needs (4.5:1, 3:1 when large).
export async function textContrast(page) {
  const texts = await page.evaluate(visibleTexts);
  const style = await page.addStyleTag({
    content:
      '*, *::before, *::after, *::placeholder { color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; caret-color: transparent !important; } ' +
      'svg text, svg tspan { fill: transparent !important; stroke: transparent !important; }',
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
  const measured = [];
  texts.forEach((t, k) => {
    const ratios = samples[k]
      .map((b) => contrast(t.color.map((c, i) => c * t.alpha + b[i] * (1 - t.alpha)), b))
      .sort((a, b) => a - b);
    if (!ratios.length) return;
    // The tenth percentile: a stray pixel of a border or an icon beside the text does not count.
    measured.push({ text: t.text, drawn: t.drawn, ratio: ratios[Math.floor(ratios.length * 0.1)], need: t.large ? 3 : 4.5 });
  });
  return measured;
}

// The texts of the page under the ratio they need, as lines naming `view`, the text and its
// ratio.
export async function lowContrast(page, view) {
  return (await textContrast(page)).filter((t) => t.ratio < t.need).map((t) => `${view}: "${t.text}" ${t.ratio.toFixed(2)} < ${t.need}`);
}

// Where the edges of the page's text fields and switches are, as pairs of an edge pixel (one
// of a few candidates: a 1 px border may fall between two) and a pixel of what surrounds it:
// a field's border at the middle of each side, a switch's track beside its thumb (which
// sits at the end the switch is turned to) and outside the track's end.
function edgeSpots() {
  const out = [];
  const controls = document.querySelectorAll('input:not([type="range"], [type="checkbox"], [type="radio"], [type="hidden"]), textarea, select, [role="switch"]');
  for (const el of controls) {
    if (el.closest('[inert]') || el.disabled || !el.checkVisibility({ visibilityProperty: true, opacityProperty: true })) continue;
    const r = el.getBoundingClientRect();
    if (r.width < 12 || r.height < 12 || r.top < 4 || r.left < 4 || r.bottom > innerHeight - 4 || r.right > innerWidth - 4) continue;
    const name = (el.getAttribute('aria-label') || el.getAttribute('placeholder') || el.closest('label')?.textContent.trim() || el.tagName.toLowerCase()).slice(0, 20);
    const [l, t, rt, b] = [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.right) - 1, Math.ceil(r.bottom) - 1];
    const x = Math.round(r.left + r.width / 2);
    const y = Math.round(r.top + r.height / 2);
    if (el.matches('[role="switch"]')) {
      const on = el.getAttribute('aria-checked') === 'true';
      out.push({ name, kind: 'switch', pairs: [on ? { edge: [[l + 4, y]], around: [l - 3, y] } : { edge: [[rt - 4, y]], around: [rt + 3, y] }] });
      continue;
    }
    out.push({
      name,
      kind: el.tagName.toLowerCase(),
      pairs: [
        { edge: [[l, y], [l + 1, y]], around: [l - 3, y] },
        { edge: [[rt, y], [rt - 1, y]], around: [rt + 3, y] },
        { edge: [[x, t], [x, t + 1]], around: [x, t - 3] },
        { edge: [[x, b], [x, b - 1]], around: [x, b + 3] },
      ],
    });
  }
  return out;
}

// The colours of a PNG at the given page points, decoded by the page itself.
async function pixelsAt({ png, points }) {
  const img = new Image();
  img.src = 'data:image/png;base64,' + png;
  await img.decode();
  const c = Object.assign(document.createElement('canvas'), { width: img.width, height: img.height });
  const g = c.getContext('2d', { willReadFrequently: true });
  g.drawImage(img, 0, 0);
  const scale = img.width / innerWidth;
  return points.map(([x, y]) => [...g.getImageData(Math.floor(x * scale), Math.floor(y * scale), 1, 1).data.slice(0, 3)]);
}

// The edges of the page's text fields and switches whose contrast with their surroundings is
// under 3:1 (the side that stands out least counts), as lines naming `view`, the control and
// its ratio.
export async function lowEdges(page, view) {
  const spots = await page.evaluate(edgeSpots);
  const points = spots.flatMap((s) => s.pairs.flatMap((p) => [...p.edge, p.around]));
  const shot = await page.screenshot({ type: 'png' });
  const colours = await page.evaluate(pixelsAt, { png: shot.toString('base64'), points });
  let k = 0;
  const bad = [];
  for (const s of spots) {
    let ratio = Infinity;
    for (const p of s.pairs) {
      const edge = p.edge.map(() => colours[k++]);
      const around = colours[k++];
      ratio = Math.min(ratio, Math.max(...edge.map((e) => contrast(e, around))));
    }
    if (ratio < 3) bad.push(`${view}: ${s.kind} "${s.name}" ${ratio.toFixed(2)} < 3`);
  }
  return { bad, kinds: spots.map((s) => s.kind) };
}
