import { mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import SearchScreen from '../src/components/SearchScreen.vue';
import { installFakeNative } from './support/fake-native.js';
import { flush, texts } from './support/page.js';

let native;
let wrapper;

const midiRow = { id: 'ULVO MIDI 1', name: 'ULVO MIDI 1', transport: 'midi', detail: 'MIDI IN / MIDI OUT' };
const bleRow = { id: 'AA:BB', name: '', transport: 'ble', detail: 'RSSI -60' };

async function mountScreen() {
  wrapper = mount(SearchScreen);
  await flush();
  return wrapper;
}

const button = () => wrapper.find('button.scan');
const listText = () => wrapper.find('.list p').text();

beforeEach(() => {
  native = installFakeNative(globalThis);
  native.answer('take_connect_error', '');
});

afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  vi.useRealTimers();
});

describe('entering the search screen', () => {
  it('takes the pending error, subscribes to the list, then starts the scan', async () => {
    await mountScreen();
    expect(native.log).toEqual(['take_connect_error', 'listen devices://update', 'start_scan']);
  });

  it('shows a pending connection error in red during the first scan, above the rows', async () => {
    native.answer('take_connect_error', 'BLE 连接失败: 超时');
    await mountScreen();
    native.emit('devices://update', [midiRow]);
    await flush();
    expect(wrapper.find('.list p.error').text()).toBe('BLE 连接失败: 超时');
    expect(button().text()).toBe('自动搜索中(5s)');
    expect(wrapper.findAll('.row')).toHaveLength(1);
  });

  it('treats a refused error query as no error', async () => {
    native.reject('take_connect_error', 'command take_connect_error not found');
    await mountScreen();
    expect(wrapper.find('.error').exists()).toBe(false);
    expect(native.log).toContain('start_scan');
  });
});

describe('the automatic scan countdown', () => {
  it('counts down from 5 s one step a second, then offers a new search', async () => {
    vi.useFakeTimers();
    await mountScreen();
    for (let n = 5; n >= 1; n--) {
      expect(button().text()).toBe(`自动搜索中(${n}s)`);
      expect(listText()).toBe(`正在自动搜索设备（${n}s）...`);
      expect(button().attributes('disabled')).toBeDefined();
      vi.advanceTimersByTime(999);
      await flush();
      expect(button().text()).toBe(`自动搜索中(${n}s)`);
      vi.advanceTimersByTime(1);
      await flush();
    }
    expect(button().text()).toBe('搜索设备');
    expect(listText()).toBe('暂无设备，请点击上方“搜索设备”');
    expect(button().attributes('disabled')).toBeUndefined();
    vi.advanceTimersByTime(5000);
    await flush();
    expect(button().text()).toBe('搜索设备');
  });

  it('ignores the button while scanning and restarts the scan afterwards with a cleared list', async () => {
    vi.useFakeTimers();
    await mountScreen();
    await button().trigger('click');
    await flush();
    expect(native.calls('start_scan')).toHaveLength(1);
    native.emit('devices://update', [midiRow]);
    vi.advanceTimersByTime(5000);
    await flush();
    // Rows that arrive after the countdown still replace the list.
    native.emit('devices://update', [midiRow, bleRow]);
    await flush();
    expect(wrapper.findAll('.row')).toHaveLength(2);
    await button().trigger('click');
    await flush();
    expect(native.calls('start_scan')).toHaveLength(2);
    expect(wrapper.findAll('.row')).toHaveLength(0);
    expect(button().text()).toBe('自动搜索中(5s)');
  });

  it('shows a refused scan in red and ends scanning at once', async () => {
    vi.useFakeTimers();
    native.reject('start_scan', { message: '扫描失败' });
    await mountScreen();
    expect(wrapper.find('.error').text()).toBe('扫描失败');
    expect(button().text()).toBe('搜索设备');
    expect(button().attributes('disabled')).toBeUndefined();
    // A new scan clears the error.
    native.answer('start_scan', null);
    await button().trigger('click');
    await flush();
    expect(wrapper.find('.error').exists()).toBe(false);
    expect(button().text()).toBe('自动搜索中(5s)');
  });

  it('stops its countdown and its subscription when removed', async () => {
    vi.useFakeTimers();
    await mountScreen();
    expect(vi.getTimerCount()).toBe(1);
    wrapper.unmount();
    wrapper = null;
    await flush();
    expect(vi.getTimerCount()).toBe(0);
    expect(native.log.at(-1)).toBe('unlisten devices://update');
    expect(native.subscribed()).toEqual([]);
  });
});

