import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeNative } from './support/fake-native.js';
import { flush, realtime } from './support/page.js';

let native;
let app;

const SEARCH_EVENTS = ['devices://update'];
const TOAST_EVENTS = ['update://available', 'update://error', 'update://progress', 'update://ready'];

// Each test boots a fresh copy of the page: the brand is module state.
async function boot() {
  vi.resetModules();
  document.body.innerHTML = '<div id="app"></div>';
  const { boot: start } = await import('../src/boot.js');
  app = await start('#app');
  await flush();
}

const $ = (selector) => document.querySelector(selector);
const text = (selector) => $(selector)?.textContent.trim();

async function click(selector) {
  $(selector).click();
  await flush();
}

// The first import compiles every component of the page, which on a busy machine takes longer
// than a test may; later imports of a fresh copy reuse the compiled modules.
beforeAll(() => import('../src/boot.js'), 120000);

beforeEach(() => {
  native = installFakeNative(globalThis);
  native.answer('shell:app.version', '1.0.0');
  native.answer('get_brand', { name: 'KUVRA', title: 'KUVRA 充电宝智能监测系统', subtitle: '充电宝智能监测系统' });
  native.answer('take_connect_error', '');
  native.answer('get_realtime', realtime({ soc: 55 }));
  native.answer('get_device_info', []);
  native.answer('get_alarms', []);
  native.answer('connect_device', { success: true, protocol: 'ULVO-CH9347', error: null });
});

afterEach(() => {
  app?.$.appContext.app.unmount();
  app = null;
  document.title = '';
});

describe('boot', () => {
  it('applies the brand and the version before the page starts', async () => {
    await boot();
    expect(native.log.slice(0, 4)).toEqual(['get_brand', 'shell:app.version', 'get_status', 'take_connect_error']);
    expect(document.title).toBe('KUVRA 充电宝智能监测系统 v1.0.0');
    expect(text('.heading')).toBe('KUVRA充电宝智能监测系统');
  });

  it.each([
    ['a title without a space', { name: 'KUVRA', title: 'KUVRA', subtitle: '' }, 'KUVRA', 'KUVRA v1.0.0'],
    ['no title', { name: 'X', title: '', subtitle: 'Y' }, 'ULVO充电宝智能监测系统', 'ULVO 充电宝智能监测系统 v1.0.0'],
    ['null', null, 'ULVO充电宝智能监测系统', 'ULVO 充电宝智能监测系统 v1.0.0'],
  ])('takes the brand as it comes: %s', async (_, answer, heading, title) => {
    native.answer('get_brand', answer);
    await boot();
    expect(text('.heading')).toBe(heading);
    expect(document.title).toBe(title);
  });

  // A page loaded anew under an open connection (its web process ended) shows the search screen:
  // the connection is closed before the first scan, which would otherwise skip every probe.
  it.each([
    ['a connection', { connected: true, protocol: 'ULVO-MIDI', device_name: 'p' }, ['get_status', 'disconnect_device', 'start_scan']],
    ['no connection', { connected: false, protocol: '', device_name: '' }, ['get_status', 'start_scan']],
    ['a refused status', new Error('x'), ['get_status', 'start_scan']],
  ])('starts under %s and leaves none open behind the search screen', async (_, status, order) => {
    if (status instanceof Error) native.reject('get_status', status.message);
    else native.answer('get_status', status);
    await boot();
    expect(native.log.filter((cmd) => order.includes(cmd) || cmd === 'disconnect_device')).toEqual(order);
    expect($('button.scan')).not.toBeNull();
  });

  // The close waits for the device's I/O, which a connect under way holds for as long as its
  // device takes (for good when it hangs): the search screen shows at once, and its first scan
  // starts only once the close has answered or failed.
  it.each([
    ['answered', (n) => n.answer('disconnect_device', null)],
    ['refused', (n) => n.reject('disconnect_device', 'boom')],
  ])('shows the search screen while the close is under way, and scans once it is %s', async (_, settle) => {
    native.answer('get_status', { connected: true, protocol: 'ULVO-MIDI', device_name: 'p' });
    settle(native);
    const release = native.hold('disconnect_device');
    await boot();
    expect(text('button.scan')).toBe('自动搜索中(5s)');
    expect(text('.list p')).toBe('正在自动搜索设备（5s）...');
    expect(native.log).toContain('disconnect_device');
    expect(native.log).not.toContain('start_scan');
    release();
    await flush();
    expect(native.log.filter((cmd) => ['disconnect_device', 'start_scan'].includes(cmd))).toEqual(['disconnect_device', 'start_scan']);
  });

  it('starts with the default brand and title when both queries fail', async () => {
    native.reject('get_brand', 'command get_brand not found');
    native.reject('shell:app.version', 'command shell:app.version not allowed');
    await boot();
    expect(document.title).toBe('ULVO 充电宝智能监测系统');
    expect(text('button.scan')).toBe('自动搜索中(5s)');
  });
});

