// Subscribes to the program's events through the web view's bridge.
import { insideApp } from './core.js';

// Subscribes `handler` to `event` from any source; `handler` gets {event, id, payload}. Resolves,
// once the subscription is in place, to a function that ends it.
export const listen = (event, handler) => {
  if (!insideApp()) return Promise.reject(new Error('quendal must run inside its app'));
  return window.__QUENDAL__.listen(event, handler);
};
