import { beforeEach, describe, expect, it, vi } from 'vitest';
import { getVersion, invoke, listen } from '../src/bridge/index.js';

// A stand-in for the shell's top-frame start-up script and the native side: marks the document,
// records what the page posts to its own window and answers through the same receive function the
// web view calls.
let posted;
let answer;

// Carried at once (the start-up script gets the page's message event), so tests can look at a
// call right after making it.
function carry(data) {
  const text = data?.kuvraBridge;
  if (typeof text !== 'string') return;
  const call = JSON.parse(text);
  posted.push(call);
  if (answer) queueMicrotask(() => answer(call));
}

function deliver(message) {
  globalThis.__kuvraReceive(JSON.stringify(message));
}

function lastCall() {
  return posted[posted.length - 1];
}

beforeEach(() => {
  posted = [];
  answer = null;
  document.documentElement.setAttribute('data-kuvra-bridge', '');
  window.postMessage = (data, targetOrigin) => {
    expect(targetOrigin).toBe('*');
    carry(data);
  };
});

describe('invoke', () => {
  it('posts the command with its arguments and resolves with the answer', async () => {
    answer = (call) => deliver({ type: 'reply', id: call.id, ok: true, value: { pong: call.args.text } });
    await expect(invoke('ping', { text: '你好' })).resolves.toEqual({ pong: '你好' });
    expect(lastCall()).toMatchObject({ type: 'invoke', cmd: 'ping', args: { text: '你好' } });
  });

  it('sends an empty argument object when none is given', async () => {
    answer = (call) => deliver({ type: 'reply', id: call.id, ok: true, value: null });
    await invoke('get_status');
    expect(lastCall().args).toEqual({});
  });

  it('rejects with the native error text', async () => {
    answer = (call) => deliver({ type: 'reply', id: call.id, ok: false, error: '未连接设备' });
    await expect(invoke('get_alarms')).rejects.toBe('未连接设备');
  });

  it('matches answers to calls by id, in any order, and ignores strangers', async () => {
    const first = invoke('a');
    const second = invoke('b');
    const [a, b] = posted;
    expect(a.id).not.toBe(b.id);
    deliver({ type: 'reply', id: 999999, ok: true, value: 'nobody' });
    globalThis.__kuvraReceive('not json');
    deliver({ type: 'reply', id: b.id, ok: true, value: 'B' });
    deliver({ type: 'reply', id: a.id, ok: true, value: 'A' });
    await expect(first).resolves.toBe('A');
    await expect(second).resolves.toBe('B');
  });

  it('takes no answer meant for a call of the page before it was reloaded', async () => {
    const load = async () => {
      vi.resetModules();
      return import('../src/bridge/index.js');
    };
    const firstLoad = globalThis.__kuvraReceive;
    try {
      (await load()).invoke('connect_device'); // still running natively when the page reloads
      const stale = lastCall();
      const fresh = (await load()).invoke('get_status');
      deliver({ type: 'reply', id: stale.id, ok: true, value: 'stale' });
      deliver({ type: 'reply', id: lastCall().id, ok: true, value: 'fresh' });
      await expect(fresh).resolves.toBe('fresh');
    } finally {
      globalThis.__kuvraReceive = firstLoad;
    }
  });

  it('rejects with a text when the web view has no bridge', async () => {
    document.documentElement.removeAttribute('data-kuvra-bridge');
    await expect(invoke('ping')).rejects.toBe('页面桥不可用');
  });
});

describe('listen', () => {
  let nextListener;

  beforeEach(() => {
    nextListener = 1;
    answer = (call) => {
      const value = call.cmd === 'shell:event.listen' ? nextListener++ : null;
      deliver({ type: 'reply', id: call.id, ok: true, value });
    };
  });

  it('subscribes natively and hands each event object with its payload to the handler', async () => {
    const seen = [];
    await listen('realtime://update', (e) => seen.push(e));
    expect(posted[0]).toMatchObject({ cmd: 'shell:event.listen', args: { event: 'realtime://update' } });
    deliver({ type: 'event', name: 'realtime://update', payload: { soc: 80 } });
    deliver({ type: 'event', name: 'other://event', payload: 1 });
    expect(seen).toEqual([{ event: 'realtime://update', id: 1, payload: { soc: 80 } }]);
  });

  it('unsubscribing removes the handler and tells the native side', async () => {
    const first = vi.fn();
    const second = vi.fn();
    const unlistenFirst = await listen('disconnected', first);
    await listen('disconnected', second);
    await unlistenFirst();
    expect(lastCall()).toMatchObject({ cmd: 'shell:event.unlisten', args: { event: 'disconnected', id: 1 } });
    deliver({ type: 'event', name: 'disconnected', payload: null });
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    const calls = posted.length;
    await unlistenFirst(); // a second unsubscribe is a no-op
    expect(posted.length).toBe(calls);
  });

  it('keeps delivering to the other handlers when one throws', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const good = vi.fn();
    await listen('scan://done', () => {
      throw new Error('boom');
    });
    await listen('scan://done', good);
    deliver({ type: 'event', name: 'scan://done', payload: null });
    expect(good).toHaveBeenCalledTimes(1);
    error.mockRestore();
  });

  it('rejects when the native side refuses the subscription', async () => {
    answer = (call) => deliver({ type: 'reply', id: call.id, ok: false, error: 'command shell:event.listen not allowed' });
    await expect(listen('x://y', () => {})).rejects.toBe('command shell:event.listen not allowed');
  });
});

describe('getVersion', () => {
  it('asks the shell for the application version', async () => {
    answer = (call) => deliver({ type: 'reply', id: call.id, ok: true, value: '1.0.0' });
    await expect(getVersion()).resolves.toBe('1.0.0');
    expect(lastCall().cmd).toBe('shell:app.version');
  });
});
