// Rollup: the config copies the .wasm beside the bundle and makes the
// worker an entry of its own.
import { start } from './main.js';

start({ wasm: new URL('./ombrette.wasm', import.meta.url), worker: new URL('./worker.js', import.meta.url) });
