import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import { AnimatePresence, motion } from 'framer-motion';
import { toast } from 'sonner';
import { ChevronLeft, ChevronRight, Rocket } from 'lucide-react';
import { api, ignore } from '../api.js';
import { useSession } from '../stores.js';
import { useReconnect } from '../hooks.js';
import { editionOf, STEP_COLORS, tierLabel } from '../lib/vocab.js';
import { money } from '../lib/format.js';
import {
  clampStep,
  createBody,
  DEFAULT_FORM,
  derive,
  hitsFromQuery,
  previzOn,
  shownHits,
  testEpisodesText,
  toggleHit,
  MAX_HITS,
  AUTO_EPISODES_BUDGET,
} from '../lib/wizard.js';
import { HitCard } from '../components/HitCard.jsx';
import { Badge, Button, Card, cn, Segmented, Switch } from '../components/ui.jsx';
import { Counter } from '../components/Counter.jsx';

const GENRES = ['女频·都市', '男频·都市', '女频·甜宠', '女频·古装', '女频·家庭', '女频·年代', '家庭·银发', '悬疑·惊悚', '男频·奇幻', '正能量·国潮'];
const STYLES = ['国漫厚涂', '日系动漫', '写实电影感', '3D 国创', '水墨国风', '赛博霓虹'];
const LANGUAGES = ['普通话', '粤语', '英语', '日语', '韩语'];
const ASPECTS = [
  { value: '9:16', label: '9:16 竖屏' },
  { value: '16:9', label: '16:9 横屏' },
  { value: '1:1', label: '1:1 方形' },
];
const SECONDS = [45, 60, 90, 120];
const TIER_CARDS = [
  { key: 'draft', hint: '480p 预演，最省', models: 'H3 Max Turbo 为主 · Wan 3.0 兜底' },
  { key: 'standard', hint: '720p，默认出片档', models: '对白 Seedance 2.0 · 动作 H3 · 空镜 Wan 3.0 · 情绪 Omni' },
  { key: 'premium', hint: '1080p / 2K 投流精品', models: '对白与多人 Seedance 2.5 · 动作 H3 2K · 情绪 Omni 1080p' },
];
const EXAMPLES = [
  { genre: '女频·都市', idea: '豪门千金被闺蜜和未婚夫联手害死，重生回到订婚宴当天，当众撕下两人的面具，步步复仇' },
  { genre: '男频·都市', idea: '被全城看不起的外卖骑手，其实是隐退的无敌战神，一单外卖揭开他的真实身份' },
  { genre: '女频·古装', idea: '现代法医一睁眼魂穿冷宫废妃，凭一手验尸绝活在后宫步步翻身' },
  { genre: '男频·奇幻', idea: '末世降临，废柴少年觉醒吞噬进化异能，从最底层一路吞噬成最强' },
  { genre: '家庭·银发', idea: '六十大寿宴上被儿媳当众羞辱，母亲冷静收回名下全部房产与存款' },
  { genre: '悬疑·惊悚', idea: '独居女孩深夜发现门缝下塞进一张纸条：千万不要相信你的室友' },
];
const PIPELINE = [
  ['爆款蓝图', 'blueprint'],
  ['剧本', 'script'],
  ['医生', 'doctor'],
  ['美术', 'design'],
  ['分镜', 'storyboard'],
  ['线稿', 'lineart'],
  ['上色', 'keyframe'],
  ['视频', 'video'],
  ['合成', 'assemble'],
];
const STEPS = ['创意', '爆款参考', '规格与预算'];
// The result of a start is the project's own view, which takes this one's place: a start
// that went through keeps its button off until then.
const CREATED = 'created';

const chipText = (idea) => Array.from(idea).slice(0, 16).join('') + '…';

