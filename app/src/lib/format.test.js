import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as f from './format.js';
import { characterColor, scoreColor, shortModel, statusOf, badgeOf, PROJECT_STAGES, episodeStatus } from './vocab.js';

test('formatters', () => {
  const cases = [
    ['money', f.money(3.456), '¥3.46'],
    ['money missing', f.money(undefined), '¥0.00'],
    ['money from 1000 drops decimals', f.money(1234.56), '¥1235'],
    ['money fixed', f.moneyFixed(0.0123, 4), '¥0.0123'],
    ['ep label', f.epLabel(3), 'EP03'],
    ['shot label', f.shotLabel(12), 'S12'],
    ['episode count', f.episodeCount(8), '8 集'],
    ['episode count by writer', f.episodeCount(0), '集数由编剧定'],
    ['elapsed minutes', f.elapsed(65_000), '01:05'],
    ['elapsed hours', f.elapsed(3_725_000), '1:02:05'],
    ['elapsed negative', f.elapsed(-5), '00:00'],
    ['media length short', f.mediaLength(42.4), '42s'],
    ['media length minutes', f.mediaLength(59.6), '1:00'],
    ['usage tokens', f.usage(9999.6, 'tokens'), '10000 tokens'],
    ['usage ten-thousands', f.usage(123456, 'tokens'), '12.3 万 tokens'],
    ['usage other unit', f.usage(5.25, 's'), '5.3 s'],
    ['signed', f.signed(3), '+3'],
  ];
  for (const [name, got, want] of cases) assert.equal(got, want, name);
});

test('relative time', () => {
  const now = 10_000_000_000;
  const cases = [
    [now - 9_000, '刚刚'],
    [now - 30_000, '30 秒前'],
    [now - 5 * 60_000, '5 分钟前'],
    [now - 3 * 3_600_000, '3 小时前'],
    [0, ''],
  ];
  for (const [at, want] of cases) assert.equal(f.relative(at, now), want);
  assert.equal(f.relative(now - 2 * 86_400_000, now), new Date(now - 2 * 86_400_000).toLocaleDateString('zh-CN'));
});

test('tag lists split at Chinese and Latin separators', () => {
  assert.deepEqual(f.tags('复仇、逆袭,甜宠，豪门;重生； 真假千金  '), ['复仇', '逆袭', '甜宠', '豪门', '重生', '真假千金']);
  assert.deepEqual(f.tags(''), []);
});

test('media addresses', () => {
  assert.equal(f.mediaUrl({ path: 'projects/p/shots/a.png', at: 5 }), '/media/projects/p/shots/a.png?v=5');
  assert.equal(f.mediaUrl({ path: 'projects/p/a.png' }), '/media/projects/p/a.png');
  assert.equal(f.mediaUrl('projects/p/x.svg'), '/media/projects/p/x.svg');
  assert.equal(f.mediaUrl({ url: 'http://elsewhere' }), '');
  assert.equal(f.mediaUrl(null), '');
  assert.equal(f.isVideo({ path: 'projects/p/shots/a.MP4' }), true);
  assert.equal(f.isVideo('x.webm'), true);
  assert.equal(f.isVideo({ path: 'projects/p/shots/a.png' }), false);
  assert.equal(f.isVideo({ path: 'mp4' }), false);
});

test('balance display', () => {
  const cases = [
    [undefined, undefined],
    [{ zelv_energy_display: 12345, balance_cents: 1 }, 123.45],
    [{ balance_cents: 5000, pending_debt_cents: 1200 }, 38],
    [{ balance_cents: 5000 }, 50],
    [{ balance_cents: 0 }, 0],
    // A reply in some other shape has no figure to show: a dash, never ¥0.00.
    [{}, undefined],
    [{ balance: 100, currency: 'CNY' }, undefined],
    [{ balance_cents: null, pending_debt_cents: 100 }, undefined],
    [{ balance_cents: 'many' }, undefined],
  ];
  for (const [reply, want] of cases) assert.equal(f.balanceYuan(reply), want, JSON.stringify(reply));
});

test('model price line', () => {
  const video = { kind: 'video' };
  assert.equal(f.modelPrice(video, { tiers: [{ tier: 'draft', per_sec: 0.1 }, { tier: 'standard', per_sec: 0.5 }] }), '¥0.50/秒');
  assert.equal(f.modelPrice(video, { tiers: [{ tier: 'premium', per_sec: 1.2 }] }), '¥1.20/秒');
  assert.equal(f.modelPrice({ kind: 'image' }, { per_call: 0.28 }), '¥0.28/张');
  assert.equal(f.modelPrice({ kind: 'llm' }, { in: 2, out: 8 }), '¥2.00 / ¥8.00');
  assert.equal(f.modelPrice({ kind: 'llm' }, undefined), '—');
});

test('vocabulary fallbacks', () => {
  assert.equal(statusOf('weird').label, '等待');
  assert.equal(episodeStatus({ selected: false, status: 'done' }), 'planned');
  assert.equal(badgeOf('running', 'bible', PROJECT_STAGES).label, '撰写圣经');
  assert.equal(badgeOf('paused', 'bible', PROJECT_STAGES).label, '已暂停');
  assert.deepEqual([0, 1, 6, 7].map(characterColor), ['#ff6f9f', '#ff6f9f', '#fb923c', '#ff6f9f']);
  assert.deepEqual([85, 84.9, 75, 74].map(scoreColor), ['#a3f53b', '#ffb020', '#ffb020', '#ff5566']);
  assert.equal(shortModel('h3-turbo-i2v'), 'H3 Max Turbo');
  assert.equal(shortModel('openai/gpt-5-mini'), 'gpt-5-mini');
  assert.equal(shortModel(''), '');
});
