// The package in browsers, web workers and bundlers: the .wasm is found
// beside this file from import.meta.url (bundlers such as Vite copy it and
// rewrite the URL), and compiled while it streams in where the server
// gives it as application/wasm.
import { makeApi, OmbretteError } from './core.js';

const wasmUrl = new URL('../dist/ombrette.wasm', import.meta.url);

async function fetchModule() {
  const response = await fetch(wasmUrl);
  if (!response.ok) throw new OmbretteError('OMB_ERROR_IO', `ombrette: cannot fetch ${wasmUrl}: ${response.status}`);
  if (WebAssembly.compileStreaming && response.headers.get('content-type') === 'application/wasm') {
    return WebAssembly.compileStreaming(response);
  }
  return WebAssembly.compile(await response.arrayBuffer());
}

const api = makeApi(fetchModule);
export const { init, convert, quantize, remap, version, memorySize } = api;
export { OmbretteError };
export default api;
