// The browser tests' rig: the built engine as a child process in mock mode on a free
// loopback port with a data folder of its own, the fake gateway beside it when a test
// needs accounts, and Debian's chromium driven by playwright-core. Nothing here builds:
// the engine comes from KR_BIN or the build folder, the front-end from that engine.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');

export const CHROMIUM = process.env.KR_CHROMIUM || '/usr/bin/chromium';
// Ceilings, not expectations: CI runs the engine under the sanitizers on two cores.
export const UI_WAIT_MS = 60_000;
export const RUN_WAIT_MS = 600_000;

function newest(candidates) {
  const found = candidates.filter((p) => fs.existsSync(p)).map((p) => [p, fs.statSync(p).mtimeMs]);
  found.sort((a, b) => b[1] - a[1]);
  return found[0]?.[0];
}

function buildFolders() {
  return fs
    .readdirSync(repo, { withFileTypes: true })
    .filter((d) => d.isDirectory() && d.name.startsWith('build'))
    .map((d) => path.join(repo, d.name));
}

// The executable under test: KR_BIN, else the newest one in a build folder of the tree.
export function engineBinary() {
  if (process.env.KR_BIN) return path.resolve(process.env.KR_BIN);
  return newest(buildFolders().map((b) => path.join(b, 'engine/cmd/kestrun/kestrun')));
}

export function gatewayBinary() {
  if (process.env.KR_FAKEGATEWAY) return path.resolve(process.env.KR_FAKEGATEWAY);
  const bin = engineBinary();
  const near = bin && path.resolve(path.dirname(bin), '../fakegateway/fakegateway');
  return newest([near, ...buildFolders().map((b) => path.join(b, 'engine/cmd/fakegateway/fakegateway'))].filter(Boolean));
}

// Screenshots and engine logs go to the build folder the engine came from.
export function outputDir() {
  if (process.env.KR_E2E_OUT) return process.env.KR_E2E_OUT;
  const bin = engineBinary();
  return bin ? path.resolve(path.dirname(bin), '../../../e2e') : path.join(os.tmpdir(), 'kestrun-e2e');
}

// Why the browser tests cannot run here, or '' when they can. Only a missing chromium is
// a reason to skip; under CI it is a failure, since CI installs it.
export function skipReason() {
  if (!fs.existsSync(CHROMIUM)) {
    const why = `chromium not found at ${CHROMIUM}: browser tests skipped (bash scripts/setup.sh installs it)`;
    if (process.env.CI) throw new Error(why + ' — CI must have it');
    return why;
  }
  if (!fs.existsSync(path.join(here, '../node_modules/playwright-core'))) {
    throw new Error('playwright-core is not installed: run bash scripts/app.sh');
  }
  if (!engineBinary() || !fs.existsSync(engineBinary())) {
    throw new Error('no kestrun executable: build it (cmake --build <dir> --target kestrun) or set KR_BIN');
  }
  return '';
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function tempRoot(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The child's environment: ours without any engine or gateway setting, then the test's.
function childEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('KR_') && !k.startsWith('ORVANE_')) env[k] = v;
  }
  return { ...env, ...extra };
}

function tail(file, lines = 60) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').slice(-lines).join('\n');
  } catch {
    return '';
  }
}

async function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls fn until it returns a truthy value; fails with `what` after `limit` ms.
export async function until(fn, what, limit = RUN_WAIT_MS, every = 100) {
  const deadline = Date.now() + limit;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await sleep(every);
  }
}

// Resolves once the child process has ended.
export function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((r) => child.once('exit', r));
}

