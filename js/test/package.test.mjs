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
    'lib/imagemin.js', 'lib/index.d.ts', 'lib/node-worker.js', 'lib/node.js', 'lib/pool.js', 'lib/worker.js',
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
