#!/usr/bin/env node
// The program's own command line, compiled to WebAssembly, on the files of
// this machine: the same options, messages, output names and statuses as
// the native ombrette.
import { closeSync, openSync, readFileSync, readlinkSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

// A standard descriptor the caller closed, as the native program treats it.
// Node has opened it on /dev/null for reading and writing before any script
// runs (a shell's </dev/null or >/dev/null opens it one way only), which
// would let an image bound for a closed standard output vanish with status
// 0. It is opened again on /dev/null in the direction its stream does not
// use, under the same number, so that reading or writing it fails as on a
// closed descriptor: the native program's write error. Where /proc is not
// there to tell, nothing changes; a caller's own 1<>/dev/null looks the same
// and is taken for a closed descriptor.
function reopenClosedStandardDescriptors() {
  for (const fd of [0, 1, 2]) {
    let placeholder;
    try {
      const flags = /^flags:\s*([0-7]+)$/m.exec(readFileSync(`/proc/self/fdinfo/${fd}`, 'latin1'));
      placeholder = readlinkSync(`/proc/self/fd/${fd}`) === '/dev/null' && flags && (parseInt(flags[1], 8) & 3) === 2;
    } catch {
      return;
    }
    if (!placeholder) continue;
    closeSync(fd);
    // The lowest free number is fd itself, for those below it are open.
    const opened = openSync('/dev/null', fd === 0 ? 'w' : 'r');
    if (opened !== fd) closeSync(opened);
  }
}

reopenClosedStandardDescriptors();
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
  try {
    process.stderr.write(`ombrette: ${error && error.message ? error.message : error}\n`);
  } catch {
    // a closed standard error: the status says it
  }
  process.exitCode = 1;
});
