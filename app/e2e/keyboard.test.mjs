// What a keyboard does to the paid and destructive actions: a held Enter (repeated key-downs)
// and two presses a moment apart send one request, a button whose label flips takes no press
// for a moment after the flip, focus never falls to the page after an action or a link took
// its control away, Tab and Shift+Tab reach every control of every dialog, the live region
// tells what a run made, text can be read on its rendered background, and nothing scrolls
// sideways on a 320 px screen. One engine in mock mode whose simulated model calls the test
// holds and releases, and one browser, for all of it; the cases run in an order that lets
// one mock run serve them all, and the redos are paused rather than waited for.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Browser, Engine, RUN_WAIT_MS, settle as settleOn, skipReason, UI_WAIT_MS, until } from './harness.mjs';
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
  // EP02 stays unscheduled: the season has something to start.
  episodes: 2,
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

  const settle = () => settleOn(page);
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

  // Enter, and Enter again `gap` ms later, on what has focus then (a control that turned
  // into another is pressed as it is); returns how many requests of the kind went out by
  // a second after.
  async function pressTwice(target, gap, method, re) {
    await target.focus();
    const from = count(method, re);
    await page.keyboard.press('Enter');
    await sleep(gap);
    await page.keyboard.press('Enter');
    await sleep(1200);
    return count(method, re) - from;
  }

  // Pauses the project, as the user would after a press that started work, and waits for
  // its run to end.
  async function pause(id = pid) {
    await engine.api('POST', `/api/projects/${id}/pause`).catch(() => {});
    await until(async () => !(await engine.api('GET', `/api/projects/${id}`)).running, 'the run to stop', RUN_WAIT_MS);
  }

  const GAPS = [150, 300];
  // Every message of the project's live region, across page loads.
  const heard = [];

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
    await page.exposeBinding('__krHeard', (_, text) => heard.push(text));
    await page.addInitScript(() => {
      // The last control focused while no dialog was open: the opener of the next one.
      document.addEventListener('focusin', (e) => document.querySelector('[role="dialog"]') || (window.__krOpener = e.target), true);
      let last = '';
      new MutationObserver(() => {
        const text = document.querySelector('div[data-kr-live][role="status"]')?.textContent || '';
        if (text && text !== last) window.__krHeard(text);
        last = text;
      }).observe(document, { childList: true, subtree: true, characterData: true });
    });
  });

  after(async () => {
    await browser?.dispose();
    engine?.release();
    await engine?.dispose();
  });

  // The wizard at its last step; its start button.
  async function wizardStart() {
    await page.goto(engine.url + '/new');
    await page.getByText('一句话创意').waitFor();
    await page.locator('textarea').first().fill('独居女孩深夜发现门缝下塞进一张纸条');
    for (const mark of ['借结构，不借故事。', '孵化模式']) {
      await page.getByRole('button', { name: '下一步' }).click();
      await page.getByText(mark).first().waitFor();
    }
    return page.getByRole('button', { name: '开始孵化' }).first();
  }

  // The project the wizard opened, once it shows, with focus on it rather than the page.
  async function madeProject() {
    await page.waitForURL(/\/p\//);
    await page.getByText('% 总进度').waitFor();
    await settle();
    assert.equal(await focusOnBody(), false, 'focus is on the opened project, not the page');
    return decodeURIComponent(new URL(page.url()).pathname.split('/')[2]);
  }

  const made = [];

  it('a held Enter, or two Enter presses a moment apart, on the wizard start creates one project and lands focus on the project', async () => {
    engine.hold();
    assert.equal(await holdEnter(await wizardStart(), 'POST', /^\/api\/projects$/), 1, 'one create');
    made.push(await madeProject());
    for (const gap of GAPS) {
      assert.equal(await pressTwice(await wizardStart(), gap, 'POST', /^\/api\/projects$/), 1, `one create for two presses ${gap} ms apart`);
      made.push(await madeProject());
    }
    for (const id of made) await pause(id);
    engine.release();
  });

  it('the run button that turned into pause takes no press for a moment, and takes one after', async () => {
    const id = made[0];
    await page.goto(`${engine.url}/p/${id}`);
    const button = page.locator('main').getByRole('button', { name: /继续孵化|暂停/ });
    const free = () => button.evaluate((b) => !b.disabled && b.getAttribute('aria-disabled') !== 'true');
    engine.hold();
    for (const gap of GAPS) {
      await until(async () => (await button.textContent()).includes('继续孵化') && (await free()), 'the run button', UI_WAIT_MS);
      const pauses = count('POST', /\/pause$/);
      assert.equal(await pressTwice(button, gap, 'POST', /\/run$/), 1, `one run for two presses ${gap} ms apart`);
      assert.equal(count('POST', /\/pause$/) - pauses, 0, `no pause for two presses ${gap} ms apart`);
      await pause(id);
    }
    await until(async () => (await button.textContent()).includes('继续孵化') && (await free()), 'the run button', UI_WAIT_MS);
    await button.focus();
    await page.keyboard.press('Enter');
    await until(async () => (await button.textContent()).includes('暂停'), 'the button to turn into pause', UI_WAIT_MS);
    await sleep(1300);
    const pauses = count('POST', /\/pause$/);
    await page.keyboard.press('Enter');
    await until(async () => count('POST', /\/pause$/) > pauses, 'a pause a while after the flip', UI_WAIT_MS);
    await pause(id);
    engine.release();
    for (const m of made) await engine.api('DELETE', `/api/projects/${m}`);
  });

  it("a held Enter on the project's start starts it once, and on the gate's approve approves once", async () => {
    engine.hold();
    await page.goto(`${engine.url}/p/${pid}`);
    const start = page.getByRole('button', { name: '开始孵化' });
    const pauses = count('POST', /\/pause$/);
    assert.equal(await holdEnter(start, 'POST', /\/run$/), 1, 'one run');
    assert.equal(count('POST', /\/pause$/) - pauses, 0, 'no pause');
    engine.release();
    const ep = await until(async () => {
      const s = await snap();
      return !s.running && s.episodes.find((e) => e.status === 'previz');
    }, 'EP01 at the previz gate');
    // What the live region has still to say is lost with the page: it is waited for.
    await until(() => heard.some((t) => t.includes('EP01 预演待确认')), 'the gate to be told', UI_WAIT_MS);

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

  it('the live region tells each character, scene and stage of the run once, in its own word', async () => {
    const s = await snap();
    const ep = s.episodes.find((e) => e.num === 1);
    // The last lines of the run may still wait their turn.
    await until(() => heard.some((t) => t.includes('EP01 已出片')), 'the cut to be told', UI_WAIT_MS);
    const items = heard.flatMap((t) => t.replace(/\u200b/g, '').split('；'));
    const times = (line) => items.filter((i) => i === line).length;
    const once = [
      ...s.characters.map((c) => c.name + ' 角色设定完成'),
      ...s.scenes.map((c) => c.name + ' 场景设计完成'),
      'EP01 写剧本',
      'EP01 拆分镜',
      'EP01 预演待确认',
      'EP01 已出片',
      ...s.shots.filter((x) => x.episode_id === ep.id && !x.disabled).map((x) => `EP01-S${String(x.idx).padStart(2, '0')} 已出片`),
    ];
    assert.deepEqual(once.filter((l) => times(l) !== 1).map((l) => `${l} ×${times(l)}`), [], `told other than once, of: ${items.join(' | ')}`);
    assert.ok(times('EP01 剧本医生会诊') >= 1, 'the script doctor is told');
    const names = [...s.characters, ...s.scenes].map((c) => c.name);
    assert.deepEqual(items.filter((i) => names.some((n) => i === n + ' 已出片')), [], 'a design told as footage');
  });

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
      // Escape closes it and gives focus back to its opener: from where focus is, and, in a
      // dialog with a clip, from the clip and from inside the clip's own controls.
      const clip = (await page.getByRole('dialog').locator('video').count()) > 0;
      for (const [i, from] of (clip ? ['the clip', "the clip's controls"] : ['the dialog']).entries()) {
        if (i > 0) {
          await open();
          await page.getByRole('dialog').waitFor();
        }
        const video = page.getByRole('dialog').locator('video');
        if (clip) {
          await video.waitFor();
          await video.focus();
          if (from !== 'the clip') await page.keyboard.press('Tab');
        }
        await page.keyboard.press('Escape');
        await page.getByRole('dialog').waitFor({ state: 'hidden' });
        await settle();
        assert.equal(await page.evaluate(() => document.activeElement === window.__krOpener), true, `${name}: Escape from ${from} gives focus back to the opener`);
      }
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

  it('"仅保存" keeps focus in the shot dialog, Escape mid-composition keeps it open, and the hall\'s play overlay shows when focused', async () => {
    await idle();
    await page.goto(`${engine.url}/p/${pid}/ep/1`);
    await page.locator('[data-shot]').first().click();
    const d = page.getByRole('dialog');
    const inDialog = () => page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
    await d.getByRole('button', { name: '编辑镜头' }).click();
    // The cast chips are toggles of their own group, each read by its own name.
    const cast = d.getByRole('group', { name: '出镜角色' }).getByRole('button');
    assert.ok((await cast.count()) > 0, 'the cast chips are in a group named "出镜角色"');
    for (const chip of await cast.all()) assert.match(await chip.getAttribute('aria-pressed'), /^(true|false)$/);
    // An Escape that ends an IME composition is the field's.
    await d.locator('textarea').first().focus();
    await page.evaluate(() => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', isComposing: true, bubbles: true, cancelable: true })));
    await settle();
    assert.equal(await d.isVisible(), true, 'the dialog stays open mid-composition');
    const save = d.getByRole('button', { name: '仅保存' });
    await save.focus();
    await page.keyboard.press('Enter');
    await save.waitFor({ state: 'detached' });
    await settle();
    assert.equal(await inDialog(), true, 'focus stays in the dialog');
    await page.keyboard.press('Escape');

    await page.goto(`${engine.url}/p/${pid}`);
    const overlay = page.locator('button[title="播放成片"]').first();
    await overlay.focus();
    await until(async () => Number(await overlay.evaluate((el) => getComputedStyle(el).opacity)) === 1, 'the focused overlay to show', 5_000);
  });

  it("after a nav or a tab link, focus is on the new view's heading", async () => {
    const heading = (scope) => page.evaluate((sel) => {
      const a = document.activeElement;
      return /^H[1-3]$/.test(a?.tagName || '') && !!a.closest(sel) ? a.textContent : '';
    }, scope);
    const cases = [
      ['a nav link', '/', () => page.locator('aside nav').getByRole('link', { name: '爆款雷达' }), /\/radar$/, '#main'],
      ['a nav link to the wizard', '/radar', () => page.locator('aside nav').getByRole('link', { name: '新建短剧' }), /\/new$/, '#main'],
      ['a tab link', `/p/${pid}`, () => page.getByRole('navigation', { name: '项目' }).getByRole('link', { name: '剧本工作室' }), /\/script$/, '[data-kr-tab]'],
      ['a tab link back', `/p/${pid}/script`, () => page.getByRole('navigation', { name: '项目' }).getByRole('link', { name: '孵化大厅' }), new RegExp(`/p/${pid}$`), '[data-kr-tab]'],
    ];
    for (const [name, url, link, to, scope] of cases) {
      await page.goto(engine.url + url);
      await page.locator('main').first().waitFor();
      await link().focus();
      await page.keyboard.press('Enter');
      await page.waitForURL(to);
      await until(() => heading(scope), `focus on the heading after ${name}`, UI_WAIT_MS);
    }
    // The menu drawer gives focus back to its button as it closes on the way.
    await page.setViewportSize({ width: 390, height: 844 });
    try {
      await page.goto(engine.url + '/');
      await page.getByRole('button', { name: '菜单' }).click();
      await page.getByRole('dialog').getByRole('link', { name: '模型路由' }).focus();
      await page.keyboard.press('Enter');
      await page.waitForURL(/\/models$/);
      await until(() => heading('#main'), 'focus on the heading after a link in the menu drawer', UI_WAIT_MS);
    } finally {
      await page.setViewportSize({ width: 1440, height: 900 });
    }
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

  // After the views are measured: a trim marks the episode's cut as edited.
  it('"保存裁剪" keeps focus in the shot dialog', async () => {
    await idle();
    await page.goto(`${engine.url}/p/${pid}/ep/1`);
    await page.locator('[data-shot]').first().click();
    const d = page.getByRole('dialog');
    await d.getByLabel('开头裁掉').fill('0.2');
    const trim = d.getByRole('button', { name: '保存裁剪' });
    await trim.focus();
    await page.keyboard.press('Enter');
    await trim.waitFor({ state: 'detached' });
    await settle();
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')), true, 'focus stays in the dialog');
    await page.keyboard.press('Escape');
  });

  it('a double click on save, test and schedule, and a run of arrow keys on a slider, send one request each', async () => {
    await idle();
    const once = async (name, method, re, act) => {
      const from = count(method, re);
      await act();
      await sleep(1500);
      assert.equal(count(method, re) - from, 1, `one request for ${name}`);
    };
    await engine.api('PUT', '/api/settings', { api_key: 'sk-keyboard-test' });
    try {
      await page.goto(engine.url + '/settings');
      const card = page.locator('main').getByText('Orvane 连接').locator('..');
      await once('a double click on "保存"', 'PUT', /^\/api\/settings$/, () => card.getByRole('button', { name: '保存', exact: true }).dblclick());
      await once('a double click on "测试连接"', 'POST', /^\/api\/settings\/test$/, () => card.getByRole('button', { name: '测试连接' }).dblclick());
      // Its result is in a status region, so it is read out.
      await until(async () => /连接(成功|失败)/.test(await card.getByRole('status').textContent()), 'the test result in a status region', UI_WAIT_MS);
    } finally {
      await engine.api('PUT', '/api/settings', { api_key: '' });
    }

    await page.goto(`${engine.url}/p/${pid}`);
    const schedule = page.getByRole('switch', { name: '排期 EP02' });
    const ep2 = (await snap()).episodes.find((e) => e.num === 2);
    await once('a double click on "排期"', 'PATCH', /\/episodes\//, () => schedule.dblclick());
    await engine.api('PATCH', `/api/projects/${pid}/episodes/${ep2.id}`, { selected: false });

    await page.goto(engine.url + '/models');
    const slider = page.locator('main input[type="range"]:not(:disabled)').first();
    const lane = await slider.getAttribute('aria-label');
    const toasts = (await browser.toasts()).length;
    await slider.focus();
    await once('five arrow presses on a slider', 'PUT', /^\/api\/lanes\//, async () => {
      for (let i = 0; i < 5; i++) await page.keyboard.press(i % 2 ? 'ArrowLeft' : 'ArrowRight', { delay: 40 });
    });
    const told = (await browser.toasts()).slice(toasts).filter((t) => t.text.includes(lane + ' 并发'));
    assert.equal(told.length, 1, `one toast for the slider: ${told.map((t) => t.text).join(' | ')}`);
  });

  // Enter held, then two presses 150 and 300 ms apart, on the button `find` gives on the
  // episode's desk: one request each time. The run each one started is paused, not waited
  // for: the views that need the episode's cut were seen before these.
  async function onceEach(name, re, find) {
    for (const how of ['held', ...GAPS]) {
      await page.goto(`${engine.url}/p/${pid}/ep/1`);
      await page.locator('#ep-card-title').waitFor();
      const button = await find();
      await until(async () => !(await button.isDisabled()), `"${name}" to be enabled`, UI_WAIT_MS);
      engine.hold();
      const sent = how === 'held' ? await holdEnter(button, 'POST', re) : await pressTwice(button, how, 'POST', re);
      assert.equal(sent, 1, `one request for "${name}" (${how === 'held' ? 'a held Enter' : `two presses ${how} ms apart`})`);
      await pause();
      engine.release();
    }
  }

  it('a held Enter, or two Enter presses a moment apart, on each redo of a shot and an episode sends one request', async () => {
    await idle();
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
          const code = d.locator('section').filter({ hasText: '重拍诊断' }).locator('button[title]').first();
          // The last retake's codes are picked already.
          if ((await code.getAttribute('aria-pressed')) !== 'true') await code.click();
          return d.getByRole('button', { name: /^按诊断重拍/ });
        },
      ],
      ['重新合成', /\/rerun$/, async () => page.getByRole('button', { name: '重新合成' })],
      // It clears the episode's shots: after the shots' own.
      ['重拆分镜', /\/rerun$/, async () => page.getByRole('button', { name: '重拆分镜' })],
    ];
    for (const [name, re, find] of cases) await onceEach(name, re, find);
  });

  // Last: it turns the project into a season.
  it('two Enter presses a moment apart on the season start start it once', async () => {
    const ep2 = (await snap()).episodes.find((e) => e.num === 2);
    for (const gap of GAPS) {
      await page.goto(`${engine.url}/p/${pid}`);
      await page.getByRole('button', { name: '孵化整季' }).click();
      const start = page.getByRole('dialog').getByRole('button', { name: '开始整季孵化' });
      engine.hold();
      assert.equal(await pressTwice(start, gap, 'POST', /\/season$/), 1, `one season for two presses ${gap} ms apart`);
      await pause();
      engine.release();
      // A test run again, with EP02 unscheduled, for the next try.
      await engine.api('PATCH', `/api/projects/${pid}`, { mode: 'test' });
      await engine.api('PATCH', `/api/projects/${pid}/episodes/${ep2.id}`, { selected: false });
    }
    assert.deepEqual(browser.pageErrors, []);
  });
});
