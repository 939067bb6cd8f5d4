// The online edition deployed as the README says: Debian's nginx in front with the shipped
// deploy/nginx/kestrun-online.conf, changed only in its ports and certificate paths, TLS with
// a certificate made here, the engine and the fake gateway's accounts behind it on loopback.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { Browser, Engine, Gateway, UI_WAIT_MS, exited, freePort, outputDir, skipReason, until } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SHIPPED = path.resolve(here, '../../deploy/nginx/kestrun-online.conf');

// A program by its path, else found on PATH (nginx lives in /usr/sbin, often not on it).
function program(name, ...paths) {
  const dirs = (process.env.PATH || '').split(path.delimiter).filter(Boolean);
  return [...paths, ...dirs.map((d) => path.join(d, name))].find((p) => p && fs.existsSync(p));
}
const NGINX = program('nginx', process.env.KR_NGINX, '/usr/sbin/nginx');
const OPENSSL = program('openssl', '/usr/bin/openssl');

// Without nginx or openssl the test cannot run; under CI that is a failure, since CI has both.
function toolsMissing() {
  const missing = [!NGINX && 'nginx', !OPENSSL && 'openssl'].filter(Boolean);
  if (!missing.length) return '';
  const why = `${missing.join(' and ')} not found: the proxy test cannot start nginx (bash scripts/setup.sh installs it)`;
  if (process.env.CI) throw new Error(why + ' — CI must have it');
  return why;
}

const skip = skipReason() || toolsMissing() || false;

const ACCOUNT = { id: '1001', name: '林晓', email: 'lin@example.com', phone: '13800138000', password: 'moon-river-42' };
// The login limiter's allowance per address within its window.
const LOGIN_LIMIT = 20;

// A self-signed certificate for 127.0.0.1, the one address the test reaches nginx on.
function makeCertificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync(
    OPENSSL,
    ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
      '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  return { cert, key, pem: fs.readFileSync(cert) };
}

// The shipped file with the deployment's own values swapped in; each one must still be there,
// so the file and this test cannot drift apart. With `xffOnly`, the common form that sets
// only X-Forwarded-For and passes a client's own X-Real-IP through.
function siteConfig({ port, upstream, cert, key, xffOnly = false }) {
  let text = fs.readFileSync(SHIPPED, 'utf8');
  const swap = (from, to) => {
    assert.ok(text.includes(from), `${SHIPPED} no longer holds "${from}"`);
    text = text.split(from).join(to);
  };
  swap('listen 443 ssl;', `listen 127.0.0.1:${port} ssl;`);
  swap('http://127.0.0.1:7788', `http://127.0.0.1:${upstream}`);
  swap('/etc/ssl/certs/veloran.example.com.pem', cert);
  swap('/etc/ssl/private/veloran.example.com.key', key);
  if (xffOnly) swap('proxy_set_header X-Real-IP $remote_addr;', '');
  return text;
}

// nginx in the foreground with a prefix, logs and temporary folders of its own, the shipped
// site included into a bare http block as Debian's nginx.conf includes sites-enabled.
class Nginx {
  constructor(upstream) {
    this.upstream = upstream;
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrun-nginx-'));
    // Started as root, nginx's workers run as nobody and must reach the temporary folders.
    fs.chmodSync(this.root, 0o755);
    this.tls = makeCertificate(this.root);
    this.errorLog = path.join(this.root, 'error.log');
  }

  get url() {
    return `https://127.0.0.1:${this.port}`;
  }

  // The common form of the site beside it.
  get xffOnlyURL() {
    return `https://127.0.0.1:${this.xffOnlyPort}`;
  }

