// The package's calls against the native library: the same bytes, the
// same statuses.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync, existsSync } from 'node:fs';
import { execFile, execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { promisify } from 'node:util';
import { basename, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { test } from 'node:test';
import { convert, encode, outputName, quantize, remap, version, memorySize, OmbretteError } from 'ombrette';
import { generatedImages, nativeConvert, nativeImage, nativeProgram, pngOf, scratch, suiteFiles } from './support.mjs';

const run = promisify(execFile);
const files = [...suiteFiles(), ...generatedImages()];
const sample = files.find((f) => basename(f) === 'sample.png');

async function outcome(png, options) {
  try {
    return Buffer.from(await convert(png, options));
  } catch (error) {
    if (!(error instanceof OmbretteError)) throw error;
    return error.status;
  }
}

test('convert gives the native bytes and statuses on every file, in both modes and with several seeds', async () => {
  assert.ok(files.length >= 5);
  const settings = [
    { dither: false },
    { dither: true, seed: 0 },
    { dither: true, seed: 1 },
    { dither: true, seed: 4242, colors: 16 },
    { dither: false, colors: 2, compressionLevel: 1 },
  ];
  for (const s of settings) {
    const dir = nativeConvert(files, { colors: s.colors ?? 256, dither: s.dither, seed: s.seed ?? 0,
      level: s.compressionLevel ?? 9 });
    for (const file of files) {
      const name = basename(file);
      const expected = existsSync(join(dir, name))
        ? readFileSync(join(dir, name)) : readFileSync(join(dir, `${name}.status`), 'latin1');
      const got = await outcome(readFileSync(file), s);
      assert.deepEqual(got, expected, `${name} with ${JSON.stringify(s)}`);
    }
  }
});

test('bad inputs reject with their status, and the module goes on', async () => {
  const good = readFileSync(sample);
  const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0]);
  const damaged = Buffer.from(good);
  damaged[40] ^= 0xff;  // inside the first chunk after IHDR
  const cases = [
    ['a JPEG', jpeg, undefined, 'OMB_ERROR_NOT_PNG'],
    ['nothing', new Uint8Array(0), undefined, 'OMB_ERROR_NOT_PNG'],
    ['the signature alone', good.subarray(0, 8), undefined, 'OMB_ERROR_PNG'],
    ['cut short', good.subarray(0, good.length >> 1), undefined, 'OMB_ERROR_PNG'],
    ['a byte changed', damaged, undefined, 'OMB_ERROR_PNG'],
    ['above maxPixels', good, { maxPixels: 256 * 256 - 1 }, 'OMB_ERROR_LIMIT'],
    ['too large for the memory', pngOf(60000, 60000, Buffer.alloc(10)), { maxPixels: 0 }, null],
  ];
  for (const [what, png, options, status] of cases) {
    const error = await convert(png, options).then(() => null, (e) => e);
    assert.ok(error instanceof OmbretteError, what);
    if (status) assert.equal(error.status, status, what);
    else assert.ok(['OMB_ERROR_LIMIT', 'OMB_ERROR_MEMORY'].includes(error.status), `${what}: ${error.status}`);
    assert.match(error.message, /^ombrette: /, what);
    assert.deepEqual(await outcome(good, { dither: false }), await outcome(good, { dither: false }));
  }
  // libpng's message is the one the native program prints for the same
  // bytes, after "rwpng libpng error: ".
  const dir = scratch();
  const failing = [['cut short', good.subarray(0, 100), 'cut.png'], ['a byte changed', damaged, 'changed.png']];
  for (const [what, png, name] of failing) {
    const error = await convert(png).catch((e) => e);
    writeFileSync(join(dir, name), png);
    const said = await run(join(process.env.OMBRETTE_NATIVE, 'ombrette'), ['16', join(dir, name)])
      .then(() => '', (e) => e.stderr);
    const line = said.split('\n').find((l) => l.startsWith('rwpng libpng error: '));
    assert.ok(line, `${what}: ${said}`);
    assert.equal(error.detail, line.slice('rwpng libpng error: '.length), what);
    assert.ok(error.message.endsWith(error.detail), what);
  }
});

