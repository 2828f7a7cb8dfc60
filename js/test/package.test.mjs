// What the tarball holds and promises: nothing to run at install time,
// nothing to install beside it, and a type for every entry.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

const root = fileURLToPath(new URL('.', import.meta.resolve('ombrette/package.json')));
const pkg = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));

function files(dir, prefix = '') {
  return readdirSync(dir).flatMap((f) => (statSync(join(dir, f)).isDirectory()
    ? files(join(dir, f), `${prefix}${f}/`) : [`${prefix}${f}`]));
}

test('the package has no run-time dependency and no install script, and holds only what it ships', () => {
  assert.equal(pkg.dependencies, undefined);
  assert.equal(pkg.optionalDependencies, undefined);
  assert.equal(pkg.peerDependencies, undefined);
  for (const hook of ['preinstall', 'install', 'postinstall', 'prepare']) assert.equal(pkg.scripts?.[hook], undefined);
  assert.equal(pkg.sideEffects, false);
  assert.equal(pkg.engines.node, '^20.19.0 || >=22.12.0');
  assert.deepEqual(files(root).sort(), [
    'LICENSE', 'README.md', 'bin/ombrette.js', 'dist/ombrette-cli.cjs', 'dist/ombrette-cli.wasm',
    'dist/ombrette-module.js', 'dist/ombrette.wasm', 'lib/browser.js', 'lib/core.js', 'lib/imagemin.d.ts',
    'lib/imagemin.js', 'lib/index.d.ts', 'lib/node-worker.js', 'lib/node.js', 'lib/pool.js', 'lib/worker.d.ts', 'lib/worker.js',
    'package.json',
  ]);
  assert.ok(statSync(join(root, 'dist', 'ombrette.wasm')).size <= 500 * 1000);
});

test('every entry of the exports map resolves to a file, each condition with its types', () => {
  for (const [entry, target] of Object.entries(pkg.exports)) {
    const conditions = typeof target === 'string' || target.types ? { default: target } : target;
    for (const [condition, value] of Object.entries(conditions)) {
      const paths = typeof value === 'string' ? { default: value } : value;
      if (entry !== './package.json' && !entry.endsWith('.wasm')) assert.ok(paths.types, `${entry} ${condition} types`);
      for (const path of Object.values(paths)) assert.ok(statSync(join(root, path)).isFile(), `${entry} ${condition} ${path}`);
    }
  }
  assert.deepEqual(Object.keys(pkg.exports['.']), ['node', 'browser', 'default']);
  assert.equal(pkg.exports['.'].node.default, './lib/node.js');
  assert.equal(pkg.exports['.'].browser.default, './lib/browser.js');
});

test('the status names and defaults are the header\'s: in the declarations and from the module', async () => {
  const header = readFileSync(join(process.env.OMBRETTE_SOURCE, 'include', 'ombrette.h.in'), 'utf8');
  const enumBody = header.match(/typedef enum omb_status \{([\s\S]*?)\} omb_status;/)[1];
  const names = [...enumBody.matchAll(/^\s*(OMB_\w+) = (\d+)/gm)].map(([, name, value]) => [Number(value), name])
    .sort((a, b) => a[0] - b[0]).map(([, name]) => name);
  assert.ok(names.length >= 8 && names[0] === 'OMB_OK');
  const declared = readFileSync(join(root, 'lib', 'index.d.ts'), 'utf8').match(/export type Status =([^;]*);/)[1];
  assert.deepEqual([...declared.matchAll(/'(\w+)'/g)].map((m) => m[1]), names.slice(1));
  const { statuses, defaults } = await import('ombrette');
  assert.deepEqual(await statuses(), names);
  const limit = Number(header.match(/#define OMB_DEFAULT_MAX_PIXELS \(\(uint64_t\)1 << (\d+)\)/)[1]);
  assert.equal((await defaults()).maxPixels, 2 ** limit);
});
