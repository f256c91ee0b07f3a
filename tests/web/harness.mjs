// What the browser tests share: a board served by `vboard --web` on a free port, and
// Debian's chromium driven by playwright-core (no browser of its own is downloaded).
//
// The tests wait for conditions, never for a time: on a loaded 2-core machine, or with
// vboard built with the sanitizers, everything is several times slower. A time limit is
// only the bound after which a wait is a failure, far above what a slow run takes.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const need = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (the browser tests run under ctest)`);
  return v;
};
export const VBOARD = need('VBOARD');
export const IMAGE = need('VBOARD_IMAGE');
export const ARTEFACTS = need('WEB_ARTEFACTS');
const { chromium } = await import(pathToFileURL(path.join(need('WEB_NODE_MODULES'), 'playwright-core', 'index.mjs')).href);

// Starts `vboard --web` on port 0 and resolves once it prints the address it listens on.
// The bound on every wait.
export const LIMIT_MS = 60000;

export function startBoard(extra = [], image = IMAGE) {
  return new Promise((resolve, reject) => {
    const proc = spawn(VBOARD, ['--web', '127.0.0.1:0', ...extra, image], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '';
    const timer = setTimeout(() => reject(new Error(`vboard printed no address in ${LIMIT_MS / 1000} s: ${out}${err}`)),
      LIMIT_MS);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/is at (http:\/\/\S+)/);
      if (m) {
        clearTimeout(timer);
        console.log(`board at ${m[1]}`);
        resolve({
          url: m[1], proc, stderr: () => err,
          stop: () => new Promise((res) => {
            if (proc.exitCode !== null) return res(proc.exitCode);
            proc.once('exit', (code) => res(code));
            proc.kill('SIGTERM');
          }),
        });
      }
    });
    proc.stderr.on('data', (d) => { err += d; });
    proc.once('exit', (code) => { clearTimeout(timer); reject(new Error(`vboard exited with ${code}: ${err}`)); });
  });
}

// Runs vboard to its end; resolves with its status and output.
export function runVboard(args, timeoutMs = LIMIT_MS) {
  return new Promise((resolve) => {
    const proc = spawn(VBOARD, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '';
    proc.stdout.on('data', (d) => { out += d; });
    proc.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => proc.kill('SIGKILL'), timeoutMs);
    proc.once('exit', (code) => { clearTimeout(timer); resolve({ code, out, err }); });
  });
}

// Chromium from the system, with a new empty profile. playwright adds --headless and, as
// it runs chromium without its sandbox by default, --no-sandbox.
export async function launchBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), 'vboard-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 800 },
    hasTouch: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  context.setDefaultTimeout(LIMIT_MS);  // clicks and the like wait for their element this long
  context.setDefaultNavigationTimeout(LIMIT_MS);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function artefact(name) {
  mkdirSync(ARTEFACTS, { recursive: true });
  return path.join(ARTEFACTS, name);
}

// Waits until `fn` (run in the page) returns a truthy value; returns it.
export async function until(page, fn, arg, what, timeout = LIMIT_MS) {
  try {
    const h = await page.waitForFunction(fn, arg, { timeout, polling: 50 });
    return h.jsonValue();
  } catch (e) {
    throw new Error(`timed out waiting for ${what}`);
  }
}

// Opens the board's page and waits for its first snapshot.
export async function openPage(context, url) {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  await page.goto(url);
  await until(page, () => window.vboard && window.vboard.page() > 0 && window.vboard.stats.snapshots > 0, null,
    'the page to get its snapshot');
  return page;
}
