// The package on Node: the .wasm is read from the disk beside this file
// (never fetched), and init also takes a path or a file: URL.
import { readFile } from 'node:fs/promises';
import { availableParallelism, cpus } from 'node:os';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';
import { fetchSource, makeApi, OmbretteError } from './core.js';
import { makePool } from './pool.js';

// A path or a file: URL is read from the disk, anything else as elsewhere.
function readSource(source) {
  if (source instanceof URL && source.protocol === 'file:') return readFile(fileURLToPath(source));
  if (typeof source === 'string' && source.startsWith('file:')) return readFile(fileURLToPath(source));
  if (typeof source === 'string' && !/^[a-z][a-z0-9+.-]*:/i.test(source)) return readFile(source);
  return fetchSource(source);
}

const api = makeApi(() => readFile(fileURLToPath(new URL('../dist/ombrette.wasm', import.meta.url))), readSource);

// A pool of worker threads, each with its own instance of the module. An
// idle worker does not keep the process alive.
export const createPool = makePool(api, {
  cores: () => (availableParallelism ? availableParallelism() : cpus().length),
  spawn() {
    // Node's options but those of a script given inline, which a worker's
    // file refuses.
    const execArgv = process.execArgv.filter((a) => !a.startsWith('--input-type') && a !== '-e' && a !== '--eval');
    const worker = new Worker(new URL('./node-worker.js', import.meta.url), { execArgv });
    let ending = false;
    return {
      post: (message, transfer) => worker.postMessage(message, transfer),
      listen(onMessage, onFailure) {
        worker.on('message', onMessage);
        worker.on('error', onFailure);
        worker.on('exit', (code) => { if (!ending) onFailure(new Error(`it exited with status ${code}`)); });
      },
      idle: () => worker.unref(),
      busy: () => worker.ref(),
      terminate() {
        ending = true;
        return worker.terminate();
      },
    };
  },
});

export const { init, convert, quantize, remap, encode, outputName, version, versionSync, defaults, statuses, memorySize } = api;
export { OmbretteError };
export default { ...api, createPool };
