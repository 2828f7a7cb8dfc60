#!/usr/bin/env node
// The program's own command line, compiled to WebAssembly, on the files of
// this machine: the same options, messages, output names and statuses as
// the native ombrette.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);

// The native program is ended by SIGPIPE when the reader of its output
// goes away (`| head -c 100`), which a shell reports as 141. Node ignores
// SIGPIPE, so a write to a closed pipe ends the command with that status.
const fs = require('node:fs');
const writeSync = fs.writeSync;
fs.writeSync = function write(fd, ...rest) {
  try {
    return writeSync.call(this, fd, ...rest);
  } catch (error) {
    if (error.code === 'EPIPE' && fd === 1) process.exit(128 + 13);
    throw error;
  }
};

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
