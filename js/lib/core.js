// The package's calls on one instance of the WebAssembly module, loaded on
// the first call (or by init) and kept. Every call frees what it allocated
// in the module before it returns: WebAssembly memory grows but never
// shrinks, so a long-running process keeps the memory of its largest image.
import createOmbretteModule from '../dist/ombrette-module.js';

export class OmbretteError extends Error {
  constructor(status, message, detail = '') {
    super(detail ? `${message} ${detail}` : message);
    this.name = 'OmbretteError';
    // The library's status name, such as "OMB_ERROR_PNG".
    this.status = status;
    // libpng's own message, when it gave one.
    this.detail = detail;
  }
}

const DEFAULT_MAX_PIXELS = 2 ** 28;
const MAX_SEED = 2 ** 32 - 1;

function argumentError(message) {
  return new OmbretteError('OMB_ERROR_ARGUMENT', `ombrette: ${message}`);
}

function describe(value) {
  if (typeof value === 'string') return JSON.stringify(value);
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  if (typeof value === 'object') return `an object (${value.constructor?.name ?? 'Object'})`;
  return String(value);
}

function integerIn(name, value, low, high) {
  if (typeof value !== 'number' || !Number.isInteger(value) || value < low || value > high) {
    throw argumentError(`${name} must be an integer from ${low} to ${high}; got ${describe(value)}`);
  }
  return value;
}

const KNOWN = new Set(['colors', 'colours', 'dither', 'seed', 'maxPixels', 'compressionLevel', 'best']);

// The options of a call with the library's defaults, each checked.
function readOptions(options) {
  if (options === undefined || options === null) options = {};
  if (typeof options !== 'object' || Array.isArray(options)) {
    throw argumentError(`options must be an object; got ${describe(options)}`);
  }
  for (const key of Object.keys(options)) {
    if (!KNOWN.has(key)) {
      throw argumentError(`unknown option ${JSON.stringify(key)}; the options are ${[...KNOWN].join(', ')}`);
    }
  }
  const o = { colors: 256, dither: true, seed: 0, maxPixels: DEFAULT_MAX_PIXELS, compressionLevel: 9, best: false };
  if (options.colors !== undefined && options.colours !== undefined && options.colors !== options.colours) {
    throw argumentError(`colors and colours differ (${describe(options.colors)} and ${describe(options.colours)}); give one`);
  }
  const colors = options.colors ?? options.colours;
  if (colors !== undefined) o.colors = integerIn(options.colors !== undefined ? 'colors' : 'colours', colors, 2, 256);
  if (options.dither !== undefined) {
    if (typeof options.dither !== 'boolean') {
      throw argumentError(`dither must be true or false; got ${describe(options.dither)}`);
    }
    o.dither = options.dither;
  }
  if (options.best !== undefined) {
    if (typeof options.best !== 'boolean') {
      throw argumentError(`best must be true or false; got ${describe(options.best)}`);
    }
    o.best = options.best;
  }
  if (options.seed !== undefined) o.seed = integerIn('seed', options.seed, 0, MAX_SEED);
  if (options.maxPixels !== undefined) {
    o.maxPixels = integerIn('maxPixels', options.maxPixels, 0, Number.MAX_SAFE_INTEGER);
  }
  if (options.compressionLevel !== undefined) {
    o.compressionLevel = integerIn('compressionLevel', options.compressionLevel, 1, 9);
  }
  return o;
}

function bytesOf(name, value) {
  if (value instanceof Uint8Array || value instanceof Uint8ClampedArray) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  throw argumentError(`${name} must be a Uint8Array, a Buffer or an ArrayBuffer; got ${describe(value)}`);
}

function readImage(image) {
  if (image === null || typeof image !== 'object') {
    throw argumentError(`image must be {data, width, height}, as ImageData; got ${describe(image)}`);
  }
  const width = integerIn('image.width', image.width, 1, 2 ** 32 - 1);
  const height = integerIn('image.height', image.height, 1, 2 ** 32 - 1);
  const data = bytesOf('image.data', image.data);
  if (data.length !== width * height * 4) {
    throw argumentError(`image.data must hold width * height * 4 = ${width * height * 4} bytes; got ${data.length}`);
  }
  return { data, width, height };
}

// Loading: `source` is a compiled WebAssembly.Module, the .wasm's bytes,
// a promise of either, or a function that gives one (the default loaders).
let instance = null;

function load(source) {
  if (instance === null) {
    instance = (async () => {
      let found = typeof source === 'function' ? await source() : await source;
      if (!(found instanceof WebAssembly.Module)) found = await WebAssembly.compile(bytesOf('the module', found));
      return createOmbretteModule({
        instantiateWasm(imports, receive) {
          WebAssembly.instantiate(found, imports).then((made) => receive(made, found));
          return {};
        },
      });
    })();
    // A failed load may be tried again.
    instance.catch(() => {
      instance = null;
    });
  }
  return instance;
}

