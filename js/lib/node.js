// The package on Node: the .wasm is read from the disk beside this file
// (never fetched), and init also takes a path or a file: URL.
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { fetchSource, makeApi, OmbretteError } from './core.js';

const wasmUrl = new URL('../dist/ombrette.wasm', import.meta.url);

// A path or a file: URL is read from the disk, anything else as elsewhere.
function readSource(source) {
  if (source instanceof URL && source.protocol === 'file:') return readFile(fileURLToPath(source));
  if (typeof source === 'string' && source.startsWith('file:')) return readFile(fileURLToPath(source));
  if (typeof source === 'string' && !/^[a-z][a-z0-9+.-]*:/i.test(source)) return readFile(source);
  return fetchSource(source);
}

const api = makeApi(() => readFile(fileURLToPath(wasmUrl)), readSource);
export const { init, convert, quantize, remap, version, memorySize } = api;
export { OmbretteError };
export default api;
