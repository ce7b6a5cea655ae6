// Paint-time figures of the built page in Debian's chromium at the window's size:
//  - entry: from the first "realtime://update" (sent by the first poll pass as the connect
//    answers) until the monitor screen is painted showing that record;
//  - update: from a "realtime://update" on the shown monitor screen until it is painted.
// Usage: node bench/paint.mjs [runs]   (KUVRA_PAGE_DIST names a build; else the sources are built)
import { existsSync } from 'node:fs';
import * as fixture from '../tests/layout/fixtures.js';
import { CHROMIUM, launch, openPage, pageBuild } from '../tests/layout/harness.js';

const runs = Number(process.argv[2] ?? 20);
if (!existsSync(CHROMIUM)) {
  console.log(`no browser at ${CHROMIUM}: install the Debian package chromium`);
  process.exit(77);
}

function program(native, data) {
  native.answer('get_brand', data.brand);
  native.answer('shell:app.version', '1.0.0');
  native.answer('take_connect_error', '');
  native.answer('start_scan', () => {
    setTimeout(() => native.emit('devices://update', data.devices), 0);
    return null;
  });
  // The poll loop starts before the connect answers; its first pass stores the record that
  // get_realtime then answers, and sends it as the first update.
  native.answer('connect_device', () => {
    window.firstUpdateAt = performance.now();
    native.emit('realtime://update', data.realtime);
    return { success: true, protocol: 'ULVO-MIDI', error: null };
  });
  native.answer('get_realtime', data.realtime);
  native.answer('get_miro_init_state', false);
  native.answer('get_ble_init_state', false);
  native.answer('get_device_info', data.deviceInfo);
  native.answer('get_alarms', data.alarms);
  // Resolves after the frame in which `done()` first holds has been painted.
  window.paintedWhen = (done) =>
    new Promise((resolve) => {
      const frame = () => (done() ? setTimeout(() => resolve(performance.now()), 0) : requestAnimationFrame(frame));
      requestAnimationFrame(frame);
    });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const dist = await pageBuild();
const browser = await launch();
const entry = [];
const update = [];
try {
  for (let i = 0; i < runs; i++) {
    const { page, context } = await openPage(browser, dist, program, fixture);
    await page.waitForSelector('.row');
    entry.push(
      await page.evaluate(async () => {
        document.querySelector('.row').click();
        const painted = await window.paintedWhen(() => document.querySelector('.ring .value')?.textContent === '76%');
        return painted - window.firstUpdateAt;
      }),
    );
    await page.waitForFunction(() => window.native.log.includes('get_alarms'));
    update.push(
      await page.evaluate(async (record) => {
        const sent = performance.now();
        window.native.emit('realtime://update', { ...record, soc: 42 });
        const painted = await window.paintedWhen(() => document.querySelector('.ring .value')?.textContent === '42%');
        return painted - sent;
      }, fixture.realtime),
    );
    await context.close();
  }
} finally {
  await browser.close();
}
const fmt = (values) => `median ${median(values).toFixed(1)} ms, min ${Math.min(...values).toFixed(1)}, max ${Math.max(...values).toFixed(1)}`;
console.log(`first realtime://update -> monitor painted (${runs} runs): ${fmt(entry)}`);
console.log(`realtime://update on the monitor -> painted (${runs} runs): ${fmt(update)}`);
