/** The options of a call; each is checked, null is not given, and an unknown one is refused. */
export interface Options {
  /** The palette's most entries, 2 to 256; default 256. */
  colors?: number | null;
  /** The same as colors (both may be given only when they are equal). */
  colours?: number | null;
  /** Floyd-Steinberg error diffusion (default true); false maps each pixel to its nearest entry. */
  dither?: boolean | null;
  /** The start of the diffusion's random errors, 0 to 2^32 - 1; default 0. */
  seed?: number | null;
  /** convert refuses a PNG of more pixels than this (OMB_ERROR_LIMIT); 0: no limit; default 2^28. */
  maxPixels?: number | null;
  /** The zlib level of the PNG written, 1 (fastest) to 9 (smallest, the default). */
  compressionLevel?: number | null;
  /**
   * The best-quality mode, as the program's -best (default false: the classic mode): a palette refined
   * at full precision in a space of how colours look over black and over white, each pixel mapped there,
   * and a diffusion without a random start (seed is not used). remap keeps the palette given and maps
   * with the mode's distance. Slower.
   */
  best?: boolean | null;
}

/** Pixels as a canvas's ImageData holds them: red, green, blue, alpha, rows top to bottom. */
export interface Image {
  data: Uint8Array | Uint8ClampedArray;
  width: number;
  height: number;
}

export interface PaletteImage {
  width: number;
  height: number;
  /** Red, green, blue and alpha of each entry: 4 bytes an entry. */
  palette: Uint8Array;
  /**
   * One more than the last entry whose alpha is below 255 (0 when all are
   * opaque). quantize puts those entries first, so they are 0 .. transCount - 1;
   * remap keeps the palette's order, so entries below transCount may be opaque.
   */
  transCount: number;
  /** 1, 2, 4 or 8: what ombrette writes for this palette. */
  bitDepth: 1 | 2 | 4 | 8;
  /** width * height palette indices, rows top to bottom. */
  indices: Uint8Array;
}

/** The library's status names of a failure (the test checks them against <ombrette.h>). */
export type Status =
  | 'OMB_ERROR_ARGUMENT'
  | 'OMB_ERROR_MEMORY'
  | 'OMB_ERROR_NOT_PNG'
  | 'OMB_ERROR_PNG'
  | 'OMB_ERROR_LIMIT'
  | 'OMB_ERROR_IO'
  | 'OMB_ERROR_EXISTS';

/** What the pool's calls take beside a call's options. */
export interface PoolCallOptions {
  /** Cancels the call: taken out of the queue, or its worker ended and replaced. */
  signal?: AbortSignal | null;
  /** Hands over the input's own buffer instead of a copy (it is empty afterwards). */
  transfer?: boolean | null;
}

/** Options that quantize uses. */
export type QuantizeOptions = Pick<Options, 'colors' | 'colours' | 'dither' | 'seed' | 'best'>;
/** Options that remap uses. */
export type RemapOptions = Pick<Options, 'dither' | 'seed' | 'best'>;

/** Bytes as the calls take them. */
export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView | Blob;

export interface Pool {
  readonly workers: number;
  convert(png: Bytes, options?: Options & PoolCallOptions): Promise<Uint8Array>;
  quantize(image: Image, options?: QuantizeOptions & PoolCallOptions): Promise<PaletteImage>;
  remap(image: Image, palette: Uint8Array, options?: RemapOptions & PoolCallOptions): Promise<PaletteImage>;
  encode(image: PaletteImage, options?: Pick<Options, 'compressionLevel'> & PoolCallOptions): Promise<Uint8Array>;
  outputName(name: string, options?: { dither?: boolean | null }): Promise<string>;
  version(): Promise<string>;
  defaults(): ReturnType<typeof defaults>;
  statuses(): ReturnType<typeof statuses>;
  /** Ends every worker, giving their memory back; calls not finished reject. */
  close(): Promise<void>;
}

export interface PoolOptions {
  /** How many workers at most; default one per processor. */
  workers?: number;
  /** The compiled module the workers start from; default the one init loaded, if any. */
  module?: WebAssembly.Module;
  /** Browsers: the URL of ombrette/worker, for bundles that do not find it. */
  workerUrl?: URL | string;
}

export class OmbretteError extends Error {
  readonly name: 'OmbretteError';
  /** The library's status name, such as "OMB_ERROR_PNG". */
  readonly status: Status;
  /** libpng's own message, when it gave one; otherwise "". */
  readonly detail: string;
}

/** Where the .wasm comes from when it is not beside the package's files. */
export type ModuleSource = WebAssembly.Module | ArrayBuffer | ArrayBufferView | Blob | URL | string;

/**
 * Loads the WebAssembly module from `source` instead of its default place
 * (beside the package's files). The first load is kept: call it before any
 * other call. A string or URL is fetched (on Node, a path or file: URL is read).
 */
export function init(source?: ModuleSource): Promise<void>;
/** The bytes of a palette PNG for any PNG, as ombrette writes it. */
export function convert(png: Bytes, options?: Options): Promise<Uint8Array>;
/** A palette for the pixels and the pixels mapped to it. */
export function quantize(image: Image, options?: QuantizeOptions): Promise<PaletteImage>;
/** The pixels mapped to the given palette (4 bytes an entry, 1 to 256 entries), kept as given. */
export function remap(image: Image, palette: Uint8Array, options?: RemapOptions): Promise<PaletteImage>;
/** The palette PNG of a result of quantize or remap, as ombrette writes it (omb_encode_png). */
export function encode(image: PaletteImage, options?: Pick<Options, 'compressionLevel'>): Promise<Uint8Array>;
/** Workers with calls of their own, off the calling thread. */
export function createPool(options?: PoolOptions): Pool;
/** The name the program gives the output of `name` (omb_output_name); rejects with OMB_ERROR_ARGUMENT a name longer than 1015 characters, which the program would cut. */
export function outputName(name: string, options?: { dither?: boolean | null }): Promise<string>;
/** The library's version, such as "2.1.0". */
export function version(): Promise<string>;
/** The version at once; throws an OmbretteError before the module is loaded. */
export function versionSync(): string;
/** The defaults of the options, from the library. */
export function defaults(): Promise<Readonly<{
  colors: number; dither: boolean; seed: number; maxPixels: number; compressionLevel: number;
}>>;
/** The library's status names, from the library, OMB_OK first. */
export function statuses(): Promise<readonly ('OMB_OK' | Status)[]>;
/** The bytes of the module's memory: it grows with the largest image and never shrinks. */
export function memorySize(): Promise<number>;

declare const ombrette: {
  init: typeof init;
  convert: typeof convert;
  quantize: typeof quantize;
  remap: typeof remap;
  encode: typeof encode;
  createPool: typeof createPool;
  outputName: typeof outputName;
  version: typeof version;
  versionSync: typeof versionSync;
  defaults: typeof defaults;
  statuses: typeof statuses;
  memorySize: typeof memorySize;
};
export default ombrette;
