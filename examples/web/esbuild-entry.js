// esbuild: its bundle has no import.meta.url, so the .wasm is imported as
// a file (--loader:.wasm=file) and the worker is an entry of its own
// (ombrette/worker), both handed to start.
import wasm from 'ombrette/ombrette.wasm';
import { start } from './main.js';

start({ wasm: new URL(wasm, document.baseURI), worker: new URL('./worker.js', document.baseURI) });
