// The npm package's convert on Node against the native omb_convert_png,
// both in memory on one thread, in one run:
//   node bench/wasm.mjs NATIVE_BUILD [--runs N] FILE...
// prints a Markdown table: each file's size in pixels, the fastest of N
// runs (default 5) of each in milliseconds with and without diffusion, the
// ratio (the runs of the two taking turns), and the module's memory after the file alone against
// 4 bytes a pixel + 64 MiB; then the module's load and instantiation time
// (the median of 15 fresh processes) and the .wasm's size.
import { execFileSync } from 'node:child_process';
import { readFileSync, statSync } from 'node:fs';
import { basename, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const args = process.argv.slice(2);
const native = args.shift();
let runs = 5;
if (args[0] === '--runs') {
  args.shift();
  runs = Number(args.shift());
}
const files = args;
const lib = fileURLToPath(new URL('../js/lib/node.js', import.meta.url));
const wasm = fileURLToPath(new URL('../js/dist/ombrette.wasm', import.meta.url));
const { convert } = await import(lib);

function dimensions(png) {
  return [png.readUInt32BE(16), png.readUInt32BE(20)];
}

function nativeMs(file, ordered) {
  const said = execFileSync(join(native, 'convert-time'), ['1', ...(ordered ? ['-ordered'] : []), file],
    { encoding: 'utf8' });
  return Number(said.trim().split(' ').pop());
}

async function wasmMs(png, dither) {
  const t0 = performance.now();
  await convert(png, { dither, maxPixels: 0 });
  return performance.now() - t0;
}

// The fastest of the runs of each, the two taking turns so that the
// machine's other work weighs on both alike; the module warmed first.
async function fastest(file, png, dither) {
  await wasmMs(png, dither);
  let n = Infinity, m = Infinity;
  for (let r = 0; r < runs; ++r) {
    n = Math.min(n, nativeMs(file, !dither));
    m = Math.min(m, await wasmMs(png, dither));
  }
  return [n, m];
}

// The module's memory after converting the file in a process of its own.
function peakMemory(file) {
  const script = `import { convert, memorySize } from ${JSON.stringify(lib)};
    import { readFileSync } from 'node:fs';
    const png = readFileSync(${JSON.stringify(file)});
    await convert(png, { maxPixels: 0 });
    await convert(png, { maxPixels: 0, dither: false });
    process.stdout.write(String(await memorySize()));`;
  return Number(execFileSync(process.execPath, ['--input-type=module', '-e', script], { encoding: 'utf8' }));
}

const MiB = 1024 * 1024;
console.log('| image | pixels | native, diffusion | wasm | ratio | native, no diffusion | wasm | ratio | module memory | 4 B/px + 64 MiB |');
console.log('|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
for (const file of files) {
  const png = readFileSync(file);
  const [w, h] = dimensions(png);
  const row = [basename(file), `${w} x ${h}`];
  for (const dither of [true, false]) {
    const [n, m] = await fastest(file, png, dither);
    row.push(`${n.toFixed(1)} ms`, `${m.toFixed(1)} ms`, `${(m / n).toFixed(2)}`);
  }
  row.push(`${(peakMemory(file) / MiB).toFixed(0)} MiB`, `${((4 * w * h) / MiB + 64).toFixed(0)} MiB`);
  console.log(`| ${row.join(' | ')} |`);
}

const times = [];
for (let i = 0; i < 15; ++i) {
  const script = `const t0 = performance.now();
    const { init } = await import(${JSON.stringify(lib)});
    await init();
    process.stdout.write(String(performance.now() - t0));`;
  times.push(Number(execFileSync(process.execPath, ['--input-type=module', '-e', script], { encoding: 'utf8' })));
}
times.sort((a, b) => a - b);
const bytes = readFileSync(wasm);
console.log(`\nmodule load and instantiation (import, read, compile, instantiate): median ${times[7].toFixed(1)} ms, ` +
  `fastest ${times[0].toFixed(1)} ms, slowest ${times[14].toFixed(1)} ms of 15 processes`);
console.log(`ombrette.wasm: ${statSync(wasm).size} bytes, ${gzipSync(bytes, { level: 9 }).length} gzip-compressed`);
