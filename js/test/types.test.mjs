// The declarations as a TypeScript user meets them, through the exports
// map: a right use compiles, a wrong one does not.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

const project = fileURLToPath(new URL('..', import.meta.url));
const tsc = join(project, 'node_modules', 'typescript', 'bin', 'tsc');

function compile(name, source) {
  writeFileSync(join(project, name), source);
  return spawnSync(process.execPath, [tsc, '--noEmit', '--strict', '--module', 'nodenext', '--moduleResolution',
    'nodenext', '--target', 'es2022', '--lib', 'es2022,dom', join(project, name)], { encoding: 'utf8' });
}

test('the declarations type a use of every call and refuse a wrong one', () => {
  const good = compile('use.mts', `
    import { convert, encode, quantize, remap, init, version, memorySize, createPool, outputName, versionSync, defaults, OmbretteError, type Options } from 'ombrette';
    import plugin from 'ombrette/imagemin';
    const options: Options = { colours: 16, dither: false, seed: 1, maxPixels: 0, compressionLevel: 6, best: true };
    export async function use(png: Uint8Array): Promise<number> {
      await init(new URL('file:///x.wasm'));
      const out: Uint8Array = await convert(png, options);
      const q = await quantize({ data: new Uint8ClampedArray(4), width: 1, height: 1 });
      const depth: 1 | 2 | 4 | 8 = q.bitDepth;
      const written: Uint8Array = await encode(q, { compressionLevel: 3 });
      const r = await remap({ data: new Uint8Array(4), width: 1, height: 1 }, q.palette, { dither: true });
      const v: string = await version();
      const minified: Uint8Array = await plugin({ colors: 8 })(out);
      const pool = createPool({ workers: 2 });
      const pooled: Uint8Array = await pool.convert(png, { colors: 8, signal: new AbortController().signal, transfer: true });
      const name: string = await outputName('a.png', { dither: false });
      await pool.close();
      const from: Uint8Array = await convert(new Blob(['not a PNG']), { colors: null });
      try { await convert(png); } catch (e) { if (e instanceof OmbretteError) return e.status.length + e.detail.length; }
      return written.length + pooled.length + name.length + versionSync().length + from.length + (await defaults()).maxPixels;
      return out.length + depth + r.transCount + v.length + (await memorySize()) + minified.length;
    }`);
  assert.equal(good.status, 0, good.stdout + good.stderr);
  const bad = compile('misuse.mts', `
    import { convert, remap } from 'ombrette';
    export const a = convert(new Uint8Array(1), { dither: 'no' });
    export const b = convert(new Uint8Array(1), { colour: 16 });
    export const c = remap({ data: new Uint8Array(4), width: 1, height: 1 }, new Uint8Array(4), { colors: 8 });
    export const d = convert(new Uint8Array(1), { best: 1 });`);
  assert.notEqual(bad.status, 0);
  assert.match(bad.stdout, /misuse\.mts\(3,\d+\): error TS2322/);
  assert.match(bad.stdout, /misuse\.mts\(4,\d+\): error .*'colour'/);
  assert.match(bad.stdout, /misuse\.mts\(5,\d+\): error .*'colors'/);
  assert.match(bad.stdout, /misuse\.mts\(6,\d+\): error TS2322/);
});
