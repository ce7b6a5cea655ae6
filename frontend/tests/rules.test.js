import { describe, expect, it } from 'vitest';
import * as rules from '../src/rules.js';
import { realtime } from './support/page.js';

const port = (iface_type, voltage, current) => ({ iface_type, voltage, current });
const alarm = (fields) => ({
  alarm_type: 1,
  cell_index: 1,
  error_value: 0,
  error_value_high: 0,
  timestamp: 0,
  state: 255,
  ...fields,
});

describe('realtime records', () => {
  // The empty record, written out in the test support.
  const EMPTY = realtime();
  const NO_LISTS = { cell_voltage: [], temperature: [], in_interfaces: [], out_interfaces: [] };

  it.each([
    ['null', null, EMPTY],
    ['a text', 'x', EMPTY],
    ['a record without lists', { cell_count: 2, soc: 40 }, { cell_count: 2, soc: 40, ...NO_LISTS }],
    [
      'lists that are not lists',
      { cell_voltage: null, temperature: 'x', in_interfaces: {}, out_interfaces: 3, soc: 7 },
      { soc: 7, ...NO_LISTS },
    ],
    [
      'a whole record',
      { ...EMPTY, cell_count: 1, cell_voltage: [3700], out_interfaces: [port(1, 5000, 100)] },
      { ...EMPTY, cell_count: 1, cell_voltage: [3700], out_interfaces: [port(1, 5000, 100)] },
    ],
  ])('%s', (_, value, record) => {
    expect(rules.realtimeRecord(value)).toEqual(record);
  });

  it('starts empty', () => {
    expect(rules.emptyRealtime()).toEqual(EMPTY);
  });
});

describe('work state', () => {
  it.each([
    ['no ports', realtime(), '待机'],
    ['input current 1 mA', realtime({ in_interfaces: [port(1, 5000, 1)] }), '充电中'],
    ['input current 0, output 0', realtime({ in_interfaces: [port(1, 5000, 0)], out_interfaces: [port(0, 5000, 0)] }), '待机'],
    ['negative currents', realtime({ in_interfaces: [port(1, 5000, -5)], out_interfaces: [port(0, 5000, -1)] }), '待机'],
    ['output current only', realtime({ out_interfaces: [port(0, 5000, 0), port(1, 9000, 2000)] }), '放电中'],
    ['input wins over output', realtime({ in_interfaces: [port(1, 5000, 10)], out_interfaces: [port(0, 5000, 10)] }), '充电中'],
  ])('%s', (_, rt, expected) => {
    expect(rules.workState(rt)).toBe(expected);
  });
});

describe('port names', () => {
  it.each([
    [0, 'USB-A'],
    [1, 'Type-C'],
    [2, 'Lightning'],
    [3, 'Micro-USB'],
    [4, 'USB-A'],
    [5, '未知'],
    [255, '未知'],
  ])('type %i is %s', (type, name) => {
    expect(rules.portName(type)).toBe(name);
  });

  it.each([
    [port(4, 5000, 2100), { name: 'USB-A', volts: '5.00', amps: '2.10', watts: '10.50' }],
    [port(1, 20000, -1500), { name: 'Type-C', volts: '20.00', amps: '-1.50', watts: '-30.00' }],
    [port(9, 0, 0), { name: '未知', volts: '0.00', amps: '0.00', watts: '0.00' }],
    [port(1, 9123, 1234), { name: 'Type-C', volts: '9.12', amps: '1.23', watts: '11.26' }],
  ])('row of %o', (p, row) => {
    expect(rules.interfaceRow(p)).toEqual(row);
  });
});

describe('battery ring', () => {
  // The dash offset is the empty part of a circumference of 2π·88 ≈ 552.92.
  it.each([
    [-5, 0, 'red', 552.92],
    [0, 0, 'red', 552.92],
    [9, 9, 'red', 503.16],
    [10, 10, 'orange', 497.63],
    [15, 15, 'orange', 469.98],
    [19, 19, 'orange', 447.87],
    [20, 20, 'green', 442.34],
    [50, 50, 'green', 276.46],
    [100, 100, 'green', 0],
    [120, 100, 'green', 0],
  ])('soc %i shows %i%% in %s', (soc, shown, color, offset) => {
    expect(rules.clampSoc(soc)).toBe(shown);
    expect(rules.ringColor(soc)).toBe(color);
    expect(rules.ringDashOffset(soc)).toBeCloseTo(offset, 2);
  });

  it('has the circumference of a circle of radius 88', () => {
    expect(rules.RING_RADIUS).toBe(88);
    expect(rules.RING_CIRCUMFERENCE).toBeCloseTo(552.92, 2);
  });
});

