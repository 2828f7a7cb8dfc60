#!/usr/bin/env node
// The program's own command line, compiled to WebAssembly, on the files of
// this machine: the same options, messages, output names and statuses as
// the native ombrette.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const createOmbretteCli = require('../dist/ombrette-cli.cjs');
const wasm = readFileSync(fileURLToPath(new URL('../dist/ombrette-cli.wasm', import.meta.url)));

createOmbretteCli({
  wasmBinary: wasm,
  arguments: process.argv.slice(2),
  thisProgram: 'ombrette',
}).catch((error) => {
  process.stderr.write(`ombrette: ${error && error.message ? error.message : error}\n`);
  process.exitCode = 1;
});
