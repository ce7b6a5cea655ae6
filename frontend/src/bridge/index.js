// The page's side of the shell bridge: commands by name with a JSON object of arguments, event
// subscriptions, and the application-version query. Messages to the native side are posted to the
// page's own window, where the shell's start-up script (in the top frame only, which it marks with
// a data-kuvra-bridge attribute) hands them to the native side; answers and events come back
// through window.__kuvraReceive.

const RECEIVE = '__kuvraReceive';

// Call ids name this load of the page: answers to calls of the page before a reload still arrive,
// and must not settle the reloaded page's calls of the same number.
const loadId = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36))
  .join('');
let nextCall = 1;
const pending = new Map(); // call id -> { resolve, reject }
const handlers = new Map(); // event name -> Map(listener id -> handler)

function post(text) {
  if (!document.documentElement?.hasAttribute('data-kuvra-bridge')) throw new Error('页面桥不可用');
  window.postMessage({ kuvraBridge: text }, '*');
}

function receive(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  if (message.type === 'reply') {
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (message.ok) call.resolve(message.value);
    else call.reject(message.error);
  } else if (message.type === 'event') {
    const listeners = handlers.get(message.name);
    if (!listeners) return;
    for (const [id, handler] of [...listeners]) {
      try {
        handler({ event: message.name, id, payload: message.payload });
      } catch (error) {
        console.error('[bridge] event handler failed:', error);
      }
    }
  }
}

globalThis[RECEIVE] = receive;

// Calls a native command; the promise rejects with the native error (normally a text).
export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const id = `${loadId}-${nextCall++}`;
    pending.set(id, { resolve, reject });
    try {
      post(JSON.stringify({ type: 'invoke', id, cmd, args }));
    } catch (error) {
      pending.delete(id);
      reject(String(error?.message ?? error));
    }
  });
}

// Subscribes to a named native event; gives a promise of the unsubscribe function.
export async function listen(event, handler) {
  const id = await invoke('shell:event.listen', { event });
  if (!handlers.has(event)) handlers.set(event, new Map());
  handlers.get(event).set(id, handler);
  return async () => {
    const listeners = handlers.get(event);
    if (!listeners?.delete(id)) return;
    if (listeners.size === 0) handlers.delete(event);
    await invoke('shell:event.unlisten', { event, id });
  };
}

// The application's version (the shell's version query).
export function getVersion() {
  return invoke('shell:app.version');
}