// One engine process over a data folder that outlives restarts.
export class Engine {
  constructor({ name, env = {} }) {
    this.name = name;
    this.extraEnv = env;
    this.root = tempRoot('kestrun-e2e-');
    this.dataDir = path.join(this.root, 'data');
    // The engine reads ".env" in its working folder and the parent: both are ours and empty.
    this.cwd = path.join(this.root, 'run');
    fs.mkdirSync(this.cwd, { recursive: true });
    fs.mkdirSync(path.join(outputDir(), 'logs'), { recursive: true });
    this.logFile = path.join(outputDir(), 'logs', `${name}.log`);
    fs.writeFileSync(this.logFile, '');
    // While this file exists, the engine's simulated model calls wait: a step holds a run
    // where it needs it instead of racing it.
    this.holdFile = path.join(this.root, 'hold');
    this.child = null;
    this.port = 0;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  // A port found free may be taken by another test file's engine before this one listens on
  // it; this engine then finds "巢芽已在运行" and leaves, and the other one would answer its
  // health checks. So the engine counts as started only once its own log says it listens,
  // and a first start that never got there tries another port. A restart keeps its port:
  // the open page is on it.
  async start() {
    const first = !this.port;
    for (let attempt = 1; ; attempt++) {
      if (first) this.port = await freePort();
      try {
        return await this.startOnce();
      } catch (err) {
        if (!first || !err.neverListened || attempt >= 5) throw err;
      }
    }
  }

  async startOnce() {
    const env = childEnv({
      KR_ADDR: `127.0.0.1:${this.port}`,
      KR_DATA_DIR: this.dataDir,
      KR_MOCK: '1',
      // Simulated model calls of a few milliseconds: the run's time is ffmpeg's.
      KR_MOCK_SPEED: '1000',
      KR_MOCK_HOLD: this.holdFile,
      KR_NO_BROWSER: '1',
      // A gateway on loopback where nothing listens, unless the test brings one: no request
      // may leave the machine.
      ORVANE_BASE_URL: 'http://127.0.0.1:9/v1',
      ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=1:abort_on_error=0',
      ...this.extraEnv,
    });
    const from = fs.statSync(this.logFile).size;
    // The start line of either edition: "… → http://127.0.0.1:<port>", maybe more after.
    const listening = new RegExp(`→ http://127\\.0\\.0\\.1:${this.port}(?!\\d)`);
    const listens = () => listening.test(fs.readFileSync(this.logFile).subarray(from).toString('utf8'));
    const out = fs.openSync(this.logFile, 'a');
    this.child = spawn(engineBinary(), [], { cwd: this.cwd, env, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    const child = this.child;
    let failed;
    child.once('error', (err) => (failed = err));
    const gone = () => failed || child.exitCode !== null || child.signalCode !== null;
    try {
      await until(async () => {
        if (gone()) return true;
        if (!listens()) return false;
        const r = await fetch(this.url + '/api/health');
        return r.ok && (await r.json()).ok;
      }, 'the engine to answer /api/health', UI_WAIT_MS);
      if (gone()) {
        const err = failed || new Error(`engine exited with ${child.exitCode ?? child.signalCode}`);
        err.neverListened = !listens();
        throw err;
      }
    } catch (err) {
      child.kill('SIGKILL');
      this.child = null;
      const e = new Error(`${err.message}\n--- ${this.logFile}\n${tail(this.logFile)}`);
      e.neverListened = err.neverListened;
      throw e;
    }
    return this;
  }

  // Stops the engine as a signal would and fails when it does not end cleanly.
  async stop() {
    const child = this.child;
    if (!child) return;
    this.child = null;
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), UI_WAIT_MS);
    await exited(child);
    clearTimeout(timer);
    if (child.exitCode !== 0) {
      throw new Error(`engine ended with ${child.exitCode ?? child.signalCode}\n--- ${this.logFile}\n${tail(this.logFile)}`);
    }
  }

  // Holds every simulated model call before it starts, until release().
  hold() {
    fs.writeFileSync(this.holdFile, '');
  }

  release() {
    fs.rmSync(this.holdFile, { force: true });
  }

  async restart() {
    await this.stop();
    await this.start();
  }

  // Ends everything; used by `after`, so it never throws.
  async dispose() {
    try {
      await this.stop();
    } catch (err) {
      console.error(err.message);
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  log() {
    return tail(this.logFile, 200);
  }

  // The engine's JSON API, for checks and waits beside the page.
  async api(method, p, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const r = await fetch(this.url + p, init);
    const text = await r.text();
    const data = text ? JSON.parse(text) : undefined;
    if (!r.ok) throw new Error(`${method} ${p} → ${r.status}: ${text}`);
    return data;
  }
}

// Waits for what the page was doing to show: a moment, then two frames.
export const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(r)), 450)));

