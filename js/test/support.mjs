// What the package's tests share: the native build to compare with
// (OMBRETTE_NATIVE, its build folder), PngSuite (OMBRETTE_PNGSUITE, the
// folder; the tests on it skip when it is absent) and generated images.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

export const native = process.env.OMBRETTE_NATIVE;
if (!native || !existsSync(join(native, 'ombrette'))) {
  throw new Error('set OMBRETTE_NATIVE to the native build folder (with ombrette and tests/js-reference)');
}
export const nativeProgram = join(native, 'ombrette');
const reference = join(native, 'tests', 'js-reference');

// The project's copy of PngSuite (tests/data/pngsuite in the source tree).
export const pngsuite = process.env.OMBRETTE_PNGSUITE;
if (!pngsuite || !existsSync(join(pngsuite, 'basn6a08.png'))) {
  throw new Error(`set OMBRETTE_PNGSUITE to the PngSuite copy (tests/data/pngsuite); got ${pngsuite}`);
}

export function suiteFiles() {
  return readdirSync(pngsuite).filter((f) => f.endsWith('.png')).sort().map((f) => join(pngsuite, f));
}

export function scratch(prefix = 'ombrette-js-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

// A handful of the generated images: an RGBA sample, a photo-like RGB
// image, a translucent graphic, a flat graphic and the widest spread of
// colours.
export function generatedImages() {
  const dir = scratch('ombrette-js-images-');
  const make = (...args) => execFileSync(join(native, 'make-images'), args);
  make('sample', join(dir, 'sample.png'));
  make('photo', '300', '200', join(dir, 'photo.png'));
  make('graphic', '257', '129', join(dir, 'graphic.png'));
  make('flat', '200', '100', join(dir, 'flat.png'));
  make('spread', '200', '160', join(dir, 'spread.png'));
  return readdirSync(dir).sort().map((f) => join(dir, f));
}

// The native omb_convert_png of each file, into a new folder: the output's
// bytes under the file's name, or the status's name in <name>.status.
export function nativeConvert(files, { colors = 256, dither = true, seed = 0, level = 9 } = {}) {
  const dir = scratch('ombrette-js-native-');
  execFileSync(reference, ['convert', dir, String(colors), dither ? '1' : '0', String(seed), String(level), ...files]);
  return dir;
}

export function nativeImage(kind, rgbaFile, width, height, colorsOrPalette, dither, seed, out, best = false) {
  execFileSync(reference, [kind, rgbaFile, String(width), String(height), String(colorsOrPalette),
    dither ? '1' : '0', String(seed), out, best ? '1' : '0']);
}

function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; ++k) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  Buffer.from(data).copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// A PNG of 8-bit RGBA rows as given (each row's filter byte added).
export function pngOf(width, height, rows = Buffer.alloc(height * (width * 4 + 1))) {
  const head = Buffer.alloc(13);
  head.writeUInt32BE(width, 0);
  head.writeUInt32BE(height, 4);
  head[8] = 8;
  head[9] = 6;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', head),
    chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}
