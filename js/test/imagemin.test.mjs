// ombrette/imagemin with the real imagemin: PNGs become ombrette's
// palette PNGs when that is smaller; anything else passes through.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { test } from 'node:test';
import imagemin from 'imagemin';
import ombrette from 'ombrette/imagemin';
import { convert } from 'ombrette';
import { generatedImages, scratch, suiteFiles } from './support.mjs';

test('imagemin writes the palette PNGs of the files, and the input where that is not smaller', async () => {
  const files = generatedImages();
  const dir = scratch();
  // The classic mode, and the best one when asked.
  for (const [folder, options] of [['out', { colors: 64, dither: false }], ['best', { colors: 64, dither: false, best: true }]]) {
    const destination = join(dir, folder);
    mkdirSync(destination);
    const done = await imagemin(files, { destination, plugins: [ombrette(options)] });
    assert.equal(done.length, files.length);
    for (const file of files) {
      const input = readFileSync(file);
      const converted = Buffer.from(await convert(input, options));
      const expected = converted.length < input.length ? converted : input;
      assert.deepEqual(readFileSync(join(destination, basename(file))), expected, `${folder}/${basename(file)}`);
    }
    assert.ok(readdirSync(destination).length === files.length);
  }
  // The two differ where the conversion was kept.
  const differ = files.filter((f) => !readFileSync(join(dir, 'out', basename(f))).equals(readFileSync(join(dir, 'best', basename(f)))));
  assert.ok(differ.length > 0, 'best changed no output');
});

test('the plugin refuses what is not bytes, passes what is not a PNG and keeps a smaller input', async () => {
  const plugin = ombrette();
  for (const bad of ['x.png', null, undefined, 42, [0x89]]) {
    await assert.rejects(plugin(bad), TypeError);
  }
  const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46]);
  assert.equal(await plugin(jpeg), jpeg);
  assert.deepEqual(Buffer.from(await imagemin.buffer(jpeg, { plugins: [plugin] })), jpeg);
  // A palette PNG of two colours is already as small as it gets.
  const tiny = suiteFiles().find((f) => basename(f) === 'basn3p01.png');
  if (tiny) {
    const input = readFileSync(tiny);
    assert.equal(await plugin(input), input);
  }
  // A smaller result comes back as a Buffer for a Buffer.
  const sample = readFileSync(generatedImages()[0]);
  const out = await plugin(sample);
  assert.ok(Buffer.isBuffer(out) && out.length < sample.length);
  // A damaged PNG is an error of the conversion, with its status, naming
  // the plugin and saying libpng's reason.
  await assert.rejects(plugin(sample.subarray(0, 200)), (e) => e.status === 'OMB_ERROR_PNG' &&
    e.message.startsWith('ombrette/imagemin: ombrette: ') && e.detail.length > 0 && e.message.endsWith(e.detail));
  // Options are checked when the plugin is made, before any file.
  assert.throws(() => ombrette({ colors: 1 }), /colors must be an integer from 2 to 256/);
  assert.throws(() => ombrette({ colour: 8 }), /unknown option "colour"/);
});

test('a damaged PNG in a batch rejects the batch, naming the plugin; the files written stay', async () => {
  const files = generatedImages();
  const dir = scratch();
  const damaged = join(dir, 'damaged.png');
  writeFileSync(damaged, readFileSync(files[0]).subarray(0, 200));
  const destination = join(dir, 'out');
  mkdirSync(destination);
  await assert.rejects(imagemin([...files, damaged], { destination, plugins: [ombrette({ dither: false })] }),
    (e) => e.message.includes('ombrette/imagemin: ombrette: ') && e.message.includes(e.detail ?? '\0'));
  // imagemin gives up on the batch as one; what it wrote before is there,
  // each file whole.
  await new Promise((resolve) => setTimeout(resolve, 500));
  const written = readdirSync(destination);
  assert.ok(!written.includes('damaged.png'));
  for (const name of written) {
    const input = readFileSync(files.find((f) => basename(f) === name));
    const out = Buffer.from(await convert(input, { dither: false }));
    assert.deepEqual(readFileSync(join(destination, name)), out.length < input.length ? out : input, name);
  }
});