describe('the device list', () => {
  it('names Bluetooth rows by their name and the wired links by what was found', async () => {
    await mountScreen();
    const named = { ...bleRow, id: 'CC', name: 'ULVO-PB20' };
    const miro = { id: 'QS4410', name: 'QS4410', transport: 'miro', detail: '型号 QS-4410' };
    native.emit('devices://update', [bleRow, named, midiRow, miro]);
    await flush();
    expect(texts(wrapper, '.row .name')).toEqual(['未命名设备', 'ULVO-PB20', '已检测到的设备', '已检测到的设备']);
    expect(texts(wrapper, '.row .detail')).toEqual(['RSSI -60', 'RSSI -60', 'MIDI IN / MIDI OUT', '型号 QS-4410']);
    expect(texts(wrapper, '.row .hint')).toEqual(['连接 >', '连接 >', '连接 >', '连接 >']);
    expect(texts(wrapper, '.row .avatar')).toEqual(['🔋', '🔋', '🔋', '🔋']);
  });

  it.each([
    ['null', null],
    ['a row', midiRow],
    ['a text', 'ULVO MIDI 1'],
    ['a number', 3],
  ])('takes a list payload of %s as an empty list', async (_, payload) => {
    await mountScreen();
    native.emit('devices://update', [midiRow, bleRow]);
    await flush();
    native.emit('devices://update', payload);
    await flush();
    expect(wrapper.findAll('.row')).toHaveLength(0);
    expect(listText()).toBe('正在自动搜索设备（5s）...');
  });

  it('shows outside texts as text, never as markup', async () => {
    native.answer('take_connect_error', '<b>失败</b>');
    await mountScreen();
    const name = '<img src=x onerror="globalThis.injected=1">';
    native.emit('devices://update', [{ ...bleRow, name, detail: '<i>detail</i>' }]);
    await flush();
    expect(wrapper.find('.row .name').text()).toBe(name);
    expect(wrapper.find('.row .detail').text()).toBe('<i>detail</i>');
    expect(wrapper.find('.error').text()).toBe('<b>失败</b>');
    expect(wrapper.find('img').exists()).toBe(false);
    expect(wrapper.find('.list b').exists()).toBe(false);
  });
});

describe('connecting', () => {
  it.each([
    ['a string rejection', (n) => n.reject('connect_device', '打开 MIDI 设备失败: busy'), '打开 MIDI 设备失败: busy'],
    ['a rejection with a message', (n) => n.reject('connect_device', { message: '超时' }), '超时'],
    ['a failed result with its error', (n) => n.answer('connect_device', { success: false, protocol: '', error: '握手失败' }), '握手失败'],
    ['a failed result without error', (n) => n.answer('connect_device', { success: false, protocol: '', error: null }), '连接失败'],
  ])('shows %s in red and stays', async (_, setUp, text) => {
    await mountScreen();
    native.emit('devices://update', [midiRow]);
    await flush();
    setUp(native);
    await wrapper.find('.row').trigger('click');
    await flush();
    expect(wrapper.find('.error').text()).toBe(text);
    expect(wrapper.emitted('connected')).toBeUndefined();
    expect(wrapper.find('.row .hint').text()).toBe('连接 >');
  });

  it('calls connect_device with the row, marks the row while it runs and reports the protocol', async () => {
    native.answer('take_connect_error', '旧错误');
    await mountScreen();
    native.emit('devices://update', [midiRow, bleRow]);
    await flush();
    native.answer('connect_device', { success: true, protocol: 'ULVO-MIDI', error: null });
    const release = native.hold('connect_device');
    await wrapper.findAll('.row')[0].trigger('click');
    await flush();
    expect(wrapper.find('.error').exists()).toBe(false);
    const rows = wrapper.findAll('.row');
    expect(rows[0].find('.hint').text()).toBe('识别中');
    expect(rows[0].classes()).toContain('dimmed');
    expect(rows[1].find('.hint').text()).toBe('连接 >');
    release();
    await flush();
    expect(wrapper.emitted('connected')).toEqual([[{ protocol: 'ULVO-MIDI' }]]);
    expect(wrapper.find('.row .hint').text()).toBe('连接 >');
  });

  it('passes each row its own id and transport; rows stay clickable during a connection', async () => {
    await mountScreen();
    native.emit('devices://update', [midiRow, bleRow]);
    await flush();
    const seen = [];
    native.answer('connect_device', (args) => {
      seen.push(args);
      throw '未响应';
    });
    const release = native.hold('connect_device');
    await wrapper.findAll('.row')[0].trigger('click');
    await wrapper.findAll('.row')[1].trigger('click');
    release();
    await flush();
    expect(seen).toEqual([
      { id: midiRow.id, transport: 'midi' },
      { id: bleRow.id, transport: 'ble' },
    ]);
  });
});