describe('cell voltages', () => {
  it.each([
    ['three cells', 3, [3700, 3710, 3650], [['电芯1', '3700mV'], ['电芯2', '3710mV'], ['电芯3', '3650mV']], 11060, 60],
    ['one cell', 1, [3700], [['电芯', '3700mV']], 3700, 0],
    ['one cell counted, two sent', 1, [3700, 3600], [['电芯', '3700mV']], 3700, 0],
    ['four counted, two received', 4, [3700, 3600], [['电芯1', '3700mV'], ['电芯2', '3600mV']], 7300, 100],
    ['two counted, one received', 2, [3700], [['电芯', '3700mV']], 3700, 0],
    ['none', 0, [], [], 0, 0],
    ['counted but none received', 3, [], [], 0, 0],
  ])('%s', (_, cell_count, cell_voltage, rows, total, spread) => {
    const rt = realtime({ cell_count, cell_voltage });
    expect(rules.voltageRows(rt).map((row) => [row.label, row.value])).toEqual(rows);
    expect(rules.totalVoltage(rt)).toBe(total);
    expect(rules.voltageSpread(rt)).toBe(spread);
  });

  it.each([
    ['all live', 3, [3700, 3710, 3650], 3],
    ['a dead cell', 3, [3700, 0, 3650], 2],
    ['count 0 still looks at the first value', 0, [3700, 3600], 1],
    ['count beyond the values', 5, [3700, 3600], 2],
    ['no values', 2, [], 0],
  ])('active cells: %s', (_, cell_count, cell_voltage, active) => {
    expect(rules.activeCellCount(realtime({ cell_count, cell_voltage }))).toBe(active);
  });
});

describe('temperatures', () => {
  it.each([
    ['one sensor', 1, [-52], [['电芯', '-5.2°C']]],
    ['two sensors', 2, [253, 0], [['电芯1', '25.3°C'], ['电芯2', '0.0°C']]],
    ['count below the values', 1, [250, 300], [['电芯', '25.0°C']]],
    ['count above the values', 3, [250], [['电芯1', '25.0°C']]],
    ['none', 0, [100], []],
    ['tenths below one degree', 2, [-4, 5], [['电芯1', '-0.4°C'], ['电芯2', '0.5°C']]],
  ])('%s', (_, temp_count, temperature, rows) => {
    const shown = rules.temperatureRows(realtime({ temp_count, temperature }));
    expect(shown.map((row) => [row.label, row.value])).toEqual(rows);
  });
});

describe('alarm texts', () => {
  it.each([
    [1, '过压'],
    [2, '欠压'],
    [3, '过温'],
    [4, '欠温'],
    [5, '过流'],
    [0, '未知(0x00)'],
    [7, '未知(0x07)'],
    [171, '未知(0xAB)'],
  ])('type %i is %s', (type, name) => {
    expect(rules.alarmTypeName(type)).toBe(name);
  });

  const twoCells = realtime({ cell_count: 2, cell_voltage: [3700, 3700], temp_count: 2, temperature: [250, 250] });
  const oneLiveCell = realtime({ cell_count: 2, cell_voltage: [3700, 0], temp_count: 1, temperature: [250] });
  it.each([
    ['index 0', alarm({ cell_index: 0 }), twoCells, '整机'],
    ['index 0 of a temperature', alarm({ alarm_type: 3, cell_index: 0 }), twoCells, '整机'],
    ['temperature 2 of two sensors', alarm({ alarm_type: 3, cell_index: 2 }), twoCells, '温度2'],
    ['under-temperature 1 of two', alarm({ alarm_type: 4, cell_index: 1 }), twoCells, '温度1'],
    ['temperature 2 of one sensor', alarm({ alarm_type: 3, cell_index: 2 }), oneLiveCell, '温度'],
    ['cell 2 of two live cells', alarm({ alarm_type: 1, cell_index: 2 }), twoCells, '电芯2'],
    ['cell 2 with one live cell', alarm({ alarm_type: 5, cell_index: 2 }), oneLiveCell, '电芯'],
    ['cell 1 before any reading', alarm({ cell_index: 1 }), realtime(), '电芯'],
  ])('location: %s', (_, a, rt, text) => {
    expect(rules.alarmLocation(a, rt)).toBe(text);
  });

  it.each([
    [alarm({ alarm_type: 1, error_value: 4250, error_value_high: 16800 }), '最高4250mV 总压16800mV'],
    [alarm({ alarm_type: 1, error_value: 4250, error_value_high: 0 }), '4250mV'],
    [alarm({ alarm_type: 1, error_value: 4250, error_value_high: -1 }), '4250mV'],
    [alarm({ alarm_type: 2, error_value: 2800, error_value_high: 9999 }), '2800mV'],
    [alarm({ alarm_type: 3, error_value: 615 }), '61.5°C'],
    [alarm({ alarm_type: 4, error_value: -105 }), '-10.5°C'],
    [alarm({ alarm_type: 5, error_value: 6000 }), '6000mA'],
    [alarm({ alarm_type: 9, error_value: -3 }), '-3'],
  ])('value of %o', (a, text) => {
    expect(rules.alarmValueText(a)).toBe(text);
  });

  it.each([
    [1, '充电中'],
    [2, '放电中'],
    [4, '关机'],
    [255, ''],
    [0, '静置'],
    [3, '静置'],
  ])('state %i is "%s"', (state, word) => {
    expect(rules.stateWord(state)).toBe(word);
  });
});

