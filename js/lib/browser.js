// The package in browsers, web workers and bundlers: the .wasm is found
// beside this file from import.meta.url (bundlers such as Vite and webpack
// copy it and rewrite the URL). The URL is made only when a load needs it,
// so a bundle whose import.meta.url is empty (esbuild's) loads as long as
// it calls init(url) first.
import { fetchWasm, makeApi, OmbretteError } from './core.js';
import { makePool } from './pool.js';

const api = makeApi(() => fetchWasm(new URL('../dist/ombrette.wasm', import.meta.url)));

// A pool of module workers, each with its own instance of the module.
export const createPool = makePool(api, {
  cores: () => globalThis.navigator?.hardwareConcurrency ?? 4,
  // The literal form lets bundlers find the worker and bundle it.
  spawn: (url) => browserWorker(url ? new Worker(url, { type: 'module' })
    : new Worker(new URL('./worker.js', import.meta.url), { type: 'module' })),
});

function browserWorker(worker) {
  return {
    post: (message, transfer) => worker.postMessage(message, transfer),
    listen(onMessage, onFailure) {
      worker.onmessage = (event) => onMessage(event.data);
      worker.onerror = (event) => {
        event.preventDefault();
        onFailure(new Error(event.message || 'the worker stopped'));
      };
      worker.onmessageerror = () => onFailure(new Error('a message of the worker could not be read'));
    },
    idle() {},
    busy() {},
    terminate: () => worker.terminate(),
  };
}

export const { init, convert, quantize, remap, encode, outputName, version, versionSync, defaults, statuses, memorySize } = api;
export { OmbretteError };
export default { ...api, createPool };
