// The pool: the same results as the calls on this thread, several at once
// beside a thread that stays free, calls cancelled by an AbortSignal, and
// close() ending the workers.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { test } from 'node:test';
import { convert, encode, quantize, remap, createPool, OmbretteError } from 'ombrette';
import { generatedImages, native, scratch, suiteFiles } from './support.mjs';

const run = promisify(execFile);
const files = [...suiteFiles().slice(0, 40), ...generatedImages()];

function largePhoto() {
  const file = join(scratch(), 'large.png');
  execFileSync(join(native, 'make-images'), ['photo', '1600', '1200', file]);
  return readFileSync(file);
}

async function outcome(promise) {
  try {
    return Buffer.from(await promise);
  } catch (error) {
    assert.ok(error instanceof OmbretteError, String(error));
    return `${error.status} ${error.message}`;
  }
}

test('a pool gives the bytes, statuses, palettes and messages of the calls on this thread', async () => {
  const pool = createPool({ workers: 3 });
  try {
    const inputs = files.map((f) => readFileSync(f));
    for (const options of [{ seed: 5, colors: 32 }, { dither: false, compressionLevel: 3 }]) {
      const here = [];
      for (const png of inputs) here.push(await outcome(convert(png, options)));
      const there = await Promise.all(inputs.map((png) => outcome(pool.convert(png, options))));
      assert.deepEqual(there, here, JSON.stringify(options));
    }
    const damaged = await pool.convert(inputs[0].subarray(0, 100)).catch((e) => e);
    const same = await convert(inputs[0].subarray(0, 100)).catch((e) => e);
    assert.deepEqual([damaged.status, damaged.message, damaged.detail], [same.status, same.message, same.detail]);
    assert.ok(damaged.detail.length > 0);

    const image = { data: new Uint8ClampedArray(64 * 48 * 4).map((_, i) => (i * 37) ^ (i >> 5)), width: 64, height: 48 };
    const q = await pool.quantize(image, { colors: 20, seed: 3 });
    assert.deepEqual(q, await quantize(image, { colors: 20, seed: 3 }));
    assert.deepEqual(await pool.remap(image, q.palette, { dither: false }), await remap(image, q.palette, { dither: false }));
    assert.deepEqual(await pool.encode(q, { compressionLevel: 4 }), await encode(q, { compressionLevel: 4 }));
    // The caller's bytes stay the caller's: copies are what is handed over.
    assert.equal(image.data.length, 64 * 48 * 4);
    assert.equal(inputs[0].length, readFileSync(files[0]).length);
    assert.equal(await pool.outputName('a.PNG'), 'a.PNG-fs8.png');
    // With transfer, the caller's own buffer is handed over: detached here.
    const mine = new Uint8Array(inputs[1]);
    const handed = await pool.convert(mine, { transfer: true, seed: 5, colors: 32 });
    assert.equal(mine.byteLength, 0);
    assert.deepEqual(Buffer.from(handed), await outcome(convert(inputs[1], { seed: 5, colors: 32 })));
    // Options are checked at the call.
    await assert.rejects(pool.convert(inputs[0], { colors: 1 }), /colors must be an integer from 2 to 256; got 1/);
    await assert.rejects(pool.remap(image, q.palette, { colors: 8 }), /remap does not use the option colors/);
    await assert.rejects(pool.convert(inputs[0], { signal: 'stop' }), /signal must be an AbortSignal/);
  } finally {
    await pool.close();
  }
});

test('conversions run beside this thread: its timer keeps firing while four run at once', async () => {
  const photo = largePhoto();
  const pool = createPool({ workers: 4 });
  try {
    await pool.convert(photo.subarray(0, 8)).catch(() => {});  // the workers' module loaded
    let last = performance.now();
    let worst = 0;
    let fired = 0;
    const timer = setInterval(() => {
      const now = performance.now();
      worst = Math.max(worst, now - last);
      last = now;
      ++fired;
    }, 10);
    const started = performance.now();
    const outs = await Promise.all([1, 2, 3, 4].map((seed) => pool.convert(photo, { seed })));
    const took = performance.now() - started;
    clearInterval(timer);
    assert.deepEqual(Buffer.from(outs[1]), Buffer.from(await convert(photo, { seed: 2 })));
    // Ten milliseconds apart; a blocked thread would fire about once.
    assert.ok(fired >= took / 10 / 2, `${fired} timers in ${took.toFixed(0)} ms`);
    assert.ok(worst < 100, `the longest gap was ${worst.toFixed(1)} ms`);
  } finally {
    await pool.close();
  }
});

test('an AbortSignal takes a waiting call out of the queue and ends a running one\'s worker', async () => {
  const photo = largePhoto();
  const small = readFileSync(generatedImages()[0]);
  const pool = createPool({ workers: 1 });
  try {
    const running = new AbortController();
    const waiting = new AbortController();
    const first = pool.convert(photo, { signal: running.signal });
    const second = pool.convert(photo, { signal: waiting.signal });
    const third = pool.convert(small, { colors: 8 });
    waiting.abort();
    await assert.rejects(second, { name: 'AbortError' });
    await new Promise((resolve) => setTimeout(resolve, 30));
    running.abort(new Error('no longer wanted'));
    await assert.rejects(first, /no longer wanted/);
    // The worker that was ended is replaced for the next call.
    assert.deepEqual(Buffer.from(await third), Buffer.from(await convert(small, { colors: 8 })));
    const already = new AbortController();
    already.abort();
    await assert.rejects(pool.convert(small, { signal: already.signal }), { name: 'AbortError' });
    // A signal of a call that finished does nothing when it fires later.
    const late = new AbortController();
    const done = await pool.convert(small, { signal: late.signal });
    late.abort();
    assert.ok(done.length > 0);
  } finally {
    await pool.close();
  }
});

test('a pool given a module that is not the package\'s rejects each call with the load\'s error', async () => {
  const empty = await WebAssembly.compile(new Uint8Array([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0]));
  const pool = createPool({ workers: 1, module: empty });
  try {
    for (let i = 0; i < 2; ++i) {
      await assert.rejects(pool.convert(readFileSync(generatedImages()[0])), (e) => e instanceof OmbretteError &&
        e.status === 'OMB_ERROR_IO' && /^ombrette: cannot load the WebAssembly module from .*not ombrette's module/.test(e.message));
    }
  } finally {
    await pool.close();
  }
});

test('close rejects the calls not finished and later ones; an idle pool does not hold the process', async () => {
  const photo = largePhoto();
  const pool = createPool({ workers: 2 });
  const calls = [1, 2, 3].map((seed) => pool.convert(photo, { seed }));
  await pool.close();
  for (const call of calls) await assert.rejects(call, /the pool is closed/);
  await assert.rejects(pool.convert(photo), /the pool is closed/);
  assert.throws(() => createPool({ workers: 0 }), /workers must be an integer from 1 to 1024; got 0/);
  // A process that used a pool and never closed it ends by itself.
  const script = `import { createPool } from 'ombrette';
    const pool = createPool({ workers: 2 });
    const out = await pool.convert(new Uint8Array(8)).catch((e) => e.status);
    process.stdout.write(String(out));`;
  const { stdout } = await run(process.execPath, ['--input-type=module', '-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.equal(stdout, 'OMB_ERROR_NOT_PNG');
});
