// The package on Node: the .wasm is read from the disk beside this file
// (never fetched), and init also takes a path or a file: URL.
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { makeApi, setSourceReader, OmbretteError } from './core.js';

const wasmUrl = new URL('../dist/ombrette.wasm', import.meta.url);

setSourceReader(async (source) => {
  if (source instanceof URL && source.protocol === 'file:') return readFile(fileURLToPath(source));
  if (typeof source === 'string' && !/^[a-z][a-z0-9+.-]*:/i.test(source)) return readFile(source);
  if (typeof source === 'string' && source.startsWith('file:')) return readFile(fileURLToPath(source));
  return undefined;
});

const api = makeApi(() => readFile(fileURLToPath(wasmUrl)));
export const { init, convert, quantize, remap, version, memorySize } = api;
export { OmbretteError };
export default api;
