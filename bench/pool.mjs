// The npm package's pool on Node: N conversions of the files given, taken
// in turn, on one worker and on W workers, while a timer on the main thread
// measures how late it fires:
//   node bench/pool.mjs [--workers W] [--count N] [--runs R] FILE...
// (defaults 8, 63, 3). Prints a Markdown table: the fastest of R runs of
// each pool size, the speed-up, and the timer's latest firing (a 1 ms
// interval) during the runs on W workers. Its aims: at least 4 times one
// worker on 8, and the timer within 5 ms throughout.
import { readFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { fileURLToPath } from 'node:url';

const args = process.argv.slice(2);
const take = (flag, fallback) => {
  const at = args.indexOf(flag);
  if (at < 0) return fallback;
  const [, value] = args.splice(at, 2);
  return Number(value);
};
const workers = take('--workers', 8);
const count = take('--count', 63);
const runs = take('--runs', 3);
if (args.length === 0) {
  process.stderr.write('usage: node bench/pool.mjs [--workers W] [--count N] [--runs R] FILE...\n');
  process.exit(2);
}
const { createPool } = await import(fileURLToPath(new URL('../js/lib/node.js', import.meta.url)));
const inputs = args.map((f) => readFileSync(f));
const jobs = Array.from({ length: count }, (_, i) => inputs[i % inputs.length]);
const pixels = jobs.reduce((n, png) => n + png.readUInt32BE(16) * png.readUInt32BE(20), 0);

// The fastest of `runs` runs of every job on a pool of `size`, and the
// timer's latest firing over all of them.
async function measure(size) {
  const pool = createPool({ workers: size });
  // Every worker started and its module loaded before the clock starts.
  await Promise.all(Array.from({ length: size }, () => pool.convert(inputs[0], { maxPixels: 0 })));
  let best = Infinity;
  let late = 0;
  for (let r = 0; r < runs; ++r) {
    // Each run's own copies, handed over as a server hands over what it
    // read, outside the clock.
    const copies = jobs.map((png) => new Uint8Array(png));
    let last = performance.now();
    const timer = setInterval(() => {
      const now = performance.now();
      late = Math.max(late, now - last - 1);
      last = now;
    }, 1);
    const t0 = performance.now();
    await Promise.all(copies.map((png) => pool.convert(png, { maxPixels: 0, transfer: true })));
    best = Math.min(best, performance.now() - t0);
    clearInterval(timer);
  }
  await pool.close();
  return { best, late };
}

const one = await measure(1);
const many = await measure(workers);
const mp = (pixels / 1e6).toFixed(1);
process.stdout.write(`${count} conversions of ${inputs.length} files (${mp} MP in all), fastest of ${runs} runs, ` +
  `on a machine of ${availableParallelism()} processors\n\n`);
process.stdout.write('| workers | ms | speed-up | main thread timer, latest firing |\n|---|---|---|---|\n');
process.stdout.write(`| 1 | ${one.best.toFixed(0)} | 1.00 | ${one.late.toFixed(1)} ms |\n`);
process.stdout.write(`| ${workers} | ${many.best.toFixed(0)} | ${(one.best / many.best).toFixed(2)} | ${many.late.toFixed(1)} ms |\n`);