describe('switching screens', () => {
  async function connect() {
    native.emit('devices://update', [{ id: 'CH9347', name: 'CH9347', transport: 'ch9347', detail: 'USB' }]);
    await flush();
    await click('.row');
  }

  it('shows the monitor with the protocol after a connection, and the search screen after a loss', async () => {
    await boot();
    await connect();
    expect($('.scan')).toBeNull();
    expect(text('.header .title')).toBe('KUVRA 充电宝智能监测系统');
    expect(text('.badge')).toBe('ULVO-CH9347');
    expect(text('.ring .value')).toBe('55%');
    native.log.length = 0;
    native.emit('disconnected', null);
    await flush();
    expect($('.header .back')).toBeNull();
    // The search screen is built afresh: it asks for a pending error and scans again.
    expect(native.log.filter((entry) => !entry.startsWith('unlisten'))).toEqual([
      'take_connect_error',
      'listen devices://update',
      'start_scan',
    ]);
    expect(native.subscribed()).toEqual([...SEARCH_EVENTS, ...TOAST_EVENTS].sort());
  });

  it('goes back to the search screen when the connection ends before the monitor hears of it', async () => {
    // A connection that fails fast: its "disconnected" is sent while the monitor screen reads the
    // first record, before it subscribed to the event.
    let connected = true;
    native.answer('get_status', () => ({ connected, protocol: connected ? 'ULVO-CH9347' : '', device_name: '' }));
    native.answer('get_realtime', () => {
      connected = false;
      native.emit('disconnected', null);
      return realtime();
    });
    await boot();
    await connect();
    await flush();
    expect($('.header .back')).toBeNull();
    expect(text('button.scan')).toBe('自动搜索中(5s)');
    expect(native.subscribed()).toEqual([...SEARCH_EVENTS, ...TOAST_EVENTS].sort());
  });

  it('keeps the update notice over both screens', async () => {
    await boot();
    native.emit('update://available', { version: '1.2.0', notes: null });
    await flush();
    expect(text('.toast .title')).toBe('发现新版本 v1.2.0');
    await connect();
    expect(text('.toast .title')).toBe('发现新版本 v1.2.0');
  });

  it('leaves no listener behind after a quick back-and-forth', async () => {
    await boot();
    const releases = ['listen realtime://update', 'listen deviceinfo://update'].map((key) => native.hold(key));
    await connect();
    await click('.header .back');
    expect($('.scan')).not.toBeNull();
    for (const release of releases) release();
    await flush();
    expect(native.subscribed()).toEqual([...SEARCH_EVENTS, ...TOAST_EVENTS].sort());
  });

  it('is not sent back by a screen it already left', async () => {
    await boot();
    await connect();
    const release = native.hold('disconnect_device');
    await click('.header .back');
    // The native side's own "disconnected" brings the search screen first ...
    native.emit('disconnected', null);
    await flush();
    // ... where the user connects again before the old disconnect answers.
    await connect();
    expect(text('.badge')).toBe('ULVO-CH9347');
    release();
    await flush();
    expect($('.header .back')).not.toBeNull();
  });
});

describe('least privilege', () => {
  const COMMANDS = [
    'get_brand', 'start_scan', 'connect_device', 'take_connect_error', 'disconnect_device', 'get_realtime',
    'get_device_info', 'get_alarms', 'get_miro_init_state', 'get_ble_init_state', 'check_update_cmd',
    'install_update', 'shell:app.version', 'get_status',
  ];
  const EVENTS = [
    'devices://update', 'update://available', 'update://progress', 'update://ready', 'update://error',
    'realtime://update', 'deviceinfo://update', 'alarms://update', 'disconnected', 'miro://init', 'ble://init',
  ];

  it('calls only the commands and hears only the events it needs, and stores nothing', async () => {
    native.reject('install_update', 'x');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await boot();
    native.emit('update://available', { version: '1.2.0', notes: null });
    native.emit('update://error', 'e');
    native.emit('devices://update', [{ id: 'p', name: 'p', transport: 'midi', detail: '' }]);
    await flush();
    await click('.toast button.primary');
    await click('.row');
    native.emit('update://ready', { version: '1.2.0' });
    await flush();
    await click('.toast button.primary');
    await click('.header .back');
    const used = new Set(native.log.map((entry) => entry.replace(/^(un)?listen /, '')));
    expect([...used].filter((name) => !COMMANDS.includes(name) && !EVENTS.includes(name))).toEqual([]);
    expect(used).toEqual(new Set([...COMMANDS, ...EVENTS]));
    expect(localStorage.length).toBe(0);
    expect(sessionStorage.length).toBe(0);
    expect(document.cookie).toBe('');
    warn.mockRestore();
  });
});
