// Front-end benchmark: the built bundle's size (raw and gzip) and, in chromium against the
// built engine, the time from navigation to the first project card on the workshop.
//
//   node bench/app/app_bench.mjs [loads]      (KR_BIN names the engine, else the build folder)
//
// Each load uses a fresh browser context, so nothing is cached between loads.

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
    await context.close();
  }
  const report = (what, times) => {
    times.sort((a, b) => a - b);
    const median = times[Math.floor(times.length / 2)];
    const f = (ms) => Math.round(ms) + ' ms';
    console.log(`${what}: median ${f(median)}, min ${f(times[0])}, max ${f(times.at(-1))} over ${loads} loads`);
  };
  report('navigation → first project card (page clock)', inPage);
  report('navigation → first project card (seen by the driver)', outside);
} finally {
  await browser.dispose();
  await engine.dispose();
}
