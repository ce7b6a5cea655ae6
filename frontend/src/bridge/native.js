// The native commands and events the page uses, and nothing else: every other command of the
// program stays out of the page's reach.
import { getVersion, invoke, listen } from './index.js';

export function invokeNative(command, args = {}) {
  return invoke(command, args);
}

export function listenNative(event, handler) {
  return listen(event, handler);
}

export const appVersion = () => getVersion();

export const getBrand = () => invokeNative('get_brand');
export const startScan = () => invokeNative('start_scan');
export const connectDevice = (id, transport) => invokeNative('connect_device', { id, transport });
export const takeConnectError = () => invokeNative('take_connect_error');
export const disconnectDevice = () => invokeNative('disconnect_device');
export const getStatus = () => invokeNative('get_status');
export const getRealtime = () => invokeNative('get_realtime');
export const getDeviceInfo = () => invokeNative('get_device_info');
export const getAlarms = () => invokeNative('get_alarms');
export const getMiroInitState = () => invokeNative('get_miro_init_state');
export const getBleInitState = () => invokeNative('get_ble_init_state');
export const checkUpdate = () => invokeNative('check_update_cmd');
export const installUpdate = () => invokeNative('install_update');
