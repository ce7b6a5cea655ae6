// Layout of the built page in a real browser engine at the window's size, with fixture data.
// Screenshots go to KUVRA_SHOTS_DIR (the build folder under ctest) or a temporary folder.
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import * as fixture from './fixtures.js';
import { HEIGHT, ORIGIN, WIDTH, launch, openPage, pageBuild, settle } from './harness.js';

const shots = process.env.KUVRA_SHOTS_DIR ?? mkdtempSync(join(tmpdir(), 'kuvra-shots-'));
mkdirSync(shots, { recursive: true });

let browser;
let dist;
const opened = [];

beforeAll(async () => {
  dist = await pageBuild();
  browser = await launch();
  console.log(`[layout] screenshots in ${shots}`);
}, 120000);

afterAll(async () => {
  for (const { context } of opened) await context.close();
  await browser?.close();
});

// The stand-in program: a brand, a scan that lists the fixture devices, and a connected device.
function program(native, data) {
  native.answer('shell:app.version', '1.0.0');
  native.answer('get_brand', data.brand);
  native.answer('take_connect_error', data.pendingError ?? '');
  native.answer('start_scan', () => {
    setTimeout(() => native.emit('devices://update', data.devices), 0);
    return null;
  });
  native.answer('connect_device', () => ({ success: true, protocol: data.protocol, error: null }));
  native.answer('get_realtime', data.realtime);
  native.answer('get_miro_init_state', data.busy === true);
  native.answer('get_ble_init_state', false);
  native.answer('get_device_info', data.deviceInfo);
  native.answer('get_alarms', data.alarms);
}

async function open(data) {
  const session = await openPage(browser, dist, program, { ...fixture, protocol: 'ULVO-MIDI', ...data }, { fakeClock: true });
  opened.push(session);
  await session.page.waitForSelector(data.devices?.length === 0 ? '.heading' : '.row');
  await settle(session.page);
  return session;
}

async function toMonitor(page) {
  await page.click('.row');
  await page.waitForSelector('.ring');
  await page.waitForFunction(() => window.native.log.includes('get_alarms'));
  await settle(page);
}

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.native.emit(e, p), [event, payload]);

// Every painted box stays inside the window, and no scroll area scrolls sideways.
async function expectNothingWider(page) {
  const found = await page.evaluate(() => {
    const wide = [];
    for (const element of document.querySelectorAll('body *')) {
      const box = element.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue;
      if (box.left < -0.5 || box.right > window.innerWidth + 0.5) {
        wide.push(`${element.tagName}.${element.className?.baseVal ?? element.className} ${box.left}..${box.right}`);
      }
      if (element.scrollWidth > element.clientWidth + 1 && getComputedStyle(element).overflowX !== 'visible') {
        wide.push(`${element.tagName}.${element.className} scrolls sideways (${element.scrollWidth})`);
      }
    }
    if (document.documentElement.scrollWidth > window.innerWidth) wide.push('the document');
    return wide;
  });
  expect(found).toEqual([]);
}

