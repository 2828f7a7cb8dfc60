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

const MAX_SEED = 2 ** 32 - 1;

function argumentError(message) {
  return new OmbretteError('OMB_ERROR_ARGUMENT', `ombrette: ${message}`);
}

function describe(value) {
  if (typeof value === 'string') return JSON.stringify(value);
  if (value === null) return 'null';
  if (typeof value === 'bigint') return `${value}n (a BigInt; give a Number)`;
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

// The options each call uses: any other is refused by name.
const USED = {
  convert: ['colors', 'colours', 'dither', 'seed', 'maxPixels', 'compressionLevel', 'best'],
  quantize: ['colors', 'colours', 'dither', 'seed', 'best'],
  remap: ['dither', 'seed', 'best'],
  encode: ['compressionLevel'],
};
const ALL_OPTIONS = USED.convert;

// The options of a call, each checked. An option not given (undefined or
// null) is -1, which the module replaces with the library's default.
export function readOptions(call, options) {
  if (options === undefined || options === null) options = {};
  if (typeof options !== 'object' || Array.isArray(options)) {
    throw argumentError(`options must be an object; got ${describe(options)}`);
  }
  const used = USED[call];
  for (const key of Object.keys(options)) {
    if (used.includes(key)) continue;
    if (ALL_OPTIONS.includes(key)) {
      if (options[key] === undefined || options[key] === null) continue;
      throw argumentError(`${call} does not use the option ${key}; its options are ${used.join(', ')}`);
    }
    throw argumentError(`unknown option ${JSON.stringify(key)}; the options of ${call} are ${used.join(', ')}`);
  }
  const given = (key) => options[key] !== undefined && options[key] !== null;
  const o = { colors: -1, dither: -1, seed: -1, maxPixels: -1, compressionLevel: -1, best: -1 };
  if (given('colors') && given('colours') && options.colors !== options.colours) {
    throw argumentError(`colors and colours differ (${describe(options.colors)} and ${describe(options.colours)}); give one`);
  }
  if (given('colors')) o.colors = integerIn('colors', options.colors, 2, 256);
  else if (given('colours')) o.colors = integerIn('colours', options.colours, 2, 256);
  if (given('dither')) {
    if (typeof options.dither !== 'boolean') {
      throw argumentError(`dither must be true or false; got ${describe(options.dither)}`);
    }
    o.dither = options.dither ? 1 : 0;
  }
  if (given('best')) {
    if (typeof options.best !== 'boolean') {
      throw argumentError(`best must be true or false; got ${describe(options.best)}`);
    }
    o.best = options.best ? 1 : 0;
  }
  if (given('seed')) o.seed = integerIn('seed', options.seed, 0, MAX_SEED);
  if (given('maxPixels')) o.maxPixels = integerIn('maxPixels', options.maxPixels, 0, Number.MAX_SAFE_INTEGER);
  if (given('compressionLevel')) o.compressionLevel = integerIn('compressionLevel', options.compressionLevel, 1, 9);
  return o;
}

// The bytes a call left in the module's heap, whose pointer and size are
// in the two slots at `slots`: copied out, and the module's block freed.
function takeBytes(m, slots) {
  const out = m.HEAPU32[slots >>> 2] >>> 0;
  const size = m.HEAPU32[(slots + 4) >>> 2] >>> 0;
  const result = m.HEAPU8.slice(out, out + size);
  m._ombjs_free(out);
  return result;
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

// A Blob (a File too) is read for its bytes; anything else as bytesOf.
async function bytesIn(name, value) {
  if (typeof Blob !== 'undefined' && value instanceof Blob) return new Uint8Array(await value.arrayBuffer());
  return bytesOf(name, value);
}

// Why a load failed, as an OmbretteError naming where the module came from.
export function loadError(where, why, cause) {
  const error = new OmbretteError('OMB_ERROR_IO', `ombrette: cannot load the WebAssembly module from ${where}: ${why}`);
  if (cause !== undefined) error.cause = cause;
  return error;
}

// The bytes of a .wasm, or a message saying what they are instead.
export function compileBytes(bytes, where) {
  const head = bytes.subarray(0, 64);
  if (bytes.length === 0) return Promise.reject(loadError(where, 'it is empty'));
  if (/^\s*</.test(new TextDecoder('latin1').decode(head))) {
    return Promise.reject(loadError(where, 'got HTML, not a .wasm (a server\'s page for a missing file?)'));
  }
  return WebAssembly.compile(bytes).catch((error) => {
    throw loadError(where, `not a WebAssembly module (${error.message})`, error);
  });
}

// What a module says it is: the library's module of this package carries
// a custom section "ombrette" holding "library <version>". Anything else
// (another .wasm, the command line's module) is refused before it runs.
function checkModule(module, where) {
  const [mark] = WebAssembly.Module.customSections(module, 'ombrette');
  const said = mark ? new TextDecoder().decode(mark) : '';
  if (!said.startsWith('library ')) {
    throw loadError(where, said ? `it is ombrette's ${said}, not the library's module`
      : 'it is not ombrette\'s module (it has no "ombrette" section)');
  }
  return said.slice('library '.length);
}

// The one instance: `source` is what init was given (undefined for the
// default place), `module` the compiled WebAssembly.Module once it is known
// (for the workers of a pool), `ready` the promise of the instance.
let loaded = null;

function describeSource(source) {
  if (typeof source === 'string') return source;
  if (source instanceof URL) return source.href;
  if (source instanceof WebAssembly.Module) return 'the WebAssembly.Module given';
  return 'the bytes given';
}

function sameSource(a, b) {
  if (a === b) return true;
  const text = (s) => (typeof s === 'string' ? s : s instanceof URL ? s.href : null);
  return text(a) !== null && text(a) === text(b);
}

// Loads the module once. `find` gives a WebAssembly.Module, or bytes, or a
// promise of either; `where` names it in messages. Every failure rejects
// with an OmbretteError and lets a later call try again.
function load(source, find, where) {
  if (loaded !== null) {
    if (source !== undefined && !sameSource(source, loaded.source)) {
      return Promise.reject(new OmbretteError('OMB_ERROR_ARGUMENT',
        `ombrette: the module is already loaded from ${loaded.where}; init(source) must come before any other call`));
    }
    return loaded.ready;
  }
  const entry = { source, where, module: null, ready: null };
  entry.ready = (async () => {
    let found;
    try {
      found = await find();
    } catch (error) {
      if (error instanceof OmbretteError) throw error;
      throw loadError(where, error.message, error);
    }
    if (!(found instanceof WebAssembly.Module)) found = await compileBytes(bytesOf('the module', found), where);
    const version = checkModule(found, where);
    entry.module = found;
    return new Promise((resolve, reject) => {
      createOmbretteModule({
        // The module is handed over below; naming its file keeps the
        // factory from making a URL of import.meta.url, which a bundle may
        // not have.
        locateFile: (file) => file,
        instantiateWasm(imports, receive) {
          WebAssembly.instantiate(found, imports).then((made) => receive(made, found))
            .catch((error) => reject(loadError(where, `it is the module of ombrette ${version}, which does not fit this package's code (a copy left from another build?): ${error.message}`, error)));
          return {};
        },
        onAbort(what) {
          reject(loadError(where, `the module stopped (${what})`));
        },
      }).then(resolve, reject);
    });
  })();
  loaded = entry;
  // A failed load may be tried again.
  entry.ready.catch(() => {
    if (loaded === entry) loaded = null;
  });
  return entry.ready;
}

// The compiled module once loaded, or null (for the workers of a pool).
export function loadedModule() {
  return loaded?.module ?? null;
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

const encoder = new TextEncoder();

// The library's defaults (omb_options_init) and the names of its statuses,
// read from the module once it is loaded.
function factsOf(m) {
  if (!m.ombretteFacts) {
    const statuses = [];
    for (let status = 0; ; ++status) {
      const name = m.UTF8ToString(m._ombjs_status_name(status));
      if (name === 'OMB_ERROR_UNKNOWN') break;
      statuses.push(name);
    }
    m.ombretteFacts = Object.freeze({
      version: m.UTF8ToString(m._ombjs_version()),
      defaults: Object.freeze({
        colors: m._ombjs_default(0), dither: m._ombjs_default(1) !== 0, seed: m._ombjs_default(2),
        maxPixels: m._ombjs_default(3), compressionLevel: m._ombjs_default(4),
      }),
      statuses: Object.freeze(statuses),
    });
  }
  return m.ombretteFacts;
}

// The API of one entry point, whose loader finds the .wasm its own way:
// `defaultSource()` when init is given nothing, `fromSource(source)` for
// what init is given.
export function makeApi(defaultSource, fromSource = fetchSource) {
  let instance = null;  // the module once loaded, for the calls that answer at once
  const ready = (source) => {
    const promise = source === undefined
      ? load(undefined, defaultSource, 'the package (dist/ombrette.wasm)')
      : load(source, () => fromSource(source), describeSource(source));
    return promise.then((m) => { instance = m; return m; });
  };
  const module = () => (instance !== null ? Promise.resolve(instance) : ready(undefined));
  const api = {
    // Loads the module from `source` (a WebAssembly.Module, the .wasm's
    // bytes, or a URL of it) instead of the default place. The module is
    // loaded once: init(source) after another load rejects.
    async init(source) {
      await ready(source);
    },

    async convert(png, options) {
      const o = readOptions('convert', options);
      const bytes = await bytesIn('png', png);
      const m = await module();
      const input = copyIn(m, bytes);
      let slots = 0;
      try {
        slots = allocate(m, 8);
        const status = m._ombjs_convert(input, bytes.length, o.colors, o.dither, o.seed, o.maxPixels,
          o.compressionLevel, slots, slots + 4, o.best);
        if (status !== 0) throw statusError(m, status);
        return takeBytes(m, slots);
      } finally {
        if (slots) m._free(slots);
        m._free(input);
      }
    },

    async quantize(image, options) {
      const o = readOptions('quantize', options);
      const { data, width, height } = readImage(image);
      const m = await module();
      return withImage(m, data, width, height, (pixels, slot) =>
        m._ombjs_quantize(pixels, width, height, o.colors, o.dither, o.seed, slot, o.best));
    },

    async remap(image, palette, options) {
      const o = readOptions('remap', options);
      const { data, width, height } = readImage(image);
      const entries = bytesOf('palette', palette);
      if (entries.length < 4 || entries.length > 1024 || entries.length % 4 !== 0) {
        throw argumentError(`palette must hold 1 to 256 entries of 4 bytes (red, green, blue, alpha); got ${entries.length} bytes`);
      }
      const m = await module();
      const table = copyIn(m, entries);
      try {
        return withImage(m, data, width, height, (pixels, slot) =>
          m._ombjs_remap(pixels, width, height, table, entries.length / 4, o.dither, o.seed, slot, o.best));
      } finally {
        m._free(table);
      }
    },

    // The palette PNG of a result of quantize or remap, as ombrette writes
    // it (omb_encode_png): for the pixels of a PNG with no chunk to carry
    // over, the bytes of convert.
    async encode(image, options) {
      const o = readOptions('encode', options);
      if (image === null || typeof image !== 'object') {
        throw argumentError(`image must be a result of quantize or remap; got ${describe(image)}`);
      }
      const width = integerIn('image.width', image.width, 1, 2 ** 32 - 1);
      const height = integerIn('image.height', image.height, 1, 2 ** 32 - 1);
      const palette = bytesOf('image.palette', image.palette);
      const indices = bytesOf('image.indices', image.indices);
      if (palette.length < 4 || palette.length > 1024 || palette.length % 4 !== 0) {
        throw argumentError(`image.palette must hold 1 to 256 entries of 4 bytes; got ${palette.length} bytes`);
      }
      if (indices.length !== width * height) {
        throw argumentError(`image.indices must hold width * height = ${width * height} bytes; got ${indices.length}`);
      }
      const transCount = integerIn('image.transCount', image.transCount, 0, palette.length / 4);
      const bitDepth = integerIn('image.bitDepth', image.bitDepth, 1, 8);
      const m = await module();
      const table = copyIn(m, palette);
      const pixels = copyIn(m, indices);
      let slots = 0;
      try {
        slots = allocate(m, 8);
        const status = m._ombjs_encode(table, palette.length / 4, transCount, bitDepth, pixels, width, height,
          o.compressionLevel, slots, slots + 4);
        if (status !== 0) throw statusError(m, status);
        return takeBytes(m, slots);
      } finally {
        if (slots) m._free(slots);
        m._free(pixels);
        m._free(table);
      }
    },

    // The name the program gives the output of `name` (omb_output_name):
    // "a.png" gives "a-fs8.png" with diffusion, "a-or8.png" without.
    async outputName(name, { dither } = {}) {
      if (typeof name !== 'string') throw argumentError(`name must be a string; got ${describe(name)}`);
      if (dither !== undefined && dither !== null && typeof dither !== 'boolean') {
        throw argumentError(`dither must be true or false; got ${describe(dither)}`);
      }
      const m = await module();
      const text = copyIn(m, encoder.encode(`${name}\0`));
      try {
        const d = dither ?? factsOf(m).defaults.dither;
        const output = m.UTF8ToString(m._ombjs_output_name(text, d ? 1 : 0));
        // The program would cut the name, and two inputs could share the output.
        if (output === '') throw argumentError(`name is too long for an output name of its own (the program would cut it): ${name}`);
        return output;
      } finally {
        m._free(text);
      }
    },

    // The library's version, such as "2.1.0".
    async version() {
      return factsOf(await module()).version;
    },

    // The version at once, once the module is loaded (by init or any call);
    // before that, an OmbretteError.
    versionSync() {
      if (instance === null) {
        throw new OmbretteError('OMB_ERROR_ARGUMENT', 'ombrette: the module is not loaded yet: await init() first');
      }
      return factsOf(instance).version;
    },

    // The library's defaults of the options and the names of its statuses,
    // from the module.
    async defaults() {
      return factsOf(await module()).defaults;
    },
    async statuses() {
      return factsOf(await module()).statuses;
    },

    // The bytes of the module's memory now: it grows with the largest image
    // and never shrinks.
    async memorySize() {
      const m = await module();
      return m.HEAPU8.buffer.byteLength;
    },
  };
  // For a pool: the compiled module its workers start from.
  Object.defineProperty(api, 'loadedModule', { value: loadedModule, enumerable: false });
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

// The module fetched from a URL: compiled while it streams in where the
// server says application/wasm; a page of HTML in its place (a development
// server's answer for a missing file) is named as such.
export async function fetchWasm(url) {
  const where = String(url);
  const response = await fetch(url);
  if (!response.ok) throw loadError(where, `the server answered ${response.status} ${response.statusText}`.trim());
  const type = response.headers.get('content-type') ?? '';
  if (/^text\/html/i.test(type)) throw loadError(where, `got HTML (${type}), not a .wasm: is the file where the server looks?`);
  if (WebAssembly.compileStreaming && /^application\/wasm/i.test(type)) {
    return WebAssembly.compileStreaming(response).catch((error) => {
      throw loadError(where, `not a WebAssembly module (${error.message})`, error);
    });
  }
  return compileBytes(new Uint8Array(await response.arrayBuffer()), where);
}

// What init accepts: a module, bytes, a Blob, or a URL (a string or URL
// object) to fetch them from.
export async function fetchSource(source) {
  if (source instanceof WebAssembly.Module) return source;
  if (typeof source === 'string' || source instanceof URL) return fetchWasm(source);
  return bytesIn('the module', source);
}
