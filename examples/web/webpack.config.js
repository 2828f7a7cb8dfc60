// webpack 5 needs nothing of its own: it copies the .wasm and bundles the
// worker from their new URL(..., import.meta.url).
import { fileURLToPath } from 'node:url';

export default {
  mode: 'production',
  entry: './index.js',
  output: { path: fileURLToPath(new URL('dist', import.meta.url)), filename: 'index.js' },
};