function statusError(m, status) {
  const name = m.UTF8ToString(m._ombjs_status_name(status));
  const text = m.UTF8ToString(m._ombjs_status_string(status));
  const detail = m.UTF8ToString(m._ombjs_libpng_message());
  return new OmbretteError(name, `ombrette: ${text}`, detail);
}

function allocate(m, size) {
  const at = m._malloc(Math.max(size, 1)) >>> 0;
  if (at === 0) throw new OmbretteError('OMB_ERROR_MEMORY', `ombrette: out of memory for ${size} bytes`);
  return at;
}

function copyIn(m, bytes) {
  const at = allocate(m, bytes.length);
  m.HEAPU8.set(bytes, at);
  return at;
}

function takeImage(m, image, width, height) {
  const entries = m._ombjs_image_field(image, 0);
  const palettePtr = m._ombjs_image_palette(image) >>> 0;
  const indicesPtr = m._ombjs_image_indices(image) >>> 0;
  return {
    width,
    height,
    palette: m.HEAPU8.slice(palettePtr, palettePtr + 4 * entries),
    transCount: m._ombjs_image_field(image, 1),
    bitDepth: m._ombjs_image_field(image, 2),
    indices: m.HEAPU8.slice(indicesPtr, indicesPtr + width * height),
  };
}

// The API of one entry point, whose loader finds the .wasm its own way:
// `defaultSource` when init is given nothing, `fromSource` for what init is
// given.
export function makeApi(defaultSource, fromSource = fetchSource) {
  const api = {
    // Loads the module from `source` (a WebAssembly.Module, the .wasm's
    // bytes, or a URL of it) instead of the default place; the first load
    // is kept, so call it before anything else.
    async init(source) {
      await load(source === undefined ? defaultSource : () => fromSource(source));
    },

    async convert(png, options) {
      const bytes = bytesOf('png', png);
      const o = readOptions(options);
      const m = await load(defaultSource);
      const input = copyIn(m, bytes);
      let slots = 0;
      try {
        slots = allocate(m, 8);
        const status = m._ombjs_convert(input, bytes.length, o.colors, o.dither ? 1 : 0, o.seed, o.maxPixels,
          o.compressionLevel, slots, slots + 4, o.best ? 1 : 0);
        if (status !== 0) throw statusError(m, status);
        const out = m.HEAPU32[slots >>> 2] >>> 0;
        const size = m.HEAPU32[(slots + 4) >>> 2] >>> 0;
        const result = m.HEAPU8.slice(out, out + size);
        m._ombjs_free(out);
        return result;
      } finally {
        if (slots) m._free(slots);
        m._free(input);
      }
    },

    async quantize(image, options) {
      const { data, width, height } = readImage(image);
      const o = readOptions(options);
      const m = await load(defaultSource);
      return withImage(m, data, width, height, (pixels, slot) =>
        m._ombjs_quantize(pixels, width, height, o.colors, o.dither ? 1 : 0, o.seed, slot, o.best ? 1 : 0));
    },

    async remap(image, palette, options) {
      const { data, width, height } = readImage(image);
      const entries = bytesOf('palette', palette);
      if (entries.length < 4 || entries.length > 1024 || entries.length % 4 !== 0) {
        throw argumentError(`palette must hold 1 to 256 entries of 4 bytes (red, green, blue, alpha); got ${entries.length} bytes`);
      }
      const o = readOptions(options);
      const m = await load(defaultSource);
      const table = copyIn(m, entries);
      try {
        return withImage(m, data, width, height, (pixels, slot) =>
          m._ombjs_remap(pixels, width, height, table, entries.length / 4, o.dither ? 1 : 0, o.seed, slot,
            o.best ? 1 : 0));
      } finally {
        m._free(table);
      }
    },

    // The library's version, such as "2.1.0".
    async version() {
      const m = await load(defaultSource);
      return m.UTF8ToString(m._ombjs_version());
    },

    // The bytes of the module's memory now: it grows with the largest image
    // and never shrinks.
    async memorySize() {
      const m = await load(defaultSource);
      return m.HEAPU8.buffer.byteLength;
    },
  };
  return api;
}

function withImage(m, data, width, height, call) {
  const pixels = copyIn(m, data);
  let slot = 0;
  try {
    slot = allocate(m, 4);
    const status = call(pixels, slot);
    if (status !== 0) throw statusError(m, status);
    const image = m.HEAPU32[slot >>> 2] >>> 0;
    try {
      return takeImage(m, image, width, height);
    } finally {
      m._ombjs_image_free(image);
    }
  } finally {
    if (slot) m._free(slot);
    m._free(pixels);
  }
}

// What init accepts: a module, bytes, or a URL (a string or URL object) to
// fetch them from.
export async function fetchSource(source) {
  if (source instanceof WebAssembly.Module) return source;
  if (typeof source === 'string' || source instanceof URL) {
    const response = await fetch(source);
    if (!response.ok) throw new OmbretteError('OMB_ERROR_IO', `ombrette: cannot fetch ${source}: ${response.status}`);
    return new Uint8Array(await response.arrayBuffer());
  }
  return bytesOf('the module', source);
}
