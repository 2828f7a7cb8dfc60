/** The options of a call; each is checked, and an unknown one is refused. */
export interface Options {
  /** The palette's most entries, 2 to 256; default 256. */
  colors?: number;
  /** The same as colors (both may be given only when they are equal). */
  colours?: number;
  /** Floyd-Steinberg error diffusion (default true); false maps each pixel to its nearest entry. */
  dither?: boolean;
  /** The start of the diffusion's random errors, 0 to 2^32 - 1; default 0. */
  seed?: number;
  /** convert refuses a PNG of more pixels than this (OMB_ERROR_LIMIT); 0: no limit; default 2^28. */
  maxPixels?: number;
  /** The zlib level of the PNG written, 1 (fastest) to 9 (smallest, the default). */
  compressionLevel?: number;
  /**
   * The best-quality mode, as the program's -best (default false: the classic mode): a palette refined
   * at full precision in a space of how colours look over black and over white, each pixel mapped there,
   * and a diffusion without a random start (seed is not used). remap keeps the palette given and maps
   * with the mode's distance. Slower.
   */
  best?: boolean;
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
  /** Entries 0 .. transCount - 1 are those whose alpha is below 255. */
  transCount: number;
  /** 1, 2, 4 or 8: what ombrette writes for this palette. */
  bitDepth: 1 | 2 | 4 | 8;
  /** width * height palette indices, rows top to bottom. */
  indices: Uint8Array;
}

/** The library's status names. */
export type Status =
  | 'OMB_ERROR_ARGUMENT'
  | 'OMB_ERROR_MEMORY'
  | 'OMB_ERROR_NOT_PNG'
  | 'OMB_ERROR_PNG'
  | 'OMB_ERROR_LIMIT'
  | 'OMB_ERROR_IO';

export class OmbretteError extends Error {
  readonly name: 'OmbretteError';
  /** The library's status name, such as "OMB_ERROR_PNG". */
  readonly status: Status;
  /** libpng's own message, when it gave one; otherwise "". */
  readonly detail: string;
}

/** Where the .wasm comes from when it is not beside the package's files. */
export type ModuleSource = WebAssembly.Module | ArrayBuffer | ArrayBufferView | URL | string;

/**
 * Loads the WebAssembly module from `source` instead of its default place
 * (beside the package's files). The first load is kept: call it before any
 * other call. A string or URL is fetched (on Node, a path or file: URL is read).
 */
export function init(source?: ModuleSource): Promise<void>;
/** The bytes of a palette PNG for any PNG, as ombrette writes it. */
export function convert(png: Uint8Array | ArrayBuffer | ArrayBufferView, options?: Options): Promise<Uint8Array>;
/** A palette for the pixels and the pixels mapped to it. */
export function quantize(image: Image, options?: Options): Promise<PaletteImage>;
/** The pixels mapped to the given palette (4 bytes an entry, 1 to 256 entries), kept as given. */
export function remap(image: Image, palette: Uint8Array, options?: Options): Promise<PaletteImage>;
/** The library's version, such as "2.1.0". */
export function version(): Promise<string>;
/** The bytes of the module's memory: it grows with the largest image and never shrinks. */
export function memorySize(): Promise<number>;

declare const ombrette: {
  init: typeof init;
  convert: typeof convert;
  quantize: typeof quantize;
  remap: typeof remap;
  version: typeof version;
  memorySize: typeof memorySize;
};
export default ombrette;
