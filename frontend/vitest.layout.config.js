import { defineConfig } from 'vitest/config';

// The layout checks drive chromium from Node; they run apart from the component tests.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/layout/**/*.layout.js'],
    testTimeout: 60000,
    hookTimeout: 120000,
    fileParallelism: false,
  },
});
