// Ties a component's native subscriptions and its awaited mount steps to its life on screen.
// A subscription answered after the component was removed is dropped at once, and the mount
// sequence stops there: a quick back-and-forth between screens leaves no listener behind.
import { onUnmounted } from 'vue';
import { listenNative } from './bridge/native.js';

const GONE = Symbol('component removed');

export function useLifetime() {
  let alive = true;
  const unsubscribes = [];

  const ignore = () => {};
  const drop = (unsubscribe) => Promise.resolve(unsubscribe()).catch(ignore);

  // Awaits a step; throws GONE when the component went away meanwhile.
  async function step(promise) {
    const value = await promise;
    if (!alive) throw GONE;
    return value;
  }

  // Subscribes and gives the unsubscribe function (null when the subscription was refused).
  async function subscribe(event, handler) {
    let unsubscribe;
    try {
      unsubscribe = await listenNative(event, handler);
    } catch {
      if (!alive) throw GONE;
      return null;
    }
    if (!alive) {
      drop(unsubscribe);
      throw GONE;
    }
    unsubscribes.push(unsubscribe);
    return unsubscribe;
  }

  // Runs an asynchronous mount sequence; its end by removal is no failure.
  async function run(sequence) {
    try {
      await sequence();
    } catch (error) {
      if (error !== GONE) throw error;
    }
  }

  function end() {
    alive = false;
    for (const unsubscribe of unsubscribes.splice(0)) drop(unsubscribe);
  }

  onUnmounted(end);

  return {
    step,
    subscribe,
    run,
    get alive() {
      return alive;
    },
  };
}
