import type { Options } from './index.js';

/** An imagemin plugin: PNGs become ombrette's palette PNGs when that is smaller; anything else passes through. */
export default function ombrette(options?: Options): (input: Uint8Array) => Promise<Uint8Array>;
