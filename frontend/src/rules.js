// The page's pure rules: every text, number and colour the screens derive from the native
// records. Kept free of the framework so each rule can be checked alone.

export const AUTO_SCAN_SECONDS = 5;
export const RING_RADIUS = 88;
export const RING_CIRCUMFERENCE = 2 * Math.PI * RING_RADIUS;

export function emptyRealtime() {
  return {
    cell_count: 0,
    cell_voltage: [],
    temp_count: 0,
    temperature: [],
    in_interfaces: [],
    out_interfaces: [],
    soc: 0,
    soh: 0,
    power: 0,
    energy: 0,
  };
}

// A realtime record as the cards read it: a list the record lacks (or that is not a list) is empty.
export function realtimeRecord(value) {
  if (value === null || typeof value !== 'object') return emptyRealtime();
  const list = (field) => (Array.isArray(value[field]) ? value[field] : []);
  return {
    ...value,
    cell_voltage: list('cell_voltage'),
    temperature: list('temperature'),
    in_interfaces: list('in_interfaces'),
    out_interfaces: list('out_interfaces'),
  };
}

// The text of a rejected native call: the rejection itself when it is a text, else its message.
export function rejectionText(error) {
  if (typeof error === 'string') return error;
  if (error !== null && typeof error === 'object' && 'message' in error) return String(error.message);
  return String(error);
}

// --- search screen -------------------------------------------------------------------------

export function deviceKey(entry) {
  return `${entry.transport}:${entry.id}`;
}

// Only Bluetooth rows carry a name worth showing; the wired links name ports, not devices.
export function deviceRowName(entry) {
  if (entry.transport === 'ble') return entry.name ? entry.name : '未命名设备';
  return '已检测到的设备';
}

export function scanButtonText(scanning, countdown) {
  return scanning ? `自动搜索中(${countdown}s)` : '搜索设备';
}

export function emptyListText(scanning, countdown) {
  return scanning ? `正在自动搜索设备（${countdown}s）...` : '暂无设备，请点击上方“搜索设备”';
}

// --- update notice -------------------------------------------------------------------------

export function downloadPercent(downloaded, total) {
  if (total === null || total === undefined || total === 0) return 0;
  return Math.min(100, Math.round((downloaded / total) * 100));
}

export function megabytes(bytes) {
  return (bytes / 1024 / 1024).toFixed(1);
}

export function updateTitle(version, phase) {
  if (!version) return '发现新版本';
  switch (phase) {
    case 'ready':
      return `新版本 v${version} 已就绪`;
    case 'installing':
      return `正在安装 v${version}…`;
    case 'error':
      return `新版本 v${version} 下载失败`;
    default:
      return `发现新版本 v${version}`;
  }
}

export function downloadText(downloaded, total) {
  if (downloaded === 0) return '正在后台下载…';
  if (total !== null && total !== undefined) {
    return `${downloadPercent(downloaded, total)}% · ${megabytes(downloaded)} / ${megabytes(total)} MB`;
  }
  return `已下载 ${megabytes(downloaded)} MB`;
}

// --- monitor screen ------------------------------------------------------------------------

export function initHint(protocol) {
  return protocol === 'MIRO' ? '正在后台读取异常记录…' : '正在连接设备…';
}

export function workState(rt) {
  if ((rt.in_interfaces ?? []).some((port) => port.current > 0)) return '充电中';
  if ((rt.out_interfaces ?? []).some((port) => port.current > 0)) return '放电中';
  return '待机';
}

const PORT_NAMES = { 0: 'USB-A', 1: 'Type-C', 2: 'Lightning', 3: 'Micro-USB', 4: 'USB-A' };

export function portName(ifaceType) {
  return PORT_NAMES[ifaceType] ?? '未知';
}

export function clampSoc(soc) {
  return Math.min(100, Math.max(0, soc));
}

// The colour follows the reported value, before it is clamped for drawing.
export function ringColor(soc) {
  if (soc < 10) return 'red';
  if (soc < 20) return 'orange';
  return 'green';
}

