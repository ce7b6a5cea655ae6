import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The development server's client talks to it over a websocket, which the page's policy
// (connect-src 'none') forbids; only the served copy is relaxed, the built page keeps the policy.
const devServerPolicy = {
  name: 'kuvra-dev-server-policy',
  apply: 'serve',
  transformIndexHtml: (html) => html.replace("connect-src 'none'", "connect-src 'self' ws:"),
};

// Alarm times are shown in local time: the tests fix the zone before their workers start.
if (process.env.VITEST) process.env.TZ = 'Asia/Shanghai';

// The page is written with script-setup components only: the framework's options API and its
// production devtools hooks are left out of the build.
const frameworkFlags = {
  __VUE_OPTIONS_API__: 'false',
  __VUE_PROD_DEVTOOLS__: 'false',
  __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
};

export default defineConfig(({ command }) => ({
  plugins: [vue(), devServerPolicy],
  define: command === 'build' ? frameworkFlags : {},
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
}));