test('options are checked at the call, naming the option, its range and what was given', async () => {
  const png = readFileSync(sample);
  const cases = [
    [{ colors: 1 }, /colors must be an integer from 2 to 256; got 1/],
    [{ colors: 257 }, /colors must be an integer from 2 to 256; got 257/],
    [{ colors: 2.5 }, /colors .*got 2\.5/],
    [{ colors: '16' }, /colors .*got "16"/],
    [{ colours: 0 }, /colours must be an integer from 2 to 256; got 0/],
    [{ colors: 16, colours: 32 }, /colors and colours differ/],
    [{ dither: 1 }, /dither must be true or false; got 1/],
    [{ best: 'yes' }, /best must be true or false; got "yes"/],
    [{ seed: -1 }, /seed must be an integer from 0 to 4294967295; got -1/],
    [{ seed: 2 ** 32 }, /seed .*got 4294967296/],
    [{ maxPixels: -5 }, /maxPixels must be an integer from 0 to/],
    [{ compressionLevel: 0 }, /compressionLevel must be an integer from 1 to 9; got 0/],
    [{ colour: 16 }, /unknown option "colour"/],
    ['fast', /options must be an object; got "fast"/],
    [{ seed: 1n }, /seed must be an integer from 0 to 4294967295; got 1n \(a BigInt; give a Number\)/],
  ];
  for (const [options, message] of cases) {
    await assert.rejects(convert(png, options), (e) => e instanceof OmbretteError &&
      e.status === 'OMB_ERROR_ARGUMENT' && message.test(e.message), String(message));
  }
  await assert.rejects(convert('x.png'), /png must be a Uint8Array, a Buffer or an ArrayBuffer; got "x.png"/);
  // null is not given, for every option.
  const nulls = { colors: null, colours: null, dither: null, seed: null, maxPixels: null, compressionLevel: null };
  assert.deepEqual(await convert(png, nulls), await convert(png));
  // Each call refuses by name an option it does not use.
  const image = { data: new Uint8Array(16), width: 2, height: 2 };
  const unused = [
    [quantize(image, { maxPixels: 5 }), /quantize does not use the option maxPixels; its options are colors, colours, dither, seed/],
    [quantize(image, { compressionLevel: 5 }), /quantize does not use the option compressionLevel/],
    [remap(image, new Uint8Array(4), { colors: 8 }), /remap does not use the option colors; its options are dither, seed/],
  ];
  for (const [call, message] of unused) await assert.rejects(call, (e) => e.status === 'OMB_ERROR_ARGUMENT' && message.test(e.message));
  assert.ok(await quantize(image, { maxPixels: null }));
  // A Blob (a File too) is read for its bytes.
  assert.deepEqual(await convert(new Blob([png])), await convert(png));
  // colours is colors; equal values together are allowed.
  assert.deepEqual(await convert(png, { colours: 8 }), await convert(png, { colors: 8, colours: 8 }));
  // An ArrayBuffer and a view of one are taken as their bytes.
  const copy = new Uint8Array(png);
  assert.deepEqual(await convert(copy.buffer), await convert(png));
});

function pixels(width, height, seed) {
  const data = new Uint8ClampedArray(width * height * 4);
  let s = seed;
  for (let i = 0; i < data.length; ++i) {
    s = (s * 1103515245 + 12345) >>> 0;
    const pixel = i >> 2;
    // Smooth ramps, some noise, and a translucent band.
    const ramp = (i & 3) === 3 ? ((pixel % width) < width / 3 ? 255 : (pixel * 7) & 255) : ((pixel % width) * 3 + (i & 3) * 50) & 255;
    data[i] = ramp ^ ((s >>> 24) & 7);
  }
  return { data, width, height };
}

function readNativeImage(file, width, height) {
  const b = readFileSync(file);
  const entries = b.readUInt16LE(0);
  return {
    width,
    height,
    palette: new Uint8Array(b.subarray(5, 5 + 4 * entries)),
    transCount: b.readUInt16LE(2),
    bitDepth: b[4],
    indices: new Uint8Array(b.subarray(5 + 4 * entries)),
  };
}

test('quantize and remap give the native palettes and indices', async () => {
  const dir = scratch();
  for (const [width, height, seed] of [[1, 1, 1], [61, 37, 2], [300, 200, 3]]) {
    const image = pixels(width, height, seed);
    const raw = join(dir, `${width}.rgba`);
    writeFileSync(raw, image.data);
    for (const [colors, dither, s] of [[256, true, 0], [16, true, 99], [5, false, 0]]) {
      const out = join(dir, 'image');
      nativeImage('quantize', raw, width, height, colors, dither, s, out);
      const got = await quantize(image, { colors, dither, seed: s });
      assert.deepEqual(got, readNativeImage(out, width, height), `quantize ${width}x${height} ${colors} ${dither}`);
      // Remapped to that palette reversed, with and without diffusion.
      const palette = new Uint8Array(got.palette.length);
      for (let e = 0; e < got.palette.length / 4; ++e) {
        palette.set(got.palette.subarray(e * 4, e * 4 + 4), got.palette.length - 4 - e * 4);
      }
      writeFileSync(join(dir, 'palette'), palette);
      nativeImage('remap', raw, width, height, join(dir, 'palette'), dither, s, out);
      assert.deepEqual(await remap(image, palette, { dither, seed: s }), readNativeImage(out, width, height),
        `remap ${width}x${height} ${colors} ${dither}`);
    }
  }
  const image = pixels(4, 4, 1);
  await assert.rejects(quantize({ data: image.data, width: 4, height: 5 }), /image.data must hold width \* height \* 4 = 80 bytes; got 64/);
  await assert.rejects(quantize({ data: image.data, width: 0, height: 4 }), /image.width must be an integer from 1/);
  await assert.rejects(remap(image, new Uint8Array(6)), /palette must hold 1 to 256 entries of 4 bytes/);
  await assert.rejects(remap(image, new Uint8Array(1028)), /got 1028 bytes/);
});