// Lets a project that stops at the previz gate run its first episode there, approves it and
// waits for the episode's cut; returns the cut episode.
export async function cutFirstEpisode(engine, pid) {
  const snap = () => engine.api('GET', `/api/projects/${pid}`);
  const ep = await until(async () => {
    const s = await snap();
    const e = s.episodes.find((x) => x.num === 1);
    return e?.status === 'previz' && !s.running && e;
  }, 'EP01 at the previz gate');
  await engine.api('POST', `/api/projects/${pid}/episodes/${ep.id}/approve`);
  const done = await until(async () => {
    const s = await snap();
    const e = s.episodes.find((x) => x.id === ep.id);
    return ['done', 'review', 'failed'].includes(e.status) && !s.running && e;
  }, 'EP01 to be cut', RUN_WAIT_MS);
  if (done.status === 'failed') throw new Error(`EP01 failed: ${done.error}`);
  if (!done.final) throw new Error('EP01 has no cut');
  return done;
}

// The fake gateway (model API and account service) as a process on a free loopback port.
export class Gateway {
  constructor(scenario) {
    this.scenario = scenario;
    this.root = tempRoot('kestrun-gw-');
  }

  async start() {
    const file = path.join(this.root, 'scenario.json');
    fs.writeFileSync(file, JSON.stringify(this.scenario));
    this.child = spawn(gatewayBinary(), [file, '--addr', '127.0.0.1:0', '--quiet'], {
      cwd: this.root,
      env: childEnv({}),
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const line = await new Promise((resolve, reject) => {
      let buf = '';
      this.child.stdout.on('data', (d) => {
        buf += d;
        const i = buf.indexOf('\n');
        if (i >= 0) resolve(buf.slice(0, i).trim());
      });
      this.child.once('exit', (code) => reject(new Error(`fakegateway exited with ${code}`)));
    });
    this.baseURL = line; // ".../v1"
    this.accountURL = line.replace(/\/v1$/, '');
    return this;
  }

  async dispose() {
    if (this.child && this.child.exitCode === null) {
      this.child.kill('SIGTERM');
      await exited(this.child);
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// The browser flags: headless, and nothing that reaches out of this machine by itself.
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-proxy-server',
];

// One chromium with a fresh profile and one page, watched for uncaught errors and toasts.
export class Browser {
  // With `fresh`, contexts come from a plain launch (chromium's own throw-away profile), so
  // a benchmark can open one cold context per load; tests use one profile folder of ours.
  // `context` adds options of playwright's contexts (a test's own certificate, say).
  async start({ fresh = false, context = {} } = {}) {
    const { chromium } = await import('playwright-core');
    const options = { executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS };
    this.contextOptions = { viewport: { width: 1440, height: 900 }, locale: 'zh-CN', ...context };
    if (fresh) {
      this.browser = await chromium.launch(options);
      this.context = await this.newContext();
    } else {
      this.profile = tempRoot('kestrun-chromium-');
      this.context = await chromium.launchPersistentContext(this.profile, { ...options, ...this.contextOptions });
      await this.prepare(this.context);
    }
    this.pageErrors = [];
    this.page = this.context.pages()[0] || (await this.context.newPage());
    this.watch(this.page);
    return this;
  }

  async newContext() {
    const context = await this.browser.newContext(this.contextOptions);
    await this.prepare(context);
    return context;
  }

  async prepare(context) {
    context.setDefaultTimeout(UI_WAIT_MS);
    // Every toast the page shows, with its kind, kept on the window for the tests to read.
    await context.addInitScript(() => {
      window.__krToasts = [];
      new MutationObserver(() => {
        for (const el of document.querySelectorAll('[data-sonner-toast]')) {
          if (el.__krSeen) continue;
          const text = el.querySelector('[data-title]')?.textContent || el.textContent || '';
          if (!text) continue;
          el.__krSeen = true;
          window.__krToasts.push({ type: el.getAttribute('data-type') || '', text });
        }
      }).observe(document, { childList: true, subtree: true, characterData: true });
    });
  }

  watch(page) {
    page.on('pageerror', (err) => this.pageErrors.push(err.message));
  }

  async toasts(page = this.page) {
    return page.evaluate(() => window.__krToasts.slice());
  }

  // Waits for a toast whose text contains `text`; returns it.
  async toast(text, page = this.page) {
    return until(async () => (await this.toasts(page)).find((t) => t.text.includes(text)), `the toast "${text}"`, UI_WAIT_MS);
  }

  async screenshot(name, page = this.page) {
    const dir = path.join(outputDir(), 'screenshots');
    fs.mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: path.join(dir, `${name}.png`) });
  }

  async dispose() {
    try {
      await this.context?.close();
      await this.browser?.close();
    } catch (err) {
      console.error(err.message);
    }
    if (this.profile) fs.rmSync(this.profile, { recursive: true, force: true });
  }
}
