// The close of a connection that a page loaded anew finds open, and the key under which the page
// hands it to the search screen.
import { disconnectDevice, getStatus } from './bridge/native.js';

export const STARTUP_CLOSE = Symbol('start-up close');

// A page that starts while the program holds a connection was loaded anew under it (its web
// process ended and the window reloaded it): no screen shows that connection and its records
// would stream to no one, so it is closed before the search screen scans (a scan beside a
// connection probes no port). The close waits for the device's I/O, which a connect under way
// holds for as long as its device takes, or for good when the device hangs: the page is shown
// meanwhile, and only the first scan waits for the close's answer or failure. Never rejects.
export async function closeUnshownConnection() {
  const status = await getStatus().catch(() => null);
  if (status?.connected === true) await disconnectDevice().catch(() => {});
}
