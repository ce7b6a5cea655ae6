import { mount } from '@vue/test-utils';
import { defineComponent, h } from 'vue';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import MonitorScreen from '../src/components/MonitorScreen.vue';
import { installFakeNative } from './support/fake-native.js';
import { flush, realtime, texts } from './support/page.js';

let native;
let wrapper;

const EVENTS = ['realtime://update', 'deviceinfo://update', 'alarms://update', 'disconnected', 'miro://init', 'ble://init'];

const sample = realtime({
  cell_count: 2,
  cell_voltage: [3700, 3710],
  temp_count: 1,
  temperature: [253],
  out_interfaces: [{ iface_type: 1, voltage: 9000, current: 2000 }],
  soc: 76,
});

// Errors of the screen's rendering and hooks: a card that throws keeps its old content on screen.
let screenErrors;
const mountOptions = (protocol) => ({
  props: { protocol },
  global: { config: { errorHandler: (error) => screenErrors.push(String(error)) } },
});

async function mountScreen(protocol = 'ULVO-MIDI') {
  wrapper = mount(MonitorScreen, mountOptions(protocol));
  await flush();
  return wrapper;
}

const status = () => wrapper.find('.status').text();
const alarmCard = () => wrapper.findAll('.card').at(-1);

beforeEach(() => {
  screenErrors = [];
  native = installFakeNative(globalThis);
  native.answer('get_realtime', sample);
  native.answer('get_miro_init_state', false);
  native.answer('get_ble_init_state', false);
  native.answer('get_device_info', [{ param: '型号', value: 'PB-20' }]);
  native.answer('get_alarms', []);
  native.answer('get_status', { connected: true, protocol: 'ULVO-MIDI', device_name: 'ULVO MIDI 1' });
});

afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  expect(screenErrors).toEqual([]);
});

describe('entering the monitor screen', () => {
  it('reads the record, subscribes to its six events, then asks the init states, the information and the alarms', async () => {
    await mountScreen();
    expect(native.log).toEqual([
      'get_realtime',
      'listen realtime://update',
      'listen deviceinfo://update',
      'listen alarms://update',
      'listen disconnected',
      // Asked once the loss can be heard: a loss before it was not.
      'get_status',
      'listen miro://init',
      'listen ble://init',
      'get_miro_init_state',
      'get_ble_init_state',
      'get_device_info',
      'get_alarms',
    ]);
    expect(native.subscribed()).toEqual([...EVENTS].sort());
  });

  it('shows what the queries answered', async () => {
    native.answer('get_alarms', [{ alarm_type: 5, cell_index: 0, error_value: 6000, error_value_high: 0, timestamp: 0, state: 2 }]);
    await mountScreen();
    expect(status()).toBe('设备已连接ULVO-MIDI');
    expect(wrapper.find('.ring .value').text()).toBe('76%');
    expect(wrapper.find('.work').text()).toBe('工作状态放电中');
    expect(texts(wrapper, '.info-row')).toEqual(['型号PB-20']);
    expect(alarmCard().find('.record').text()).toBe('记录 1，过流，整机，6000mA，未设置，放电');
  });

  it('keeps the empty record and empty lists when every query is refused, and says so silently', async () => {
    for (const cmd of ['get_realtime', 'get_miro_init_state', 'get_device_info', 'get_alarms']) native.reject(cmd, '未连接设备');
    await mountScreen();
    expect(wrapper.find('.ring .value').text()).toBe('0%');
    expect(status()).toBe('设备已连接ULVO-MIDI');
    expect(wrapper.find('.init-hint').exists()).toBe(false);
    expect(wrapper.findAll('.empty').map((node) => node.text())).toEqual([
      '暂无数据',
      '暂无数据',
      '暂无数据',
      '暂无数据',
      '暂无数据',
      '未发现异常',
    ]);
  });
});