  async start() {
    for (let attempt = 1; ; attempt++) {
      this.port = await freePort();
      do this.xffOnlyPort = await freePort();
      while (this.xffOnlyPort === this.port);
      const site = { upstream: this.upstream, ...this.tls };
      fs.writeFileSync(path.join(this.root, 'kestrun-online.conf'), siteConfig({ ...site, port: this.port }));
      fs.writeFileSync(path.join(this.root, 'xff-only.conf'), siteConfig({ ...site, port: this.xffOnlyPort, xffOnly: true }));
      const conf = path.join(this.root, 'nginx.conf');
      const temp = (name) => `${name}_temp_path ${path.join(this.root, name)};`;
      fs.writeFileSync(
        conf,
        [
          'daemon off;',
          'worker_processes 1;',
          `pid ${path.join(this.root, 'nginx.pid')};`,
          `error_log ${this.errorLog} notice;`,
          'events { worker_connections 256; }',
          'http {',
          `  access_log ${path.join(this.root, 'access.log')};`,
          `  ${temp('client_body')} ${temp('proxy')} ${temp('fastcgi')} ${temp('uwsgi')} ${temp('scgi')}`,
          `  include ${path.join(this.root, 'kestrun-online.conf')};`,
          `  include ${path.join(this.root, 'xff-only.conf')};`,
          '}',
          '',
        ].join('\n'),
      );
      fs.writeFileSync(this.errorLog, '');
      const child = spawn(NGINX, ['-p', this.root + '/', '-c', conf, '-e', this.errorLog], { stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      child.stderr.on('data', (d) => (stderr += d));
      let failed;
      child.once('error', (err) => (failed = err));
      const gone = () => failed || child.exitCode !== null || child.signalCode !== null;
      // nginx says so once it has bound every port; a connection alone could reach a server
      // of another test that holds the port while nginx is still retrying to bind it.
      await until(() => gone() || /start worker process/.test(this.log()), 'nginx to listen', UI_WAIT_MS);
      if (!gone()) {
        this.child = child;
        return this;
      }
      const log = stderr + fs.readFileSync(this.errorLog, 'utf8');
      // Another test's server took the free port first: try another one.
      if (/Address already in use/.test(log) && attempt < 5) continue;
      throw new Error(`nginx (${NGINX}) could not start: ${failed?.message || `exit ${child.exitCode ?? child.signalCode}`}\n${log}`);
    }
  }

  log() {
    return fs.readFileSync(this.errorLog, 'utf8');
  }

  async dispose() {
    if (this.child && this.child.exitCode === null) {
      this.child.kill('SIGTERM');
      await exited(this.child);
    }
    // What nginx said, beside the engine's log, for a failure read later.
    try {
      fs.mkdirSync(path.join(outputDir(), 'logs'), { recursive: true });
      fs.copyFileSync(this.errorLog, path.join(outputDir(), 'logs', 'proxy-nginx.log'));
    } catch {}
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

describe('online edition behind nginx with the shipped configuration', { skip }, () => {
  let gateway;
  let engine;
  let proxy;
  let browser;
  let page;
  let cookie = '';
  // Login attempts so far: every one counts against nginx's one address, 127.0.0.1.
  let logins = 0;

  // A request through nginx, checked against the test's own certificate.
  function request(method, p, { body, headers = {}, via = proxy.url } = {}) {
    return new Promise((resolve, reject) => {
      const h = { ...headers };
      if (body !== undefined) {
        h['Content-Type'] = 'application/json';
        h['Content-Length'] = Buffer.byteLength(body);
      }
      const req = https.request(via + p, { method, headers: h, ca: proxy.tls.pem, agent: false }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json;
          try {
            json = JSON.parse(text);
          } catch {}
          resolve({ status: res.statusCode, headers: res.headers, text, json });
        });
        res.on('error', reject);
      });
      req.setTimeout(UI_WAIT_MS, () => req.destroy(new Error(`${method} ${p}: no answer through nginx`)));
      req.on('error', reject);
      req.end(body);
    });
  }

  // The event stream through nginx; its events are collected as they arrive.
  function openStream() {
    return new Promise((resolve, reject) => {
      const req = https.get(proxy.url + '/api/stream', { headers: { Cookie: cookie }, ca: proxy.tls.pem, agent: false });
      req.on('error', reject);
      req.on('response', (res) => {
        const events = [];
        let buf = '';
        res.setEncoding('utf8');
        res.on('data', (d) => {
          buf += d;
          for (let i; (i = buf.indexOf('\n\n')) >= 0; buf = buf.slice(i + 2)) {
            for (const line of buf.slice(0, i).split('\n')) {
              if (line.startsWith('data: ')) events.push(JSON.parse(line.slice(6)));
            }
          }
        });
        res.on('error', () => {});
        resolve({ status: res.statusCode, headers: res.headers, events, close: () => req.destroy() });
      });
    });
  }

  before(async () => {
    gateway = await new Gateway({ accounts: [ACCOUNT] }).start();
    engine = await new Engine({
      name: 'proxy',
      env: {
        KR_EDITION: 'saas',
        KR_SECRET: 'proxy-test-secret-0123456789abcdef',
        ORVANE_BASE_URL: gateway.baseURL,
        ORVANE_AUTH_URL: gateway.accountURL,
        KR_REGISTER_URL: 'https://accounts.example.test',
      },
    }).start();
    proxy = await new Nginx(engine.port).start();
    // The certificate is the test's own; chromium is told to take it.
    browser = await new Browser().start({ context: { ignoreHTTPSErrors: true } });
    page = browser.page;
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/auth/login') logins++;
    });
  });

