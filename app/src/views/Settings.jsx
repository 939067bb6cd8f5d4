import { useCallback, useEffect, useState } from 'react';
import { toast } from 'sonner';
import { Eye, EyeOff, ExternalLink } from 'lucide-react';
import { api, ignore } from '../api.js';
import { useBalance, useProject, useSession } from '../stores.js';
import { useReconnect } from '../hooks.js';
import { editionOf } from '../lib/vocab.js';
import { balanceYuan, money } from '../lib/format.js';
import { GATEWAY_SITE } from '../lib/signin.js';
import { Button, Card, Loading } from '../components/ui.jsx';
import { Ledger } from './Ledger.jsx';

const inputClass = 'h-11 w-full rounded-xl border border-edge bg-ink-900/80 px-3 text-sm outline-none focus:border-zorel-400';

export function Settings() {
  const me = useSession((s) => s.me);
  const edition = editionOf(me);
  const online = edition.key === 'saas';
  const health = useProject((s) => s.health);
  const setHealth = useProject((s) => s.setHealth);
  const [settings, setSettings] = useState(null);
  const [projects, setProjects] = useState([]);

  const load = useCallback(() => {
    api.settings().then(setSettings, ignore);
    api.projects({ quiet: true }).then((p) => setProjects(p || []), ignore);
  }, []);
  useEffect(load, [load]);
  useReconnect(load);

  if (!settings) return <Loading />;
  const live = health ? !!health.live : !!settings.live;
  const refreshHealth = () => api.health({ quiet: true }).then(setHealth, ignore);
  const titles = new Map(projects.map((p) => [p.id, p.title]));

  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-5">
      <div>
        <h2 className="text-2xl font-semibold">设置</h2>
        <p className="mt-1 text-sm text-white/55">
          {online
            ? '你的 Orvane 账号、余额与成本账本：生成费用按实际调用从账户余额扣除。'
            : '连接 Orvane（Vantrel）网关：对话、fal 队列与火山方舟 Seedance 统一使用同一个 Key。'}
        </p>
      </div>
      {online ? <AccountCard me={me} forceMock={settings.force_mock} /> : <ConnectionCard settings={settings} setSettings={setSettings} refreshHealth={refreshHealth} />}
      {health?.key_set && <BalanceCard online={online} />}
      <div className="grid gap-5 md:grid-cols-2">
        <Card className="p-5">
          <h3 className="mb-2 font-semibold">当前模式</h3>
          <p className={live ? 'text-ichor-400' : 'text-ember-400'}>{live ? 'Orvane 实时生成' : '模拟模式'}</p>
          <p className="mt-2 text-xs leading-relaxed text-white/55">
            {live
              ? '剧本、美术与视频全部调用优选模型，成本按实际调用记账。'
              : '未配置 Key：编剧、美术、视频由本地模拟引擎生成占位素材（线稿/上色 SVG + 渐变视频），完整走通并发管线，不产生任何费用。'}
          </p>
        </Card>
        <Card className="p-5 text-sm">
          <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-2">
            <dt className="text-white/50">ffmpeg</dt>
            <dd>{health?.ffmpeg ? '已检测到' : '未安装'}</dd>
            {health?.data_dir && (
              <>
                <dt className="text-white/50">数据目录</dt>
                <dd className="break-all">{health.data_dir}</dd>
              </>
            )}
            <dt className="text-white/50">引擎版本</dt>
            <dd>v{health?.version}</dd>
          </dl>
          {health && !health.ffmpeg && <p className="mt-3 text-xs text-ember-400">未安装 ffmpeg 时仍可生成镜头素材，但无法合成整集成片。</p>}
          <p className="mt-3 text-xs leading-relaxed text-white/55">
            {online
              ? '你的专属 Key 以 AES-256-GCM 加密保存在' + edition.name + '服务器，只用于代你调用 Orvane；登录密码不会被保存。'
              : 'Key 仅保存在本机引擎的 SQLite 中，只用于向 Orvane 网关发起请求，不会上传到其他地方。'}
          </p>
        </Card>
      </div>
      <section>
        <div className="mb-3 flex flex-wrap items-baseline gap-x-3 gap-y-1">
          <h3 className="shrink-0 text-lg font-semibold">{online ? '我的成本账本' : '全局成本账本'}</h3>
          <span className="text-xs text-white/55">
            {online ? '你名下所有项目的模型调用花费，按 Orvane 计费规则实时记账' : '所有项目的模型调用花费，按 Orvane 计费规则实时记账'}
          </span>
        </div>
        <Ledger scopeTitle="按项目" scopeLabel={(key) => titles.get(key) || '未命名 / 已删除项目'} rowScope={(r) => r.project_id} />
      </section>
    </div>
  );
}

