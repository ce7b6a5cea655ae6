// Fixture records as the native side sends them.
export const brand = { name: 'KUVRA', title: 'KUVRA 充电宝智能监测系统', subtitle: '充电宝智能监测系统' };

export const devices = [
  { id: 'AA:BB:CC:DD:EE:01', name: 'ULVO-PB20-0001', transport: 'ble', detail: 'RSSI -58 dBm' },
  { id: 'AA:BB:CC:DD:EE:02', name: '', transport: 'ble', detail: 'RSSI -80 dBm' },
  { id: 'ULVO MIDI Tunnel', name: 'ULVO MIDI Tunnel', transport: 'midi', detail: 'MIDI IN / MIDI OUT · ULVO MIDI Tunnel' },
  { id: 'QS4410', name: 'QS4410', transport: 'miro', detail: '型号 QS-4410-PRO-MAX-ULTRA-EDITION-2026-LONG-MODEL-NAME' },
  {
    id: 'x',
    name: 'ULVO-AVeryLongBluetoothNameWithoutAnySpacesThatMustBreakSomewhereInside',
    transport: 'ble',
    detail: 'RSSI -70 dBm',
  },
];

export const realtime = {
  cell_count: 4,
  cell_voltage: [3712, 3705, 3698, 3720],
  temp_count: 2,
  temperature: [253, -52],
  in_interfaces: [{ iface_type: 1, voltage: 20000, current: 3000 }],
  out_interfaces: [
    { iface_type: 0, voltage: 5000, current: 2100 },
    { iface_type: 1, voltage: 9000, current: 2220 },
    { iface_type: 2, voltage: 5000, current: 0 },
  ],
  soc: 76,
  soh: 98,
  power: 0,
  energy: 0,
};

export const deviceInfo = [
  { param: '制造商', value: 'ULVO' },
  { param: '型号', value: 'PB-20000' },
  { param: '序列号', value: 'SN20260101000123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ' },
  { param: '生产日期', value: '2026-01-01' },
  { param: '固件版本', value: 'V1.2.3' },
  { param: '电芯序列号 1', value: 'C1-0123456789ABCDEF（2025-12-01）' },
];

export const alarms = [
  { alarm_type: 1, cell_index: 2, error_value: 4250, error_value_high: 16800, timestamp: 1767196800, state: 1 },
  { alarm_type: 3, cell_index: 2, error_value: 615, error_value_high: 0, timestamp: 1767200000, state: 2 },
  { alarm_type: 7, cell_index: 0, error_value: 12, error_value_high: 0, timestamp: 0, state: 255 },
  // At the window's width its line ends inside the time, which must move whole to the next line.
  { alarm_type: 1, cell_index: 12, error_value: 4385, error_value_high: 52627, timestamp: 1770354061, state: 2 },
];

export const update = {
  version: '1.2.0',
  notes: '1. 修复蓝牙重连问题\n2. 提升 MIDI 隧道稳定性\n3. 新增异常记录导出（超长说明文字用于检查换行是否保持在窗口之内）',
};

// Enough ports for the search list to scroll in the window.
export const manyDevices = [
  ...devices,
  ...Array.from({ length: 8 }, (_, i) => ({
    id: `ULVO MIDI ${i + 2}`,
    name: `ULVO MIDI ${i + 2}`,
    transport: 'midi',
    detail: `MIDI IN / MIDI OUT · ULVO MIDI ${i + 2}`,
  })),
];

// Release notes far longer than the window.
export const longNotes = Array.from({ length: 60 }, (_, i) => `${i + 1}. 修复第 ${i + 1} 项已知问题`).join('\n');