export function Wizard() {
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const edition = editionOf(useSession((s) => s.me));
  const [form, setForm] = useState(DEFAULT_FORM);
  const [step, setStepRaw] = useState(0);
  const [direction, setDirection] = useState(1);
  const [filter, setFilter] = useState('match');
  const [estimate, setEstimate] = useState(null);
  const [testCount, setTestCount] = useState(1);
  const [previz, setPreviz] = useState(undefined);
  const [subtitles, setSubtitles] = useState(true);
  const [hits, setHits] = useState([]);
  const query = params.get('hits');
  // Grows each time the engine is back after the stream was lost: the hits and the estimate
  // are asked for again.
  const [back, setBack] = useState(0);
  useReconnect(() => setBack((n) => n + 1));
  const pickedFor = useRef(undefined);
  // Set by a step change: the next step's heading takes focus and the page scrolls to its
  // top once that step is shown, so a second key press lands on nothing that acts.
  const arriving = useRef(false);
  const arrive = useCallback((heading) => {
    if (!heading || !arriving.current) return;
    arriving.current = false;
    window.scrollTo({ top: 0, left: 0, behavior: 'instant' });
    heading.focus({ preventScroll: true });
  }, []);

  const set = (patch) => setForm((f) => ({ ...f, ...patch }));
  const d = derive(form, testCount);
  const previzShown = previzOn(previz, form.mode);
  const { list: hitList } = useMemo(() => shownHits(hits, form.genre, filter), [hits, form.genre, filter]);
  const hitsById = useMemo(() => new Map(hits.map((h) => [h.id, h])), [hits]);
  const canStart = form.brief.trim() !== '' || form.hit_ids.length > 0;

  useEffect(() => {
    api.hits().then((list) => {
      const all = list || [];
      setHits(all);
      // The address's hits are picked once per address, not again over the user's choice.
      const picked = pickedFor.current === query ? null : hitsFromQuery(query, all);
      if (picked) set(picked.genre ? picked : { hit_ids: picked.hit_ids });
      if (all.length) pickedFor.current = query;
    }, ignore);
  }, [query, back]);

  // Ask for an estimate once the inputs have been still for 250 ms; failures keep the old one.
  useEffect(() => {
    const t = setTimeout(() => {
      api.estimate({ tier: form.tier, episodes: d.g, ep_seconds: form.ep_seconds }, { quiet: true }).then(setEstimate, ignore);
    }, 250);
    return () => clearTimeout(t);
  }, [form.tier, d.g, form.ep_seconds, back]);

  function goto(n) {
    const next = clampStep(n);
    setDirection(next >= step ? 1 : -1);
    arriving.current = true;
    if (next === 1 && form.hit_ids.length === 0 && hitList.length) set({ hit_ids: hitList.slice(0, 2).map((h) => h.id) });
    setStepRaw(next);
  }

  function pick(id) {
    const next = toggleHit(form.hit_ids, id);
    if (next === null) toast.error('最多选择 ' + MAX_HITS + ' 个爆款参考');
    else set({ hit_ids: next });
  }

  async function start() {
    if (!canStart) {
      toast.error('写一句创意，或至少选一个爆款参考');
      goto(0);
      return;
    }
    // A failure is told by the client; the form stays.
    const p = await api.createProject(createBody(form, { testCount, previz, subtitles }));
    toast.success(edition.name + '苏醒，开始孵化');
    navigate('/p/' + encodeURIComponent(p.id));
  }

  return (
    <div className="mx-auto max-w-7xl">
      <div className="mb-6">
        <h2 className="text-2xl font-semibold">孵化一部新剧</h2>
        <p className="mt-1 text-sm text-white/55">三步设定，{edition.name}自动完成 编剧 → 美术 → 分镜 → 出片 → 合成</p>
      </div>
      <div className="grid gap-6 lg:grid-cols-[1fr_360px]">
        <div className="min-w-0">
          <div className="mb-4 flex gap-2">
            {STEPS.map((label, i) => (
              <button
                key={label}
                type="button"
                aria-current={i === step ? 'step' : undefined}
                onClick={() => goto(i)}
                className={cn('flex min-w-0 flex-1 items-center gap-1.5 whitespace-nowrap rounded-xl border px-2 py-3 text-xs transition sm:gap-2 sm:px-4 sm:text-sm', i === step ? 'border-zorel-400/60 bg-zorel-500/10 text-white' : 'border-white/8 text-white/50 hover:text-white/80')}
              >
                <span className={cn('flex size-6 items-center justify-center rounded-full text-xs', i <= step ? 'bg-gradient-to-br from-zorel-500 to-ember-500 font-semibold text-ink-950' : 'bg-white/10')}>{i + 1}</span>
                {label}
              </button>
            ))}
          </div>
          <Card className="overflow-hidden p-6">
            <AnimatePresence mode="wait" custom={direction} initial={false}>
              <motion.div
                key={step}
                custom={direction}
                initial={{ opacity: 0, x: direction * 40 }}
                animate={{ opacity: 1, x: 0 }}
                exit={{ opacity: 0, x: direction * -40 }}
                transition={{ duration: 0.22 }}
              >
                <h3 ref={arrive} tabIndex={-1} className="sr-only">
                  {STEPS[step]}
                </h3>
                {step === 0 && <IdeaStep form={form} set={set} />}
                {step === 1 && <HitsStep form={form} filter={filter} setFilter={setFilter} list={hitList} total={hits.length} pick={pick} />}
                {step === 2 && (
                  <FormatStep form={form} set={set} d={d} setTestCount={setTestCount} previz={previzShown} setPreviz={setPreviz} subtitles={subtitles} setSubtitles={setSubtitles} />
                )}
              </motion.div>
            </AnimatePresence>
          </Card>
          <div className="mt-4 flex justify-between">
            <Button variant="ghost" disabled={step === 0} onClick={() => goto(step - 1)}>
              <ChevronLeft className="size-4" />
              上一步
            </Button>
            {/* Two elements, never one that changes its label under the focus. */}
            {step < 2 ? (
              <Button key="next" variant="soft" onClick={() => goto(step + 1)}>
                下一步
                <ChevronRight className="size-4" />
              </Button>
            ) : (
              <Button key="start" variant="primary" awaits={CREATED} onClick={start}>
                <Rocket className="size-4" />
                开始孵化
              </Button>
            )}
          </div>
        </div>
        <aside aria-label="立项预览" className="flex flex-col gap-4">
          <Preview form={form} d={d} hitsById={hitsById} />
          <Budget estimate={estimate} form={form} d={d} />
          <Card className="p-5">
            <h3 className="mb-3 text-sm font-semibold">孵化流水线</h3>
            <div className="flex flex-wrap gap-1.5">
              {PIPELINE.map(([label, key]) => (
                <Badge key={key} color={STEP_COLORS[key]}>{label}</Badge>
              ))}
            </div>
            <Button variant="primary" className="mt-4 w-full" disabled={!canStart} awaits={CREATED} onClick={start}>
              <Rocket className="size-4" />
              开始孵化
            </Button>
          </Card>
        </aside>
      </div>
    </div>
  );
}

