import { emptyRealtime } from '../../src/rules.js';
// Lets queued answers and re-renders run: each bridge round trip takes a few microtask turns.
export async function flush(turns = 80) {
  for (let i = 0; i < turns; i++) await Promise.resolve();
}

export function realtime(fields = {}) {
  return { ...emptyRealtime(), ...fields };
}

export const texts = (wrapper, selector) => wrapper.findAll(selector).map((node) => node.text());
