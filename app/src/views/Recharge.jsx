import { useEffect, useId, useRef, useState } from 'react';
import { toast } from 'sonner';
import { api, ignore } from '../api.js';
import { useBalance, useSession } from '../stores.js';
import { editionOf } from '../lib/vocab.js';
import { balanceYuan, money } from '../lib/format.js';
import { packageYuan, pollOrder, preselect, yuan } from '../lib/recharge.js';
import { Button, cn, focusAfterRender, Modal, Segmented, useOnce } from '../components/ui.jsx';

// The edition's recharge dialog, opened from the balance pill and the settings page.
export function Recharge() {
  const open = useBalance((s) => s.rechargeOpen);
  const close = useBalance((s) => s.closeRecharge);
  const online = editionOf(useSession((s) => s.me)).key === 'saas';
  return online ? <OnlineRecharge open={open} onClose={close} /> : <DesktopRecharge open={open} onClose={close} />;
}

function BalanceLine({ label }) {
  const balance = useBalance((s) => s.balance);
  const refresh = useBalance((s) => s.refresh);
  const y = balanceYuan(balance);
  return (
    <div className="flex items-center justify-between rounded-xl bg-white/5 p-4 text-sm">
      <span className="text-white/60">{label}</span>
      <span className="flex items-center gap-3">
        <b className="text-lg text-ember-400">{y === undefined ? '—' : money(y)}</b>
        <Button size="sm" variant="ghost" onClick={() => refresh({ quiet: false })}>刷新</Button>
      </span>
    </div>
  );
}

// A new window without opener or referrer; opened inside the click so popup blockers allow it.
function openExternal(url) {
  const w = window.open(url, '_blank', 'noopener,noreferrer');
  if (w) w.opener = null;
}

function OnlineRecharge({ open, onClose }) {
  const refresh = useBalance((s) => s.refresh);
  const [url, setUrl] = useState('');
  const [need, setNeed] = useState(null);
  const [password, setPassword] = useState('');
  const [opened, setOpened] = useState(false);

  const askId = useId();
  const go = useRef(null);
  const ask = (pw) =>
    api.topup(pw).then((r) => {
      if (r?.url) {
        setUrl(r.url);
        setNeed(null);
        // The password form is gone with its focus: the way on takes it.
        if (pw) focusAfterRender(() => go.current);
      } else if (r?.need_password) setNeed({ account: r.account });
    }, ignore);
  const [verify, verifying] = useOnce(ask);

  useEffect(() => {
    if (!open) return;
    setOpened(false);
    setUrl('');
    setNeed(null);
    setPassword('');
    refresh();
    ask('');
  }, [open]);

  // After the gateway's page was opened: refresh every 8 s and when the window regains focus.
  useEffect(() => {
    if (!open || !opened) return undefined;
    const id = setInterval(refresh, 8000);
    window.addEventListener('focus', refresh);
    return () => {
      clearInterval(id);
      window.removeEventListener('focus', refresh);
    };
  }, [open, opened, refresh]);

  return (
    <Modal open={open} onClose={onClose} title="充值 Orvane 余额">
      {need && (
        <form
          className="mb-4 flex flex-col gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            if (password) verify(password);
          }}
        >
          <p id={askId} className="text-sm text-white/70">
            登录凭证已过期，请再输入一次 Orvane 密码{need.account ? '（' + need.account + '）' : ''}
          </p>
          <input
            type="password"
            aria-labelledby={askId}
            autoFocus
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            className="h-10 rounded-xl border border-edge bg-ink-900 px-3 text-sm outline-none focus:border-zorel-400"
          />
          {/* The form sends it: a click of its own as well would send the password twice. */}
          <Button type="submit" variant="soft" disabled={!password || verifying}>
            验证并继续
          </Button>
        </form>
      )}
      <BalanceLine label="当前余额（你的 Orvane 账户）" />
      <p className="mt-4 text-xs leading-relaxed text-white/60">
        将在新窗口打开 Orvane 官网并自动登录你的账户，使用微信或支付宝充值到当前账户；付款完成后余额会自动刷新。
      </p>
      <Button
        variant="primary"
        ref={go}
        className="mt-4 w-full"
        disabled={!url}
        onClick={() => {
          openExternal(url);
          setOpened(true);
        }}
      >
        前往 Orvane 充值（微信 / 支付宝）
      </Button>
      {opened && <p className="mt-3 text-center text-xs text-ichor-400">支付完成后回到本页，余额会自动刷新</p>}
    </Modal>
  );
}