describe('alarm times', () => {
  it.each([
    [0, '未设置'],
    [1767196800, '2026-01-01 00:00:00'],
    [1767196800 + 86400 * 31 + 3600 * 9 + 60 * 5 + 7, '2026-02-01 09:05:07'],
    [946684799, '2000-01-01 07:59:59'],
  ])('%i in local time (UTC+8 here)', (ts, text) => {
    // The test runs with TZ=Asia/Shanghai (see vite.config.js) so the local time is known.
    expect(rules.formatAlarmTime(ts)).toBe(text);
  });
});

describe('abnormality lines', () => {
  const rt = realtime({ cell_count: 2, cell_voltage: [3700, 3700], temp_count: 2, temperature: [250, 250] });

  it('lists the newest first with its received position', () => {
    const lines = rules.alarmLines(
      [alarm({ state: 1 }), alarm({ alarm_type: 3, cell_index: 2, error_value: 615, state: 255 }), alarm({ alarm_type: 7, cell_index: 0, error_value: 12, state: 4 })],
      rt,
    );
    expect(lines).toEqual([
      ['记录 3', '未知(0x07)', '整机', '12', '未设置', '关机'],
      ['记录 2', '过温', '温度2', '61.5°C', '未设置'],
      ['记录 1', '过压', '电芯1', '0mV', '未设置', '充电'],
    ]);
  });

  it.each([
    [1, ['记录 1', '过压', '电芯1', '0mV', '未设置', '充电']],
    [2, ['记录 1', '过压', '电芯1', '0mV', '未设置', '放电']],
    [4, ['记录 1', '过压', '电芯1', '0mV', '未设置', '关机']],
    [0, ['记录 1', '过压', '电芯1', '0mV', '未设置', '静置']],
    [255, ['记录 1', '过压', '电芯1', '0mV', '未设置']],
  ])('state %i gives the parts %o', (state, parts) => {
    expect(rules.alarmParts(alarm({ state }), 1, rt)).toEqual(parts);
  });
});

describe('search texts', () => {
  it.each([
    [{ id: 'AA', name: 'ULVO-1', transport: 'ble', detail: '' }, 'ULVO-1'],
    [{ id: 'AA', name: '', transport: 'ble', detail: '' }, '未命名设备'],
    [{ id: 'p', name: 'port', transport: 'midi', detail: '' }, '已检测到的设备'],
    [{ id: 'p', name: 'port', transport: 'miro', detail: '' }, '已检测到的设备'],
    [{ id: 'p', name: 'port', transport: 'ch9347', detail: '' }, '已检测到的设备'],
  ])('row name of %o', (entry, name) => {
    expect(rules.deviceRowName(entry)).toBe(name);
  });

  it('keys rows by transport and id', () => {
    expect(rules.deviceKey({ id: 'X', transport: 'midi' })).toBe('midi:X');
  });

  it.each([
    [true, 5, '自动搜索中(5s)', '正在自动搜索设备（5s）...'],
    [true, 1, '自动搜索中(1s)', '正在自动搜索设备（1s）...'],
    [false, 0, '搜索设备', '暂无设备，请点击上方“搜索设备”'],
  ])('scanning %s with %is left', (scanning, n, button, empty) => {
    expect(rules.scanButtonText(scanning, n)).toBe(button);
    expect(rules.emptyListText(scanning, n)).toBe(empty);
  });

  it.each([
    ['打开失败', '打开失败'],
    [{ message: '超时' }, '超时'],
    [42, '42'],
    [null, 'null'],
  ])('rejection %o reads %s', (error, text) => {
    expect(rules.rejectionText(error)).toBe(text);
  });
});

describe('update texts', () => {
  const MB = 1024 * 1024;
  it.each([
    [0, null, 0],
    [5 * MB, 0, 0],
    [5 * MB, 10 * MB, 50],
    [1, 3, 33],
    [2, 3, 67],
    [11 * MB, 10 * MB, 100],
  ])('%i of %s bytes is %i%%', (downloaded, total, percent) => {
    expect(rules.downloadPercent(downloaded, total)).toBe(percent);
  });

  it.each([
    [0, null, '正在后台下载…'],
    [0, 10 * MB, '正在后台下载…'],
    [5 * MB, 10 * MB, '50% · 5.0 / 10.0 MB'],
    [1536 * 1024, null, '已下载 1.5 MB'],
    [100, null, '已下载 0.0 MB'],
  ])('%i of %s bytes reads %s', (downloaded, total, text) => {
    expect(rules.downloadText(downloaded, total)).toBe(text);
  });

  it.each([
    ['', 'downloading', '发现新版本'],
    ['', 'error', '发现新版本'],
    ['1.2.0', 'downloading', '发现新版本 v1.2.0'],
    ['1.2.0', 'ready', '新版本 v1.2.0 已就绪'],
    ['1.2.0', 'installing', '正在安装 v1.2.0…'],
    ['1.2.0', 'error', '新版本 v1.2.0 下载失败'],
  ])('version "%s" in phase %s', (version, phase, title) => {
    expect(rules.updateTitle(version, phase)).toBe(title);
  });
});