// Two clicks ask for two connects, and the program keeps the device of the one it took last: it
// either overtakes the older connect before that opened anything (which then fails) or replaces
// what the older one opened. Whatever order the answers come in, the screen shows no answer until
// both are in, and then the device the program holds, or the failure that left it with none.
describe('connecting again before the answer', () => {
  const OVERTAKEN = '连接已被新的连接请求取代';
  const miroRow = { id: 'Tamiro Port', name: 'Tamiro Port', transport: 'miro', detail: '型号：MR-4410' };
  const byId = {
    [miroRow.id]: { success: true, protocol: 'MIRO', error: null },
    [midiRow.id]: { success: true, protocol: 'ULVO-MIDI', error: null },
  };

  // Clicks `first` then `second`, then answers the held connects in `order` (0: the first click's);
  // the program holds the device of protocol `held` in the end ('' for none).
  async function twoClicks(first, second, answer, order, held) {
    await mountScreen();
    native.emit('devices://update', [midiRow, miroRow]);
    await flush();
    native.answer('connect_device', answer);
    native.answer('get_status', { connected: held !== '', protocol: held, device_name: '' });
    const release = native.hold('connect_device');
    const row = (entry) => wrapper.findAll('.row').find((r) => r.text().includes(entry.detail));
    await row(first).trigger('click');
    await row(second).trigger('click');
    const seen = [];
    for (const n of order) {
      seen.push({ error: wrapper.find('.error').exists(), hint: row(second).find('.hint').text() });
      release.one(n);
      await flush();
    }
    return seen;
  }

  const succeed = ({ id }) => byId[id];
  // The connect answered first is overtaken: it had not opened anything yet.
  const overtakeFirst = (calls = { n: 0 }) => (args) => {
    if (calls.n++ === 0) throw OVERTAKEN;
    return byId[args.id];
  };

  it.each([
    ['MIRO then MIDI, the older answering first', miroRow, midiRow, succeed, [0, 1], 'ULVO-MIDI'],
    ['MIDI then MIRO, the older answering first', midiRow, miroRow, succeed, [0, 1], 'MIRO'],
    ['MIRO then MIDI, the newer answering first', miroRow, midiRow, succeed, [1, 0], 'ULVO-MIDI'],
    ['the older overtaken, answering first', miroRow, midiRow, overtakeFirst(), [0, 1], 'ULVO-MIDI'],
    ['a double click, the first overtaken', midiRow, midiRow, overtakeFirst(), [0, 1], 'ULVO-MIDI'],
    // Handed to the program together, the two reached it the other way round.
    ['the newer overtaken by the older', miroRow, midiRow, overtakeFirst(), [1, 0], 'MIRO'],
  ])('%s: shows the device the program holds, and no answer before both are in', async (_, first, second, answer, order, held) => {
    const seen = await twoClicks(first, second, answer, order, held);
    expect(wrapper.emitted('connected')).toEqual([[{ protocol: held }]]);
    expect(seen).toEqual(order.map(() => ({ error: false, hint: '识别中' })));
  });

  it('shows the newer connect\'s failure, whatever the older one answered', async () => {
    const answer = (args) => {
      if (args.id === midiRow.id) throw '打开 MIDI 设备失败: busy';
      return byId[args.id];
    };
    await twoClicks(miroRow, midiRow, answer, [0, 1], '');
    expect(wrapper.emitted('connected')).toBeUndefined();
    expect(wrapper.find('.error').text()).toBe('打开 MIDI 设备失败: busy');
    expect(texts(wrapper, '.row .hint')).toEqual(['连接 >', '连接 >']);
    // The program left the same failure for the next search screen, as the newer connect closed
    // the older one's device: taken here, it is not shown again there.
    expect(native.calls('take_connect_error')).toHaveLength(2);
  });
});

describe('a removed search screen', () => {
  it('drops a subscription answered after it was removed and starts no scan', async () => {
    const release = native.hold('listen devices://update');
    wrapper = mount(SearchScreen);
    await flush();
    wrapper.unmount();
    wrapper = null;
    release();
    await flush();
    expect(native.log).toEqual(['take_connect_error', 'listen devices://update', 'unlisten devices://update']);
    expect(native.subscribed()).toEqual([]);
  });
});
