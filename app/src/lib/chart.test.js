import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bar, pointX, pointY, radarPoints, smoothPath } from './chart.js';

test('season curve geometry', () => {
  assert.equal(pointX(0, 1), 440);
  assert.ok(Math.abs(bar(5, 1).width - 27.2) < 1e-9);
  assert.deepEqual([0, 1, 2].map((i) => pointX(i, 3)), [40, 440, 840]);
  assert.equal(bar(5, 3).width, 24, 'wide spacing caps the bar');
  assert.equal(bar(5, 200).width, 6, 'dense seasons keep a visible bar');
  assert.deepEqual([5, 0, -5, 9].map(pointY), [30, 128, 226, 30]);
  const b = bar(10, 2);
  assert.ok(Math.abs(b.height - 107.8) < 1e-9);
  assert.ok(Math.abs(b.y - (226 - 107.8)) < 1e-9);
  assert.equal(bar(-3, 2).height, 0);
});

test('smooth path and radar corners', () => {
  assert.equal(smoothPath([]), '');
  assert.equal(smoothPath([{ x: 1, y: 2 }]), 'M1,2');
  assert.equal(smoothPath([{ x: 0, y: 0 }, { x: 60, y: 60 }]), 'M0,0 C10,10 50,50 60,60');
  const pts = radarPoints([100, 50, 0, 100], 50, 50, 40);
  assert.deepEqual([pts[0].x, pts[0].y], [50, 10]);
  assert.ok(Math.abs(pts[1].x - 70) < 1e-9 && Math.abs(pts[1].y - 50) < 1e-9);
  assert.ok(Math.abs(pts[2].x - 50) < 1e-9 && Math.abs(pts[2].y - 50) < 1e-9);
});
