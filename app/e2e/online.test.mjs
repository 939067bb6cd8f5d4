// The online edition's sign-in in chromium: the real engine in mock mode, its accounts
// served by the fake gateway's account service.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Browser, Engine, Gateway, skipReason } from './harness.mjs';

const skip = skipReason() || false;

const ACCOUNT = { id: '1001', name: '林晓', email: 'lin@example.com', phone: '13800138000', password: 'moon-river-42' };

describe('online edition sign-in in the browser', { skip }, () => {
  let gateway;
  let engine;
  let browser;
  let page;

  const form = () => page.locator('form');

  before(async () => {
    gateway = await new Gateway({ accounts: [ACCOUNT] }).start();
    engine = await new Engine({
      name: 'online',
      env: {
        KR_EDITION: 'saas',
        KR_SECRET: 'browser-test-secret-0123456789abcdef',
        ORVANE_BASE_URL: gateway.baseURL,
        ORVANE_AUTH_URL: gateway.accountURL,
        KR_REGISTER_URL: 'https://accounts.example.test',
      },
    }).start();
    browser = await new Browser().start();
    page = browser.page;
  });

  after(async () => {
    await browser?.dispose();
    await engine?.dispose();
    await gateway?.dispose();
  });

  it('shows the sign-in page, and its failures with their ways out', async () => {
    await page.goto(engine.url + '/');
    await page.getByText('Orvane 账号').first().waitFor();
    assert.equal(await page.title(), 'Veloran 潮芯 · AI 短剧在线工坊');
    const login = form().getByRole('button', { name: '登录' });
    assert.equal(await login.isDisabled(), true, 'nothing typed yet');
    await browser.screenshot('signin');

    // A phone typed with its country code and separators goes to the reset link bare.
    await page.getByPlaceholder('邮箱或手机号').fill('+86 138-0013-8000');
    const forgot = page.getByRole('link', { name: '忘记密码？' });
    assert.equal(await forgot.getAttribute('href'), 'https://accounts.example.test/forgot-password?phone=13800138000');

    await page.locator('input[type="password"]').fill('not-the-password');
    await login.click();
    await page.getByRole('link', { name: '用手机验证码重置密码' }).waitFor();
    // The failure is an alert, read out as it comes.
    assert.match(await page.getByRole('alert').textContent(), /密码/);

    await page.getByPlaceholder('邮箱或手机号').fill('nobody@example.com');
    await login.click();
    await page.getByRole('link', { name: '注册 Orvane 账号' }).first().waitFor();
    assert.equal(await page.getByRole('link', { name: '去 Orvane 绑定手机号' }).getAttribute('href'), 'https://accounts.example.test/account');
    assert.deepEqual(browser.pageErrors, []);
  });

  it('signs in, keeps the session over a reload, and signs out', async () => {
    await page.getByPlaceholder('邮箱或手机号').fill(ACCOUNT.email);
    await page.locator('input[type="password"]').fill(ACCOUNT.password);
    await form().getByRole('button', { name: '登录' }).click();
    await browser.toast('欢迎回来，林晓');
    const side = page.locator('aside').first();
    await side.getByText('林晓').waitFor();
    await side.getByText('Veloran').waitFor();
    await page.getByText('我的剧场').waitFor();
    await browser.screenshot('online-workshop');

    await page.reload();
    await side.getByText('林晓').waitFor();
    await side.getByText('实时连接').waitFor();

    await side.getByRole('link', { name: '设置' }).click();
    await page.getByText('专属 API Key').waitFor();
    await browser.screenshot('online-settings');

    await side.getByRole('button', { name: '退出' }).click();
    await page.getByPlaceholder('邮箱或手机号').waitFor();
    assert.deepEqual(browser.pageErrors, []);
  });

  it('signing in with Enter leaves focus on the opened view, and one click on "验证并继续" sends one topup', async () => {
    await page.getByPlaceholder('邮箱或手机号').fill(ACCOUNT.email);
    const password = page.locator('input[type="password"]');
    await password.fill(ACCOUNT.password);
    await password.press('Enter');
    const side = page.locator('aside').first();
    await side.getByText('林晓').waitFor();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement !== document.body), true, 'focus is not on the page body');

    // The session's gateway token is fresh, so the engine never asks for the password again
    // by itself: the dialog's first ask is answered as if the token had run out, and the
    // password's ask goes on to the engine and the gateway.
    const withPassword = [];
    await page.route('**/api/orvane/topup', async (route) => {
      const body = route.request().postDataJSON() || {};
      if (!body.password) return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ need_password: true, account: ACCOUNT.email }) });
      withPassword.push(body);
      return route.continue();
    });
    try {
      await side.getByRole('link', { name: '设置' }).click();
      await page.locator('main').getByRole('button', { name: '充值', exact: true }).click();
      const dialog = page.getByRole('dialog');
      // The field is named by the prompt above it.
      await dialog.getByLabel(/登录凭证已过期，请再输入一次 Orvane 密码/).fill(ACCOUNT.password);
      await dialog.getByRole('button', { name: '验证并继续' }).click();
      await dialog.getByRole('button', { name: '验证并继续' }).waitFor({ state: 'detached' });
      await page.evaluate(() => new Promise((r) => setTimeout(r, 1000)));
      assert.equal(withPassword.length, 1, 'one topup with the password');
      assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')), true, 'focus stays in the dialog once the form is gone');
      await page.keyboard.press('Escape');
    } finally {
      await page.unroute('**/api/orvane/topup');
    }
    await side.getByRole('button', { name: '退出' }).click();
    await page.getByPlaceholder('邮箱或手机号').waitFor();
    assert.deepEqual(browser.pageErrors, []);
  });

  it('a request refused for want of a session returns to the sign-in page', async () => {
    await page.getByPlaceholder('邮箱或手机号').fill(ACCOUNT.phone);
    await page.locator('input[type="password"]').fill(ACCOUNT.password);
    await form().getByRole('button', { name: '登录' }).click();
    const side = page.locator('aside').first();
    await side.getByText('林晓').waitFor();
    // The workshop, loaded, so no request of the view signed into is still to come.
    await side.getByRole('link', { name: '孵化工坊' }).click();
    await page.getByText('还没有短剧').waitFor();
    await page.evaluate(() => (window.__krMark = 'same page'));

    // The session ends behind the page's back; its next request is answered 401 with login.
    // That is the radar's list of hits when the page opens it, or a background refresh that
    // came first and has already brought the sign-in page back, with no link left to click:
    // the click happens in the page, so it never races with that.
    const refused = page.waitForResponse((r) => r.status() === 401);
    await browser.context.clearCookies();
    await page.evaluate(() => document.querySelector('aside a[href="/radar"]')?.click());
    assert.equal((await (await refused).json()).login, true);
    await page.getByPlaceholder('邮箱或手机号').waitFor();
    assert.equal(await side.count(), 0, 'the shell is gone');
    assert.equal(await page.evaluate(() => window.__krMark), 'same page', 'no reload');
    assert.deepEqual(browser.pageErrors, []);
  });
});