function DesktopRecharge({ open, onClose }) {
  const refresh = useBalance((s) => s.refresh);
  const [reply, setReply] = useState(null);
  const [channel, setChannel] = useState('wechat');
  const [pkg, setPkg] = useState(undefined);
  const [order, setOrder] = useState(null);
  const [state, setState] = useState('idle');
  const kept = useRef(undefined);

  useEffect(() => {
    if (!open) return;
    setOrder(null);
    setState('idle');
    refresh();
    api.payPackages().then((r) => {
      setReply(r);
      setPkg(preselect(r?.packages, kept.current));
    }, ignore);
  }, [open]);

  useEffect(() => {
    if (!open || state !== 'pending' || !order?.order_no) return undefined;
    return pollOrder(
      () => api.payQuery(order.order_no, { quiet: true }).then((r) => r?.status),
      (status) => {
        setState(status);
        if (status === 'paid') {
          toast.success('充值成功，余额已到账');
          refresh();
        }
      },
    );
  }, [open, state, order, refresh]);

  const packages = reply?.packages || [];
  const chosen = packages.find((p) => p.id === pkg);
  const channelName = channel === 'alipay' ? '支付宝' : '微信';

  async function pay() {
    // The window opens inside the click, before the order exists, so popup blockers let it
    // through; it is pointed at the payment page once the order is back, or closed.
    const w = channel === 'alipay' ? window.open('about:blank', '_blank') : null;
    if (w) w.opener = null;
    try {
      kept.current = pkg;
      const o = await api.payCreate(channel, pkg);
      setOrder(o);
      setState('pending');
      if (o?.pay_url && !o?.qr) {
        if (w) w.location.href = o.pay_url;
        else openExternal(o.pay_url);
      } else w?.close();
    } catch {
      w?.close();
    }
  }

  return (
    <Modal open={open} onClose={onClose} title="Orvane 充值">
      <BalanceLine label="当前余额（Orvane 账户 · 按 API Key 归属）" />
      {reply && !reply.deployed ? (
        <div className="mt-4 text-sm text-white/70">
          <p className="leading-relaxed">Orvane 网关暂未开放客户端直充。请前往 Orvane 官网，登录与当前 API Key 相同的账号完成充值，到账后点「刷新」即可。</p>
          <div className="mt-4 flex gap-2">
            <Button variant="primary" onClick={() => openExternal(reply.web_url)}>前往 Orvane 官网充值</Button>
            <Button variant="outline" onClick={() => refresh({ quiet: false })}>我已充值，刷新余额</Button>
          </div>
        </div>
      ) : state === 'idle' ? (
        <div className="mt-4">
          <p className="mb-2 text-sm text-white/60">支付方式</p>
          <Segmented
            options={[
              { value: 'wechat', label: '微信支付' },
              { value: 'alipay', label: '支付宝' },
            ]}
            value={channel}
            onChange={setChannel}
          />
          <div className="mt-4 grid grid-cols-3 gap-2">
            {packages.map((p) => (
              <button
                key={p.id}
                type="button"
                aria-pressed={pkg === p.id}
                onClick={() => setPkg(p.id)}
                className={cn('rounded-xl border p-3 text-left transition', pkg === p.id ? 'border-zorel-400/70 bg-zorel-500/10' : 'border-white/10 hover:bg-white/5')}
              >
                <p className="text-lg font-semibold">{packageYuan(p.amount_cents, { whole: true })}</p>
                <p className="text-[11px] text-white/65">
                  到账 {packageYuan(p.total_cents)}
                  {yuan(p.bonus_cents) > 0 && ' · 赠 ' + packageYuan(p.bonus_cents)}
                </p>
              </button>
            ))}
          </div>
          <Button variant="primary" className="mt-4 w-full" disabled={!chosen} onClick={pay}>
            {chosen ? channelName + '支付 ' + packageYuan(chosen.amount_cents, { whole: true }) : '选择充值金额'}
          </Button>
          <p className="mt-3 text-[11px] leading-relaxed text-white/55">
            余额按 Orvane 实扣计费：1 元 = 100 分，模型调用按上游价 × 汇率 × 平台系数扣减；账本页可查看每次调用的明细。
          </p>
        </div>
      ) : state === 'pending' ? (
        <div className="mt-4 flex flex-col items-center text-center text-sm">
          {order?.qr ? (
            <>
              <img src={order.qr} alt="微信扫码支付" width={220} height={220} className="rounded-xl bg-white p-2" />
              <p className="mt-3">请用微信扫一扫完成支付{order.amount ? ' ¥' + order.amount : ''}</p>
            </>
          ) : (
            <>
              <p>
                已在新窗口打开支付宝收银台{order?.amount ? '（¥' + order.amount + '）' : ''}，付款完成后自动到账。
              </p>
              {order?.pay_url && (
                <Button variant="ghost" className="mt-2" onClick={() => openExternal(order.pay_url)}>
                  重新打开支付页
                </Button>
              )}
            </>
          )}
          <p className="mt-3 text-xs text-white/55">等待支付结果… 订单 {order?.order_no}</p>
          <Button
            variant="ghost"
            size="sm"
            className="mt-2"
            onClick={() => {
              setOrder(null);
              setState('idle');
            }}
          >
            换个金额 / 支付方式
          </Button>
        </div>
      ) : state === 'paid' ? (
        <PaidPanel onClose={onClose} />
      ) : (
        <div className="mt-6 text-center text-sm">
          <p>{state === 'expired' ? '订单已超时未支付' : '支付未完成或已取消'}</p>
          <Button variant="soft" className="mt-4" onClick={() => setState('idle')}>
            重新下单
          </Button>
        </div>
      )}
    </Modal>
  );
}

function PaidPanel({ onClose }) {
  const balance = useBalance((s) => s.balance);
  const y = balanceYuan(balance);
  return (
    <div className="mt-6 text-center">
      <p className="text-lg font-semibold text-ichor-400">充值成功</p>
      <p className="mt-1 text-sm text-white/60">当前余额 {y === undefined ? '—' : money(y)}</p>
      <Button variant="primary" className="mt-4" onClick={onClose}>
        完成
      </Button>
    </div>
  );
}
