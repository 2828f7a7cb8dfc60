// Rollup with @rollup/plugin-node-resolve (the browser's entry of the
// package); the .wasm is copied beside the bundle.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { nodeResolve } from '@rollup/plugin-node-resolve';

const wasm = fileURLToPath(import.meta.resolve('ombrette/ombrette.wasm'));

export default {
  input: { 'rollup-entry': 'rollup-entry.js', worker: 'ombrette/worker' },
  output: { dir: 'dist', format: 'es' },
  plugins: [
    nodeResolve({ browser: true }),
    {
      name: 'ombrette-wasm',
      generateBundle() {
        this.emitFile({ type: 'asset', fileName: 'ombrette.wasm', source: readFileSync(wasm) });
      },
    },
  ],
};
