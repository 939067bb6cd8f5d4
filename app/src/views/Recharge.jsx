import { useBalance, useSession } from '../stores.js';
import { editionOf } from '../lib/vocab.js';
import { balanceYuan, money } from '../lib/format.js';
import { Button, Modal } from '../components/ui.jsx';

// The edition's recharge dialog, opened from the balance pill and the settings page.
export function Recharge() {
  const open = useBalance((s) => s.rechargeOpen);
  const close = useBalance((s) => s.closeRecharge);
  const balance = useBalance((s) => s.balance);
  const refresh = useBalance((s) => s.refresh);
  const online = editionOf(useSession((s) => s.me)).key === 'saas';
  const yuan = balanceYuan(balance);
  return (
    <Modal open={open} onClose={close} title={online ? '充值 Orvane 余额' : 'Orvane 充值'}>
      <div className="flex items-center justify-between rounded-xl bg-white/5 p-4 text-sm">
        <span className="text-white/60">{online ? '当前余额（你的 Orvane 账户）' : '当前余额（Orvane 账户 · 按 API Key 归属）'}</span>
        <span className="flex items-center gap-3">
          <b className="text-lg text-ember-400">{yuan === undefined ? '—' : money(yuan)}</b>
          <Button size="sm" variant="ghost" onClick={refresh}>刷新</Button>
        </span>
      </div>
    </Modal>
  );
}
