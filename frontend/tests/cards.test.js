import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import AlarmCard from '../src/components/AlarmCard.vue';
import BatteryRing from '../src/components/BatteryRing.vue';
import InterfaceCard from '../src/components/InterfaceCard.vue';
import TempCard from '../src/components/TempCard.vue';
import VoltageCard from '../src/components/VoltageCard.vue';
import { realtime } from './support/page.js';

const rows = (wrapper) =>
  wrapper.findAll('.table-row').map((row) => row.findAll('span').map((cell) => cell.text()));

describe('BatteryRing', () => {
  // The arc is a dash of the whole circumference (2π·88 ≈ 552.92) offset by the part left empty.
  it.each([
    [9, '9%', 'red', 503.16],
    [15, '15%', 'orange', 469.98],
    [20, '20%', 'green', 442.34],
    [120, '100%', 'green', 0],
    [0, '0%', 'red', 552.92],
  ])('soc %i shows %s in %s', (soc, text, color, offset) => {
    const wrapper = mount(BatteryRing, { props: { soc } });
    const [track, arc] = wrapper.findAll('circle');
    expect(wrapper.find('svg').attributes()).toMatchObject({ width: '200', height: '200', viewBox: '0 0 200 200' });
    for (const circle of [track, arc]) {
      expect(circle.attributes()).toMatchObject({ cx: '100', cy: '100', r: '88', 'stroke-width': '16', fill: 'none' });
    }
    expect(Number(arc.attributes('stroke-dasharray'))).toBeCloseTo(552.92, 2);
    expect(Number(arc.attributes('stroke-dashoffset'))).toBeCloseTo(offset, 2);
    expect(arc.attributes('transform')).toBe('rotate(-90 100 100)');
    expect(arc.attributes('stroke-linecap')).toBe('round');
    expect(arc.classes()).toContain(color);
    expect(wrapper.find('.value').text()).toBe(text);
    expect(wrapper.find('.value').classes()).toContain(color);
    expect(wrapper.find('.label').text()).toBe('电量 SOC');
  });
});

describe('VoltageCard', () => {
  it.each([
    [
      'three cells',
      realtime({ cell_count: 3, cell_voltage: [3700, 3710, 3650] }),
      [['电芯1', '3700mV', '正常'], ['电芯2', '3710mV', '正常'], ['电芯3', '3650mV', '正常'], ['总电压', '11060mV', ''], ['电压差', '60mV', '']],
      null,
    ],
    ['one cell', realtime({ cell_count: 1, cell_voltage: [3700] }), [['电芯', '3700mV', '正常'], ['总电压', '3700mV', '']], null],
    [
      'four counted, two received',
      realtime({ cell_count: 4, cell_voltage: [3700, 3600] }),
      [['电芯1', '3700mV', '正常'], ['电芯2', '3600mV', '正常'], ['总电压', '7300mV', ''], ['电压差', '100mV', '']],
      null,
    ],
    [
      'two counted, one received',
      realtime({ cell_count: 2, cell_voltage: [3700] }),
      [['电芯', '3700mV', '正常'], ['总电压', '3700mV', ''], ['电压差', '0mV', '']],
      null,
    ],
    ['three counted, none received', realtime({ cell_count: 3, cell_voltage: [] }), [['总电压', '0mV', ''], ['电压差', '0mV', '']], '暂无数据'],
    ['none', realtime(), [['总电压', '0mV', '']], '暂无数据'],
  ])('%s', (_, rt, expected, empty) => {
    const wrapper = mount(VoltageCard, { props: { rt } });
    expect(rows(wrapper)[0]).toEqual(['电芯', '电压', '状态']);
    expect(rows(wrapper).slice(1)).toEqual(expected);
    const emptyLine = wrapper.find('.empty');
    expect(emptyLine.exists() ? emptyLine.text() : null).toBe(empty);
  });
});

