// The desktop edition in chromium against the real engine in mock mode: one engine and one
// page for the whole file, the steps in the order a user takes them.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Browser, Engine, RUN_WAIT_MS, skipReason, until } from './harness.mjs';
import { UNREACHABLE } from '../src/lib/api.js';
import { taskLabel } from '../src/lib/vocab.js';

const skip = skipReason() || false;

describe('desktop edition in the browser', { skip }, () => {
  let engine;
  let browser;
  let page;
  let pid;
  let episode; // EP01 as the engine has it

  const snapshot = () => engine.api('GET', `/api/projects/${pid}`);
  const sidebar = () => page.locator('aside').first();
  // A value kept on the window: it survives everything but a page load.
  const mark = () => page.evaluate(() => (window.__krMark = window.__krMark || Math.random()));
  const marked = () => page.evaluate(() => window.__krMark);

  // Flips an episode's selection beside the page and waits for the hall's count of
  // scheduled episodes to follow: only the stream can bring it.
  async function toggleEpisode(snap, num) {
    const ep = snap.episodes.find((e) => e.num === num);
    const want = snap.episodes.filter((e) => (e.id === ep.id ? !e.selected : e.selected)).length;
    await engine.api('PATCH', `/api/projects/${pid}/episodes/${ep.id}`, { selected: !ep.selected });
    await page.locator('main').getByText(scheduled(want)).waitFor();
    return want;
  }
  const scheduled = (n) => new RegExp(`^${n} 集排期`);

  // What every view must keep to, whatever it shows: no id used twice in the document (a
  // second gradient of the same id paints the visible drawing from a hidden one) and no
  // button inside a link (two tab stops for one action, and invalid markup).
  async function wellFormed(where) {
    const found = await page.evaluate(() => {
      const count = new Map();
      for (const el of document.querySelectorAll('[id]')) count.set(el.id, (count.get(el.id) || 0) + 1);
      return {
        shared: [...count].filter(([, n]) => n > 1).map(([id]) => id),
        nested: [...document.querySelectorAll('a button, a [role="button"], button a')].map((el) => el.textContent.trim()),
      };
    });
    assert.deepEqual(found.shared, [], `${where}: ids used more than once`);
    assert.deepEqual(found.nested, [], `${where}: buttons inside links`);
  }

  // The header's engine-down sign: shown from the moment the stream is lost until it is back.
  const downSign = () => page.locator('header').getByText('引擎未连接');

  async function noErrors() {
    assert.deepEqual(browser.pageErrors, [], 'uncaught errors in the page');
    const errors = (await browser.toasts()).filter((t) => t.type === 'error');
    assert.deepEqual(errors, [], 'error toasts');
  }

  before(async () => {
    engine = await new Engine({ name: 'desktop' }).start();
    browser = await new Browser().start();
    page = browser.page;
  });

  after(async () => {
    await browser?.dispose();
    await engine?.dispose();
  });

  it('first load shows the workshop, and every main view opens', async () => {
    await page.goto(engine.url + '/');
    assert.equal(await page.title(), 'Kestrun 巢芽 · AI 短剧孵化引擎');
    await page.getByText('我的剧场').waitFor();
    await page.getByText('还没有短剧').waitFor();
    await sidebar().getByText('实时连接').waitFor();
    await sidebar().getByText('模拟模式').waitFor();
    // The hero counts come from the built-in hits and the catalogue.
    await until(async () => !(await page.getByText('爆款公式 / 案例').locator('..').innerText()).startsWith('—'), 'the hit count');
    await browser.screenshot('workshop');
    await wellFormed('/');

    await sidebar().getByRole('link', { name: '爆款雷达' }).click();
    await page.getByText('采集爆款 · AI 拆解入库').waitFor();
    await page.getByText('题材公式').first().waitFor();
    await browser.screenshot('radar');
    await wellFormed('/radar');

    await sidebar().getByRole('link', { name: '模型路由' }).click();
    await page.getByText('视频路由矩阵').waitFor();
    await page.getByText('编剧模型').first().waitFor();
    await browser.screenshot('models');
    await wellFormed('/models');

    await sidebar().getByRole('link', { name: '设置' }).click();
    await page.getByText('Orvane 连接').waitFor();
    await page.getByText('引擎以 KR_MOCK=1 启动').waitFor();
    await browser.screenshot('settings');
    await wellFormed('/settings');

    // A path that is no route goes back to the workshop.
    await page.goto(engine.url + '/no/such/view');
    await page.waitForURL(engine.url + '/');
    await page.getByText('我的剧场').waitFor();
    await noErrors();
  });

  it("a server error reaches the user as a toast with the server's own text", async () => {
    await sidebar().getByRole('link', { name: '爆款雷达' }).click();
    await page.getByPlaceholder('或粘贴网页链接（百科 / 榜单 / 资讯）').fill('ftp://example.invalid/drama');
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/hits/analyze'));
    await page.getByRole('button', { name: 'AI 拆解' }).click();
    const r = await answer;
    assert.ok(r.status() >= 400, `status ${r.status()}`);
    const text = (await r.json()).error;
    assert.ok(text, 'the server said why');
    const shown = await browser.toast(text);
    assert.equal(shown.type, 'error');
    assert.equal(shown.text, text);
    browser.pageErrors.length = 0;
    await page.evaluate(() => (window.__krToasts = []));
  });

  it('the page rides out an engine restart, and a reload', async () => {
    await page.goto(engine.url + '/');
    await sidebar().getByText('实时连接').waitFor();
    await mark();
    // Seen down while the engine is down, the indicator can only turn live again through a
    // stream from the new engine.
    await engine.stop();
    await sidebar().getByText('连接中…').waitFor();
    await engine.start();
    await sidebar().getByText('实时连接').waitFor({ timeout: RUN_WAIT_MS });
    // The engine behind the open page answers again: a project made beside the page shows
    // up when the workshop is opened anew inside the page. The wizard is waited for: until
    // its code has come, the router keeps the workshop mounted, list and all.
    await engine.api('POST', '/api/projects', { title: '重启之后', brief: '一句创意', start: false });
    await sidebar().getByRole('link', { name: '新建短剧' }).click();
    await page.getByText('一句话创意').waitFor();
    await sidebar().getByRole('link', { name: '孵化工坊' }).click();
    await page.getByText('重启之后').waitFor();
    assert.equal(await marked(), await mark(), 'the page was not reloaded');
    await page.reload();
    await page.getByText('重启之后').waitFor();
    await noErrors();
  });

  it('the wizard turns an idea into a running project', async () => {
    await sidebar().getByRole('link', { name: '新建短剧' }).click();
    await page.getByText('一句话创意').waitFor();
    await page.locator('textarea').first().fill('被闺蜜和未婚夫联手害死的豪门千金，重生回订婚宴当天，步步反杀');
    await page.getByPlaceholder('例：烬雪归来').fill('烬雪归来');
    await browser.screenshot('wizard-idea');

    await page.getByRole('button', { name: '下一步' }).click();
    // Arriving at the hits with none chosen picks the two hottest shown.
    await page.getByText('已选 2/4').waitFor();
    await page.getByRole('button', { name: '下一步' }).click();
    await page.getByText('孵化模式').waitFor();
    // The shortest episodes make the fewest shots, so the run stays short.
    await page.getByRole('button', { name: '45 秒' }).click();
    // The estimate arrives on its own once the inputs are still.
    await page.getByText(/每集约 \d+ 个镜头/).waitFor();
    await browser.screenshot('wizard-budget');

    // The run is held at its first model call until the header has shown it running.
    engine.hold();
    const created = page.waitForResponse((r) => r.url().endsWith('/api/projects') && r.request().method() === 'POST');
    await page.locator('main').getByRole('button', { name: '开始孵化' }).first().click();
    const reply = await created;
    assert.equal(reply.status(), 201);
    const body = reply.request().postDataJSON();
    assert.equal(body.start, true);
    assert.equal(body.episodes, 0, 'the writer chooses the count');
    assert.equal(body.concurrency, 1, 'one test episode');
    assert.equal(body.previz_gate, true, 'previz is on in test mode');
    assert.equal(body.hit_ids.length, 2);
    assert.equal(body.ep_seconds, 45);
    pid = (await reply.json()).id;

    await page.waitForURL(`${engine.url}/p/${pid}`);
    await browser.toast('巢芽苏醒，开始孵化');
    await page.getByText('孵化大厅').first().waitFor();
    await page.getByText('烬雪归来').first().waitFor();
    // Fresh from the wizard the project runs: the header offers to pause it.
    const first = await snapshot();
    assert.equal(first.project.status, 'running');
    assert.ok(first.running, 'the run is registered');
    await page.getByRole('button', { name: '暂停' }).waitFor();
    engine.release();
    await noErrors();
  });

  it('the hall follows the run live, without a reload', async () => {
    await mark();
    // Episodes appear only through the stream; the gate stops EP01 at its previz.
    await page.getByText('剧集卵舱').waitFor();
    await page.getByText('EP01').first().waitFor({ timeout: RUN_WAIT_MS });
    const snap = await until(async () => {
      const s = await snapshot();
      const ep = s.episodes.find((e) => e.num === 1);
      return ep?.status === 'previz' && !s.running && s;
    }, 'the run to stop at the previz gate');
    episode = snap.episodes.find((e) => e.num === 1);
    await page.getByText('预演待确认').first().waitFor();
    // The header's run button comes back once the run has ended.
    await page.getByRole('button', { name: '继续孵化' }).waitFor();
    // A change made beside the page reaches it through the stream, and so does its undoing.
    await toggleEpisode(snap, 2);
    await toggleEpisode(await snapshot(), 2);
    // The feed took the run's log lines as they came.
    await page.getByText('孵化动态').waitFor();
    assert.ok((await page.locator('text=暂无动态').count()) === 0, 'the feed is filled');
    assert.equal(await marked(), await mark(), 'the page was not reloaded');
    await browser.screenshot('hall');

    await page.getByRole('link', { name: '剧本工作室' }).click();
    await page.getByText('爆款蓝图').first().waitFor();
    await page.getByText('第一季爆点曲线').waitFor();
    await browser.screenshot('script');
    await page.getByRole('link', { name: '美术部' }).click();
    await page.getByText('角色设定').first().waitFor();
    await browser.screenshot('art');
    await noErrors();
  });

  it('the storyboard desk shows the previz gate and the shot dialog edits a shot', async () => {
    await page.getByRole('link', { name: '分镜台' }).click();
    await page.waitForURL(`${engine.url}/p/${pid}/ep/1`);
    // The gate card's title; the progress announcer beside the page may say the same words.
    await page.locator('main').getByText('EP01 预演待确认').waitFor();
    await page.getByText('彩色预演（关键帧 + 推拉运镜）', { exact: false }).first().waitFor();
    await browser.screenshot('storyboard-previz');

    // A shot with a line that its video prompt repeats: the dialog rewrites the prompt.
    const shots = (await snapshot()).shots.filter((s) => s.episode_id === episode.id);
    assert.ok(shots.length > 0, 'EP01 has shots');
    const shot = shots.find((s) => s.dialogue && (s.video_prompt || '').includes(s.dialogue)) || shots.find((s) => s.dialogue);
    assert.ok(shot, 'EP01 has a shot with a line');
    await page.locator(`[data-shot="${shot.id}"]`).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('镜头信息').waitFor();
    await browser.screenshot('shot-dialog');

    await dialog.getByText('编辑镜头').click();
    const line = dialog.getByPlaceholder('留空 = 本镜头没人说话');
    await line.waitFor();
    // The new line starts with a character found elsewhere in the prompt, and is typed key by
    // key: each keystroke must replace the line as it was, not the half-typed one.
    const prompt = shot.video_prompt || '';
    const rest = prompt.split(shot.dialogue).join('');
    const lead = Array.from(rest).find((c) => c.trim() && !shot.dialogue.includes(c)) || '你';
    const newLine = lead + '这一次，我不会再信你';
    await line.selectText();
    await line.pressSequentially(newLine);
    assert.equal(await line.inputValue(), newLine);
    const saved = page.waitForResponse((r) => r.url().endsWith(`/api/shots/${shot.id}`) && r.request().method() === 'PATCH');
    await dialog.getByRole('button', { name: '仅保存' }).click();
    assert.equal((await saved).status(), 200);
    await browser.toast('已保存');
    const after = (await snapshot()).shots.find((s) => s.id === shot.id);
    assert.equal(after.dialogue, newLine);
    assert.equal(after.video_prompt, prompt.split(shot.dialogue).join(newLine));
    // Back in the information view, with the new line.
    await dialog.getByText(newLine, { exact: false }).first().waitFor();

    // Cut tools: take the shot out of the cut and put it back.
    await dialog.getByRole('button', { name: '从成片移除' }).click();
    await browser.toast('已从成片移除');
    await dialog.getByRole('button', { name: '恢复到成片' }).click();
    await browser.toast('已恢复到成片');
    assert.equal((await snapshot()).shots.find((s) => s.id === shot.id).disabled ?? false, false);
    await dialog.getByRole('button', { name: '关闭' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await noErrors();
  });

  it('approving the previz makes the clips and the finished episode', async () => {
    await mark();
    await page.getByRole('button', { name: '确认预演，开拍' }).click();
    await browser.toast('EP01 预演已确认，开始按分镜生成视频');
    await until(async () => (await snapshot()).episodes.find((e) => e.id === episode.id).status !== 'previz', 'EP01 to leave the gate');
    await page.locator('main').getByText('EP01 预演待确认').waitFor({ state: 'hidden' });
    // The desk switches to the finished episode once it is assembled.
    const done = await until(async () => {
      const ep = (await snapshot()).episodes.find((e) => e.id === episode.id);
      return ['done', 'review', 'failed'].includes(ep.status) && ep;
    }, 'EP01 to finish', RUN_WAIT_MS);
    assert.notEqual(done.status, 'failed', done.error);
    if (done.final) await page.getByText('成片已含「AI 生成」标识与 AIGC 元数据', { exact: false }).waitFor();
    assert.equal(await marked(), await mark(), 'the page was not reloaded');
    await browser.screenshot('storyboard-done');
    await noErrors();
  });

  it('the ledger lists what the run booked', async () => {
    await page.getByRole('link', { name: '成本账本' }).click();
    await page.getByText('累计花费（按 Orvane 计费规则记账）').waitFor();
    await page.getByText('调用明细').waitFor();
    const ledger = await engine.api('GET', `/api/projects/${pid}/ledger?limit=300`);
    assert.ok(ledger.recent?.length > 0, 'the engine booked rows');
    const rows = page.locator('table tbody tr');
    await until(async () => (await rows.count()) > 0, 'ledger rows');
    await page.getByText('模拟').first().waitFor();
    await page.getByText('前期制作（蓝图 · 圣经 · 大纲 · 美术）').first().waitFor();
    await browser.screenshot('ledger');
    await noErrors();
  });

  it('a reload and an engine restart keep the open page working', async () => {
    await page.goto(`${engine.url}/p/${pid}`);
    await page.getByText('剧集卵舱').waitFor();
    await page.reload();
    await page.getByText('剧集卵舱').waitFor();
    await page.getByText('EP01').first().waitFor();
    await sidebar().getByText('实时连接').waitFor();

    // Start the season and stop the engine while it runs (held at its first model call): the
    // page waits for the engine and, once it is back, shows what its recovery made of the
    // project, with no reload.
    engine.hold();
    await page.getByRole('button', { name: '孵化整季' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: '开始整季孵化' }).click();
    await browser.toast('整季孵化启动');
    await page.getByRole('button', { name: '暂停' }).waitFor();
    await mark();
    await engine.stop();
    engine.release();
    await sidebar().getByText('连接中…').waitFor();
    await engine.start();
    await sidebar().getByText('实时连接').waitFor({ timeout: RUN_WAIT_MS });
    await page.getByRole('button', { name: '继续孵化' }).waitFor();
    assert.equal((await snapshot()).project.status, 'paused');
    assert.equal(await marked(), await mark(), 'the page was not reloaded');

    // The new stream delivers: a change made beside the page shows up in it.
    await toggleEpisode(await snapshot(), 2);
    await browser.screenshot('hall-after-restart');
    assert.equal(await marked(), await mark(), 'the page was not reloaded');
    assert.deepEqual(browser.pageErrors, []);
  });

  it('while the engine is away the header says so; the workshop opened meanwhile fills itself once it is back', async () => {
    for (const [width, height] of [
      [1440, 900],
      [390, 844],
    ]) {
      await page.setViewportSize({ width, height });
      try {
        // A project page loaded afresh: the workshop has not been shown in this page.
        await page.goto(`${engine.url}/p/${pid}`);
        await page.getByText('剧集卵舱').waitFor();
        await sidebar().getByText('实时连接').waitFor({ state: 'attached' });
        assert.equal(await downSign().count(), 0, `${width}: no sign while the engine answers`);
        await engine.stop();
        try {
          await downSign().waitFor();
          const box = await downSign().boundingBox();
          assert.ok(box && box.x >= 0 && box.x + box.width <= width && box.y >= 0 && box.y + box.height <= height, `${width}: the sign is on the screen`);
          await browser.screenshot(`engine-down-${width}`);
          if (width < 768) {
            await page.getByRole('button', { name: '菜单' }).click();
            await page.getByRole('dialog', { name: '导航' }).getByRole('link', { name: '孵化工坊' }).click();
          } else {
            await sidebar().getByRole('link', { name: '孵化工坊' }).click();
          }
          await page.waitForURL(engine.url + '/');
          await page.getByText('我的剧场').waitFor();
          assert.ok(await downSign().isVisible(), `${width}: the sign stays while the engine is away`);
        } finally {
          await engine.start();
        }
        // Back without a reload: the stream's return makes the workshop ask again.
        await downSign().waitFor({ state: 'detached', timeout: RUN_WAIT_MS });
        await page.locator('main a[href^="/p/"]').first().waitFor();
        await until(async () => !(await page.getByText('爆款公式 / 案例').locator('..').innerText()).startsWith('—'), 'the hit count');
        await until(async () => !(await page.getByText('优选视频 + 图像模型').locator('..').innerText()).startsWith('—'), 'the model count');
        await browser.screenshot(`engine-back-${width}`);
      } finally {
        await page.setViewportSize({ width: 1440, height: 900 });
      }
    }
    assert.deepEqual(browser.pageErrors, []);
    await page.evaluate(() => (window.__krToasts = []));
    // The next step starts on the project page.
    await page.goto(`${engine.url}/p/${pid}`);
    await page.getByText('剧集卵舱').waitFor();
  });

  it('a project load that comes back late keeps what the stream brought meanwhile', async () => {
    // The page's next snapshot is taken at once but handed over only after a change made
    // beside the page has come through the stream: the older snapshot must not undo it.
    const url = new RegExp(`/api/projects/${pid}$`);
    let taken;
    const snapshotTaken = new Promise((r) => (taken = r));
    let release;
    const released = new Promise((r) => (release = r));
    await page.route(url, async (route) => {
      if (route.request().method() !== 'GET') return route.continue();
      const response = await route.fetch();
      taken();
      await released;
      await route.fulfill({ response });
    });
    // A lost stream makes the page load the project again once the stream is back.
    await engine.restart();
    await snapshotTaken;
    await sidebar().getByText('实时连接').waitFor();
    const want = await toggleEpisode(await snapshot(), 2);
    const handed = page.waitForResponse(url);
    release();
    await handed;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
    assert.ok(await page.locator('main').getByText(scheduled(want)).isVisible(), 'the late snapshot undid the change');
    await page.unroute(url);
    await noErrors();
  });
  // Every picture of the part of the page that `root` selects which has loaded is shown, not
  // left transparent; there is at least one.
  async function picturesShown(root) {
    await until(
      () =>
        page.evaluate((sel) => {
          const imgs = [...document.querySelectorAll(sel + ' img')].filter((i) => i.complete && i.naturalWidth > 0);
          return imgs.length > 0 && imgs.every((i) => getComputedStyle(i).opacity === '1');
        }, root),
      `the loaded pictures of ${root} to show`,
    );
  }

  const shotWithKeyframe = async () => (await snapshot()).shots.find((s) => s.episode_id === episode.id && s.keyframe && s.lineart);

  it("the shot dialog's pictures show once loaded, after a reload too", async () => {
    const shot = await shotWithKeyframe();
    assert.ok(shot, 'EP01 has a shot with its line art and keyframe');
    // A reload fills the cache: the pictures of the next openings may load before the page
    // has settled, the case that left them invisible.
    for (let i = 0; i < 3; i++) {
      await page.goto(`${engine.url}/p/${pid}/ep/1`);
      if (i > 0) await page.reload();
      await page.locator(`[data-shot="${shot.id}"]`).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByText('镜头信息').waitFor();
      await picturesShown('[role="dialog"]');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden' });
    }
    await picturesShown('main');
    await noErrors();
  });

  it('a dialog holds focus, keeps the page out of reach and gives focus back', async () => {
    const shot = await shotWithKeyframe();
    await page.goto(`${engine.url}/p/${pid}/ep/1`);
    const card = page.locator(`[data-shot="${shot.id}"]`);
    await card.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog');
    await dialog.getByText('镜头信息').waitFor();
    const inDialog = () => page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
    assert.ok(await inDialog(), 'focus moved into the dialog');
    // Tab and Shift+Tab go round inside the dialog, never to the page behind it.
    for (const key of [...Array(25).fill('Tab'), ...Array(25).fill('Shift+Tab')]) {
      await page.keyboard.press(key);
      assert.ok(await inDialog(), `focus left the dialog after ${key}`);
    }
    // The page behind is out of reach of keyboards, pointers and screen readers alike.
    assert.equal(await page.evaluate(() => document.getElementById('root').closest('[inert]') !== null), true, 'the page is inert');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate((id) => document.activeElement?.getAttribute('data-shot') === id, shot.id), true, 'focus is back on the card');
    assert.equal(await page.evaluate(() => document.getElementById('root').closest('[inert]')), null, 'the page is free again');
    await noErrors();
  });

  it('the shot dialog keeps the duration to 2 to 15 seconds', async () => {
    const shot = await shotWithKeyframe();
    await page.goto(`${engine.url}/p/${pid}/ep/1`);
    await page.locator(`[data-shot="${shot.id}"]`).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('编辑镜头').click();
    const field = dialog.getByLabel('时长（秒）');
    for (const [typed, kept] of [
      ['40', '15'],
      ['1', '2'],
      ['8', '8'],
    ]) {
      await field.fill(typed);
      await field.blur();
      assert.equal(await field.inputValue(), kept, `${typed} is kept as ${kept}`);
    }
    // Typed and saved at once, the entry is still brought into range before it is sent.
    await field.fill('40');
    const saved = page.waitForResponse((r) => r.url().endsWith(`/api/shots/${shot.id}`) && r.request().method() === 'PATCH');
    await dialog.getByRole('button', { name: '仅保存' }).click();
    const reply = await saved;
    assert.equal(reply.request().postDataJSON().duration, 15);
    assert.equal((await snapshot()).shots.find((s) => s.id === shot.id).duration, 15);
    await browser.toast('已保存');
    await dialog.getByRole('button', { name: '关闭' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await engine.api('PATCH', `/api/shots/${shot.id}`, { duration: shot.duration });
    await noErrors();
  });

  it('a narrow window folds the side bar into a menu and nothing scrolls sideways', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    try {
      const views = [
        ['/', '我的剧场'],
        ['/new', '一句话创意'],
        ['/radar', '采集爆款 · AI 拆解入库'],
        ['/models', '视频路由矩阵'],
        ['/settings', 'Orvane 连接'],
        [`/p/${pid}`, '剧集卵舱'],
        [`/p/${pid}/script`, '第一季爆点曲线'],
        [`/p/${pid}/art`, '角色设定'],
        [`/p/${pid}/ep/1`, '镜头'],
        [`/p/${pid}/ledger`, '调用明细'],
      ];
      for (const [path, text] of views) {
        await page.goto(engine.url + path);
        await page.locator('main').getByText(text).first().waitFor();
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const wide = await page.evaluate(() => {
          const root = document.scrollingElement;
          const out = [...document.querySelectorAll('main *')]
            .filter((el) => el.getBoundingClientRect().right > root.clientWidth + 1 && getComputedStyle(el).position !== 'fixed')
            .filter((el) => !el.closest('.overflow-x-auto, .overflow-hidden, .overflow-x-hidden'))
            .slice(0, 3)
            .map((el) => `${el.tagName.toLowerCase()}.${el.className}`.slice(0, 120));
          // Short headings stay on one line instead of breaking a character or two a line.
          const broken = [...document.querySelectorAll('main h1, main h2, main h3')]
            .filter((h) => h.textContent.trim().length <= 8 && h.getClientRects().length > 0)
            .filter((h) => {
              const range = document.createRange();
              range.selectNodeContents(h);
              const tops = [...range.getClientRects()].map((r) => r.top);
              // Parts in a smaller type sit lower on the same line; a second line is a whole line lower.
              return Math.max(...tops) - Math.min(...tops) > 0.8 * parseFloat(getComputedStyle(h).fontSize);
            })
            .map((h) => h.textContent.trim());
          return { scroll: root.scrollWidth, width: root.clientWidth, out, broken };
        });
        assert.ok(wide.scroll <= wide.width, `${path} scrolls sideways: ${wide.scroll} > ${wide.width} (${wide.out.join(' | ')})`);
        assert.deepEqual(wide.broken, [], `${path}: headings broken over lines`);
        assert.equal(await sidebar().isVisible(), false, `${path}: the side bar folded away`);
        await wellFormed(path);
        await browser.screenshot('narrow' + path.replaceAll('/', '-').replace(pid, 'p'));
      }

      // The ledger: every row shows its whole step label and its cost, inside the screen.
      const booked = (await engine.api('GET', `/api/projects/${pid}/ledger?limit=300`)).recent;
      await page.goto(`${engine.url}/p/${pid}/ledger`);
      const cards = page.locator('[data-ledger-rows] li');
      await until(async () => (await cards.count()) === booked.length, 'a card per ledger row');
      const rows = await page.evaluate(() => {
        const width = document.scrollingElement.clientWidth;
        return [...document.querySelectorAll('[data-ledger-rows] li')].map((li) => ({
          head: li.firstElementChild.innerText,
          inside: li.getBoundingClientRect().right <= width && li.scrollWidth <= li.clientWidth,
        }));
      });
      rows.forEach((r, i) => {
        assert.ok(r.head.includes(taskLabel(booked[i].task)), `row ${i}: "${r.head}" lacks "${taskLabel(booked[i].task)}"`);
        assert.match(r.head, /¥\d/, `row ${i}: no cost in "${r.head}"`);
        assert.ok(r.inside, `row ${i} reaches past the screen`);
      });
      assert.ok(rows.some((r) => r.head.includes('模拟')), 'mock rows say so');

      // The desk: kind chips on one line, model names whole.
      await page.goto(`${engine.url}/p/${pid}/ep/1`);
      await page.locator('[data-shot]').first().waitFor();
      const desk = await page.evaluate(() => {
        const lines = (el) => {
          const range = document.createRange();
          range.selectNodeContents(el);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        };
        return {
          broken: [...document.querySelectorAll('[data-shot] [data-chip]')].filter((c) => lines(c) > 1).map((c) => c.textContent),
          cut: [...document.querySelectorAll('[data-shot] [data-model]')].filter((m) => m.scrollWidth > m.clientWidth).map((m) => m.textContent),
          models: document.querySelectorAll('[data-shot] [data-model]').length,
        };
      });
      assert.deepEqual(desk.broken, [], 'kind chips broken over lines');
      assert.ok(desk.models > 0, 'the shot cards name their clip models');
      assert.deepEqual(desk.cut, [], 'model names cut');

      // The menu opens the side bar over the page; following a link closes it.
      await page.goto(engine.url + '/');
      await page.getByRole('button', { name: '菜单' }).click();
      const menu = page.getByRole('dialog', { name: '导航' });
      await menu.getByRole('link', { name: '爆款雷达' }).click();
      await page.waitForURL(engine.url + '/radar');
      await menu.waitFor({ state: 'hidden' });
      await page.getByText('采集爆款 · AI 拆解入库').waitFor();

      // On the desk the shot cards are there to be clicked, not under the side bar.
      const shot = await shotWithKeyframe();
      await page.goto(`${engine.url}/p/${pid}/ep/1`);
      await page.locator(`[data-shot="${shot.id}"]`).click({ trial: true });
      await page.locator(`[data-shot="${shot.id}"]`).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByText('镜头信息').waitFor();
      await picturesShown('[role="dialog"]');
      await browser.screenshot('narrow-shot-dialog');
      await dialog.getByRole('button', { name: '关闭' }).click();
      await dialog.waitFor({ state: 'hidden' });
      await noErrors();
    } finally {
      await page.setViewportSize({ width: 1440, height: 900 });
    }
  });

  it('a missing project is told once', async () => {
    await page.evaluate(() => (window.__krToasts = []));
    await page.goto(engine.url + '/p/prj_nosuchproject');
    await page.getByText('项目加载失败').waitFor();
    // The load is repeated once the stream is up: that must not tell it again.
    await sidebar().getByText('实时连接').waitFor();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
    const told = (await browser.toasts()).filter((t) => t.type === 'error');
    assert.deepEqual(told.map((t) => t.text), ['未找到项目']);
    await page.evaluate(() => (window.__krToasts = []));
  });

  it('a stopped engine is told in words, and the views keep what they had', async () => {
    await page.goto(engine.url + '/radar');
    const formulas = page.locator('main').getByText('题材公式', { exact: true }).locator('..');
    await until(async () => !(await formulas.innerText()).startsWith('—'), 'the radar counts');
    const shown = await formulas.innerText();
    await page.evaluate(() => (window.__krToasts = []));
    await engine.stop();
    try {
      await sidebar().getByText('连接中…').waitFor();
      // Opening the radar again asks the engine, which does not answer. The radar is gone
      // only once the models view has taken its place: until its code has come, the router
      // keeps the radar mounted.
      await sidebar().getByRole('link', { name: '模型路由' }).click();
      await page.getByText('采集爆款 · AI 拆解入库').waitFor({ state: 'detached' });
      const asked = page.waitForEvent('requestfailed', (r) => new URL(r.url()).pathname === '/api/hits');
      await sidebar().getByRole('link', { name: '爆款雷达' }).click();
      await asked;
      await browser.toast(UNREACHABLE);
      assert.equal(await formulas.innerText(), shown, 'the radar kept its counts');
      const told = (await browser.toasts()).filter((t) => t.type === 'error').map((t) => t.text);
      assert.ok(told.length >= 1 && told.every((t) => t === UNREACHABLE), told.join(' | '));
      await browser.screenshot('engine-down');
    } finally {
      await engine.start();
    }
    await sidebar().getByText('实时连接').waitFor({ timeout: RUN_WAIT_MS });
    browser.pageErrors.length = 0;
    await page.evaluate(() => (window.__krToasts = []));
  });

  it('a view first opened while the engine is down shows its place at once and opens once it is back, in the same page', async () => {
    // The browser keeps a view's code from the first visit; a route makes it ask anew.
    const views = [
      { width: 1440, link: '设置', path: '/settings', code: /\/assets\/Settings[^/]*\.js$/, shown: 'Orvane 连接' },
      { width: 390, link: '爆款雷达', path: '/radar', code: /\/assets\/Radar[^/]*\.js$/, shown: '采集爆款 · AI 拆解入库' },
    ];
    for (const v of views) {
      await page.setViewportSize({ width: v.width, height: v.width < 768 ? 844 : 900 });
      try {
        await page.goto(engine.url + '/');
        await page.getByText('我的剧场').waitFor();
        await sidebar().getByText('实时连接').waitFor({ state: 'attached' });
        await mark();
        await page.route(v.code, (route) => route.continue());
        await engine.stop();
        try {
          await downSign().waitFor();
          let nav = sidebar();
          if (v.width < 768) {
            await page.getByRole('button', { name: '菜单' }).click();
            nav = page.getByRole('dialog', { name: '导航' });
          }
          await nav.getByRole('link', { name: v.link }).click();
          await page.waitForURL(engine.url + v.path);
          // The old view is gone, the new one's place says why it waits, and the nav is where
          // the user went (on a phone the menu has closed).
          await page.locator('main').getByText(UNREACHABLE).waitFor();
          await page.getByText('我的剧场').waitFor({ state: 'detached' });
          if (v.width < 768) await page.getByRole('dialog', { name: '导航' }).waitFor({ state: 'detached' });
          const active = page.locator('aside nav a[aria-current="page"]');
          assert.deepEqual(await active.allInnerTexts(), [v.link], `${v.width}: the nav marks ${v.link}`);
          await browser.screenshot(`view-pending-${v.width}`);
        } finally {
          await engine.start();
        }
        await page.locator('main').getByText(v.shown).first().waitFor({ timeout: RUN_WAIT_MS });
        assert.equal(await marked(), await mark(), 'the page was not reloaded');
        assert.deepEqual(browser.pageErrors, []);
        await page.unroute(v.code);
        await page.evaluate(() => (window.__krToasts = []));
      } finally {
        await page.setViewportSize({ width: 1440, height: 900 });
      }
    }
  });
});
