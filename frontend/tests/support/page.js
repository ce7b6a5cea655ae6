// Lets queued answers and re-renders run: each bridge round trip takes a few microtask turns.
export async function flush(turns = 80) {
  for (let i = 0; i < turns; i++) await Promise.resolve();
}

// A realtime record as the native side sends it, empty but for `fields`.
export function realtime(fields = {}) {
  return {
    cell_count: 0,
    cell_voltage: [],
    temp_count: 0,
    temperature: [],
    in_interfaces: [],
    out_interfaces: [],
    soc: 0,
    soh: 0,
    power: 0,
    energy: 0,
    ...fields,
  };
}

export const texts = (wrapper, selector) => wrapper.findAll(selector).map((node) => node.text());