describe('initialisation after connecting', () => {
  it.each([
    ['MIRO', true, false, '正在后台读取异常记录…'],
    ['MIRO', false, true, '正在后台读取异常记录…'],
    ['ULVO-BLE', false, true, '正在连接设备…'],
    ['ULVO-CH9347', true, false, '正在连接设备…'],
    ['ULVO-MIDI', false, false, null],
  ])('%s with miro %s and ble %s shows hint %s', async (protocol, miro, ble, hint) => {
    native.answer('get_miro_init_state', miro);
    native.answer('get_ble_init_state', ble);
    await mountScreen(protocol);
    const hintNode = wrapper.find('.init-hint');
    expect(hintNode.exists() ? hintNode.text() : null).toBe(hint);
    expect(status()).toBe(`${hint ? '设备未连接' : '设备已连接'}${protocol}`);
    expect(wrapper.find('.dot').classes('connected')).toBe(!hint);
    expect(alarmCard().find('.empty').text()).toBe(hint ? '正在读取异常记录…' : '未发现异常');
  });

  it('follows the init event of its own kind only, and is connected again with the next record', async () => {
    native.answer('get_miro_init_state', true);
    await mountScreen('MIRO');
    native.emit('ble://init', false);
    await flush();
    expect(wrapper.find('.init-hint').exists()).toBe(true);
    native.emit('realtime://update', sample);
    await flush();
    expect(status()).toBe('设备已连接MIRO');
    native.emit('miro://init', false);
    await flush();
    expect(wrapper.find('.init-hint').exists()).toBe(false);
    expect(alarmCard().find('.empty').text()).toBe('未发现异常');
    // A later init start shows the hint but leaves the status line alone.
    native.emit('miro://init', true);
    await flush();
    expect(wrapper.find('.init-hint').text()).toBe('正在后台读取异常记录…');
    expect(status()).toBe('设备已连接MIRO');
  });

  it('takes Bluetooth init events for a Bluetooth connection only', async () => {
    await mountScreen('ULVO-BLE');
    native.emit('miro://init', true);
    await flush();
    expect(wrapper.find('.init-hint').exists()).toBe(false);
    native.emit('ble://init', true);
    await flush();
    expect(wrapper.find('.init-hint').text()).toBe('正在连接设备…');
  });

  it('counts a refused init query as not busy', async () => {
    native.answer('get_miro_init_state', true);
    native.reject('get_ble_init_state', 'x');
    await mountScreen('MIRO');
    expect(wrapper.find('.init-hint').exists()).toBe(false);
    expect(status()).toBe('设备已连接MIRO');
  });
});

describe('live updates', () => {
  it('replaces the record, the information and the alarms from their events', async () => {
    await mountScreen();
    native.emit('realtime://update', realtime({ soc: 15, in_interfaces: [{ iface_type: 1, voltage: 5000, current: 100 }] }));
    native.emit('deviceinfo://update', [{ param: '序列号', value: 'SN1' }, { param: '版本', value: '1.2' }]);
    native.emit('alarms://update', [
      { alarm_type: 1, cell_index: 1, error_value: 4250, error_value_high: 0, timestamp: 0, state: 1 },
      { alarm_type: 7, cell_index: 0, error_value: 3, error_value_high: 0, timestamp: 0, state: 255 },
    ]);
    await flush();
    expect(wrapper.find('.ring .value').text()).toBe('15%');
    expect(wrapper.find('.ring .value').classes()).toContain('orange');
    expect(wrapper.find('.work').text()).toBe('工作状态充电中');
    expect(texts(wrapper, '.info-row')).toEqual(['序列号SN1', '版本1.2']);
    expect(texts(alarmCard(), '.record')).toEqual(['记录 2，未知(0x07)，整机，3，未设置', '记录 1，过压，电芯，4250mV，未设置，充电']);
    expect(alarmCard().findAll('.divider')).toHaveLength(1);
  });

  it('shows outside texts as text, never as markup', async () => {
    await mountScreen('<b>MIRO</b>');
    native.emit('deviceinfo://update', [{ param: '<i>型号</i>', value: '<img src=x>' }]);
    await flush();
    expect(wrapper.find('.info-row').text()).toBe('<i>型号</i><img src=x>');
    expect(wrapper.find('.badge').text()).toBe('<b>MIRO</b>');
    expect(wrapper.find('img').exists()).toBe(false);
    expect(wrapper.find('.content b').exists()).toBe(false);
  });

  it('shows both port cards, except for a MIRO connection', async () => {
    await mountScreen();
    expect(texts(wrapper, '.card-title')).toEqual(['🌡电芯温度', '🔋电芯电压', 'ℹ️设备基本信息', '输出接口参数', '⚡输入接口参数', '⚠️异常监督记录']);
    expect(wrapper.findAll('.card-title')[3].find('svg.usb-c').exists()).toBe(true);
    expect(wrapper.findAll('.card-title')[4].find('.card-icon').text()).toBe('⚡');
    wrapper.unmount();
    await mountScreen('MIRO');
    expect(texts(wrapper, '.card-title')).toEqual(['🌡电芯温度', '🔋电芯电压', 'ℹ️设备基本信息', '⚠️异常监督记录']);
  });

  it.each([
    ['as the entry answer', true],
    ['in an update', false],
  ])('takes a record without its lists as one with empty lists, %s', async (_, atEntry) => {
    const withoutLists = { cell_count: 2, temp_count: 2, soc: 40, soh: 90, power: 0, energy: 0 };
    if (atEntry) native.answer('get_realtime', withoutLists);
    await mountScreen();
    if (!atEntry) native.emit('realtime://update', withoutLists);
    await flush();
    expect(texts(wrapper, '.card-title')).toEqual(['🌡电芯温度', '🔋电芯电压', 'ℹ️设备基本信息', '输出接口参数', '⚡输入接口参数', '⚠️异常监督记录']);
    expect(texts(wrapper, '.empty')).toEqual(['暂无数据', '暂无数据', '暂无数据', '暂无数据', '未发现异常']);
    expect(wrapper.find('.ring .value').text()).toBe('40%');
    expect(wrapper.find('.work').text()).toBe('工作状态待机');
  });

  it('goes back when the device is lost', async () => {
    await mountScreen();
    native.emit('disconnected', null);
    await flush();
    expect(wrapper.emitted('back')).toHaveLength(1);
  });
});

