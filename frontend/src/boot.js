import { createApp } from 'vue';
import App from './App.vue';
import { applyBrand } from './brand.js';
import { closeUnshownConnection, STARTUP_CLOSE } from './startup.js';

// The brand first, then the page, which is mounted whatever the brand query answered, and without
// waiting for the close of a connection left open: the search screen waits for it alone.
export async function boot(target = '#app') {
  await applyBrand();
  const app = createApp(App);
  app.provide(STARTUP_CLOSE, closeUnshownConnection());
  return app.mount(target);
}