describe('TempCard', () => {
  it.each([
    ['one sensor', realtime({ temp_count: 1, temperature: [-52] }), [['电芯', '-5.2°C', '正常']], null],
    ['two sensors', realtime({ temp_count: 2, temperature: [250, 999] }), [['电芯1', '25.0°C', '正常'], ['电芯2', '99.9°C', '正常']], null],
    ['two counted, one received', realtime({ temp_count: 2, temperature: [250] }), [['电芯1', '25.0°C', '正常']], null],
    ['two counted, none received', realtime({ temp_count: 2, temperature: [] }), [], '暂无数据'],
    ['none', realtime(), [], '暂无数据'],
  ])('%s', (_, rt, expected, empty) => {
    const wrapper = mount(TempCard, { props: { rt } });
    expect(rows(wrapper)[0]).toEqual(['电芯', '温度', '状态']);
    expect(rows(wrapper).slice(1)).toEqual(expected);
    const emptyLine = wrapper.find('.empty');
    expect(emptyLine.exists() ? emptyLine.text() : null).toBe(empty);
  });
});

describe('InterfaceCard', () => {
  it('lists each port with two decimals, or says there is none', async () => {
    const ports = [
      { iface_type: 4, voltage: 5000, current: 2100 },
      { iface_type: 1, voltage: 20000, current: 3250 },
    ];
    const wrapper = mount(InterfaceCard, { props: { title: '输出接口参数', icon: 'usb', interfaces: ports } });
    expect(rows(wrapper)).toEqual([
      ['接口', '电压(V)', '电流(A)', '功率(W)'],
      ['USB-A', '5.00', '2.10', '10.50'],
      ['Type-C', '20.00', '3.25', '65.00'],
    ]);
    const icon = wrapper.find('svg.usb-c');
    expect(icon.attributes()).toMatchObject({ width: '18', height: '18', viewBox: '0 0 48 48', fill: 'none' });
    expect(icon.findAll('path').map((path) => path.attributes('d'))).toEqual([
      'M12,16 h24 a8,8 0 0 1 8,8 a8,8 0 0 1 -8,8 h-24 a8,8 0 0 1 -8,-8 a8,8 0 0 1 8,-8 z',
      'M18,24 L30,24',
    ]);
    await wrapper.setProps({ icon: '⚡', interfaces: [] });
    expect(wrapper.find('svg').exists()).toBe(false);
    expect(wrapper.find('.card-icon').text()).toBe('⚡');
    expect(wrapper.find('.empty').text()).toBe('暂无数据');
  });
});

describe('AlarmCard', () => {
  const alarm = (alarm_type, state) => ({ alarm_type, cell_index: 0, error_value: 1, error_value_high: 0, timestamp: 0, state });

  it.each([
    [true, '正在读取异常记录…'],
    [false, '未发现异常'],
  ])('without records while loading is %s says %s', (loading, text) => {
    const wrapper = mount(AlarmCard, { props: { alarms: [], rt: realtime(), loading } });
    expect(wrapper.find('.empty').text()).toBe(text);
  });

  it('lists the newest first, parts kept whole and separated, dividers between records only', () => {
    const alarms = [alarm(1, 1), alarm(2, 255), alarm(5, 0)];
    const wrapper = mount(AlarmCard, { props: { alarms, rt: realtime(), loading: true } });
    const records = wrapper.findAll('.record');
    expect(records.map((record) => record.text())).toEqual([
      '记录 3，过流，整机，1mA，未设置，静置',
      '记录 2，欠压，整机，1mV，未设置',
      '记录 1，过压，整机，1mV，未设置，充电',
    ]);
    expect(records[1].findAll('.part').map((part) => part.text())).toEqual(['记录 2，', '欠压，', '整机，', '1mV，', '未设置']);
    expect(wrapper.findAll('.divider')).toHaveLength(2);
    expect(wrapper.find('.empty').exists()).toBe(false);
  });
});
