import { useState } from 'react';
import { toast } from 'sonner';
import { api } from '../api.js';
import { useSession } from '../stores.js';
import { editionOf } from '../lib/vocab.js';
import { accountBase, forgotPasswordUrl } from '../lib/signin.js';
import { Button, Card, Egg, focusAfterRender, useOnce, viewHeading } from '../components/ui.jsx';

const ext = { target: '_blank', rel: 'noopener noreferrer' };

export function SignIn() {
  const me = useSession((s) => s.me);
  const setMe = useSession((s) => s.setMe);
  const edition = editionOf(me);
  const base = accountBase(me?.register_url);
  const [account, setAccount] = useState('');
  const [password, setPassword] = useState('');
  const [failure, setFailure] = useState(null);

  const [send] = useOnce(async () => {
    setFailure(null);
    try {
      const reply = await api.login(account.trim(), password, { quiet: true });
      setMe(reply);
      // The shell replaces the whole page, the focused form with it.
      focusAfterRender(viewHeading);
      toast.success('欢迎回来，' + (reply?.user?.name || ''));
    } catch (err) {
      setFailure({ message: err.message, reason: err.reason });
    }
  });
  const submit = (e) => {
    e?.preventDefault();
    return send();
  };

  const ready = account.trim() !== '' && password !== '';
  return (
    <div className="flex min-h-screen items-center justify-center px-4">
      <div className="w-full max-w-md">
        <div className="mb-8 flex flex-col items-center text-center">
          <Egg className="mb-3 size-14" animated />
          <h1 className="text-2xl font-semibold">
            {edition.name} · {edition.en}
          </h1>
          <p className="mt-2 text-sm text-white/55">{edition.tagline}：一句创意，自动完成编剧、美术、分镜、出片与合成</p>
        </div>
        <Card className="p-6">
          <form onSubmit={submit} className="flex flex-col gap-4">
            <label className="flex flex-col gap-1.5 text-sm">
              <span className="text-white/70">Orvane 账号</span>
              <input
                autoFocus
                autoComplete="username"
                placeholder="邮箱或手机号"
                value={account}
                onChange={(e) => setAccount(e.target.value)}
                className="h-11 rounded-xl border border-edge bg-ink-900 px-3 outline-none focus:border-zorel-400"
              />
            </label>
            <label className="flex flex-col gap-1.5 text-sm">
              <span className="flex justify-between text-white/70">
                密码
                <a href={forgotPasswordUrl(base, account)} {...ext} className="text-xs text-zorel-300 hover:underline">
                  忘记密码？
                </a>
              </span>
              <input
                type="password"
                autoComplete="current-password"
                value={password}
                onChange={(e) => setPassword(e.target.value)}
                className="h-11 rounded-xl border border-edge bg-ink-900 px-3 outline-none focus:border-zorel-400"
              />
            </label>
            <Button type="submit" variant="primary" size="lg" disabled={!ready} onClick={submit}>
              登录
            </Button>
            {failure && (
              <div className="rounded-xl border border-[#ff5566]/30 bg-[#ff5566]/10 p-3 text-sm text-[#ff8894]">
                <p role="alert">{failure.message}</p>
                <div className="mt-2 flex flex-wrap gap-3 text-xs">
                  {failure.reason === 'no_account' && (
                    <>
                      <a href={base + '/account'} {...ext} className="underline">去 Orvane 绑定手机号</a>
                      <a href={base + '/register'} {...ext} className="underline">注册 Orvane 账号</a>
                    </>
                  )}
                  {failure.reason === 'bad_password' && (
                    <a href={forgotPasswordUrl(base, account)} {...ext} className="underline">用手机验证码重置密码</a>
                  )}
                </div>
              </div>
            )}
          </form>
        </Card>
        <p className="mt-5 text-center text-sm text-white/55">
          还没有 Orvane 账号？
          <a href={base + '/register'} {...ext} className="ml-1 text-zorel-300 underline underline-offset-2">前往注册</a>
        </p>
        <p className="mt-3 text-center text-xs leading-relaxed text-white/55">
          密码只用于向 Orvane 验证身份，不会被保存。登录后引擎会为你创建名为「潮芯在线版」的专属 API Key（可随时在 Orvane 控制台吊销），生成费用从你的 Orvane 余额扣除。
        </p>
      </div>
    </div>
  );
}