export function ringDashOffset(soc) {
  return RING_CIRCUMFERENCE * (1 - clampSoc(soc) / 100);
}

function takenCells(rt) {
  return (rt.cell_voltage ?? []).slice(0, Math.min(rt.cell_count, (rt.cell_voltage ?? []).length));
}

export function totalVoltage(rt) {
  return takenCells(rt).reduce((sum, mv) => sum + mv, 0);
}

export function voltageSpread(rt) {
  if (rt.cell_count <= 1) return 0;
  const cells = takenCells(rt);
  if (cells.length < 2) return 0;
  return Math.max(...cells) - Math.min(...cells);
}

export function voltageRows(rt) {
  const cells = takenCells(rt);
  return cells.map((mv, i) => ({
    label: cells.length === 1 ? '电芯' : `电芯${i + 1}`,
    value: `${mv}mV`,
  }));
}

export function temperatureText(tenths) {
  return `${(tenths / 10).toFixed(1)}°C`;
}

export function temperatureRows(rt) {
  const values = (rt.temperature ?? []).slice(0, Math.max(0, rt.temp_count));
  return values.map((t, i) => ({
    label: rt.temp_count === 1 ? '电芯' : `电芯${i + 1}`,
    value: temperatureText(t),
  }));
}

export function interfaceRow(port) {
  return {
    name: portName(port.iface_type),
    volts: (port.voltage / 1000).toFixed(2),
    amps: (port.current / 1000).toFixed(2),
    watts: ((port.voltage * port.current) / 1000000).toFixed(2),
  };
}

export function activeCellCount(rt) {
  const cells = rt.cell_voltage ?? [];
  const n = Math.min(Math.max(1, rt.cell_count), cells.length);
  return cells.slice(0, n).filter((mv) => mv > 0).length;
}

const ALARM_NAMES = { 1: '过压', 2: '欠压', 3: '过温', 4: '欠温', 5: '过流' };

export function alarmTypeName(type) {
  return ALARM_NAMES[type] ?? `未知(0x${type.toString(16).toUpperCase().padStart(2, '0')})`;
}

export function alarmLocation(alarm, rt) {
  const index = alarm.cell_index;
  if (index <= 0) return '整机';
  if (alarm.alarm_type === 3 || alarm.alarm_type === 4) {
    return rt.temp_count <= 1 ? '温度' : `温度${index}`;
  }
  return activeCellCount(rt) <= 1 ? '电芯' : `电芯${index}`;
}

export function alarmValueText(alarm) {
  const v = alarm.error_value;
  switch (alarm.alarm_type) {
    case 1:
      return alarm.error_value_high > 0 ? `最高${v}mV 总压${alarm.error_value_high}mV` : `${v}mV`;
    case 2:
      return `${v}mV`;
    case 3:
    case 4:
      return temperatureText(v);
    case 5:
      return `${v}mA`;
    default:
      return String(v);
  }
}

const two = (n) => String(n).padStart(2, '0');

export function formatAlarmTime(timestamp) {
  if (timestamp === 0) return '未设置';
  const d = new Date(timestamp * 1000);
  return (
    `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
  );
}

export function stateWord(state) {
  switch (state) {
    case 1:
      return '充电中';
    case 2:
      return '放电中';
    case 4:
      return '关机';
    case 255:
      return '';
    default:
      return '静置';
  }
}

// The parts of one abnormality line; `position` counts from 1 in received order.
export function alarmParts(alarm, position, rt) {
  const parts = [
    `记录 ${position}`,
    alarmTypeName(alarm.alarm_type),
    alarmLocation(alarm, rt),
    alarmValueText(alarm),
    formatAlarmTime(alarm.timestamp),
  ];
  const state = stateWord(alarm.state).replace('中', '');
  if (state) parts.push(state);
  return parts;
}

// Newest first: the received list reversed, each record keeping its received position.
export function alarmLines(alarms, rt) {
  return alarms.map((alarm, i) => alarmParts(alarm, i + 1, rt)).reverse();
}
