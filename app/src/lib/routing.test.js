import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addFallback, laneLocked, primaryText, removeAt, replaceAt, routingChanged } from './routing.js';

const models = ['a', 'b', 'c', 'd', 'e'].map((id) => ({ id }));

test('chain editing', () => {
  assert.deepEqual(addFallback(['b'], models), ['b', 'a']);
  assert.deepEqual(addFallback(['a', 'b', 'c', 'd'], models), ['a', 'b', 'c', 'd'], 'four entries is the most');
  assert.deepEqual(addFallback(['a'], [{ id: 'a' }]), ['a'], 'nothing left to add');
  assert.deepEqual(removeAt(['a'], 0), ['a'], 'the last entry stays');
  assert.deepEqual(removeAt(['a', 'b', 'c'], 1), ['a', 'c']);
  assert.deepEqual(replaceAt(['a', 'b'], 1, 'e'), ['a', 'e']);
  assert.equal(routingChanged({ llm: { writer: 'x' } }, { llm: { writer: 'x' } }), false);
  assert.equal(routingChanged({ llm: { writer: 'y' } }, { llm: { writer: 'x' } }), true);
});

test('where a model leads', () => {
  const routing = {
    video: { standard: { dialogue: ['m', 'n'], action: ['m'], emotion: ['n'] }, premium: { dialogue: ['m'], multi: ['m'] } },
    image: { keyframe: ['m'], sheet: ['n', 'm'] },
    llm: { writer: 'm', doctor: 'n' },
  };
  assert.equal(primaryText('m', routing), '主力：标准·对白、标准·动作、精品·对白、精品·多人同框 …');
  assert.equal(primaryText('n', routing), '主力：标准·情绪特写、角色设定图、剧本医生');
  assert.equal(primaryText('z', routing), '');
  assert.deepEqual([{ key: 'episode' }, { key: 'ffmpeg', shared: true }, { key: 'llm' }].map(laneLocked), [true, true, false]);
});