test('best gives the native program\'s -best bytes, and the native quantize and remap', async () => {
  const names = ['sample.png', 'photo.png', 'graphic.png', 'basn6a08.png', 'basn2c16.png', 'tbrn2c08.png'];
  const some = files.filter((f) => names.includes(basename(f)));
  assert.ok(some.length >= 5);
  for (const [colors, dither] of [[256, false], [256, true], [16, false], [16, true]]) {
    for (const file of some) {
      const png = readFileSync(file);
      const want = execFileSync(nativeProgram, ['-best', dither ? '-fs' : '-ordered', String(colors)], { input: png });
      // The mode has no random start: the seed changes nothing.
      const got = Buffer.from(await convert(png, { best: true, colors, dither, seed: 7 }));
      assert.deepEqual(got, want, `${basename(file)} at ${colors}, dither ${dither}`);
    }
  }
  const png = readFileSync(sample);
  assert.notDeepEqual(await convert(png, { best: true, dither: false }), await convert(png, { dither: false }));

  const dir = scratch();
  const image = pixels(90, 50, 4);
  const raw = join(dir, 'image.rgba');
  writeFileSync(raw, image.data);
  const out = join(dir, 'image');
  for (const [colors, dither] of [[64, false], [16, true]]) {
    nativeImage('quantize', raw, 90, 50, colors, dither, 0, out, true);
    const got = await quantize(image, { colors, dither, best: true });
    assert.deepEqual(got, readNativeImage(out, 90, 50), `quantize best ${colors} ${dither}`);
    assert.notDeepEqual(got, await quantize(image, { colors, dither }));
    const palette = new Uint8Array(got.palette.length);
    for (let e = 0; e < got.palette.length / 4; ++e) {
      palette.set(got.palette.subarray(e * 4, e * 4 + 4), got.palette.length - 4 - e * 4);
    }
    writeFileSync(join(dir, 'palette'), palette);
    nativeImage('remap', raw, 90, 50, join(dir, 'palette'), dither, 0, out, true);
    assert.deepEqual(await remap(image, palette, { dither, best: true }), readNativeImage(out, 90, 50),
      `remap best ${colors} ${dither}`);
  }
});

test('the memory stays at the largest conversion\'s over 200 conversions, and calls may overlap', async () => {
  const inputs = files.map((f) => readFileSync(f));
  const largest = inputs.reduce((a, b) => (a.length > b.length ? a : b));
  await convert(largest);
  await convert(largest, { dither: false });
  const after = await memorySize();
  for (let i = 0; i < 200; ++i) await outcome(inputs[i % inputs.length], { dither: i % 2 === 0, seed: i });
  assert.equal(await memorySize(), after);

  const some = inputs.slice(0, 40);
  const one = [];
  for (const [i, png] of some.entries()) one.push(await outcome(png, { seed: i, colors: 2 + i }));
  const all = await Promise.all(some.map((png, i) => outcome(png, { seed: i, colors: 2 + i })));
  assert.deepEqual(all, one);
});

