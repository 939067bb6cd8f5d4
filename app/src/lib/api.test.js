import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createApi, ApiError, UNREACHABLE } from './api.js';

function harness(reply) {
  const calls = [];
  const notes = [];
  let auth = 0;
  const api = createApi({
    fetch: async (path, init) => {
      calls.push({ path, ...init });
      if (reply instanceof Error) throw reply;
      return { ok: reply.status >= 200 && reply.status < 300, status: reply.status, text: async () => reply.body ?? '' };
    },
    onAuth: () => auth++,
    notify: (m) => notes.push(m),
  });
  return { api, calls, notes, auth: () => auth };
}

test('failures carry the server text, or the status without one, and are always reported', async () => {
  const cases = [
    { name: 'server text', status: 409, body: '{"error":"该项目正在运行，请先暂停","reason":"busy"}', message: '该项目正在运行，请先暂停', reason: 'busy' },
    { name: 'empty body', status: 500, body: '', message: 'HTTP 500' },
    { name: 'not JSON', status: 502, body: '<html>bad gateway</html>', message: 'HTTP 502' },
    { name: 'error not a text', status: 400, body: '{"error":{"x":1}}', message: 'HTTP 400' },
  ];
  for (const c of cases) {
    const h = harness(c);
    await assert.rejects(h.api.run('prj_1'), (e) => {
      assert.ok(e instanceof ApiError, c.name);
      assert.equal(e.message, c.message, c.name);
      assert.equal(e.status, c.status, c.name);
      assert.equal(e.reason, c.reason, c.name);
      return true;
    });
    assert.deepEqual(h.notes, [c.message], c.name);
  }
});

test('quiet calls throw without a toast; network failures are reported too', async () => {
  const h = harness({ status: 500, body: '' });
  await assert.rejects(h.api.estimate({ tier: 'draft' }, { quiet: true }));
  assert.deepEqual(h.notes, []);

  const down = harness(new TypeError('Failed to fetch'));
  await assert.rejects(down.api.projects(), { message: UNREACHABLE, status: 0, reason: 'Failed to fetch' });
  assert.deepEqual(down.notes, [UNREACHABLE]);
});

test('only a 401 that says login signs the user out', async () => {
  const signed = harness({ status: 401, body: '{"error":"请先登录","login":true}' });
  await assert.rejects(signed.api.projects());
  assert.equal(signed.auth(), 1);

  for (const body of ['{"error":"密码错误"}', '{"error":"x","login":"true"}']) {
    const h = harness({ status: 401, body });
    await assert.rejects(h.api.login('a', 'b'));
    assert.equal(h.auth(), 0, body);
  }
});

test('requests: JSON body only when given, decoded answers, encoded paths and queries', async () => {
  const h = harness({ status: 200, body: '{"ok":true}' });
  assert.deepEqual(await h.api.patchProject('prj 1', { previz_gate: true }), { ok: true });
  await h.api.pause('prj_1');
  await h.api.ledger(undefined, 300);
  await h.api.ledger('prj_1');
  await h.api.payQuery('A&B 1');
  await h.api.regenerateShot('sh_1', { stage: 'video', model: '' });
  await h.api.regenerateShot('sh_1', { fixes: [] });
  await h.api.insertShot('prj_1', 'ep_1');
  await h.api.topup('');
  assert.deepEqual(
    h.calls.map((c) => [c.method, c.path, c.body, c.headers['Content-Type']]),
    [
      ['PATCH', '/api/projects/prj%201', '{"previz_gate":true}', 'application/json'],
      ['POST', '/api/projects/prj_1/pause', undefined, undefined],
      ['GET', '/api/ledger?limit=300', undefined, undefined],
      ['GET', '/api/projects/prj_1/ledger?limit=200', undefined, undefined],
      ['GET', '/api/orvane/pay/query?order_no=A%26B%201', undefined, undefined],
      ['POST', '/api/shots/sh_1/regenerate', '{"stage":"video"}', 'application/json'],
      ['POST', '/api/shots/sh_1/regenerate', '{"fixes":[]}', 'application/json'],
      ['POST', '/api/projects/prj_1/episodes/ep_1/shots', '{}', 'application/json'],
      ['POST', '/api/orvane/topup', '{}', 'application/json'],
    ],
  );
  const empty = harness({ status: 202, body: '' });
  assert.equal(await empty.api.run('prj_1'), undefined);
});