function ConnectionCard({ settings, setSettings, refreshHealth }) {
  const [baseUrl, setBaseUrl] = useState(settings.base_url || '');
  const [key, setKey] = useState('');
  const [show, setShow] = useState(false);
  const [test, setTest] = useState(null);

  async function save(clear) {
    const body = { base_url: baseUrl.trim() };
    if (clear) body.api_key = '';
    else if (key.trim()) body.api_key = key.trim();
    try {
      const next = await api.saveSettings(body);
      setSettings(next);
      setKey('');
      refreshHealth();
      toast.success(clear ? '已清除 Key：回到模拟模式' : next?.live ? '已保存：切换为 Orvane 实时生成' : '已保存');
    } catch {
      // reported by the client
    }
  }

  async function runTest() {
    setTest(null);
    try {
      const r = await api.testSettings({ quiet: true });
      setTest(r?.ok ? { ok: true, text: '连接成功 · ' + r.model + ' · ' + r.latency_ms + ' ms' } : { ok: false, text: '连接失败：' + (r?.error || '') });
    } catch (e) {
      setTest({ ok: false, text: '连接失败：' + e.message });
    }
  }

  return (
    <Card className="p-6">
      <h3 className="mb-4 font-semibold">Orvane 连接</h3>
      <div className="grid gap-4">
        <label className="grid gap-1.5 text-sm">
          <span className="text-white/60">Base URL</span>
          <input className={inputClass} value={baseUrl} placeholder={settings.default_base_url} onChange={(e) => setBaseUrl(e.target.value)} />
        </label>
        <label className="grid gap-1.5 text-sm">
          <span className="text-white/60">API Key</span>
          <span className="relative">
            <input
              className={inputClass + ' pr-10'}
              type={show ? 'text' : 'password'}
              autoComplete="off"
              value={key}
              placeholder={settings.api_key_set ? '已保存：' + settings.api_key_hint + '（留空则保持不变）' : 'sk-…'}
              onChange={(e) => setKey(e.target.value)}
            />
            <button type="button" onClick={() => setShow(!show)} className="absolute right-1 top-1 flex size-8 items-center justify-center rounded-lg text-white/55 hover:text-white" aria-label={show ? '隐藏' : '显示'}>
              {show ? <EyeOff className="size-4" /> : <Eye className="size-4" />}
            </button>
          </span>
        </label>
      </div>
      <div className="mt-5 flex flex-wrap gap-2">
        <Button variant="primary" onClick={() => save(false)}>保存</Button>
        <Button variant="outline" disabled={!settings.api_key_set} onClick={runTest}>测试连接</Button>
        {settings.api_key_set && <Button variant="danger" onClick={() => save(true)}>清除 Key</Button>}
      </div>
      {/* There before the first result, so that each result is read out when it comes. */}
      <p role="status" className={test ? 'mt-3 text-sm ' + (test.ok ? 'text-ichor-400' : 'text-[#ff8894]') : 'sr-only'}>
        {test?.text}
      </p>
      {settings.force_mock && <p className="mt-3 text-xs text-ember-400">引擎以 KR_MOCK=1 启动：即使填写了 Key 也保持模拟模式。去掉该环境变量后重启即可实时生成。</p>}
    </Card>
  );
}

function AccountCard({ me, forceMock }) {
  const signedOut = useSession((s) => s.signedOut);
  const u = me?.user || {};
  const contact = [u.email, u.phone].filter(Boolean).join(' · ') || u.id;
  return (
    <Card className="p-6">
      <h3 className="mb-4 font-semibold">Orvane 账号</h3>
      <div className="flex items-center gap-4">
        <span className="flex size-12 items-center justify-center rounded-full bg-gradient-to-br from-zorel-500 to-ember-500 text-lg font-semibold text-ink-950">{(u.name || '?').slice(0, 1).toUpperCase()}</span>
        <div>
          <p className="font-semibold">{u.name}</p>
          <p className="text-xs text-white/50">{contact}</p>
        </div>
      </div>
      <dl className="mt-4 grid grid-cols-[auto_1fr] gap-x-4 gap-y-2 text-sm">
        <dt className="text-white/50">专属 API Key</dt>
        <dd>
          {u.key_prefix || '—'} <span className="text-white/55">潮芯在线版</span>
        </dd>
        <dt className="text-white/50">计费方式</dt>
        <dd>按实际调用从 Orvane 余额扣除</dd>
      </dl>
      <p className="mt-3 text-xs leading-relaxed text-white/55">登录时已为你创建名为「潮芯在线版」的 Key，可随时在 Orvane 控制台吊销；下次登录会重新创建。</p>
      {forceMock && <p className="mt-2 text-xs text-ember-400">服务端以 KR_MOCK=1 启动：当前为模拟模式，不会调用任何付费模型。</p>}
      <div className="mt-4 flex flex-wrap gap-3">
        <Button
          variant="danger"
          onClick={async () => {
            await api.logout({ quiet: true }).catch(ignore);
            signedOut();
          }}
        >
          退出登录
        </Button>
        <a href={me?.register_url || GATEWAY_SITE} target="_blank" rel="noopener noreferrer">
          <Button variant="ghost">
            打开 Orvane 控制台 <ExternalLink className="size-3.5" />
          </Button>
        </a>
      </div>
    </Card>
  );
}

function BalanceCard({ online }) {
  const balance = useBalance((s) => s.balance);
  const error = useBalance((s) => s.error);
  const openRecharge = useBalance((s) => s.openRecharge);
  const yuan = balanceYuan(balance);
  return (
    <Card className="flex flex-wrap items-center justify-between gap-4 p-6">
      <div>
        <h3 className="shrink-0 font-semibold">Orvane 账户余额</h3>
        <p className="mt-1 text-2xl font-semibold text-ember-400">{yuan === undefined ? '—' : money(yuan)}</p>
        {error && <p className="text-xs text-[#ff8894]">查询失败：{error}</p>}
        <p className="mt-1 text-xs text-white/55">
          {online ? '在 Orvane 官网充入当前登录的账户（自动登录，微信 / 支付宝），付款后回来即到账。' : '充入当前 API Key 所属的 Orvane 账户，微信扫码或支付宝付款后自动到账。'}
        </p>
      </div>
      <Button variant="primary" onClick={openRecharge}>充值</Button>
    </Card>
  );
}
