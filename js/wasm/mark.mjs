// Appends a custom section named "ombrette" holding TEXT to a .wasm, or
// replaces the one it has: node mark.mjs FILE TEXT. A custom section is
// not run; the package's loader reads it to tell its module from others.
import { readFileSync, writeFileSync } from 'node:fs';

const [file, text] = process.argv.slice(2);
const leb = (n) => {
  const out = [];
  do {
    let byte = n & 0x7f;
    n >>>= 7;
    if (n) byte |= 0x80;
    out.push(byte);
  } while (n);
  return out;
};
const readLeb = (bytes, at) => {
  let n = 0;
  let shift = 0;
  for (;;) {
    const byte = bytes[at++];
    n += (byte & 0x7f) * 2 ** shift;
    shift += 7;
    if (!(byte & 0x80)) return [n, at];
  }
};

const wasm = readFileSync(file);
const name = Buffer.from('ombrette');
// The sections but an earlier mark.
const kept = [wasm.subarray(0, 8)];
for (let at = 8; at < wasm.length;) {
  const start = at;
  const id = wasm[at++];
  const [size, body] = readLeb(wasm, at);
  at = body + size;
  if (id === 0) {
    const [length, from] = readLeb(wasm, body);
    if (wasm.subarray(from, from + length).equals(name)) continue;
  }
  kept.push(wasm.subarray(start, at));
}
const payload = Buffer.concat([Buffer.from(leb(name.length)), name, Buffer.from(text)]);
writeFileSync(file, Buffer.concat([...kept, Buffer.from([0, ...leb(payload.length)]), payload]));
