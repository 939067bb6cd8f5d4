import { test } from 'node:test';
import assert from 'node:assert/strict';
import { applyMany, createBatcher, createLoader, emptyProject, loadedProject, openStream, FEED_LIMIT, REOPEN_MIN_MS, REOPEN_MAX_MS, streamUrl } from './stream.js';

const open = (over = {}) => ({ ...emptyProject(), pid: 'prj_a', project: { id: 'prj_a', status: 'paused' }, ...over });
const log = (seq, pid = 'prj_a', message = 'm' + seq) => ({ type: 'log', project_id: pid, data: { seq, project_id: pid, message } });

test('log lines: other projects and repeated sequence numbers are ignored, unsequenced lines kept', () => {
  const s = applyMany(open(), [log(1), log(2, 'prj_b'), log(1), log(0, 'prj_a', 'x'), log(0, 'prj_a', 'y'), log(3)]);
  assert.deepEqual(s.feed.map((l) => l.message), ['m1', 'x', 'y', 'm3']);
});

test('the feed keeps the newest entries only', () => {
  const events = Array.from({ length: FEED_LIMIT + 1 }, (_, i) => log(i + 1));
  const s = applyMany(open(), events);
  assert.equal(s.feed.length, FEED_LIMIT);
  assert.equal(s.feed[0].seq, 2);
  assert.equal(s.feed.at(-1).seq, FEED_LIMIT + 1);
});

test('stats set running only while a project is open', () => {
  const stats = { runs: [{ project_id: 'prj_a', kind: 'project' }], lanes: [] };
  assert.equal(applyMany(open(), [{ type: 'stats', data: stats }]).running, true);
  assert.equal(applyMany(open({ running: true }), [{ type: 'stats', data: { runs: [] } }]).running, false);
  const none = applyMany({ ...emptyProject(), running: true }, [{ type: 'stats', data: stats }]);
  assert.equal(none.running, true);
  assert.equal(none.stats, stats);
});

test('record events of the open project replace or add; others are ignored', () => {
  const base = open({ shots: { sh_1: { id: 'sh_1', idx: 1, status: 'pending' } } });
  const s = applyMany(base, [
    { type: 'shot', project_id: 'prj_a', data: { id: 'sh_1', idx: 1, status: 'done' } },
    { type: 'episode', project_id: 'prj_a', data: { id: 'ep_1', num: 1 } },
    { type: 'shot', project_id: 'prj_b', data: { id: 'sh_9' } },
    { type: 'project', project_id: 'prj_b', data: { id: 'prj_b', status: 'running' } },
    { type: 'hit', data: { id: 'hit_1' } },
    { type: 'hit', data: { id: 'hit_2' } },
    { type: 'unknown', project_id: 'prj_a', data: {} },
  ]);
  assert.equal(s.shots.sh_1.status, 'done');
  assert.equal(s.episodes.ep_1.num, 1);
  assert.equal(s.shots.sh_9, undefined);
  assert.equal(s.project.id, 'prj_a');
  assert.equal(s.running, false);
  assert.equal(s.hitVersion, 2);
  assert.equal(base.shots.sh_1.status, 'pending', 'the old state is not changed in place');

  const started = applyMany(s, [{ type: 'project', project_id: 'prj_a', data: { id: 'prj_a', status: 'running' } }]);
  assert.equal(started.running, true);
});

test('no project open: record and log events change nothing', () => {
  const s = emptyProject();
  assert.equal(applyMany(s, [log(1), { type: 'shot', project_id: 'prj_a', data: { id: 'x' } }]), s);
});

test('loading a snapshot', () => {
  const s = loadedProject(
    { project: { id: 'prj_a' }, running: true, characters: [{ id: 'c' }], scenes: null, episodes: [], shots: [{ id: 's' }] },
    [{ seq: 1 }, { seq: 2 }],
  );
  assert.equal(s.pid, 'prj_a');
  assert.equal(s.running, true);
  assert.deepEqual(Object.keys(s.characters), ['c']);
  assert.deepEqual(s.scenes, {});
  assert.deepEqual(s.feed.map((l) => l.seq), [1, 2]);
});

function fakeTimers() {
  let now = 0;
  let next = 1;
  const timers = new Map();
  return {
    setTimeout: (fn, ms) => (timers.set(next, { fn, at: now + ms }), next++),
    clearTimeout: (id) => timers.delete(id),
    advance(ms) {
      now += ms;
      for (const [id, t] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
        if (t.at <= now && timers.has(id)) {
          timers.delete(id);
          t.fn();
        }
      }
    },
    pending: () => [...timers.values()].map((t) => t.at - now),
  };
}

test('batcher: a burst within the window is applied once, in order; cancel drops it', () => {
  const t = fakeTimers();
  const flushed = [];
  const b = createBatcher((batch) => flushed.push(batch), { setTimer: t.setTimeout, clearTimer: t.clearTimeout });
  b.push(1);
  t.advance(40);
  b.push(2);
  t.advance(40);
  b.push(3);
  t.advance(9);
  assert.deepEqual(flushed, []);
  t.advance(1);
  assert.deepEqual(flushed, [[1, 2, 3]]);
  b.push(4);
  b.cancel();
  t.advance(500);
  assert.deepEqual(flushed, [[1, 2, 3]]);
  b.push(5);
  t.advance(90);
  assert.deepEqual(flushed, [[1, 2, 3], [5]]);
});