async function shoot(page, name) {
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

const box = (page, selector) => page.locator(selector).first().boundingBox();

describe('search screen', () => {
  it('while scanning, with rows, a pending error and long names', async () => {
    const { page, errors } = await open({ pendingError: 'BLE 连接失败: 设备未响应（连接超时，请确认设备已开机并靠近电脑）' });
    expect(await page.textContent('button.scan')).toContain('自动搜索中(5s)');
    expect(await page.locator('.row').count()).toBe(fixture.devices.length);
    const header = await box(page, '.header');
    expect(header.width).toBe(WIDTH);
    const avatar = await box(page, '.avatar');
    expect([avatar.width, avatar.height]).toEqual([48, 48]);
    await expectNothingWider(page);
    await shoot(page, 'search-scanning');
    expect(errors).toEqual([]);
  });

  it('after the countdown, with an empty list', async () => {
    const { page } = await open({ devices: [] });
    expect(await page.textContent('.empty')).toBe('正在自动搜索设备（5s）...');
    await page.clock.runFor(5000);
    await settle(page);
    expect((await page.textContent('button.scan')).trim()).toBe('搜索设备');
    expect(await page.textContent('.empty')).toBe('暂无设备，请点击上方“搜索设备”');
    const button = await box(page, 'button.scan');
    expect(button.height).toBe(44);
    await expectNothingWider(page);
    await shoot(page, 'search-idle');
  });
});

describe('update notice', () => {
  it.each([
    ['downloading', [['update://progress', { chunk: 5 * 1048576, total: 10 * 1048576 }]]],
    ['ready', [['update://ready', { version: '1.2.0' }]]],
    ['error', [['update://error', '下载失败：连接被服务器重置（https://updates.example/ulvo_monitor/latest.json）']]],
  ])('stays fixed at the bottom in the %s phase, over both screens', async (phase, events) => {
    const { page } = await open({});
    await emit(page, 'update://available', fixture.update);
    for (const [event, payload] of events) await emit(page, event, payload);
    await settle(page);
    const onSearch = await box(page, '.toast');
    expect(onSearch.x).toBe(12);
    expect(onSearch.x + onSearch.width).toBe(WIDTH - 12);
    expect(onSearch.y + onSearch.height).toBe(HEIGHT - 12);
    await expectNothingWider(page);
    await shoot(page, `toast-${phase}-search`);
    await toMonitor(page);
    await page.locator('.content').evaluate((content) => content.scrollTo(0, content.scrollHeight));
    await settle(page);
    expect(await box(page, '.toast')).toEqual(onSearch);
    // Above everything else: the element at the toast's centre belongs to it.
    const onTop = await page.evaluate(([x, y]) => !!document.elementFromPoint(x, y)?.closest('.toast'), [
      onSearch.x + onSearch.width / 2,
      onSearch.y + onSearch.height / 2,
    ]);
    expect(onTop).toBe(true);
    await shoot(page, `toast-${phase}-monitor`);
  });
});

describe('monitor screen', () => {
  it('with a full record: the ring, the cards, nothing wider than the window', async () => {
    const { page, errors, requests } = await open({});
    await toMonitor(page);
    const ring = await box(page, '.ring svg');
    expect([ring.width, ring.height]).toEqual([200, 200]);
    const content = await box(page, '.content');
    const centre = await page.locator('.content').evaluate((node) => node.getBoundingClientRect().left + node.clientWidth / 2);
    expect(Math.abs(ring.x + 100 - centre)).toBeLessThanOrEqual(0.5);
    const arc = await page.locator('circle.arc').evaluate((node) => getComputedStyle(node).stroke);
    expect(arc).toBe('rgb(46, 139, 87)');
    const header = await box(page, '.header');
    expect(header.y).toBe(0);
    expect(content.y).toBe(header.height);
    const cards = await page.locator('.card').evaluateAll((nodes) => nodes.map((node) => node.getBoundingClientRect().width));
    expect(new Set(cards).size).toBe(1);
    await expectNothingWider(page);
    await shoot(page, 'monitor-top');
    await page.locator('.content').evaluate((node) => node.scrollTo(0, node.scrollHeight));
    await settle(page);
    await expectNothingWider(page);
    await shoot(page, 'monitor-bottom');
    expect(errors).toEqual([]);
    // The page loads its three files and nothing else, and keeps nothing in the browser.
    const paths = requests.map((url) => url.replace(ORIGIN, ''));
    expect(paths).toHaveLength(3);
    expect(paths[0]).toBe('/index.html');
    // Ordered by extension: the hashed names sort differently with every build.
    const byExtension = (path) => path.slice(path.lastIndexOf('.'));
    const assets = paths.slice(1).sort((a, b) => byExtension(a).localeCompare(byExtension(b)));
    expect(assets).toEqual([
      expect.stringMatching(/^\/assets\/index-.*\.css$/),
      expect.stringMatching(/^\/assets\/index-.*\.js$/),
    ]);
    const kept = await page.evaluate(() => [localStorage.length, sessionStorage.length, document.cookie]);
    expect(kept).toEqual([0, 0, '']);
  });

  it.each([
    ['miro-busy-soc9', { protocol: 'MIRO', busy: true, alarms: [], realtime: { ...fixture.realtime, soc: 9 } }, 'rgb(209, 90, 58)'],
    ['soc0-empty', { realtime: { ...fixture.realtime, soc: 0, cell_count: 0, cell_voltage: [], temp_count: 0, temperature: [], in_interfaces: [], out_interfaces: [] }, deviceInfo: [], alarms: [] }, 'rgb(209, 90, 58)'],
    ['soc15', { realtime: { ...fixture.realtime, soc: 15 } }, 'rgb(243, 156, 18)'],
  ])('%s', async (name, data, colour) => {
    const { page } = await open(data);
    await toMonitor(page);
    const ring = await box(page, '.ring svg');
    expect([ring.width, ring.height]).toEqual([200, 200]);
    expect(await page.locator('.ring .value').evaluate((node) => getComputedStyle(node).color)).toBe(colour);
    await expectNothingWider(page);
    await shoot(page, `monitor-${name}`);
  });
});