  after(async () => {
    await browser?.dispose();
    await proxy?.dispose();
    await engine?.dispose();
    await gateway?.dispose();
  });

  it('signs in through the proxy and gets a Secure session cookie', async () => {
    await page.goto(proxy.url + '/');
    await page.getByPlaceholder('邮箱或手机号').fill(ACCOUNT.email);
    await page.locator('input[type="password"]').fill(ACCOUNT.password);
    await page.locator('form').getByRole('button', { name: '登录' }).click();
    await browser.toast('欢迎回来，林晓');
    const side = page.locator('aside').first();
    await side.getByText('林晓').waitFor();
    // The page's event stream is open through nginx.
    await side.getByText('实时连接').waitFor();
    await browser.screenshot('proxy-workshop');

    const session = (await browser.context.cookies(proxy.url)).find((c) => c.name === 'kr_session');
    assert.ok(session, 'the session cookie');
    assert.equal(session.secure, true, 'Secure: nginx said the browser spoke TLS');
    assert.equal(session.httpOnly, true);
    assert.equal(session.sameSite, 'Lax');
    cookie = `kr_session=${session.value}`;
    assert.equal((await request('GET', '/api/me', { headers: { Cookie: cookie } })).json.user.id, ACCOUNT.id);
    assert.deepEqual(browser.pageErrors, []);
  });

  it('passes same-origin writes, refuses foreign ones, and carries their events live', async () => {
    const stream = await openStream();
    try {
      assert.equal(stream.status, 200);
      await until(() => stream.events.find((e) => e.type === 'stats'), 'the first statistics event', UI_WAIT_MS);

      const title = '代理之后';
      const made = await request('POST', '/api/projects', {
        body: JSON.stringify({ title, brief: '经由 nginx 创建', episodes: 1 }),
        headers: { Cookie: cookie, Origin: proxy.url },
      });
      assert.equal(made.status, 201, made.text);
      const id = made.json.id;
      await until(() => stream.events.find((e) => e.type === 'project' && e.project_id === id), 'the new project through the stream', UI_WAIT_MS);

      // Origin must name the host and port the browser used; nginx passes both on.
      const foreign = await request('POST', '/api/projects', {
        body: JSON.stringify({ title: '别处', episodes: 1 }),
        headers: { Cookie: cookie, Origin: `https://127.0.0.1:${proxy.port + 1}` },
      });
      assert.equal(foreign.status, 403, foreign.text);
      assert.equal(foreign.json.error, '跨站请求已拒绝');
    } finally {
      stream.close();
    }
  });

  it('carries a body of 3 MB to the engine', async () => {
    const brief = 'x'.repeat(3 * 1024 * 1024);
    const made = await request('POST', '/api/projects', {
      body: JSON.stringify({ title: '长篇', brief, episodes: 1 }),
      headers: { Cookie: cookie, Origin: proxy.url },
    });
    assert.equal(made.status, 201, made.text.slice(0, 400));
    assert.equal(made.json.brief.length, brief.length);
    const gone = await request('DELETE', `/api/projects/${made.json.id}`, { headers: { Cookie: cookie, Origin: proxy.url } });
    assert.equal(gone.status, 200, gone.text);
  });

  it('counts the address nginx saw, whatever the client puts in its forwarding headers', async () => {
    // Wrong passwords with the client's own entries, another every time.
    const attempts = async (n, via) => {
      const statuses = [];
      for (let i = 1; i <= n; i++) {
        const headers = [
          { 'X-Forwarded-For': `7.7.8.${i}` },
          { 'X-Real-IP': `6.6.6.${i}` },
          { 'X-Forwarded-For': `10.0.${i}.1, 7.7.8.${i}`, 'X-Real-IP': `6.6.6.${i}` },
        ][i % 3];
        const r = await request('POST', '/api/auth/login', {
          body: JSON.stringify({ account: ACCOUNT.email, password: `wrong-${i}` }),
          headers: { ...headers, Origin: via },
          via,
        });
        logins++;
        statuses.push(r.status);
      }
      return statuses;
    };
    const earlier = logins;
    const statuses = await attempts(25, proxy.url);
    const allowed = Math.max(LOGIN_LIMIT - earlier, 0);
    assert.deepEqual(statuses, statuses.map((_, i) => (i < allowed ? 401 : 429)), `after ${earlier} earlier logins`);
    // Behind the common form the client's X-Real-IP reaches the engine, and still counts for
    // nothing: the same address, nginx's, is over its limit.
    assert.deepEqual(await attempts(6, proxy.xffOnlyURL), Array(6).fill(429));
  });
});