class FakeSource {
  static all = [];
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.closed = false;
    FakeSource.all.push(this);
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  fail(state) {
    this.readyState = state;
    this.onerror?.();
  }
}

test('stream reopens after the server refused it, backing off, and resets after an open', () => {
  FakeSource.all = [];
  const t = fakeTimers();
  const seen = [];
  const s = openStream(
    streamUrl('prj a'),
    { onOpen: () => seen.push('open'), onDown: () => seen.push('down'), onMessage: (d) => seen.push(d) },
    { EventSource: FakeSource, setTimeout: t.setTimeout, clearTimeout: t.clearTimeout },
  );
  assert.equal(FakeSource.all[0].url, '/api/stream?project=prj%20a');

  // The browser retries by itself while CONNECTING: nothing to do.
  FakeSource.all[0].fail(0);
  assert.equal(FakeSource.all.length, 1);
  assert.deepEqual(t.pending(), []);

  // A refused connection (CLOSED) is reopened with a doubling delay up to the ceiling.
  const delays = [];
  for (let i = 0; i < 7; i++) {
    FakeSource.all.at(-1).fail(2);
    delays.push(t.pending()[0]);
    t.advance(t.pending()[0]);
  }
  assert.deepEqual(delays, [1000, 2000, 4000, 8000, 16000, REOPEN_MAX_MS, REOPEN_MAX_MS]);
  assert.equal(FakeSource.all.length, 8);
  assert.ok(FakeSource.all.slice(0, 7).every((es) => es.closed));

  const live = FakeSource.all.at(-1);
  live.open();
  live.onmessage({ data: 'x' });
  live.fail(2);
  assert.deepEqual(seen.slice(-3), ['open', 'x', 'down']);
  assert.deepEqual(t.pending(), [REOPEN_MIN_MS]);

  s.close();
  assert.deepEqual(t.pending(), []);
  t.advance(60000);
  assert.equal(FakeSource.all.length, 8, 'a closed stream never reopens');
});

test('a closed stream ignores late callbacks of its source', () => {
  FakeSource.all = [];
  const seen = [];
  const s = openStream('/api/stream', { onMessage: (d) => seen.push(d), onDown: () => seen.push('down') }, { EventSource: FakeSource });
  const es = FakeSource.all[0];
  s.close();
  assert.equal(es.closed, true);
  es.onmessage?.({ data: 'late' });
  es.onerror?.();
  assert.deepEqual(seen, []);
});

// A loader over a fake store whose fetches the test answers by hand, in any order.
function loaderRig() {
  let state = emptyProject();
  const asked = [];
  const loader = createLoader({
    fetch: (id) => new Promise((resolve, reject) => asked.push({ id, resolve, reject })),
    getState: () => state,
    setState: (s) => (state = s),
  });
  const apply = (events) => {
    loader.note(events);
    state = applyMany(state, events);
  };
  const snap = (status, epStatus) => [
    { project: { id: 'prj_a', status }, running: status === 'running', episodes: [{ id: 'ep_1', num: 1, status: epStatus }] },
    [],
  ];
  return { loader, asked, apply, snap, state: () => state };
}

const epEvent = (status) => ({ type: 'episode', project_id: 'prj_a', data: { id: 'ep_1', num: 1, status } });

test('loading: events that arrive while the snapshot is on its way win over it', async () => {
  const rig = loaderRig();
  const done = rig.loader.load('prj_a');
  // The run moved on after the snapshot was taken; its event beats the snapshot home.
  rig.apply([epEvent('previz'), { type: 'project', project_id: 'prj_a', data: { id: 'prj_a', status: 'previz' } }]);
  rig.asked[0].resolve(rig.snap('running', 'shots'));
  assert.equal(await done, true);
  assert.equal(rig.state().episodes.ep_1.status, 'previz');
  assert.equal(rig.state().project.status, 'previz');
  assert.equal(rig.state().running, false);

  // Events from before a load began are not replayed over its snapshot.
  rig.apply([epEvent('failed')]);
  const again = rig.loader.load('prj_a');
  rig.asked[1].resolve(rig.snap('done', 'done'));
  await again;
  assert.equal(rig.state().episodes.ep_1.status, 'done');
});

test('loading: an older load that comes back last, or one no longer wanted, changes nothing', async () => {
  const rig = loaderRig();
  const older = rig.loader.load('prj_a');
  const newer = rig.loader.load('prj_a');
  rig.asked[1].resolve(rig.snap('done', 'done'));
  assert.equal(await newer, true);
  rig.asked[0].resolve(rig.snap('running', 'shots'));
  assert.equal(await older, false);
  assert.equal(rig.state().episodes.ep_1.status, 'done');

  // An older load that comes back first still counts until the newer one lands.
  const first = rig.loader.load('prj_a');
  const second = rig.loader.load('prj_a');
  rig.asked[2].resolve(rig.snap('running', 'script'));
  assert.equal(await first, true);
  assert.equal(rig.state().episodes.ep_1.status, 'script');
  rig.asked[3].reject(new Error('网络错误'));
  await assert.rejects(second, /网络错误/);
  assert.equal(rig.state().episodes.ep_1.status, 'script');

  const unwanted = rig.loader.load('prj_a', () => false);
  rig.asked[4].resolve(rig.snap('paused', 'review'));
  assert.equal(await unwanted, false);
  assert.equal(rig.state().episodes.ep_1.status, 'script');
});
