// Runs the built page in Debian's chromium at the window's size, behind the same stand-in native
// side as the component tests. Shared by the layout checks and the paint-time figures.
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.KUVRA_CHROMIUM ?? '/usr/bin/chromium';
export const WIDTH = 460;
export const HEIGHT = 900;
export const ORIGIN = 'http://kuvra.page';

const here = dirname(fileURLToPath(import.meta.url));
export const frontendDir = resolve(here, '../..');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// The build the program embeds when the build folder names it, else a fresh build of the sources.
export async function pageBuild() {
  const given = process.env.KUVRA_PAGE_DIST;
  if (given && existsSync(join(given, 'index.html'))) return given;
  const { build } = await import('vite');
  const outDir = mkdtempSync(join(tmpdir(), 'kuvra-page-'));
  await build({ root: frontendDir, logLevel: 'warn', build: { outDir, emptyOutDir: true } });
  return outDir;
}

export function launch() {
  // Root in a container has no user namespaces for chromium's sandbox.
  return chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
}

const pausedClocks = new WeakSet();

const fakeNativeSource = readFileSync(join(frontendDir, 'tests/support/fake-native.js'), 'utf8').replace(
  /^export /m,
  '',
);

// Opens the page with the stand-in native side installed as window.native; `setup(native, data)`
// runs in the page before the page's own script, given `data`.
export async function openPage(
  browser,
  dist,
  setup,
  data = null,
  { fakeClock = false, viewport = { width: WIDTH, height: HEIGHT } } = {},
) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  page.on('request', (request) => requests.push(request.url()));
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  await page.route(`${ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = join(dist, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dist) || !existsSync(file)) return route.fulfill({ status: 404 });
    return route.fulfill({ body: readFileSync(file), contentType: TYPES[extname(file)] ?? 'application/octet-stream' });
  });
  await page.addInitScript(
    `${fakeNativeSource}\nwindow.native = installFakeNative(window);\n(${setup})(window.native, ${JSON.stringify(data)});`,
  );
  // A page clock that moves only when the test moves it: a slow machine must not run the page's
  // countdown on between two looks.
  if (fakeClock) {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    pausedClocks.add(page);
  }
  await page.goto(`${ORIGIN}/index.html`);
  return { page, context, errors, requests };
}

// Settles the page's queued answers, timers due now and re-renders; a paused clock is moved by
// one frame.
export async function settle(page) {
  if (pausedClocks.has(page)) await page.clock.runFor(16);
  else await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
}