describe('repeated records', () => {
  // The Bluetooth link sends the whole record and the information rows after each of its
  // notifications, several in a burst that mostly repeat them: only a change renders again.

  // Mounts the screen with cards that count their renders.
  async function mountCounting() {
    const renders = { TempCard: 0, DeviceInfoCard: 0, AlarmCard: 0 };
    const counting = (name) =>
      defineComponent({
        props: ['rt', 'items', 'alarms', 'loading'],
        render() {
          renders[name] += 1;
          return h('div', { class: name });
        },
      });
    const options = mountOptions('ULVO-BLE');
    wrapper = mount(MonitorScreen, {
      ...options,
      global: { ...options.global, stubs: Object.fromEntries(Object.keys(renders).map((name) => [name, counting(name)])) },
    });
    await flush();
    return renders;
  }

  it('renders the cards again only for a record, information or alarm list that changed', async () => {
    const renders = await mountCounting();
    const settled = { ...renders };
    for (let i = 0; i < 4; i++) {
      native.emit('realtime://update', sample);
      native.emit('deviceinfo://update', [{ param: '型号', value: 'PB-20' }]);
      native.emit('alarms://update', []);
      await flush();
    }
    expect(renders).toEqual(settled);
    native.emit('realtime://update', { ...sample, soc: 50 });
    await flush();
    expect(renders.TempCard).toBe(settled.TempCard + 1);
    expect(wrapper.find('.ring .value').text()).toBe('50%');
    native.emit('deviceinfo://update', [{ param: '型号', value: 'PB-21' }]);
    await flush();
    expect(renders.DeviceInfoCard).toBe(settled.DeviceInfoCard + 1);
  });
  // A change that keeps every length, or only moves entries, is a change all the same: a port's
  // new value or a reordered list must not stay frozen on screen.
  const port = (iface_type, voltage) => ({ iface_type, voltage, current: 2000 });
  const alarm = (alarm_type, timestamp) => ({ alarm_type, cell_index: 0, error_value: 6000, error_value_high: 0, timestamp, state: 2 });
  const twoPorts = { ...sample, out_interfaces: [port(1, 9000), port(2, 5000)] };
  it.each([
    ['a port value of the same width', 'realtime://update', twoPorts, { ...twoPorts, out_interfaces: [port(1, 5000), port(2, 5000)] }, 'TempCard'],
    ['the ports in another order', 'realtime://update', twoPorts, { ...twoPorts, out_interfaces: [port(2, 5000), port(1, 9000)] }, 'TempCard'],
    ['the alarms in another order', 'alarms://update', [alarm(5, 100), alarm(6, 200)], [alarm(6, 200), alarm(5, 100)], 'AlarmCard'],
    ['the information in another order', 'deviceinfo://update', [{ param: '型号', value: 'PB-20' }, { param: '版本', value: '1.2' }], [{ param: '版本', value: '1.2' }, { param: '型号', value: 'PB-20' }], 'DeviceInfoCard'],
  ])('renders again for %s', async (_, event, before, after, card) => {
    const renders = await mountCounting();
    native.emit(event, before);
    await flush();
    const settled = renders[card];
    native.emit(event, after);
    await flush();
    expect(renders[card]).toBe(settled + 1);
  });
});

describe('payloads that are not lists count as empty lists', () => {
  const record = { alarm_type: 5, cell_index: 0, error_value: 6000, error_value_high: 0, timestamp: 0, state: 2 };
  const infoCard = () => wrapper.findAll('.card').at(2);
  const expectNothingListed = () => {
    expect(wrapper.findAll('.info-row')).toHaveLength(0);
    expect(infoCard().find('.empty').text()).toBe('暂无数据');
    expect(alarmCard().findAll('.record')).toHaveLength(0);
    expect(alarmCard().find('.empty').text()).toBe('未发现异常');
  };
  const NOT_LISTS = [
    ['null', null],
    ['a record', { param: '型号', value: 'PB-20', ...record }],
    ['a text', '型号'],
    ['a number', 3],
  ];

  it.each(NOT_LISTS)('an update of %s empties the information and the records', async (_, payload) => {
    native.answer('get_alarms', [record]);
    await mountScreen();
    expect(wrapper.findAll('.info-row')).toHaveLength(1);
    expect(alarmCard().findAll('.record')).toHaveLength(1);
    native.emit('deviceinfo://update', payload);
    native.emit('alarms://update', payload);
    await flush();
    expectNothingListed();
  });

  it.each(NOT_LISTS)('an entry answer of %s lists nothing', async (_, payload) => {
    native.answer('get_device_info', payload);
    native.answer('get_alarms', payload);
    await mountScreen();
    expectNothingListed();
  });
});

