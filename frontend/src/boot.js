import { createApp } from 'vue';
import App from './App.vue';
import { applyBrand } from './brand.js';

// The brand first, then the page, which is mounted whatever the brand query answered.
export async function boot(target = '#app') {
  await applyBrand();
  return createApp(App).mount(target);
}