function Section({ title, note, children }) {
  return (
    <section className="mb-6 last:mb-0">
      <div className="mb-2 flex flex-wrap items-baseline gap-2">
        <h3 className="text-sm font-semibold">{title}</h3>
        {note && <span className="text-xs text-white/55">{note}</span>}
      </div>
      {children}
    </section>
  );
}

function Chips({ options, value, onChange }) {
  return (
    <div className="flex flex-wrap gap-2">
      {options.map((o) => {
        const v = typeof o === 'string' ? o : o.value;
        const label = typeof o === 'string' ? o : o.label;
        return (
          <button
            key={v}
            type="button"
            aria-pressed={value === v}
            onClick={() => onChange(v)}
            className={cn('rounded-full border px-3 py-1.5 text-xs transition', value === v ? 'border-zorel-400/70 bg-zorel-500/15 text-white' : 'border-white/10 text-white/60 hover:text-white')}
          >
            {label}
          </button>
        );
      })}
    </div>
  );
}

const inputClass = 'w-full rounded-xl border border-edge bg-ink-900/80 px-3 py-2.5 text-sm outline-none focus:border-zorel-400';

function IdeaStep({ form, set }) {
  return (
    <div>
      <Section title="一句话创意" note="可留空：只选爆款参考也能自动立项">
        <textarea rows={4} className={inputClass} placeholder={'例：' + EXAMPLES[0].idea} value={form.brief} onChange={(e) => set({ brief: e.target.value })} />
        <div className="mt-2 flex flex-wrap gap-2">
          {EXAMPLES.map((x) => (
            <button key={x.idea} type="button" onClick={() => set({ brief: x.idea, genre: x.genre })} className="rounded-lg bg-white/5 px-2.5 py-1 text-xs text-white/60 hover:bg-white/10 hover:text-white">
              {chipText(x.idea)}
            </button>
          ))}
        </div>
      </Section>
      <Section title="题材">
        <Chips options={GENRES} value={form.genre} onChange={(genre) => set({ genre })} />
      </Section>
      <Section title="画风">
        <Chips options={STYLES} value={form.style} onChange={(style) => set({ style })} />
      </Section>
      <Section title="对白语言" note="全剧统一说这种语言；外国人、方言等特殊设定由编剧在角色卡单独标注">
        <Chips options={LANGUAGES} value={form.language} onChange={(language) => set({ language })} />
      </Section>
      <Section title="画幅">
        <Chips options={ASPECTS} value={form.aspect} onChange={(aspect) => set({ aspect })} />
      </Section>
      <Section title="剧名（可空，主笔自动起名）">
        <input className={inputClass} placeholder="例：烬雪归来" value={form.title} onChange={(e) => set({ title: e.target.value })} />
      </Section>
    </div>
  );
}

