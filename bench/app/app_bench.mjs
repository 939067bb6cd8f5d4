// Front-end benchmark: the built bundle's size (raw and gzip), the first load's share of it
// (brotli, as the engine stores it: the scripts and style sheet the page names; 160,000 bytes
// at most) and, in chromium against the built engine, the bytes a first load takes over the wire and the time from navigation to
// the first project card on the workshop, with a cold cache and a warm one.
//
//   node bench/app/app_bench.mjs [loads]      (KR_BIN names the engine, else the build folder)
//
// Each cold load uses a fresh browser context, so nothing is cached; the warm load follows it
// in the same context.

import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { Browser, Engine, skipReason } from '../../app/e2e/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(here, '../../app/dist');
const loads = Number(process.argv[2]) || 7;

const kb = (n) => (n / 1024).toFixed(1) + ' KiB';
let raw = 0;
let gz = 0;
for (const f of fs.readdirSync(path.join(dist, 'assets'))) {
  const body = fs.readFileSync(path.join(dist, 'assets', f));
  const z = zlib.gzipSync(body, { level: 9 }).length;
  raw += body.length;
  gz += z;
  console.log(`bundle ${f}: ${kb(body.length)}, gzip ${kb(z)}`);
}
console.log(`bundle total: ${kb(raw)}, gzip ${kb(gz)}`);

// What the page itself names (its module, the modules it preloads, its style sheet) comes
// before the first render; the views' chunks and the animation features come later.
const FIRST_LOAD_BUDGET = 160_000;
const named = [...fs.readFileSync(path.join(dist, 'index.html'), 'utf8').matchAll(/(?:src|href)="\/(assets\/[^"]+)"/g)].map((m) => m[1]);
const brotli = (body) =>
  zlib.brotliCompressSync(body, {
    params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11, [zlib.constants.BROTLI_PARAM_LGWIN]: 24, [zlib.constants.BROTLI_PARAM_SIZE_HINT]: body.length },
  }).length;
const first = named.reduce((n, f) => n + brotli(fs.readFileSync(path.join(dist, f))), 0);
console.log(`first load (brotli, ${named.join(' ')}): ${first} bytes of ${FIRST_LOAD_BUDGET}${first > FIRST_LOAD_BUDGET ? ' — over budget' : ''}`);

const why = skipReason();
if (why) {
  console.log(why);
  process.exit(0);
}

const engine = await new Engine({ name: 'bench' }).start();
const browser = await new Browser().start({ fresh: true });
try {
  for (let i = 0; i < 3; i++) {
    await engine.api('POST', '/api/projects', { title: `基准剧 ${i + 1}`, brief: '一句创意', start: false });
  }
  const inPage = [];
  const outside = [];
  const warmPage = [];
  const warmOutside = [];
  const sent = [];
  const warmSent = [];
  // What the page took over the wire: the document and every resource (headers included).
  const wire = (page) =>
    page.evaluate(() =>
      [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')].reduce(
        (n, e) => n + (e.transferSize || 0),
        0,
      ),
    );
  for (let i = 0; i < loads; i++) {
    const context = await browser.newContext();
    // The page notes, on its own clock (0 = navigation start), when the first card is added.
    await context.addInitScript(() => {
      new MutationObserver((_, obs) => {
        if (document.querySelector('main a[href^="/p/"]')) {
          window.__krCardAt = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    const page = await context.newPage();
    const t0 = Date.now();
    await page.goto(engine.url + '/');
    await page.locator('main a[href^="/p/"]').first().waitFor();
    outside.push(Date.now() - t0);
    inPage.push(await page.evaluate(() => window.__krCardAt));
    sent.push(await wire(page));
    const t1 = Date.now();
    await page.goto(engine.url + '/');
    await page.locator('main a[href^="/p/"]').first().waitFor();
    warmOutside.push(Date.now() - t1);
    warmPage.push(await page.evaluate(() => window.__krCardAt));
    warmSent.push(await wire(page));
    await context.close();
  }
  const report = (what, times) => {
    times.sort((a, b) => a - b);
    const median = times[Math.floor(times.length / 2)];
    const f = (ms) => Math.round(ms) + ' ms';
    console.log(`${what}: median ${f(median)}, min ${f(times[0])}, max ${f(times.at(-1))} over ${loads} loads`);
  };
  const bytes = (what, list) => {
    list.sort((a, b) => a - b);
    console.log(`${what}: median ${kb(list[Math.floor(list.length / 2)])} over ${loads} loads`);
  };
  bytes('first load over the wire, cold cache', sent);
  bytes('first load over the wire, warm cache', warmSent);
  report('navigation → first project card, cold (page clock)', inPage);
  report('navigation → first project card, cold (seen by the driver)', outside);
  report('navigation → first project card, warm (page clock)', warmPage);
  report('navigation → first project card, warm (seen by the driver)', warmOutside);
} finally {
  await browser.dispose();
  await engine.dispose();
}
