import { useMemo, useState } from 'react';
import { ArrowRight } from 'lucide-react';
import { useProject } from '../stores.js';
import { characterColor, shortModel } from '../lib/vocab.js';
import { mediaUrl, tags } from '../lib/format.js';
import { sortedCharacters, sortedScenes } from '../lib/derive.js';
import { Badge, Card, cn, Compare } from '../components/ui.jsx';

const CHAINS = [
  { steps: ['角色设定图', '线稿（锁外观）'], color: '#fb923c' },
  { steps: ['场景线稿（锁透视）', '概念图'], color: '#38e1ff' },
  { steps: ['镜头线稿（锁构图）', '上色关键帧', '视频'], color: '#ff6f9f' },
];

const aspectClass = (aspect) => (aspect === '16:9' ? 'aspect-video' : aspect === '1:1' ? 'aspect-square' : 'aspect-[9/16]');

export function ArtDept() {
  const project = useProject((s) => s.project);
  const charactersMap = useProject((s) => s.characters);
  const scenesMap = useProject((s) => s.scenes);
  const characters = useMemo(() => sortedCharacters(charactersMap), [charactersMap]);
  const scenes = useMemo(() => sortedScenes(scenesMap), [scenesMap]);
  const charsDone = characters.filter((c) => c.sheet && c.lineart).length;
  const scenesDone = scenes.filter((s) => s.lineart && s.concept).length;
  return (
    <div className="flex flex-col gap-5">
      <Card className="flex flex-wrap items-center gap-4 p-5">
        <h3 className="shrink-0 font-semibold">美术管线</h3>
        {CHAINS.map((c) => (
          <span key={c.steps[0]} className="flex flex-wrap items-center gap-1.5 text-xs">
            {c.steps.map((s, i) => (
              <span key={s} className="flex items-center gap-1.5">
                {i > 0 && <ArrowRight className="size-3 text-white/30" />}
                <Badge color={c.color}>{s}</Badge>
              </span>
            ))}
          </span>
        ))}
        <span className="ml-auto text-[11px] text-white/55">鼠标在图上左右移动，对比线稿与上色</span>
      </Card>

      <section>
        <div className="mb-3 flex flex-wrap items-baseline gap-x-3 gap-y-1">
          <h3 className="shrink-0 text-lg font-semibold">角色设定</h3>
          <span className="text-xs text-white/55">
            {charsDone}/{characters.length} 完成 · [图N] 编号用于视频模型多图参考
          </span>
        </div>
        {characters.length === 0 ? (
          <Card className="p-10 text-center">
            <p className="font-semibold">等待剧集圣经</p>
            <p className="mt-1 text-sm text-white/50">剧集圣经完成后，美术部会为每个角色画设定图，再提取干净线稿锁定外观。</p>
          </Card>
        ) : (
          <div className="grid gap-4 sm:grid-cols-2 xl:grid-cols-3">
            {characters.map((c) => (
              <CharacterCard key={c.id} c={c} />
            ))}
          </div>
        )}
      </section>

      <section>
        <div className="mb-3 flex flex-wrap items-baseline gap-x-3 gap-y-1">
          <h3 className="shrink-0 text-lg font-semibold">场景设计</h3>
          <span className="text-xs text-white/55">
            {scenesDone}/{scenes.length} 完成 · 线稿锁透视，概念图定色调
          </span>
        </div>
        {scenes.length === 0 ? (
          <Card className="p-10 text-center">
            <p className="font-semibold">等待场景清单</p>
            <p className="mt-1 text-sm text-white/50">剧集圣经会给出 4–6 个可复用的场景，每个先画线稿锁定透视，再上色出概念图。</p>
          </Card>
        ) : (
          <div className="grid gap-4 sm:grid-cols-2 xl:grid-cols-3">
            {scenes.map((s) => (
              <Card key={s.id} running={s.status === 'running'} className="overflow-hidden">
                <Compare before={mediaUrl(s.lineart)} after={mediaUrl(s.concept)} beforeLabel="线稿" afterLabel="概念图" className={cn('w-full', aspectClass(project.aspect))} />
                <div className="p-4">
                  <p className="font-semibold">
                    {s.name} <span className="ml-1 font-mono text-xs text-white/55">{s.key}</span>
                  </p>
                  <p className="mt-1 text-xs leading-relaxed text-white/60">{s.description}</p>
                  <div className="mt-2 flex flex-wrap gap-1.5">
                    {s.time_of_day && <Badge color="#38e1ff">{s.time_of_day}</Badge>}
                    {s.mood && <Badge color="#f472b6">{s.mood}</Badge>}
                    {s.palette && <Badge color="#ffb020">{s.palette}</Badge>}
                  </div>
                  {s.error && <p className="mt-2 text-xs text-[#ff8894]">{s.error}</p>}
                </div>
              </Card>
            ))}
          </div>
        )}
      </section>
    </div>
  );
}

function CharacterCard({ c }) {
  const [reveal, setReveal] = useState(false);
  const color = characterColor(c.tag);
  const tag = c.tag > 0 ? c.tag : 1;
  return (
    <Card running={c.status === 'running'} className="overflow-hidden">
      {/* Sheets and their line art are drawn 16:9: a box of that shape shows them whole, and
          the labels keep off the name at the sheet's top. */}
      <Compare before={mediaUrl(c.lineart)} after={mediaUrl(c.sheet)} beforeLabel="线稿" afterLabel="设定图" className="aspect-video w-full" low />
      <div className="p-4">
        <div className="flex items-center gap-2">
          <span className="flex size-7 items-center justify-center rounded-full text-sm font-semibold text-black" style={{ background: color }}>
            {Array.from(c.name || '?')[0]}
          </span>
          <p className="font-semibold">{c.name}</p>
          {c.role && <Badge color={color}>{c.role}</Badge>}
          <span className="ml-auto" title="视频模型多图参考中的编号">
            <Badge color="#8b86a3">[图{tag}]</Badge>
          </span>
        </div>
        <p className="mt-1 text-xs text-white/50">{[c.gender, c.age ? c.age + '岁' : ''].filter(Boolean).join(' · ')}</p>
        <p className="mt-2 text-xs leading-relaxed text-white/65">{c.appearance}</p>
        <div className="mt-2 flex flex-wrap gap-1">
          {tags(c.personality).map((t) => (
            <span key={t} className="rounded-md bg-white/6 px-1.5 py-0.5 text-[10px] text-white/60">{t}</span>
          ))}
        </div>
        <dl className="mt-2 grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 text-xs">
          <dt className="text-white/55">核心动机</dt>
          <dd className="text-white/70">{c.motivation}</dd>
          <dt className="text-white/55">声线</dt>
          <dd className="text-white/70">{c.voice}</dd>
        </dl>
        {c.secret && (
          <button type="button" aria-expanded={reveal} onClick={() => setReveal(!reveal)} className="mt-2 w-full rounded-lg bg-white/4 p-2 text-left text-xs">
            <span className="text-ember-400">反转伏笔 · {reveal ? '点击隐藏' : '点击揭晓'}</span>
            {reveal && <p className="mt-1 text-white/70">{c.secret}</p>}
          </button>
        )}
        {c.error && <p className="mt-2 text-xs text-[#ff8894]">{c.error}</p>}
        <p className="mt-2 text-[10px] text-white/55">
          {c.sheet?.model && '设定图 · ' + shortModel(c.sheet.model)}
          {c.sheet?.model && c.lineart?.model && '  '}
          {c.lineart?.model && '线稿 · ' + shortModel(c.lineart.model)}
        </p>
      </div>
    </Card>
  );
}
