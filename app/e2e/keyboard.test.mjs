// What a keyboard does to the paid and destructive actions: a held Enter (repeated key-downs)
// sends one request, focus never falls to the page after an action took its control away,
// Tab and Shift+Tab reach every control of every dialog, text can be read on its rendered
// background, and nothing scrolls sideways on a 320 px screen. One engine in mock mode whose
// simulated model calls the test holds and releases.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Browser, Engine, RUN_WAIT_MS, skipReason, UI_WAIT_MS, until } from './harness.mjs';
import { lowContrast } from './contrast.mjs';

const skip = skipReason() || false;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const BRIEF = {
  title: '夜雨归舟',
  brief: '落魄画师在雨夜捡到一枚会说话的玉佩，从此卷入一场三十年前的旧案',
  genre: '悬疑',
  style: '国漫厚涂',
  aspect: '9:16',
  language: '普通话',
  episodes: 1,
  auto_episodes: false,
  ep_seconds: 30,
  tier: 'draft',
  mode: 'test',
  concurrency: 1,
  hit_ids: [],
  previz_gate: true,
  subtitles: true,
  start: false,
};

describe('the keyboard on paid actions, dialogs and text in the browser', { skip }, () => {
  let engine;
  let browser;
  let page;
  let pid;
  const sent = [];

  const settle = () => page.evaluate(() => new Promise((r) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(r)), 450)));
  const snap = () => engine.api('GET', `/api/projects/${pid}`);
  const idle = () => until(async () => !(await snap()).running, 'the project to stop running', RUN_WAIT_MS);
  const count = (method, re) => sent.filter((r) => r.method === method && re.test(r.path)).length;
  const focusOnBody = () => page.evaluate(() => !document.activeElement || document.activeElement === document.body);

  // Enter held down: key-downs 33 ms apart, as a held key repeats, until the first request
  // of the kind has been answered and fifteen more repeats have gone (so the action has
  // ended and the control is back while the key is still down), then the key-up; returns how
  // many requests of the kind went out meanwhile and in the second after.
  async function holdEnter(target, method, re) {
    await target.focus();
    const from = count(method, re);
    let answered = false;
    const seen = (r) => r.request().method() === method && re.test(new URL(r.url()).pathname) && (answered = true);
    page.on('response', seen);
    try {
      for (let i = 0, after = 0; i < 300 && after < 15; i++) {
        await page.keyboard.down('Enter');
        await sleep(33);
        if (answered) after++;
      }
    } finally {
      await page.keyboard.up('Enter');
      page.off('response', seen);
    }
    await sleep(1000);
    return count(method, re) - from;
  }

  before(async () => {
    engine = await new Engine({ name: 'keyboard' }).start();
    pid = (await engine.api('POST', '/api/projects', BRIEF)).id;
    browser = await new Browser().start();
    page = browser.page;
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith('/api/') && r.method() !== 'GET') sent.push({ method: r.method(), path: u.pathname });
    });
    // Every confirmation the page asks for is accepted, as the user would.
    page.on('dialog', (d) => d.accept().catch(() => {}));
  });

  after(async () => {
    await browser?.dispose();
    engine?.release();
    await engine?.dispose();
  });

  it('a held Enter on the wizard start creates one project and lands focus on the project', async () => {
    engine.hold();
    await page.goto(engine.url + '/new');
    await page.getByText('一句话创意').waitFor();
    await page.locator('textarea').first().fill('独居女孩深夜发现门缝下塞进一张纸条');
    for (const mark of ['借结构，不借故事。', '孵化模式']) {
      await page.getByRole('button', { name: '下一步' }).click();
      await page.getByText(mark).first().waitFor();
    }
    const start = page.getByRole('button', { name: '开始孵化' }).first();
    assert.equal(await holdEnter(start, 'POST', /^\/api\/projects$/), 1, 'one create');
    await page.waitForURL(/\/p\//);
    await page.getByText('% 总进度').waitFor();
    await settle();
    assert.equal(await focusOnBody(), false, 'focus is on the opened project, not the page');
    const made = decodeURIComponent(new URL(page.url()).pathname.split('/')[2]);
    await engine.api('POST', `/api/projects/${made}/pause`).catch(() => {});
    engine.release();
  });

  it("a held Enter on the project's start starts it once, and on the gate's approve approves once", async () => {
    engine.hold();
    await page.goto(`${engine.url}/p/${pid}`);
    const start = page.getByRole('button', { name: '开始孵化' });
    assert.equal(await holdEnter(start, 'POST', /\/run$/), 1, 'one run');
    assert.equal(count('POST', /\/pause$/), 0, 'no pause');
    engine.release();
    const ep = await until(async () => {
      const s = await snap();
      return !s.running && s.episodes.find((e) => e.status === 'previz');
    }, 'EP01 at the previz gate');

    engine.hold();
    await page.goto(`${engine.url}/p/${pid}/ep/${ep.num}`);
    const approve = page.getByRole('button', { name: '确认预演，开拍' });
    assert.equal(await holdEnter(approve, 'POST', /\/approve$/), 1, 'one approve');
    await approve.waitFor({ state: 'detached' });
    await settle();
    assert.equal(await focusOnBody(), false, 'focus went to the episode, not the page');
    engine.release();
    await until(async () => {
      const s = await snap();
      const e = s.episodes.find((x) => x.id === ep.id);
      return !s.running && e.final && e;
    }, 'EP01 to be cut', RUN_WAIT_MS);
  });

  it('a held Enter on each redo of a shot and an episode sends one request', async () => {
    const shotDialog = async () => {
      await page.locator('[data-shot]').first().click();
      const d = page.getByRole('dialog');
      await d.getByText('重拍诊断：勾选看到的问题，只改负责的那一层').waitFor();
      return d;
    };
    const cases = [
      ['重做视频', /^\/api\/shots\/[^/]+\/regenerate$/, async () => (await shotDialog()).getByRole('button', { name: '重做视频', exact: true })],
      [
        '按诊断重拍',
        /^\/api\/shots\/[^/]+\/regenerate$/,
        async () => {
          const d = await shotDialog();
          await d.locator('section').filter({ hasText: '重拍诊断' }).locator('button[title]').first().click();
          return d.getByRole('button', { name: /^按诊断重拍/ });
        },
      ],
      ['重新合成', /\/rerun$/, async () => page.getByRole('button', { name: '重新合成' })],
    ];
    for (const [name, re, find] of cases) await heldOnce(name, re, find);
  });

  // Holds Enter on the button `find` gives on the episode's desk, expects one request, and
  // lets the run it started end (or pauses it, with `pause`).
  async function heldOnce(name, re, find, pause = false) {
    await page.goto(`${engine.url}/p/${pid}/ep/1`);
    await page.locator('[data-shot]').first().waitFor();
    const button = await find();
    await until(async () => !(await button.isDisabled()), `"${name}" to be enabled`, UI_WAIT_MS);
    engine.hold();
    assert.equal(await holdEnter(button, 'POST', re), 1, `one request for "${name}"`);
    if (pause) await engine.api('POST', `/api/projects/${pid}/pause`).catch(() => {});
    engine.release();
    await idle();
  }

  it("a held Enter or a double click on a workshop card's delete deletes once, and focus stays on the cards", async () => {
    const extra = [];
    for (let i = 0; i < 2; i++) extra.push((await engine.api('POST', '/api/projects', { ...BRIEF, title: '删除' + i })).id);
    await page.goto(engine.url + '/');
    const link = (id) => page.locator(`main a[href="/p/${id}"]`);
    const del = (id) => link(id).locator('..').getByRole('button', { name: '删除' });
    await del(extra[0]).waitFor({ state: 'attached' });
    assert.equal(await holdEnter(del(extra[0]), 'DELETE', /^\/api\/projects\//), 1, 'one delete on a held Enter');
    await link(extra[0]).waitFor({ state: 'detached' });
    await settle();
    assert.equal(await focusOnBody(), false, 'focus went to a card, not the page');

    const from = count('DELETE', /^\/api\/projects\//);
    await del(extra[1]).dblclick({ force: true });
    await link(extra[1]).waitFor({ state: 'detached' });
    await sleep(500);
    assert.equal(count('DELETE', /^\/api\/projects\//) - from, 1, 'one delete on a double click');
  });

  // Tabs through the open dialog one way and returns the stops it made, as indexes into the
  // dialog's own list of focusable elements in page order ('out' for a stop outside it).
  async function tabStops(shift) {
    const total = await page.evaluate(() => {
      const d = [...document.querySelectorAll('[role="dialog"]')].pop();
      const all = [...d.querySelectorAll('*')].filter(
        (e) => (e.tabIndex >= 0 || e.matches('video[controls]')) && !e.matches('option') && !e.disabled && e.checkVisibility({ visibilityProperty: true }),
      );
      all.forEach((e, i) => e.setAttribute('data-kr-stop', String(i)));
      d.focus();
      return all.length;
    });
    const stops = [];
    for (let i = 0; i < total * 2 + 16; i++) {
      await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
      stops.push(
        await page.evaluate(() => {
          const a = document.activeElement;
          const d = [...document.querySelectorAll('[role="dialog"]')].pop();
          if (!a || !d.contains(a)) return 'out';
          return Number(a.closest('[data-kr-stop]')?.getAttribute('data-kr-stop') ?? -1);
        }),
      );
    }
    return { total, stops };
  }

  // Every control reached both ways, in page order, and never a stop outside the dialog.
  async function assertCycle(name) {
    for (const shift of [false, true]) {
      const { total, stops } = await tabStops(shift);
      const where = `${name} (${shift ? 'Shift+Tab' : 'Tab'})`;
      assert.ok(!stops.includes('out'), `${where}: focus left the dialog: ${stops.join(' ')}`);
      const seen = new Set(stops.filter((s) => s >= 0));
      const missed = [...Array(total).keys()].filter((i) => !seen.has(i));
      assert.deepEqual(missed, [], `${where}: controls never reached of ${total}: ${stops.join(' ')}`);
      // Consecutive stops on one element (a video's own controls) count once.
      const order = stops.filter((s, i) => s >= 0 && s !== stops[i - 1]);
      for (let i = 1; i < order.length; i++) {
        const step = shift ? order[i - 1] - order[i] : order[i] - order[i - 1];
        assert.ok(step === 1 || step === 1 - total, `${where}: ${order[i - 1]} → ${order[i]} is out of page order: ${order.join(' ')}`);
      }
    }
  }

  it('Tab and Shift+Tab reach every control of each dialog in page order, and Escape closes it from a video', async () => {
    await idle();
    const dialogs = [
      ['shot dialog', `/p/${pid}/ep/1`, async () => page.locator('[data-shot]').first().click()],
      [
        'shot dialog edit form',
        `/p/${pid}/ep/1`,
        async () => {
          await page.locator('[data-shot]').first().click();
          await page.getByRole('dialog').getByRole('button', { name: '编辑镜头' }).click();
          await page.getByRole('dialog').getByRole('button', { name: '仅保存' }).waitFor();
        },
      ],
      [
        'shot dialog video view',
        `/p/${pid}/ep/1`,
        async () => {
          await page.locator('[data-shot]').first().click();
          await page.getByRole('dialog').getByRole('button', { name: '视频', exact: true }).click();
          await page.getByRole('dialog').locator('video').waitFor();
        },
      ],
      [
        'hall video dialog',
        `/p/${pid}`,
        async () => {
          await page.getByRole('button', { name: '播放成片' }).last().click();
          await page.getByRole('dialog').locator('video').waitFor();
        },
      ],
      ['radar hit dialog', '/radar', async () => page.locator('main [data-hit]').first().click()],
    ];
    for (const [name, url, open] of dialogs) {
      await page.goto(engine.url + url);
      await page.locator('main').first().waitFor();
      await open();
      await page.getByRole('dialog').waitFor();
      await settle();
      await assertCycle(name);
      const video = page.getByRole('dialog').locator('video');
      if (await video.count()) {
        // Into the clip's own controls, then Escape.
        await video.focus();
        await page.keyboard.press('Tab');
      }
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').waitFor({ state: 'hidden' });
    }

    await page.setViewportSize({ width: 390, height: 844 });
    try {
      await page.goto(engine.url + '/');
      await page.getByRole('button', { name: '菜单' }).click();
      await page.getByRole('dialog').waitFor();
      await settle();
      await assertCycle('navigation drawer');
      await page.keyboard.press('Escape');
    } finally {
      await page.setViewportSize({ width: 1440, height: 900 });
    }
  });

  it('"仅保存" keeps focus in the shot dialog, and the hall\'s play overlay shows when focused', async () => {
    await idle();
    await page.goto(`${engine.url}/p/${pid}/ep/1`);
    await page.locator('[data-shot]').first().click();
    const d = page.getByRole('dialog');
    await d.getByRole('button', { name: '编辑镜头' }).click();
    const save = d.getByRole('button', { name: '仅保存' });
    await save.focus();
    await page.keyboard.press('Enter');
    await save.waitFor({ state: 'detached' });
    await settle();
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')), true, 'focus stays in the dialog');
    await page.keyboard.press('Escape');

    await page.goto(`${engine.url}/p/${pid}`);
    const overlay = page.locator('button[title="播放成片"]').first();
    await overlay.focus();
    await until(async () => Number(await overlay.evaluate((el) => getComputedStyle(el).opacity)) === 1, 'the focused overlay to show', 5_000);
  });

  it('every visible text on each view measures at least 4.5:1 on its rendered background (3:1 when large)', async () => {
    await idle();
    const views = [
      ['workshop', '/', '我的剧场'],
      ['wizard', '/new', '一句话创意'],
      ['radar', '/radar', '采集爆款 · AI 拆解入库'],
      ['models', '/models', '视频路由矩阵'],
      ['settings', '/settings', 'Orvane 连接'],
      ['hall', `/p/${pid}`, '剧集卵舱'],
      ['script studio', `/p/${pid}/script`, '第一季爆点曲线'],
      ['art department', `/p/${pid}/art`, '角色设定'],
      ['storyboard', `/p/${pid}/ep/1`, '镜头'],
      ['shot dialog', `/p/${pid}/ep/1`, '镜头', async () => page.locator('[data-shot]').first().click()],
      ['ledger', `/p/${pid}/ledger`, '调用明细'],
    ];
    const bad = [];
    for (const size of [
      { width: 1440, height: 900 },
      { width: 390, height: 844 },
    ]) {
      await page.setViewportSize(size);
      for (const [name, url, text, open] of views) {
        await page.goto(engine.url + url);
        await page.locator('main').getByText(text).first().waitFor();
        if (open) {
          await open();
          await page.getByRole('dialog').waitFor();
        }
        // What is measured is the resting look (no hover, no focus ring), of the whole
        // page: the window is made as tall as the page, so no text is below the fold.
        await page.mouse.move(0, 0);
        await page.evaluate(() => document.activeElement?.blur?.());
        const tall = await page.evaluate(() => document.documentElement.scrollHeight);
        await page.setViewportSize({ width: size.width, height: Math.max(size.height, Math.min(tall, 6000)) });
        await settle();
        bad.push(...(await lowContrast(page, `${size.width} ${name}`)));
        await page.setViewportSize(size);
      }
    }
    await page.setViewportSize({ width: 1440, height: 900 });
    assert.deepEqual(bad, [], 'texts under the contrast they need');
  });

  it('no view scrolls sideways at 320 px, and the key toggle is at least 24 × 24', async () => {
    await idle();
    await page.setViewportSize({ width: 320, height: 640 });
    const wide = [];
    try {
      for (const url of ['/', '/new', '/radar', '/models', '/settings', `/p/${pid}`, `/p/${pid}/script`, `/p/${pid}/art`, `/p/${pid}/ep/1`, `/p/${pid}/ledger`]) {
        await page.goto(engine.url + url);
        await page.locator('main').first().waitFor();
        await settle();
        const w = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth }));
        if (w.scroll > w.client) wide.push(`${url}: ${w.scroll} > ${w.client}`);
      }
      assert.deepEqual(wide, [], 'views wider than the screen');
      await page.goto(engine.url + '/settings');
      const toggle = page.locator('main').getByRole('button', { name: /显示|隐藏/ }).first();
      const box = await toggle.boundingBox();
      assert.ok(box.width >= 24 && box.height >= 24, `the key toggle is ${box.width} × ${box.height}`);
    } finally {
      await page.setViewportSize({ width: 1440, height: 900 });
    }
    assert.deepEqual(browser.pageErrors, []);
  });

  // Last: it clears the episode's shots.
  it('a held Enter on "重拆分镜" sends one rerun', async () => {
    await idle();
    await heldOnce('重拆分镜', /\/rerun$/, async () => page.getByRole('button', { name: '重拆分镜' }), true);
    assert.deepEqual(browser.pageErrors, []);
  });
});
