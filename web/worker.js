// The page's conversions, off the page's thread: each message is one PNG
// (its bytes transferred), each answer its result or its error.
import { convert } from './ombrette/lib/browser.js';

self.onmessage = async ({ data: { id, png, options } }) => {
  try {
    const out = await convert(new Uint8Array(png), options);
    self.postMessage({ id, ok: true, png: out.buffer }, [out.buffer]);
  } catch (error) {
    self.postMessage({ id, ok: false, status: error.status ?? 'OMB_ERROR_UNKNOWN', message: String(error.message), detail: error.detail ?? '' });
  }
};