function HitsStep({ form, filter, setFilter, list, total, pick }) {
  return (
    <div>
      <p className="mb-4 rounded-xl bg-white/4 p-3 text-xs leading-relaxed text-white/60">
        借结构，不借故事。引擎只学习爆款的钩子形状、反转节奏、付费卡点与爽点类型；角色、设定、事件与台词全部重新原创，并由剧本医生的原创度评分把关。
      </p>
      <div className="mb-4 flex items-center justify-between">
        <Segmented
          options={[
            { value: 'match', label: '同题材推荐' },
            { value: 'all', label: '全部 ' + total },
          ]}
          value={filter}
          onChange={setFilter}
        />
        <span className="text-xs text-white/55">
          已选 {form.hit_ids.length}/{MAX_HITS}
        </span>
      </div>
      <div className="grid gap-3 sm:grid-cols-2">
        {list.map((h) => (
          <HitCard key={h.id} hit={h} compact selected={form.hit_ids.includes(h.id)} onClick={() => pick(h.id)} />
        ))}
      </div>
    </div>
  );
}

function FormatStep({ form, set, d, setTestCount, previz, setPreviz, subtitles, setSubtitles }) {
  return (
    <div>
      <Section title="集数与时长">
        <div className="mb-3 flex items-center gap-3">
          <span className="text-xs text-white/60">第一季集数</span>
          <Segmented
            options={[
              { value: true, label: '编剧定' },
              { value: false, label: '手动' },
            ]}
            value={form.auto_episodes}
            onChange={(auto_episodes) => set({ auto_episodes })}
          />
        </div>
        {form.auto_episodes ? (
          <p className="rounded-xl bg-white/4 p-3 text-xs text-white/55">主笔写完剧集圣经后按故事体量定集数（6–24 集），预算按 {AUTO_EPISODES_BUDGET} 集估算。</p>
        ) : (
          <div className="flex items-center gap-3">
            <input type="range" aria-label="第一季集数" min={1} max={100} value={form.episodes} onChange={(e) => set({ episodes: Number(e.target.value) })} className="flex-1 accent-[#ff3d7f]" />
            <span className="w-16 text-right text-sm">{form.episodes} 集</span>
          </div>
        )}
        <div className="mt-3 flex items-center gap-3">
          <span className="text-xs text-white/60">单集时长</span>
          <Chips options={SECONDS.map((s) => ({ value: s, label: s + ' 秒' }))} value={form.ep_seconds} onChange={(ep_seconds) => set({ ep_seconds })} />
        </div>
      </Section>
      <Section title="出片档位" note="决定分辨率与模型路由，可在「模型路由」页细调">
        <div className="grid gap-3 sm:grid-cols-3">
          {TIER_CARDS.map((t) => (
            <button
              key={t.key}
              type="button"
              aria-pressed={form.tier === t.key}
              onClick={() => set({ tier: t.key })}
              className={cn('rounded-2xl border p-4 text-left transition', form.tier === t.key ? 'border-zorel-400/70 bg-zorel-500/10' : 'border-white/8 hover:bg-white/4')}
            >
              <p className="font-semibold">{tierLabel(t.key)}</p>
              <p className="mt-1 text-xs text-white/60">{t.hint}</p>
              <p className="mt-2 text-[11px] leading-relaxed text-white/55">{t.models}</p>
            </button>
          ))}
        </div>
      </Section>
      <Section title="孵化模式">
        <div className="grid gap-3 sm:grid-cols-2">
          {/* The card takes a click anywhere; for keyboards and screen readers its title is
              the button, since the card holds controls of its own. */}
          <div
            onClick={() => set({ mode: 'test' })}
            className={cn('cursor-pointer rounded-2xl border p-4 transition', form.mode === 'test' ? 'border-zorel-400/70 bg-zorel-500/10' : 'border-white/8 hover:bg-white/4')}
          >
            <ModeTitle pressed={form.mode === 'test'} onPress={() => set({ mode: 'test' })}>
              测试孵化 · 先出 {d.testCount} 集
            </ModeTitle>
            <p className="mt-1 text-xs text-white/55">先完整做出 {testEpisodesText(d.testCount)}，满意后可在孵化大厅一键孵化整季。</p>
            <div className="mt-3 flex items-center gap-2">
              <span className="text-xs text-white/60">测试集数</span>
              <Chips
                options={Array.from({ length: d.testMax }, (_, i) => ({ value: i + 1, label: i + 1 + ' 集' }))}
                value={d.testCount}
                onChange={(n) => {
                  setTestCount(n);
                  set({ mode: 'test' });
                }}
              />
            </div>
          </div>
          <div
            onClick={() => set({ mode: 'season' })}
            className={cn('cursor-pointer rounded-2xl border p-4 transition', form.mode === 'season' ? 'border-zorel-400/70 bg-zorel-500/10' : 'border-white/8 hover:bg-white/4')}
          >
            <ModeTitle pressed={form.mode === 'season'} onPress={() => set({ mode: 'season' })}>
              整季孵化 · {d.seasonConcurrency} 集并发
            </ModeTitle>
            <p className="mt-1 text-xs text-white/55">全部剧集同时进入孵化槽，模型调用由算力通道统一限流。</p>
            <input
              type="range"
              aria-label="整季孵化并发集数"
              min={1}
              max={d.seasonMax}
              value={d.seasonConcurrency}
              onChange={(e) => set({ concurrency: Number(e.target.value), mode: 'season' })}
              className="mt-3 w-full accent-[#ff3d7f]"
            />
            <div className="flex justify-between text-[11px] text-white/55">
              <span>1</span>
              <span>{d.seasonMax} 集</span>
            </div>
          </div>
        </div>
      </Section>
      <SwitchRow
        title="出片前预演确认（白模 + 彩色动态预演）"
        text="每集先出线稿与上色关键帧，按镜头时长串成动态预演；确认后才生成视频（视频约占成本的八成）。"
        checked={previz}
        onChange={setPreviz}
      />
      <SwitchRow
        title="成片烧录字幕"
        text="台词按镜头时间线烧录进成片，同时生成 SRT 字幕文件；成片始终带「AI 生成」标识与 AIGC 元数据。"
        checked={subtitles}
        onChange={setSubtitles}
      />
    </div>
  );
}

