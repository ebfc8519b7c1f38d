// The pieces the browser tests stand on: a real plovex-server in a temporary data folder,
// SQLite files made with the sqlite3 command, and Debian's Chromium driven by playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, accessSync, constants } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';

export function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

export function sqlite(file, sql) {
  return execFileSync('sqlite3', ['-batch', file], { input: sql, encoding: 'utf8' });
}

export function makeTempDir() {
  return mkdtempSync(path.join(tmpdir(), 'plovex-ui-'));
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// A server built with a sanitizer runs several times slower; its tree's suite sets this factor,
// which stretches every wait of the browser tests (what they wait for stays).
export const TIME_SCALE = Number(process.env.PLOVEX_TEST_TIME_SCALE) || 1;

// Waits for a condition with a bound; the condition may be async.
export async function until(condition, { timeoutMs = 10000 * TIME_SCALE, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// Every server the tests started, for closeAll's check that none crashed.
const started = [];

export class Server {
  static async start(binary, dataDir, env = {}) {
    const child = spawn(binary, ['serve', '--data', dataDir], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, ...env },
    });
    const server = new Server(child);
    started.push(server);
    server.address = await new Promise((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`no address announced; output:\n${server.output}`)),
        15000 * TIME_SCALE,
      );
      const lines = createInterface({ input: child.stdout });
      lines.on('line', (line) => {
        server.output += line + '\n';
        const match = /http:\/\/127\.0\.0\.1:\d+/.exec(line);
        if (match) {
          clearTimeout(timer);
          resolve(match[0]);
        }
      });
      child.stderr.on('data', (chunk) => (server.output += chunk));
      child.on('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`plovex-server ended (${code ?? signal}) before announcing; output:\n${server.output}`));
      });
    });
    return server;
  }

  constructor(child) {
    this.child = child;
    this.output = '';
    this.sent = new Set();
    // A death by a signal the test did not send (a crash) fails the test file: said at once,
    // and again by closeAll.
    this.crash = null;
    this.exited = new Promise((resolve) =>
      child.on('exit', (code, signal) => {
        if (signal && !this.sent.has(signal)) {
          this.crash = `plovex-server (pid ${child.pid}) died of ${signal}; its last output:\n${this.output.slice(-4000)}`;
          console.error(this.crash);
        }
        resolve({ code, signal });
      }),
    );
  }

  running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  async stop(signal = 'SIGTERM') {
    if (this.running()) {
      this.sent.add(signal);
      this.child.kill(signal);
    }
    return this.exited;
  }

  async openFile(file) {
    const body = `{ path: '${file.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}' }`;
    const response = await fetch(`${this.address}/api/connections/open-file`, {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain; charset=utf-8' },
      body,
    });
    const text = await response.text();
    const id = /id\s*:\s*'((?:[^'\\]|\\.)*)'/.exec(text);
    if (!response.ok || !id) throw new Error(`open-file failed: ${response.status} ${text}`);
    return id[1].replace(/\\(.)/g, '$1');
  }
}

export async function launchBrowser() {
  const executablePath = process.env.PLOVEX_CHROMIUM || findOnPath('chromium') || findOnPath('chromium-browser');
  if (!executablePath) throw new Error('chromium is not on PATH (set PLOVEX_CHROMIUM)');
  const args = [
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--disable-gpu',
    '--disable-quic',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath, args, headless: true });
}

// Stands in for the desktop host's "plovex" message handler and records what the page posts.
// It also counts repeating timers and animation frames asked for by the page's own scripts
// (those served under /assets/), which an idle page must not use.
export function hostShim() {
  window.__plovexPosts = [];
  window.webkit = { messageHandlers: { plovex: { postMessage: (message) => window.__plovexPosts.push(message) } } };
  window.__periodic = [];
  for (const name of ['setInterval', 'requestAnimationFrame']) {
    const original = window[name].bind(window);
    window[name] = (...args) => {
      const stack = new Error().stack || '';
      if (stack.includes('/assets/')) window.__periodic.push(name);
      return original(...args);
    };
  }
}

export function artifactsDir() {
  const dir = process.env.PLOVEX_ARTIFACTS_DIR;
  if (!dir) return null;
  mkdirSync(dir, { recursive: true });
  return dir;
}

// How long a browser test waits for any one thing on the page.
export const WAIT = { timeout: 10000 * TIME_SCALE };

// Headless Chromium with one 1280x800 page under the host shim (and any further init scripts);
// the page's uncaught errors go to the test's log.
export async function openBrowserPage({ contextOptions = {}, initScripts = [] } = {}) {
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...contextOptions });
    for (const script of [hostShim, ...initScripts]) await context.addInitScript(script);
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT.timeout);
    page.on('pageerror', (err) => console.error('page error:', err.message));
    return { browser, context, page };
  } catch (err) {
    await browser.close();
    throw err;
  }
}

// What most browser tests start from: a temporary folder holding one SQLite file made from sql,
// a plovex-server (PLOVEX_SERVER) on a data folder beside it with that file open, and a page.
// Whatever was started is ended again when a later step fails.
export async function startWithFile({ file = 'shop.db', sql, env = {}, pageOptions = {} }) {
  const binary = process.env.PLOVEX_SERVER;
  if (!binary) throw new Error('PLOVEX_SERVER names the plovex-server to test');
  const setUp = { dir: makeTempDir() };
  try {
    setUp.db = path.join(setUp.dir, file);
    sqlite(setUp.db, sql);
    setUp.server = await Server.start(binary, path.join(setUp.dir, 'data'), env);
    setUp.id = await setUp.server.openFile(setUp.db);
    Object.assign(setUp, await openBrowserPage(pageOptions));
    return setUp;
  } catch (err) {
    await closeAll(setUp).catch(() => {});
    throw err;
  }
}

// A reader of what the file holds now, through the sqlite3 command, which waits out a write
// lock the server holds for a moment.
export const storedIn = (db) => (sql) => sqlite(db, `.timeout 5000\n${sql};`).trim();

// Waits until the file holds what is expected, and says what it holds when it never does.
export async function waitUntilStored(stored, sql, expected) {
  try {
    await until(() => stored(sql) === expected, { what: sql });
  } catch {
    assert.equal(stored(sql), expected, sql);
  }
}

// Ends what a test file's before() set up; each part may be missing if before() failed early.
// Fails when any server the file started died of a signal it was not sent.
export async function closeAll({ browser, server, dir }) {
  await browser?.close();
  await server?.stop();
  if (dir) removeDir(dir);
  const crashes = started.filter((s) => s.crash).map((s) => s.crash);
  if (crashes.length) throw new Error(crashes.join('\n'));
}

// A screenshot kept with the run's artifacts, when the run keeps them.
export async function keepScreenshot(page, name) {
  const shots = artifactsDir();
  if (shots) await page.screenshot({ path: path.join(shots, `${name}.png`) });
}
