import { createApp } from 'vue';
import App from './App.vue';
import { applyBrand } from './brand.js';
import { disconnectDevice, getStatus } from './bridge/native.js';

// A page that starts while the program holds a connection was loaded anew under it (its web
// process ended and the window reloaded it): no screen shows that connection and its records
// would stream to no one, so it is closed before the search screen scans.
async function closeUnshownConnection() {
  const status = await getStatus().catch(() => null);
  if (status?.connected === true) await disconnectDevice().catch(() => {});
}

// The brand first, then the page, which is mounted whatever the brand query answered.
export async function boot(target = '#app') {
  await applyBrand();
  await closeUnshownConnection();
  return createApp(App).mount(target);
}
