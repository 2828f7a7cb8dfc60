// The package from CommonJS, as examples/node shows it: require() where
// Node can require an ES module, import() everywhere.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, readFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { generatedImages, nativeConvert, scratch } from './support.mjs';

const repository = process.env.OMBRETTE_SOURCE;
// Scripts beside the test project's node_modules, where they find the package.
const project = fileURLToPath(new URL('..', import.meta.url));

test('CommonJS loads the package by require() and by import(), and gets the same bytes', () => {
  const sample = generatedImages().find((f) => basename(f) === 'sample.png');
  const expected = readFileSync(join(nativeConvert([sample], { colors: 64 }), 'sample.png'));
  const cases = [
    ['require.cjs', []],
    ['import.cjs', []],
    ['import.cjs', ['--no-experimental-require-module']],
  ];
  for (const [script, flags] of cases) {
    const here = join(project, script);
    copyFileSync(join(repository, 'examples', 'node', script), here);
    const out = join(scratch(), 'out.png');
    const r = spawnSync(process.execPath, [...flags, here, sample, out], { encoding: 'utf8' });
    assert.equal(r.status, 0, `${script} ${flags}: ${r.stderr}`);
    assert.equal(r.stdout.trim(), 'function', `${script} ${flags}: the imagemin plugin is the function`);
    assert.deepEqual(readFileSync(out), expected, `${script} ${flags}`);
  }
  // Without require() of ES modules, require() says why; the package says
  // it is ES modules only.
  const here = join(project, 'require.cjs');
  const r = spawnSync(process.execPath, ['--no-experimental-require-module', here, sample, join(scratch(), 'x.png')],
    { encoding: 'utf8' });
  assert.notEqual(r.status, 0);
  assert.match(r.stderr, /ERR_REQUIRE_ESM/);
});
