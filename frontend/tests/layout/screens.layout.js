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

async function open(data, viewport = { width: WIDTH, height: HEIGHT }) {
  const session = await openPage(browser, dist, program, { ...fixture, protocol: 'ULVO-MIDI', ...data }, { fakeClock: true, viewport });
  opened.push(session);
  // The scan's rows arrive on a page timer.
  await session.page.waitForSelector('.heading');
  await settle(session.page);
  await session.page.waitForSelector(data.devices?.length === 0 ? '.heading' : '.row');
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

// Computed style values of the first element matching `selector`, or of every one.
const styleOf = (page, selector, names) =>
  page
    .locator(selector)
    .first()
    .evaluate((node, keys) => Object.fromEntries(keys.map((key) => [key, getComputedStyle(node)[key]])), names);
const stylesOf = (page, selector, names) =>
  page
    .locator(selector)
    .evaluateAll((nodes, keys) => nodes.map((node) => Object.fromEntries(keys.map((key) => [key, getComputedStyle(node)[key]]))), names);

const GREEN = 'rgb(46, 139, 87)';
const RED = 'rgb(209, 90, 58)';
const SECONDARY = 'rgb(136, 136, 136)';
const PRIMARY = 'rgb(51, 51, 51)';

// Scrolls an area to its end with the mouse wheel over the top of its visible part, as a user does
// (scrollTo() would move even an area that cannot scroll). Gives what is left to scroll.
async function wheelToEnd(page, selector) {
  const area = page.locator(selector).first();
  const { x, y, width } = await area.boundingBox();
  await page.mouse.move(x + width / 2, y + 8);
  const left = () => area.evaluate((node) => node.scrollHeight - node.clientHeight - node.scrollTop);
  for (let turn = 0; turn < 40 && (await left()) > 1; turn++) {
    await page.mouse.wheel(0, 300);
    // The browser scrolls on its own frames, whatever the page's clock.
    await page.waitForTimeout(50);
    await settle(page);
  }
  return left();
}

// Wheels `selector` to its end; it must have had something to scroll.
async function expectWheelsToEnd(page, selector) {
  const overflow = await page.locator(selector).first().evaluate((node) => node.scrollHeight - node.clientHeight);
  expect(overflow).toBeGreaterThan(0);
  expect(await wheelToEnd(page, selector)).toBeLessThanOrEqual(1);
}

// Every button writes in the page's font, not the browser's control font.
async function expectPageFont(page) {
  const fonts = await page.evaluate(() => ({
    body: getComputedStyle(document.body).fontFamily,
    buttons: [...document.querySelectorAll('button')].map((button) => getComputedStyle(button).fontFamily),
  }));
  expect(fonts.body).toContain('Microsoft YaHei UI');
  expect(fonts.buttons.length).toBeGreaterThan(0);
  expect(new Set(fonts.buttons)).toEqual(new Set([fonts.body]));
}

describe('search screen', () => {
  it('while scanning, with rows, a pending error and long names', async () => {
    const { page, errors } = await open({ pendingError: 'BLE 连接失败: 设备未响应（连接超时，请确认设备已开机并靠近电脑）' });
    expect(await page.textContent('button.scan')).toContain('自动搜索中(5s)');
    expect(await page.locator('.row').count()).toBe(fixture.devices.length);
    const header = await box(page, '.header');
    expect(header.width).toBe(WIDTH);
    const avatar = await box(page, '.avatar');
    expect([avatar.width, avatar.height]).toEqual([48, 48]);
    expect(await styleOf(page, '.brand', ['fontSize', 'fontWeight', 'color', 'marginRight'])).toEqual({
      fontSize: '20px',
      fontWeight: '700',
      color: GREEN,
      marginRight: '6px',
    });
    expect(await styleOf(page, '.subtitle', ['fontSize', 'color'])).toEqual({ fontSize: '16px', color: PRIMARY });
    expect(await styleOf(page, '.list .error', ['fontSize', 'color', 'textAlign', 'marginTop', 'marginBottom'])).toEqual({
      fontSize: '13px',
      color: RED,
      textAlign: 'center',
      marginTop: '8px',
      marginBottom: '8px',
    });
    const rowBox = ['paddingTop', 'paddingRight', 'paddingBottom', 'paddingLeft', 'marginBottom', 'borderRadius'];
    expect(new Set((await stylesOf(page, '.row', rowBox)).map((row) => Object.values(row).join(' ')))).toEqual(
      new Set(['12px 12px 12px 12px 12px 12px']),
    );
    expect(await styleOf(page, '.row .name', ['fontSize', 'fontWeight', 'color'])).toEqual({ fontSize: '16px', fontWeight: '500', color: PRIMARY });
    expect(await styleOf(page, '.row .detail', ['fontSize', 'color'])).toEqual({ fontSize: '12px', color: SECONDARY });
    expect(await styleOf(page, '.row .hint', ['fontSize', 'color'])).toEqual({ fontSize: '14px', color: GREEN });
    await expectPageFont(page);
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
    expect(await styleOf(page, 'button.scan', ['fontSize', 'color', 'backgroundColor'])).toEqual({
      fontSize: '15px',
      color: 'rgb(255, 255, 255)',
      backgroundColor: GREEN,
    });
    expect(await styleOf(page, '.list .empty', ['fontSize', 'color', 'marginTop'])).toEqual({
      fontSize: '14px',
      color: SECONDARY,
      marginTop: '60px',
    });
    await expectPageFont(page);
    await expectNothingWider(page);
    await shoot(page, 'search-idle');
  });
});

describe('update notice', () => {
  const toastPlace = async (page) => {
    const toast = await box(page, '.toast');
    expect(toast.x).toBe(12);
    expect(toast.x + toast.width).toBe(WIDTH - 12);
    expect(toast.y + toast.height).toBe(HEIGHT - 12);
    return toast;
  };

  // The last thing of each screen can be wheeled out from under the notice.
  async function expectEndAbove(page, area, last, toast) {
    await expectWheelsToEnd(page, area);
    const end = await page.locator(last).last().boundingBox();
    expect(end.y + end.height).toBeLessThanOrEqual(toast.y);
  }

  // A text longer than its box is wheeled through to its last character, which then shows inside
  // the box: the text scrolls there and is never drawn past the box, over the buttons below it.
  async function expectReadToEnd(page, selector) {
    await expectWheelsToEnd(page, selector);
    const area = await box(page, selector);
    const lastLine = await page.locator(selector).evaluate((node) => {
      const range = document.createRange();
      range.setStart(node.firstChild, node.firstChild.length - 1);
      range.setEnd(node.firstChild, node.firstChild.length);
      const rect = range.getBoundingClientRect();
      return { top: rect.top, bottom: rect.bottom };
    });
    expect(lastLine.top).toBeGreaterThanOrEqual(area.y);
    expect(lastLine.bottom).toBeLessThanOrEqual(area.y + area.height + 0.5);
  }

  it.each([
    ['downloading', [['update://progress', { chunk: 5 * 1048576, total: 10 * 1048576 }]]],
    ['ready', [['update://ready', { version: '1.2.0' }]]],
    ['error', [['update://error', '下载失败：连接被服务器重置（https://updates.example/ulvo_monitor/latest.json）']]],
  ])('stays fixed at the bottom in the %s phase, over both screens, hiding nothing for good', async (phase, events) => {
    const { page } = await open({ devices: fixture.manyDevices });
    await emit(page, 'update://available', fixture.update);
    for (const [event, payload] of events) await emit(page, event, payload);
    await settle(page);
    const onSearch = await toastPlace(page);
    expect(await styleOf(page, '.toast .title', ['fontSize', 'fontWeight', 'color'])).toEqual({ fontSize: '14px', fontWeight: '500', color: PRIMARY });
    await expectPageFont(page);
    await expectNothingWider(page);
    await expectEndAbove(page, '.list', '.row', onSearch);
    await shoot(page, `toast-${phase}-search`);
    await toMonitor(page);
    expect(await box(page, '.toast')).toEqual(onSearch);
    await expectEndAbove(page, '.content', '.card', onSearch);
    // Above everything else: the element at the toast's centre belongs to it.
    const onTop = await page.evaluate(([x, y]) => !!document.elementFromPoint(x, y)?.closest('.toast'), [
      onSearch.x + onSearch.width / 2,
      onSearch.y + onSearch.height / 2,
    ]);
    expect(onTop).toBe(true);
    await shoot(page, `toast-${phase}-monitor`);
    // Once the notice is put away the screen ends as before.
    await page.click('.toast button.later');
    await settle(page);
    expect(await styleOf(page, '.end-space', ['height'])).toEqual({ height: '12px' });
  });

  it('keeps long notes inside a notice of bounded height, where they scroll', async () => {
    const { page } = await open({ devices: fixture.manyDevices });
    await emit(page, 'update://available', { version: '1.2.0', notes: fixture.longNotes });
    await settle(page);
    const toast = await toastPlace(page);
    // At most half the window, with its title, progress and button inside it.
    expect(toast.y).toBeGreaterThanOrEqual(HEIGHT / 2 - 12);
    for (const part of ['.head', '.progress', '.buttons']) {
      const inner = await box(page, `.toast ${part}`);
      expect(inner.y).toBeGreaterThanOrEqual(toast.y);
      expect(inner.y + inner.height).toBeLessThanOrEqual(toast.y + toast.height);
    }
    await expectReadToEnd(page, '.toast .notes');
    await shoot(page, 'toast-long-notes');
    await expectEndAbove(page, '.list', '.row', toast);
    await toMonitor(page);
    await expectEndAbove(page, '.content', '.card', toast);
    await expectNothingWider(page);
    await shoot(page, 'toast-long-notes-monitor');
  });
  // The updater's texts can carry archive paths and parser messages: whatever the lengths of the
  // version, the notes and the error, every button of the notice stays inside the window and takes
  // the click, at the smallest window and at low and usual heights.
  const longVersion = `1.2.0-${'rc'.repeat(120)}`;
  const longError = `安装包校验失败：/tmp/kuvra-update-1234/${'extracted/archive-folder/'.repeat(16)}kuvra_monitor.tar.gz: ${'parser error at offset 123456: unexpected byte; '.repeat(24)}`;
  it.each([
    [400, 640],
    [460, 500],
    [460, 900],
  ])('keeps every button visible and clickable at %i×%i', async (width, height) => {
    const { page } = await open({ devices: fixture.manyDevices }, { width, height });
    const expectButtons = async (texts) => {
      await settle(page);
      const buttons = await page.locator('.toast button').evaluateAll((nodes) =>
        nodes.map((node) => {
          const { left, top, right, bottom } = node.getBoundingClientRect();
          const hit = document.elementFromPoint((left + right) / 2, (top + bottom) / 2)?.closest('button');
          return { text: node.textContent.trim(), inside: left >= 0 && top >= 0 && right <= innerWidth && bottom <= innerHeight, hit: hit === node };
        }),
      );
      expect(buttons).toEqual(texts.map((text) => ({ text, inside: true, hit: true })));
    };
    await emit(page, 'update://available', { version: longVersion, notes: fixture.longNotes });
    await expectButtons(['稍后（后台继续下载）']);
    await emit(page, 'update://error', longError);
    await expectButtons(['重试', '稍后']);
    await expectReadToEnd(page, '.toast .error');
    await expectButtons(['重试', '稍后']);
    await shoot(page, `toast-long-error-${width}x${height}`);
    await page.click('.toast button.primary', { timeout: 10000 });
    await page.waitForFunction(() => window.native.log.includes('check_update_cmd'));
    await emit(page, 'update://ready', { version: longVersion });
    await expectButtons(['重启升级', '稍后']);
    await page.click('.toast button.later', { timeout: 10000 });
    await settle(page);
    expect(await page.locator('.toast').count()).toBe(0);
  });

  // The room the screens keep follows the notice's height, not only its first one: a second
  // announcement with long notes and a smaller window both change it.
  it('keeps room for the notice as its height changes', async () => {
    const { page } = await open({});
    await toMonitor(page);
    const expectRoom = async () => {
      await settle(page);
      const toast = await box(page, '.toast');
      const room = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--notice-room').trim());
      await expect.poll(room, { timeout: 10000 }).toBe(`${Math.ceil(toast.height) + 12}px`);
      return toast;
    };
    await emit(page, 'update://available', { version: '1.2.0', notes: null });
    const short = await expectRoom();
    await emit(page, 'update://available', { version: '1.3.0', notes: fixture.longNotes });
    const tall = await expectRoom();
    expect(tall.height).toBeGreaterThan(short.height);
    await expectEndAbove(page, '.content', '.card', tall);
    await page.setViewportSize({ width: 400, height: 640 });
    const smaller = await expectRoom();
    expect(smaller.height).toBeLessThan(tall.height);
  });
});

describe('content-security policy', () => {
  it('comes with the page and keeps inline scripts out', async () => {
    const { page } = await open({});
    const policy = await page.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? '');
    for (const rule of ["default-src 'self'", "script-src 'self'", "connect-src 'none'", "object-src 'none'", "base-uri 'none'"]) {
      expect(policy).toContain(rule);
    }
    const ran = await page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.inlineRan = true';
      document.head.append(script);
      return window.inlineRan === true;
    });
    expect(ran).toBe(false);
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
    expect(await styleOf(page, '.status .dot', ['backgroundColor', 'width', 'height'])).toEqual({
      backgroundColor: GREEN,
      width: '12px',
      height: '12px',
    });
    expect(await styleOf(page, '.status .online', ['color', 'fontSize'])).toEqual({ color: GREEN, fontSize: '14px' });
    expect(await styleOf(page, '.header .title', ['fontSize', 'fontWeight'])).toEqual({ fontSize: '16px', fontWeight: '500' });
    expect(await styleOf(page, '.header .back', ['fontSize', 'color'])).toEqual({ fontSize: '14px', color: GREEN });
    const rowPadding = ['paddingTop', 'paddingBottom'];
    const tableRows = await stylesOf(page, '.card .table-row:not(.info-row)', rowPadding);
    expect(tableRows.length).toBeGreaterThan(10);
    expect(new Set(tableRows.map((row) => `${row.paddingTop} ${row.paddingBottom}`))).toEqual(new Set(['8px 8px']));
    const infoRows = await stylesOf(page, '.card .info-row', rowPadding);
    expect(infoRows).toHaveLength(fixture.deviceInfo.length);
    expect(new Set(infoRows.map((row) => `${row.paddingTop} ${row.paddingBottom}`))).toEqual(new Set(['6px 6px']));
    expect(await styleOf(page, '.card-title', ['fontSize', 'fontWeight', 'color'])).toEqual({ fontSize: '15px', fontWeight: '500', color: PRIMARY });
    expect(await styleOf(page, '.card .cell-label', ['fontSize', 'color'])).toEqual({ fontSize: '13px', color: SECONDARY });
    expect(await styleOf(page, '.card .cell-normal', ['fontSize', 'color'])).toEqual({ fontSize: '13px', color: GREEN });
    await expectPageFont(page);
    await expectNothingWider(page);
    await shoot(page, 'monitor-top');
    await expectWheelsToEnd(page, '.content');
    await expectNothingWider(page);
    // The records' parts stay whole: a record wraps between parts, never inside one.
    const records = await page.locator('.record').evaluateAll((nodes) =>
      nodes.map((node) => ({
        lines: Math.round(node.getBoundingClientRect().height / parseFloat(getComputedStyle(node).lineHeight)),
        broken: [...node.querySelectorAll('.part')].filter((part) => part.getClientRects().length !== 1).map((part) => part.textContent),
      })),
    );
    expect(records).toHaveLength(fixture.alarms.length);
    expect(records.some((record) => record.lines > 1)).toBe(true);
    expect(records.flatMap((record) => record.broken)).toEqual([]);
    expect(await styleOf(page, '.record', ['fontSize', 'lineHeight', 'color', 'paddingTop', 'paddingBottom'])).toEqual({
      fontSize: '12px',
      lineHeight: '19.2px',
      color: PRIMARY,
      paddingTop: '8px',
      paddingBottom: '8px',
    });
    // Wheeled to the end, the end space stays below the alarm card inside the window.
    const lastCard = await page.locator('.card').last().boundingBox();
    expect(lastCard.y + lastCard.height + 12 + 12 + 12).toBeLessThanOrEqual(HEIGHT + 0.5);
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

  const emptyRecord = { ...fixture.realtime, soc: 0, cell_count: 0, cell_voltage: [], temp_count: 0, temperature: [], in_interfaces: [], out_interfaces: [] };
  // The empty lines of the cards, top to bottom: text and size.
  it.each([
    ['miro-busy-soc9', { protocol: 'MIRO', busy: true, alarms: [], realtime: { ...fixture.realtime, soc: 9 } }, RED, RED, [['正在读取异常记录…', '14px']]],
    [
      'soc0-empty',
      { realtime: emptyRecord, deviceInfo: [], alarms: [] },
      RED,
      GREEN,
      [['暂无数据', '13px'], ['暂无数据', '13px'], ['暂无数据', '13px'], ['暂无数据', '13px'], ['暂无数据', '13px'], ['未发现异常', '14px']],
    ],
    ['soc15', { realtime: { ...fixture.realtime, soc: 15 } }, 'rgb(243, 156, 18)', GREEN, []],
  ])('%s', async (name, data, colour, dot, empties) => {
    const { page } = await open(data);
    await toMonitor(page);
    const ring = await box(page, '.ring svg');
    expect([ring.width, ring.height]).toEqual([200, 200]);
    expect(await page.locator('.ring .value').evaluate((node) => getComputedStyle(node).color)).toBe(colour);
    expect(await styleOf(page, '.status .dot', ['backgroundColor'])).toEqual({ backgroundColor: dot });
    // The status line in the dot's colour: "设备未连接" red while the device has not answered yet.
    const status = await page.locator('.status .dot + span').evaluate((node) => [node.textContent.trim(), getComputedStyle(node).color]);
    expect(status).toEqual([dot === GREEN ? '设备已连接' : '设备未连接', dot]);
    const emptyLines = await page.locator('.card .empty').evaluateAll((nodes) =>
      nodes.map((node) => [node.textContent, getComputedStyle(node).fontSize, getComputedStyle(node).color, getComputedStyle(node).paddingTop]),
    );
    expect(emptyLines).toEqual(empties.map(([text, size]) => [text, size, SECONDARY, '12px']));
    await expectNothingWider(page);
    await shoot(page, `monitor-${name}`);
  });
});