function ModeTitle({ pressed, onPress, children }) {
  return (
    <button
      type="button"
      aria-pressed={pressed}
      onClick={(e) => {
        e.stopPropagation();
        onPress();
      }}
      className="block w-full rounded-md text-left font-semibold"
    >
      {children}
    </button>
  );
}

function SwitchRow({ title, text, checked, onChange }) {
  return (
    <div className="mb-3 flex items-start justify-between gap-4 rounded-2xl border border-white/8 p-4">
      <div>
        <p className="text-sm font-semibold">{title}</p>
        <p className="mt-1 text-xs text-white/55">{text}</p>
      </div>
      <Switch checked={checked} onChange={onChange} label={title} />
    </div>
  );
}

function Fact({ label, value }) {
  return (
    <div className="rounded-xl bg-white/4 p-2.5 text-center">
      <p className="text-[11px] text-white/55">{label}</p>
      <p className="mt-0.5 text-sm font-semibold">{value}</p>
    </div>
  );
}

function Preview({ form, d, hitsById }) {
  return (
    <Card className="p-5">
      <h3 className="mb-3 text-sm font-semibold">立项预览</h3>
      <p className="text-lg font-semibold">{form.title || '（主笔自动起名）'}</p>
      <p className="mt-1 text-xs leading-relaxed text-white/55">{form.brief || '未填写创意：将依据所选爆款结构自拟原创选题'}</p>
      <div className="mt-3 flex flex-wrap gap-1.5">
        <Badge color="#c4b5fd">{form.genre}</Badge>
        <Badge color="#fb923c">{form.style}</Badge>
        <Badge color="#38e1ff">{form.language}</Badge>
        <Badge color="#8b86a3">{form.aspect}</Badge>
      </div>
      <div className="mt-3 text-xs text-white/60">
        <p className="mb-1 text-white/55">爆款参考</p>
        {form.hit_ids.length ? (
          form.hit_ids.map((id) => <p key={id}>· {hitsById.get(id)?.title || id}</p>)
        ) : (
          <p>未选择（下一步自动推荐）</p>
        )}
      </div>
      <div className="mt-3 grid grid-cols-3 gap-2">
        <Fact label="集数" value={(form.auto_episodes ? '编剧定' : form.episodes) + ' × ' + form.ep_seconds + 's'} />
        <Fact label="档位" value={tierLabel(form.tier)} />
        {form.mode === 'test' ? <Fact label="测试" value={d.testCount + ' 集'} /> : <Fact label="并发" value={d.seasonConcurrency + ' 集'} />}
      </div>
    </Card>
  );
}

