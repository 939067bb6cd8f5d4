// What the eye gets whatever lies behind, and what moves: each dialog's text over a light
// page, the edges of text fields and switches, the drawings' labels, the script studio's rows
// at 320 px, a user who asks for less motion (the animatic stands still, no CSS loop runs),
// the animatic's pause, and the comparison slider by keyboard. One engine in mock mode with a
// four-episode project whose first episode is cut, and the fake gateway for the recharge
// dialog.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Browser, cutFirstEpisode, Engine, Gateway, RUN_WAIT_MS, settle as settleOn, skipReason, until } from './harness.mjs';
import { lowContrast, lowEdges, textContrast } from './contrast.mjs';

const skip = skipReason() || false;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const SIZES = [
  { width: 1440, height: 900 },
  { width: 390, height: 844 },
];

// Behind every dialog, the brightest page there could be: white everywhere, no pictures.
const LIGHT_PAGE = 'html, body, #root, #root * { background: #fff !important; } #root img, #root video, #root svg { visibility: hidden !important; }';

describe('text, edges and motion in the browser', { skip }, () => {
  let engine;
  let gateway;
  let browser;
  let page;
  let pid;
  let other;

  const settle = () => settleOn(page);
  const snap = (id = pid) => engine.api('GET', `/api/projects/${id}`);

  // The window as tall as the page, or as the newest dialog's whole panel, so nothing to be
  // measured is below the fold; the resting look (no hover, no focus).
  async function wholeView(size) {
    await page.mouse.move(0, 0);
    await page.evaluate(() => document.activeElement?.blur?.());
    const tall = await page.evaluate(() => {
      const d = [...document.querySelectorAll('[role="dialog"]')].pop();
      return d ? Math.ceil(d.scrollHeight / 0.9) + 40 : document.documentElement.scrollHeight;
    });
    await page.setViewportSize({ width: size.width, height: Math.max(size.height, Math.min(tall, 6000)) });
    await settle();
  }

  before(async () => {
    gateway = await new Gateway({}).start();
    engine = await new Engine({ name: 'look' }).start();
    pid = (
      await engine.api('POST', '/api/projects', {
        title: '夜雨归舟',
        brief: '落魄画师在雨夜捡到一枚会说话的玉佩，从此卷入一场三十年前的旧案',
        // Four episodes: the second is a paywall point; the first is made, at the gate first.
        episodes: 4,
        auto_episodes: false,
        ep_seconds: 30,
        tier: 'draft',
        mode: 'test',
        concurrency: 1,
        previz_gate: true,
        start: true,
      })
    ).id;
    // A second project, started under a held model call where a test needs a running one.
    other = (await engine.api('POST', '/api/projects', { title: '在跑', brief: '一句创意', episodes: 1, start: false })).id;
    browser = await new Browser().start();
    page = browser.page;
    await cutFirstEpisode(engine, pid);
  });

  after(async () => {
    await browser?.dispose();
    engine?.release();
    await engine?.dispose();
    await gateway?.dispose();
  });

  // Opens each dialog, puts the light page behind it and measures its text.
  async function dialogsOverLightPage(dialogs, sizes) {
    const bad = [];
    for (const size of sizes) {
      await page.setViewportSize(size);
      for (const [name, url, open, phoneOnly] of dialogs) {
        if (phoneOnly && size.width >= 768) continue;
        await page.goto(engine.url + url);
        await page.locator('main').first().waitFor();
        await open();
        const dialog = page.getByRole('dialog');
        await dialog.waitFor();
        const light = await page.addStyleTag({ content: LIGHT_PAGE });
        await wholeView(size);
        bad.push(...(await lowContrast(page, `${size.width} ${name} over a light page`)));
        await light.evaluate((el) => el.remove());
        await page.setViewportSize(size);
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'hidden' });
      }
    }
    await page.setViewportSize(SIZES[0]);
    return bad;
  }

  const shot = async () => {
    await page.locator('[data-shot]').first().click();
    await page.getByRole('dialog').getByText('重拍诊断：勾选看到的问题，只改负责的那一层').waitFor();
  };
  const shotView = (label) => async () => {
    await shot();
    await page.getByRole('dialog').getByRole('button', { name: label, exact: true }).click();
  };

  it("each dialog's text holds its contrast over a light page, at 1440 and 390 wide", async () => {
    const bad = await dialogsOverLightPage(
      [
        ['shot dialog', `/p/${pid}/ep/1`, shot],
        ['shot dialog line art', `/p/${pid}/ep/1`, shotView('线稿')],
        ['shot dialog video', `/p/${pid}/ep/1`, shotView('视频')],
        ['shot dialog edit form', `/p/${pid}/ep/1`, shotView('编辑镜头')],
        ['hall video dialog', `/p/${pid}`, async () => page.getByRole('button', { name: '播放成片' }).last().click()],
        ['season dialog', `/p/${pid}`, async () => page.getByRole('button', { name: '孵化整季' }).first().click()],
        ['radar hit dialog', '/radar', async () => page.locator('main [data-hit]').first().click()],
        ['navigation drawer', '/', async () => page.getByRole('button', { name: '菜单' }).click(), true],
      ],
      SIZES,
    );
    assert.deepEqual(bad, [], 'dialog texts under the contrast they need');
  });

  it("the drawings' labels are measured, and read at 4.5:1", async () => {
    await page.setViewportSize(SIZES[0]);
    await page.goto(`${engine.url}/p/${pid}/script`);
    await page.locator('main').getByText('第一季爆点曲线').first().waitFor();
    await wholeView(SIZES[0]);
    const texts = await textContrast(page);
    const labels = new Set(texts.filter((t) => t.drawn).map((t) => t.text));
    for (const l of ['+5', '0', '-5', 'EP01']) assert.ok(labels.has(l), `the curve's label "${l}" is measured: ${[...labels].join(' ')}`);
    assert.deepEqual(
      texts.filter((t) => t.ratio < t.need).map((t) => `"${t.text}" ${t.ratio.toFixed(2)} < ${t.need}`),
      [],
      'script studio texts under the contrast they need',
    );
  });

  it("text fields' borders and switches' tracks stand out 3:1 from their surroundings", async () => {
    const places = [
      ['wizard', '/new', async () => page.getByText('一句话创意').waitFor()],
      [
        'wizard step 3',
        '/new',
        async () => {
          for (const mark of ['借结构，不借故事。', '孵化模式']) {
            await page.getByRole('button', { name: '下一步' }).click();
            await page.getByText(mark).first().waitFor();
          }
        },
      ],
      ['radar', '/radar', async () => page.getByText('采集爆款 · AI 拆解入库').waitFor()],
      ['settings', '/settings', async () => page.getByText('Orvane 连接').first().waitFor()],
      ['models', '/models', async () => page.getByText('视频路由矩阵').first().waitFor()],
      ['hall', `/p/${pid}`, async () => page.getByRole('switch', { name: /排期/ }).first().waitFor()],
      [
        'season dialog',
        `/p/${pid}`,
        async () => {
          await page.getByRole('button', { name: '孵化整季' }).first().click();
          await page.getByRole('dialog').getByRole('switch').waitFor();
        },
      ],
      ['shot dialog edit form', `/p/${pid}/ep/1`, shotView('编辑镜头')],
    ];
    const bad = [];
    const seen = [];
    for (const [name, url, ready] of places) {
      await page.setViewportSize(SIZES[0]);
      await page.goto(engine.url + url);
      await page.locator('main').first().waitFor();
      await ready();
      await wholeView(SIZES[0]);
      const found = await lowEdges(page, name);
      bad.push(...found.bad);
      seen.push(...found.kinds.map((k) => `${name}: ${k}`));
    }
    await page.setViewportSize(SIZES[0]);
    for (const want of ['wizard: textarea', 'wizard: input', 'wizard step 3: switch', 'hall: switch', 'models: select', 'shot dialog edit form: input']) {
      assert.ok(seen.includes(want), `measured ${want}: ${seen.join(', ')}`);
    }
    assert.deepEqual(bad, [], 'edges under 3:1 against their surroundings');
  });

  it("at 320 px the script studio's paywall badges sit beside or below their titles, never over or into them", async () => {
    await page.setViewportSize({ width: 320, height: 640 });
    try {
      await page.goto(`${engine.url}/p/${pid}/script`);
      await page.locator('main').getByText('第一季爆点曲线').first().waitFor();
      await settle();
      const rows = await page.evaluate(() =>
        [...document.querySelectorAll('main button[aria-expanded]')].flatMap((row) => {
          const badge = [...row.querySelectorAll('span')].find((s) => s.textContent === '付费卡点');
          if (!badge) return [];
          const name = badge.previousElementSibling;
          const title = name.getBoundingClientRect();
          const b = badge.getBoundingClientRect();
          const r = row.getBoundingClientRect();
          const overlap = Math.max(0, Math.min(title.right, b.right) - Math.max(title.left, b.left)) * Math.max(0, Math.min(title.bottom, b.bottom) - Math.max(title.top, b.top));
          // The title as wide as it is, or as the column where it sits: not squeezed by the badge.
          const room = Math.min(name.scrollWidth, name.parentElement.getBoundingClientRect().width);
          return [{ row: row.textContent.slice(0, 4), overlap, squeezed: title.width + 1 < room, inside: b.left >= r.left && b.right <= r.right + 0.5 }];
        }),
      );
      assert.ok(rows.some((r) => r.row === 'EP02'), `EP02 carries the badge: ${JSON.stringify(rows)}`);
      for (const r of rows) {
        assert.equal(r.overlap, 0, `${r.row}: the badge lies over the title`);
        assert.ok(!r.squeezed && r.inside, `${r.row}: title and badge each have their room in the row: ${JSON.stringify(r)}`);
      }
    } finally {
      await page.setViewportSize(SIZES[0]);
    }
  });

  // The CSS animations that loop and run now.
  const loops = () =>
    page.evaluate(() =>
      document
        .getAnimations()
        .filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().iterations === Infinity)
        .map((a) => a.animationName || a.id || 'animation'),
    );
  // The animatic's player (around its pause button) and the tag of the frame it shows.
  const player = () => page.getByRole('button', { name: /^(暂停|播放)预演$/ }).locator('..');
  const frameTag = () => player().locator(':scope > span').first().innerText();
  const changesWithin = async (ms) => {
    const from = await frameTag();
    const deadline = Date.now() + ms;
    while (Date.now() < deadline) {
      if ((await frameTag()) !== from) return true;
      await sleep(150);
    }
    return false;
  };

  it('the animatic plays and pauses, and asked for less motion it stands still and nothing loops', async () => {
    const frames = (await snap()).shots.filter((s) => s.keyframe || s.lineart).length;
    assert.ok(frames > 1, 'the animatic has frames to move between');
    await page.goto(`${engine.url}/p/${pid}/ep/1`);
    await page.getByRole('button', { name: '暂停预演' }).waitFor();
    assert.ok(await changesWithin(6000), 'the animatic moves to its next frame by itself');
    await page.getByRole('button', { name: '暂停预演' }).click();
    await page.getByRole('button', { name: '播放预演' }).waitFor();
    assert.equal(await changesWithin(5000), false, 'paused, the animatic keeps its frame');

    // A project that runs, under a held model call: its card carries the rotating border.
    engine.hold();
    try {
      await engine.api('POST', `/api/projects/${other}/run`);
      await until(async () => (await snap(other)).running, 'the second project to run', 30_000);
      await page.goto(engine.url + '/');
      await page.locator(`main a[href="/p/${other}"]`).waitFor();
      await settle();
      assert.notDeepEqual(await loops(), [], 'something loops while a project runs');

      await page.emulateMedia({ reducedMotion: 'reduce' });
      await settle();
      assert.deepEqual(await loops(), [], 'asked for less motion, nothing loops');

      await page.goto(`${engine.url}/p/${pid}/ep/1`);
      await page.getByRole('button', { name: '播放预演' }).waitFor();
      assert.equal(await changesWithin(5000), false, 'asked for less motion, the animatic keeps its first frame');
      assert.deepEqual(await loops(), [], 'no loop on the desk');
      await page.getByRole('button', { name: '播放预演' }).click();
      assert.ok(await changesWithin(6000), 'played by the user, it moves on');
    } finally {
      await page.emulateMedia({ reducedMotion: null });
      await engine.api('POST', `/api/projects/${other}/pause`).catch(() => {});
      engine.release();
    }
    await until(async () => !(await snap(other)).running, 'the second project to stop', RUN_WAIT_MS);
  });

  it('the line-art and colour slider has a name and follows the arrow keys', async () => {
    await page.goto(`${engine.url}/p/${pid}/ep/1`);
    await page.locator('[data-shot]').first().click();
    const slider = page.getByRole('dialog').getByRole('slider', { name: '线稿 ↔ 上色' });
    await slider.focus();
    const at = async () => ({
      value: Number(await slider.getAttribute('aria-valuenow')),
      line: await slider.evaluate((el) => el.querySelector('.bg-white\\/80').style.left),
    });
    assert.deepEqual(await at(), { value: 52, line: '52%' });
    for (const [key, want] of [
      ['ArrowRight', 57],
      ['ArrowLeft', 52],
      ['ArrowLeft', 47],
      ['ArrowDown', 42],
      ['ArrowUp', 47],
      ['PageDown', 22],
      ['Home', 0],
      ['ArrowLeft', 0],
      ['End', 100],
      ['ArrowRight', 100],
      ['PageDown', 75],
    ]) {
      await page.keyboard.press(key);
      assert.deepEqual(await at(), { value: want, line: want + '%' }, `after ${key}`);
    }
    await page.keyboard.press('Escape');
    await page.goto(`${engine.url}/p/${pid}/art`);
    await page.getByRole('slider', { name: '线稿 ↔ 设定图' }).first().waitFor();
    assert.deepEqual(browser.pageErrors, []);
  });

  // Last: it gives the engine a gateway key.
  it("the recharge dialog's text holds its contrast over a light page", async () => {
    await engine.api('PUT', '/api/settings', { base_url: gateway.baseURL, api_key: 'test-key' });
    try {
      const open = async () => {
        const pill = page.locator('header').getByRole('button', { name: /余额/ });
        await until(async () => /余额 ¥100\.00/.test(await pill.innerText()), 'the balance pill to show the gateway balance', 30_000);
        await pill.click();
        await page.getByRole('dialog').getByText('到账 ¥55').waitFor();
      };
      const bad = await dialogsOverLightPage([['recharge dialog', '/settings', open]], SIZES);
      assert.deepEqual(bad, [], 'dialog texts under the contrast they need');
    } finally {
      await engine.api('PUT', '/api/settings', { base_url: '', api_key: '' }).catch(() => {});
    }
  });
});
