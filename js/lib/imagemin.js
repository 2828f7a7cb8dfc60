// An imagemin plugin: plugin(options) gives async (buffer) => buffer.
// A PNG comes back as ombrette's palette PNG, unless that is not smaller,
// when the input comes back; anything that is not a PNG passes through.
// The options are checked when the plugin is made.
import { readOptions } from './core.js';
import { convert } from './node.js';

const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

function isPng(bytes) {
  return bytes.length >= 8 && SIGNATURE.every((b, i) => bytes[i] === b);
}

export default function ombrettePlugin(options = {}) {
  readOptions('convert', options);
  return async (input) => {
    if (!(input instanceof Uint8Array)) {
      throw new TypeError(`Expected a Buffer or Uint8Array, got ${input === null ? 'null' : typeof input}`);
    }
    if (!isPng(input)) return input;
    let output;
    try {
      output = await convert(input, options);
    } catch (error) {
      // Which plugin of the chain failed, and libpng's reason.
      error.message = `ombrette/imagemin: ${error.message}`;
      throw error;
    }
    if (output.length >= input.length) return input;
    return Buffer.isBuffer(input) ? Buffer.from(output.buffer, output.byteOffset, output.length) : output;
  };
}

// require('ombrette/imagemin') gives the plugin itself, as the ES import's
// default does.
export { ombrettePlugin as 'module.exports' };