test('init takes the module, its bytes, a URL or a path; a bad one rejects and may be followed by a good one', async () => {
  const wasm = fileURLToPath(import.meta.resolve('ombrette/ombrette.wasm'));
  const pkg = JSON.parse(readFileSync(fileURLToPath(import.meta.resolve('ombrette/package.json')), 'utf8'));
  // A host that serves the .wasm elsewhere, as application/wasm.
  const server = createServer((request, response) => {
    if (request.url !== '/elsewhere/ombrette.wasm') return response.writeHead(404).end();
    response.writeHead(200, { 'content-type': 'application/wasm' }).end(readFileSync(wasm));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const host = `http://127.0.0.1:${server.address().port}`;
  const node = (script) => run(process.execPath, ['--input-type=module', '-e', script], { encoding: 'utf8' })
    .then((r) => r.stdout);
  try {
    const sources = {
      module: `await WebAssembly.compile(readFileSync(${JSON.stringify(wasm)}))`,
      bytes: `readFileSync(${JSON.stringify(wasm)})`,
      arrayBuffer: `new Uint8Array(readFileSync(${JSON.stringify(wasm)})).buffer`,
      'file URL': `new URL(${JSON.stringify(pathToFileURL(wasm).href)})`,
      path: JSON.stringify(wasm),
      'http URL': JSON.stringify(`${host}/elsewhere/ombrette.wasm`),
    };
    const length = (await convert(readFileSync(sample), { dither: false })).length;
    for (const [what, source] of Object.entries(sources)) {
      const said = await node(`import { readFileSync } from 'node:fs';
        import { init, version, convert } from 'ombrette';
        await init(${source});
        const out = await convert(readFileSync(${JSON.stringify(sample)}), { dither: false });
        process.stdout.write(await version() + ' ' + out.length);`);
      assert.equal(said, `${pkg.version} ${length}`, what);
    }
    // Bad sources reject with an OmbretteError; the default load still
    // works after them.
    const said = await node(`import { init, version } from 'ombrette';
      const bytes = await init(new Uint8Array([0, 97, 115, 109])).catch((e) => e.constructor.name);
      const missing = await init(${JSON.stringify(`${host}/nowhere.wasm`)}).catch((e) => e.status);
      const file = await init('/nonexistent/ombrette.wasm').catch((e) => e.cause.code);
      await init();
      process.stdout.write([bytes, missing, file, await version()].join(' '));`);
    assert.equal(said, `OmbretteError OMB_ERROR_IO ENOENT ${pkg.version}`);
  } finally {
    server.close();
  }
  assert.equal(await version(), pkg.version);
});

test('encode writes a result of quantize as convert writes the PNG of those pixels', async () => {
  for (const [width, height, seed] of [[1, 1, 4], [61, 37, 5], [300, 200, 6]]) {
    const image = pixels(width, height, seed);
    const rows = Buffer.alloc(height * (width * 4 + 1));
    for (let y = 0; y < height; ++y) rows.set(image.data.subarray(y * width * 4, (y + 1) * width * 4), y * (width * 4 + 1) + 1);
    const png = pngOf(width, height, rows);
    for (const options of [{ colors: 256, dither: true, seed: 3 }, { colors: 7, dither: false }]) {
      for (const compressionLevel of [9, 2]) {
        const q = await quantize(image, options);
        assert.deepEqual(await encode(q, { compressionLevel }), await convert(png, { ...options, compressionLevel }),
          `${width}x${height} ${JSON.stringify(options)} level ${compressionLevel}`);
      }
    }
  }
  const q = await quantize(pixels(8, 8, 1), { colors: 4 });
  const bad = [
    [{ ...q, indices: q.indices.map(() => 9) }, 'OMB_ERROR_ARGUMENT', /argument/i],
    [{ ...q, indices: q.indices.subarray(1) }, 'OMB_ERROR_ARGUMENT', /image.indices must hold width \* height = 64 bytes; got 63/],
    [{ ...q, bitDepth: 3 }, 'OMB_ERROR_ARGUMENT', /argument/i],
    [null, 'OMB_ERROR_ARGUMENT', /image must be a result of quantize or remap; got null/],
  ];
  for (const [image, status, message] of bad) {
    await assert.rejects(encode(image), (e) => e.status === status && message.test(e.message), String(message));
  }
  await assert.rejects(encode(q, { colors: 8 }), /encode does not use the option colors; its options are compressionLevel/);
});

test('outputName gives the program\'s name, and refuses a name the program would cut', async () => {
  const folder = `${'d'.repeat(200)}/`;
  const longest = `${folder}${'a'.repeat(1011 - folder.length)}.png`; // 1015 characters
  for (const [name, dither, expected] of [
    ['a.png', true, 'a-fs8.png'],
    ['a.PNG', false, 'a.PNG-or8.png'],
    [longest, true, `${longest.slice(0, -4)}-fs8.png`],
  ]) assert.equal(await outputName(name, { dither }), expected, name.slice(-20));
  // One character more and the program would cut it: two such inputs
  // could share one output.
  await assert.rejects(outputName(`${folder}${'a'.repeat(1012 - folder.length)}.png`),
    (e) => e instanceof OmbretteError && e.status === 'OMB_ERROR_ARGUMENT' && /cut/.test(e.message));
});
