import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The development server's client talks to it over a websocket, which the page's policy
// (connect-src 'none') forbids; only the served copy is relaxed, the built page keeps the policy.
const devServerPolicy = {
  name: 'kuvra-dev-server-policy',
  apply: 'serve',
  transformIndexHtml: (html) => html.replace("connect-src 'none'", "connect-src 'self' ws:"),
};

export default defineConfig({
  plugins: [vue(), devServerPolicy],
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    // One script module and one stylesheet, no inline helper scripts.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    target: 'es2020',
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
  },
});
