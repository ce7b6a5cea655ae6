// A stand-in for the program behind the page bridge: it receives what the page posts through the
// web view's message channel and answers through the page's receive function, as the shell does.
// Used by the component tests (happy-dom) and injected into chromium by the layout checks, so it
// depends on nothing but the global object it is given.
export function installFakeNative(scope) {
  const log = []; // "cmd", "listen <event>", "unlisten <event>" in the order the page sent them
  const answers = new Map(); // command -> (args) => value; throws to reject
  const holds = new Map(); // command -> list of callbacks waiting to be released
  const listeners = new Map(); // listener id -> event
  let nextListener = 1;

  const deliver = (message) => scope.__kuvraReceive(JSON.stringify(message));
  const reply = (id, run) => {
    try {
      deliver({ type: 'reply', id, ok: true, value: run() ?? null });
    } catch (error) {
      deliver({ type: 'reply', id, ok: false, error });
    }
  };

  function handle(call) {
    const { cmd, args } = call;
    if (cmd === 'shell:event.listen') {
      log.push(`listen ${args.event}`);
      return () => {
        const id = nextListener++;
        listeners.set(id, args.event);
        return id;
      };
    }
    if (cmd === 'shell:event.unlisten') {
      log.push(`unlisten ${args.event}`);
      return () => {
        listeners.delete(args.id);
        return null;
      };
    }
    log.push(cmd);
    // Looked up when the answer is sent, so a held call can be answered as set up meanwhile.
    return () => (answers.has(cmd) ? answers.get(cmd)(args) : null);
  }

  // The shell marks the top frame and takes the page's own posts of {kuvraBridge: text}.
  // In a browser this runs before the document has its root element: mark it once it appears.
  const mark = () => {
    scope.document.documentElement?.setAttribute('data-kuvra-bridge', '');
    return Boolean(scope.document.documentElement);
  };
  if (!mark()) {
    new scope.MutationObserver((_, observer) => mark() && observer.disconnect()).observe(
      scope.document,
      { childList: true },
    );
  }
  scope.postMessage = (data) => {
    const text = data?.kuvraBridge;
    if (typeof text !== 'string') return;
    const call = JSON.parse(text);
    const run = handle(call);
    const key = call.cmd === 'shell:event.listen' ? `listen ${call.args.event}` : call.cmd;
    const waiting = holds.get(key);
    if (waiting) waiting.push(() => reply(call.id, run));
    else queueMicrotask(() => reply(call.id, run));
  };

  return {
    log,
    calls: (prefix = '') => log.filter((entry) => entry.startsWith(prefix)),
    // Answers `cmd` with a value, or with the result of a function of its arguments.
    answer(cmd, value) {
      answers.set(cmd, typeof value === 'function' ? value : () => value);
    },
    reject(cmd, error) {
      answers.set(cmd, () => {
        throw error;
      });
    },
    // Holds the answers to `cmd` (or "listen <event>") until released; release.one(n) answers
    // only the n-th call held (from 0, in the order the page sent them).
    hold(key) {
      const waiting = [];
      holds.set(key, waiting);
      const release = () => {
        if (holds.get(key) === waiting) holds.delete(key);
        for (let n = 0; n < waiting.length; n++) release.one(n);
      };
      release.one = (n) => {
        const send = waiting[n];
        waiting[n] = null;
        send?.();
      };
      return release;
    },
    emit(event, payload = null) {
      deliver({ type: 'event', name: event, payload });
    },
    // Events with a live native subscription.
    subscribed() {
      return [...listeners.values()].sort();
    },
  };
}
