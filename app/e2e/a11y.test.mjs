// The front-end as a keyboard, a phone and a screen reader meet it: the wizard by keyboard,
// axe-core over every view and dialog at a desktop and a phone size, and the places a
// pointer-only design hides things from them. One engine in mock mode with one project
// run to its end, and the fake gateway for the balance and the packages.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, describe, it } from 'node:test';
import { Browser, cutFirstEpisode, Engine, Gateway, outputDir, settle as settleOn, skipReason, until } from './harness.mjs';

const skip = skipReason() || false;
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const SIZES = [
  { width: 1440, height: 900 },
  { width: 390, height: 844 },
];
const sizeName = (s) => `${s.width}×${s.height}`;

describe('keyboard, phone and screen-reader use in the browser', { skip }, () => {
  let engine;
  let gateway;
  let browser;
  let page;
  let pid;

  const settle = () => settleOn(page);
  const projectCount = async () => (await engine.api('GET', '/api/projects')).length;

  // axe-core's serious and critical findings on the page as it is now.
  async function audit() {
    if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axeSource);
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ['violations'] });
      return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5), count: v.nodes.length }));
    });
    return found;
  }

  before(async () => {
    gateway = await new Gateway({}).start();
    engine = await new Engine({ name: 'a11y' }).start();
    // A project run beside the page to its finished first episode: every project view then
    // has something to show (shots, a cut, a ledger).
    const hits = await engine.api('GET', '/api/hits');
    const created = await engine.api('POST', '/api/projects', {
      title: '烬雪归来',
      brief: '被闺蜜和未婚夫联手害死的豪门千金，重生回订婚宴当天，步步反杀',
      genre: '女频·都市',
      style: '国漫厚涂',
      aspect: '9:16',
      language: '普通话',
      episodes: 0,
      auto_episodes: true,
      ep_seconds: 45,
      tier: 'standard',
      mode: 'test',
      concurrency: 1,
      hit_ids: hits.slice(0, 2).map((h) => h.id),
      previz_gate: true,
      subtitles: true,
      start: true,
    });
    pid = created.id;
    browser = await new Browser().start();
    page = browser.page;
  });

  after(async () => {
    await browser?.dispose();
    await engine?.dispose();
    await gateway?.dispose();
  });

  // Waits for EP01 to stop at the previz gate, approves it and waits for its cut.
  let finished;
  function finishedProject() {
    finished ??= cutFirstEpisode(engine, pid);
    return finished;
  }

  it('the wizard by keyboard: each step opens at its focused heading, and Enter never starts unseen', async () => {
    const posted = [];
    page.on('request', (r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/projects' && posted.push(r.url()));
    const before = await projectCount();
    const focusedHeading = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        const r = el.getBoundingClientRect();
        const top = document.querySelector('header')?.getBoundingClientRect().bottom ?? 0;
        return { tag: el.tagName, text: el.textContent.trim(), inView: r.top >= top - 1 && r.bottom <= window.innerHeight, scrollY: Math.round(window.scrollY) };
      });
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.goto(engine.url + '/new');
      await page.getByText('一句话创意').waitFor();
      await page.locator('textarea').first().fill('独居女孩深夜发现门缝下塞进一张纸条');
      // Enter in the step's last field does nothing but what the field does.
      const title = page.getByPlaceholder('例：烬雪归来');
      await title.focus();
      await page.keyboard.press('Enter');
      await settle();
      assert.ok(await page.getByText('一句话创意').isVisible(), `${sizeName(size)}: Enter in the title left step 1`);

      const expected = ['爆款参考', '规格与预算'];
      const marks = ['借结构，不借故事。', '孵化模式'];
      for (let step = 0; step < 2; step++) {
        // The user has scrolled down to the step's button and presses it.
        const next = page.getByRole('button', { name: '下一步' });
        await next.scrollIntoViewIfNeeded();
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        await next.focus();
        await page.keyboard.press('Enter');
        await page.getByText(marks[step]).first().waitFor();
        await settle();
        const h = await focusedHeading();
        console.log(`wizard ${sizeName(size)}: step ${step + 2} opens at scrollY ${h.scrollY}, focus on ${h.tag} "${h.text.slice(0, 20)}"`);
        assert.match(h.tag, /^H[1-6]$/, `${sizeName(size)}: step ${step + 2}'s heading has the focus`);
        assert.equal(h.text, expected[step], `${sizeName(size)}: step ${step + 2}'s heading`);
        assert.ok(h.inView, `${sizeName(size)}: step ${step + 2}'s heading is in view`);
        if (step === 1) {
          // A second Enter right where the first one was: nothing is created.
          await page.keyboard.press('Enter');
          await page.keyboard.press('Enter');
          await settle();
          await page.getByText('孵化模式').waitFor();
        }
      }
      await page.getByText(/每集约 \d+ 个镜头/).waitFor();
    }
    assert.deepEqual(posted, [], 'no create was sent');
    assert.equal(await projectCount(), before, 'no project was created');
    // Focus never fell to the page's body on the way.
    assert.notEqual(await page.evaluate(() => document.activeElement === document.body), true);
  });

  it('a skip link leads past the side bar to the view', async () => {
    await page.setViewportSize(SIZES[0]);
    await page.goto(engine.url + '/');
    await page.getByText('我的剧场').waitFor();
    await page.keyboard.press('Tab');
    const link = await page.evaluate(() => ({ text: document.activeElement.textContent.trim(), href: document.activeElement.getAttribute('href') }));
    assert.equal(link.href, '#main');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'main');
  });

  it('the delete button of a workshop card shows on keyboard focus and on a touch screen', async () => {
    await page.setViewportSize(SIZES[0]);
    await page.goto(engine.url + '/');
    const del = page.getByRole('button', { name: '删除' }).first();
    await del.waitFor({ state: 'attached' });
    const opacity = () => del.evaluate((el) => Number(getComputedStyle(el).opacity));
    await del.focus();
    await until(async () => (await opacity()) === 1, 'the focused delete button to show', 5_000);
    // A touch screen has no hover: the button shows without one.
    const phone = await new Browser().start({ fresh: true, context: { hasTouch: true, isMobile: true, viewport: SIZES[1] } });
    try {
      await phone.page.goto(engine.url + '/');
      const b = phone.page.getByRole('button', { name: '删除' }).first();
      await b.waitFor({ state: 'attached' });
      await until(async () => (await b.evaluate((el) => Number(getComputedStyle(el).opacity))) === 1, 'the delete button on a touch screen', 5_000);
    } finally {
      await phone.dispose();
    }
  });

  it('the hall plays the cut inside the window at a desktop and a phone size', async () => {
    await finishedProject();
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.goto(`${engine.url}/p/${pid}`);
      await page.getByText('剧集卵舱').waitFor();
      await page.getByRole('button', { name: '播放成片' }).last().click();
      const dialog = page.getByRole('dialog');
      const video = dialog.locator('video');
      await video.waitFor();
      await settle();
      const box = await page.evaluate(() => {
        const d = document.querySelector('[role="dialog"]');
        const v = d.querySelector('video').getBoundingClientRect();
        const note = d.querySelector('p:last-of-type')?.getBoundingClientRect();
        return { video: { top: v.top, bottom: v.bottom, left: v.left, right: v.right }, note: note && { bottom: note.bottom }, scroll: d.scrollHeight - d.clientHeight, w: window.innerWidth, h: window.innerHeight };
      });
      const where = sizeName(size);
      assert.ok(box.video.top >= 0 && box.video.bottom <= box.h && box.video.left >= 0 && box.video.right <= box.w, `${where}: the video fits the window: ${JSON.stringify(box)}`);
      assert.ok(!box.note || box.note.bottom <= box.h, `${where}: the mock-mode note is in view`);
      assert.ok(box.scroll <= 1, `${where}: the dialog does not scroll`);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden' });
    }
  });

  it('no view and no dialog has a serious or critical axe-core finding, at 1440 and at 390 wide', async () => {
    await finishedProject();
    const epNum = 1;
    const views = [
      ['workshop', '/', '我的剧场'],
      ['wizard step 1', '/new', '一句话创意'],
      [
        'wizard step 2',
        '/new',
        '一句话创意',
        async () => {
          await page.getByRole('button', { name: '下一步' }).click();
          await page.getByText('借结构，不借故事。').waitFor();
        },
      ],
      [
        'wizard step 3',
        '/new',
        '一句话创意',
        async () => {
          await page.getByRole('button', { name: '下一步' }).click();
          await page.getByText('借结构，不借故事。').waitFor();
          await page.getByRole('button', { name: '下一步' }).click();
          await page.getByRole('button', { name: '手动' }).click();
          await page.getByRole('slider', { name: '第一季集数' }).waitFor();
        },
      ],
      ['radar', '/radar', '采集爆款 · AI 拆解入库'],
      ['radar hit dialog', '/radar', '采集爆款 · AI 拆解入库', async () => page.locator('main [data-hit]').first().click(), true],
      ['models', '/models', '视频路由矩阵'],
      ['settings', '/settings', 'Orvane 连接'],
      ['hall', `/p/${pid}`, '剧集卵舱'],
      ['hall video dialog', `/p/${pid}`, '剧集卵舱', async () => page.getByRole('button', { name: '播放成片' }).last().click(), true],
      ['season dialog', `/p/${pid}`, '剧集卵舱', async () => page.getByRole('button', { name: '孵化整季' }).first().click(), true],
      ['script studio', `/p/${pid}/script`, '第一季爆点曲线'],
      ['art department', `/p/${pid}/art`, '角色设定'],
      ['storyboard', `/p/${pid}/ep/${epNum}`, '镜头'],
      ['shot dialog', `/p/${pid}/ep/${epNum}`, '镜头', async () => page.locator('[data-shot]').first().click(), true],
      ['ledger', `/p/${pid}/ledger`, '调用明细'],
    ];
    const report = [];
    for (const size of SIZES) {
      await page.setViewportSize(size);
      const list = [...views];
      if (size.width < 768) list.push(['navigation drawer', '/', '我的剧场', async () => page.getByRole('button', { name: '菜单' }).click(), true]);
      for (const [name, url, text, open, dialog] of list) {
        try {
          await page.goto(engine.url + url);
          await page.locator('main').getByText(text).first().waitFor();
          if (open) await open();
          if (dialog) await page.getByRole('dialog').waitFor();
          await settle();
          report.push({ size: sizeName(size), view: name, found: await audit() });
        } catch (err) {
          report.push({ size: sizeName(size), view: name, found: [], error: err.message.split('\n')[0] });
        }
      }
    }
    // The figures, and the details for whoever mends a finding.
    const lines = [];
    for (const r of report) {
      const by = {};
      for (const v of r.found) by[v.impact] = (by[v.impact] || 0) + 1;
      lines.push(`axe ${r.size} ${r.view}: ${JSON.stringify(by)}${r.error ? ' (not reached: ' + r.error + ')' : ''}`);
      for (const v of r.found) lines.push(`    ${v.impact} ${v.id} ×${v.count}: ${v.nodes.join(' | ')}`);
    }
    const dir = outputDir();
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'axe.txt'), lines.join('\n') + '\n');
    console.log(lines.join('\n'));
    const bad = report.flatMap((r) => r.found.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => `${r.size} ${r.view}: ${v.impact} ${v.id} (${v.nodes[0]})`));
    assert.deepEqual(bad, [], 'serious or critical axe-core findings');
    assert.deepEqual(report.filter((r) => r.error).map((r) => `${r.size} ${r.view}: ${r.error}`), [], 'views the run could not open');
  });

  it('the recharge dialog shows the gateway figures, never ¥0.00 in their place', async () => {
    await finishedProject();
    await engine.api('PUT', '/api/settings', { base_url: gateway.baseURL, api_key: 'test-key' });
    await page.setViewportSize(SIZES[0]);
    await page.goto(engine.url + '/settings');
    const pill = page.locator('header').getByRole('button', { name: /余额/ });
    await until(async () => /余额 ¥100\.00/.test(await pill.innerText()), 'the balance pill to show the gateway balance', 30_000);
    await pill.click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('支付方式').waitFor();
    await dialog.getByText('到账 ¥55').waitFor();
    assert.equal(await dialog.getByText('¥0.00').count(), 0, 'no figure shows as zero');
    await settle();
    const found = (await audit()).filter((v) => v.impact === 'serious' || v.impact === 'critical');
    assert.deepEqual(found, [], 'the recharge dialog has no serious or critical finding');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    await engine.api('PUT', '/api/settings', { base_url: '', api_key: '' }).catch(() => {});
  });
});