function Budget({ estimate, form, d }) {
  const e = estimate || {};
  const per = Number(e.per_episode_cny) || 0;
  const design = Number(e.design_cny) || 0;
  const batchCost = design + per * d.batch;
  const parts = [
    { label: '视频生成', color: '#ff3d7f', value: Number(e.breakdown?.video) || 0 },
    { label: '线稿 + 上色', color: '#ffb020', value: Number(e.breakdown?.image) || 0 },
    { label: '编剧 LLM', color: '#a78bfa', value: Number(e.breakdown?.llm) || 0 },
  ];
  const top = Math.max(...parts.map((p) => p.value), 0);
  return (
    <Card className="p-5">
      <div className="mb-3 flex items-baseline justify-between">
        <h3 className="text-sm font-semibold">预算估算</h3>
        <span className="text-[11px] text-white/55">按当前路由与 Orvane 牌价</span>
      </div>
      <div className="grid grid-cols-2 gap-3">
        <div className="rounded-xl bg-white/4 p-3">
          <p className="text-[11px] text-white/55">{(form.mode === 'test' ? '测试批次 · ' : '本次孵化 · ') + d.batch + ' 集'}</p>
          <p className="mt-1 text-xl font-semibold text-ember-400">
            <Counter value={batchCost} format={money} />
          </p>
        </div>
        <div className="rounded-xl bg-white/4 p-3">
          <p className="text-[11px] text-white/55">{form.auto_episodes ? '整季 · 按 ' + AUTO_EPISODES_BUDGET + ' 集估' : '整季 · ' + form.episodes + ' 集'}</p>
          <p className="mt-1 text-xl font-semibold">
            <Counter value={Number(e.total_cny) || 0} format={money} />
          </p>
        </div>
      </div>
      <div className="mt-4 flex flex-col gap-2">
        {parts.map((p) => (
          <div key={p.label} className="text-xs">
            <div className="mb-1 flex justify-between text-white/60">
              <span>{p.label}</span>
              <span>{money(p.value)} / 集</span>
            </div>
            <div className="h-1.5 rounded-full bg-white/8">
              <motion.div className="h-full rounded-full" style={{ background: p.color }} initial={false} animate={{ width: (top > 0 ? (p.value / top) * 100 : 0) + '%' }} />
            </div>
          </div>
        ))}
      </div>
      <p className="mt-3 text-[11px] leading-relaxed text-white/55">
        每集约 {e.shots_per_episode ?? '—'} 个镜头 · 单集 {money(per)} · 美术设定 {money(design)}。未配置 Key 时以模拟模式运行，不产生费用。
      </p>
    </Card>
  );
}