describe('leaving', () => {
  it.each([
    ['answered', (n) => n.answer('disconnect_device', null)],
    ['refused', (n) => n.reject('disconnect_device', 'boom')],
  ])('by the back button: stops the live record, disconnects, then goes back (disconnect %s)', async (_, setUp) => {
    await mountScreen();
    setUp(native);
    const before = native.log.length;
    const release = native.hold('disconnect_device');
    await wrapper.find('button.back').trigger('click');
    await flush();
    expect(native.log.slice(before)).toEqual(['unlisten realtime://update', 'disconnect_device']);
    expect(wrapper.emitted('back')).toBeUndefined();
    release();
    await flush();
    expect(wrapper.emitted('back')).toHaveLength(1);
    // The native side's own "disconnected" for this disconnection no longer reaches a live record.
    native.emit('realtime://update', realtime({ soc: 99 }));
    await flush();
    expect(wrapper.find('.ring .value').text()).toBe('76%');
  });

  it('unsubscribes all six events when removed', async () => {
    await mountScreen();
    wrapper.unmount();
    wrapper = null;
    await flush();
    expect(native.calls('unlisten').sort()).toEqual(EVENTS.map((event) => `unlisten ${event}`).sort());
    expect(native.subscribed()).toEqual([]);
  });

  it.each([
    ['realtime://update', ['get_realtime']],
    ['deviceinfo://update', ['get_realtime']],
    ['alarms://update', ['get_realtime']],
    ['disconnected', ['get_realtime']],
    ['miro://init', ['get_realtime', 'get_status']],
    ['ble://init', ['get_realtime', 'get_status']],
  ])('drops the subscription to %s answered after removal, and asks nothing more', async (event, asked) => {
    const release = native.hold(`listen ${event}`);
    wrapper = mount(MonitorScreen, mountOptions('ULVO-MIDI'));
    await flush();
    wrapper.unmount();
    wrapper = null;
    await flush();
    release();
    await flush();
    expect(native.subscribed()).toEqual([]);
    expect(native.log.at(-1)).toBe(`unlisten ${event}`);
    // The mount sequence ended with that subscription: nothing subscribed or asked after it.
    expect(native.calls('listen ').at(-1)).toBe(`listen ${event}`);
    expect(native.calls('get_')).toEqual(asked);
  });
});

describe('a connection that ends while the screen enters', () => {
  // The stand-in program: its connection ends, with its "disconnected" event, at a chosen moment.
  let connected;
  beforeEach(() => {
    connected = true;
    native.answer('get_status', () => ({
      connected,
      protocol: connected ? 'ULVO-MIDI' : '',
      device_name: connected ? 'ULVO MIDI 1' : '',
    }));
  });

  async function endConnectionDuring(key) {
    const release = native.hold(key);
    wrapper = mount(MonitorScreen, mountOptions('ULVO-MIDI'));
    await flush();
    expect(native.log.at(-1)).toBe(key);
    connected = false;
    native.emit('disconnected', null);
    release();
    await flush();
  }

  it.each(['get_realtime', 'listen realtime://update', 'listen deviceinfo://update', 'listen alarms://update', 'listen disconnected'])(
    'leaves once when the connection ended during %s',
    async (key) => {
      await endConnectionDuring(key);
      expect(wrapper.emitted('back')).toHaveLength(1);
      expect(native.calls('get_status')).toHaveLength(1);
      // Nothing more is read for a connection that is gone.
      expect(native.log.at(-1)).toBe('get_status');
    },
  );

  it('leaves once when the loss is heard while the status is asked', async () => {
    await endConnectionDuring('get_status');
    expect(wrapper.emitted('back')).toHaveLength(1);
  });

  it.each([
    ['connected', (n) => n.answer('get_status', { connected: true, protocol: 'ULVO-MIDI', device_name: 'x' })],
    ['refused', (n) => n.reject('get_status', '未知命令')],
    ['not a record', (n) => n.answer('get_status', null)],
  ])('stays and goes on entering when the status answer is %s', async (_, setUp) => {
    setUp(native);
    await mountScreen();
    expect(wrapper.emitted('back')).toBeUndefined();
    expect(native.calls('get_status')).toHaveLength(1);
    expect(native.log.at(-1)).toBe('get_alarms');
    expect(status()).toBe('设备已连接ULVO-MIDI');
  });
});
