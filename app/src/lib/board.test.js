import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as b from './board.js';

test('animatic timing and frames', () => {
  assert.deepEqual([20, 2, undefined, 0, 4].map(b.frameMs), [4200, 1400, 2250, 2250, 1800]);
  const shots = [
    { id: 'c', idx: 3, keyframe: 'k3', lineart: 'l3', duration: 4, dialogue: '走', speaker: 'c1' },
    { id: 'a', idx: 1, lineart: 'l1' },
    { id: 'b', idx: 2, keyframe: 'k2', disabled: true },
    { id: 'd', idx: 4 },
  ];
  const colour = b.animaticFrames(shots, { names: { c1: '沈烬雪' } });
  assert.deepEqual(colour.map((f) => [f.id, f.picture, f.caption]), [['a', 'l1', ''], ['c', 'k3', '沈烬雪：走']]);
  assert.deepEqual(b.animaticFrames(shots, { line: true }).map((f) => f.picture), ['l1', 'l3']);
  assert.equal(b.defaultView({ hasFinal: true, live: false, frameCount: 2 }), 'animatic');
  assert.equal(b.defaultView({ hasFinal: true, live: true, frameCount: 2 }), 'final');
  assert.equal(b.defaultView({ hasFinal: true, live: false, frameCount: 0 }), 'final');
  assert.equal(b.defaultView({ hasFinal: false, live: false, frameCount: 0 }), 'final');
});

test('editing the line rewrites the prompt against the settled line only', () => {
  let e = b.startEdit({ dialogue: '你好', video_prompt: '她说你好，他也回你好。的确' });
  assert.equal(e.form.duration, 5);
  assert.equal(e.form.transition, 'cut');
  assert.deepEqual(e.form.characters, []);
  e = b.changeLine(e, '你好啊');
  assert.equal(e.form.video_prompt, '她说你好啊，他也回你好啊。的确', 'both occurrences');
  // Typing through a short fragment that occurs elsewhere must not touch other words.
  e = b.changeLine(e, '的');
  e = b.changeLine(e, '的话');
  assert.equal(e.form.video_prompt, '她说的话，他也回的话。的确');
  e = b.changeLine(e, '');
  e = b.changeLine(e, '再见');
  assert.equal(e.form.video_prompt, '她说再见，他也回再见。的确', 'an emptied line comes back');

  // After a direct prompt edit, later line edits work on the edited prompt.
  e = b.changePrompt(e, '特写：再见');
  e = b.changeLine(e, '回头见');
  assert.equal(e.form.video_prompt, '特写：回头见');

  const none = b.changeLine(b.startEdit({ dialogue: '', video_prompt: '空镜' }), '新台词');
  assert.equal(none.form.video_prompt, '空镜', 'no line before: prompt untouched');
});

test('form helpers and cut tools', () => {
  assert.equal(b.addCameraMove('', '推近'), '推近');
  assert.equal(b.addCameraMove('中景', '推近'), '中景，推近');
  assert.equal(b.addCameraMove('中景，推近', '推近'), '中景，推近');
  assert.deepEqual(b.toggleCharacter(['c1'], 'c2'), ['c1', 'c2']);
  assert.deepEqual(b.toggleCharacter(['c1', 'c2'], 'c1'), ['c2']);
  assert.equal(b.savedForm({ duration: 0 }).duration, 5);
  assert.equal(b.savedForm({ duration: '' }).duration, 5);
  assert.equal(b.savedForm({ duration: 8 }).duration, 8);
  // Kept to 2..15 before sending; 0, empty and other non-positive entries take the default.
  assert.deepEqual([40, 15, 1, 2, 7.5, -3, 'x'].map(b.durationValue), [15, 15, 2, 2, 7.5, 5, 5]);
  assert.equal(b.savedForm({ duration: 40 }).duration, 15);
  assert.deepEqual(['', '-1', 'x', '1.5'].map(b.trimValue), [0, 0, 0, 1.5]);
  assert.deepEqual(b.trimsAt(3.46, 5.0), { trim_in: 3.5, trim_out: 1.5 });
  assert.deepEqual(b.trimsAt(5.2, 5.0).trim_out, 0);
  assert.equal(b.moved(['a', 'b', 'c'], 0, -1), null);
  assert.equal(b.moved(['a', 'b', 'c'], 2, 1), null);
  assert.deepEqual(b.moved(['a', 'b', 'c'], 1, 1), ['a', 'c', 'b']);
  const codes = [{ code: 'face', stage: 'keyframe' }, { code: 'shake', stage: 'video' }];
  assert.equal(b.restartPoint(codes, ['shake']), '视频');
  assert.equal(b.restartPoint(codes, ['shake', 'face']), '上色关键帧 → 视频');
  assert.equal(b.restartPoint(codes, []), '视频');
});
