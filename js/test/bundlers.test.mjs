// The page of examples/web built as its package.json says, with the
// package installed from its tarball, by each bundler (and by none): its
// page converts a PNG in headless Chromium to the native library's bytes,
// on its own thread and in a worker of a pool.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, symlinkSync } from 'node:fs';
import { basename, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { launch, serve } from './browser.mjs';
import { generatedImages, nativeConvert, scratch } from './support.mjs';

const repository = process.env.OMBRETTE_SOURCE;
const installed = fileURLToPath(new URL('.', import.meta.resolve('ombrette/package.json')));
const tools = join(fileURLToPath(new URL('..', import.meta.url)), 'node_modules');
const sample = generatedImages().find((f) => basename(f) === 'sample.png');
const expected = readFileSync(join(nativeConvert([sample], { colors: 64 }), 'sample.png'));
let browser;

before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// The example in a folder of its own, with the package and the tools as
// npm would have put them (`vite` being the version asked for).
function project(vite = 'vite') {
  const app = join(scratch('ombrette-web-'), 'app');
  cpSync(join(repository, 'examples', 'web'), app, { recursive: true });
  const modules = join(app, 'node_modules');
  mkdirSync(join(modules, '.bin'), { recursive: true });
  mkdirSync(join(modules, '@rollup'));
  cpSync(installed, join(modules, 'ombrette'), { recursive: true });
  const link = (name, from = name) => symlinkSync(join(tools, from), join(modules, name));
  for (const name of ['webpack', 'webpack-cli', 'esbuild', 'rollup', '@rollup/plugin-node-resolve']) link(name);
  link('vite', vite);
  const bins = { vite: 'vite/bin/vite.js', webpack: 'webpack-cli/bin/cli.js', esbuild: 'esbuild/bin/esbuild',
    rollup: 'rollup/dist/bin/rollup' };
  for (const [name, file] of Object.entries(bins)) symlinkSync(join(modules, file), join(modules, '.bin', name));
  return app;
}

async function convertsOn(address) {
  const page = await browser.newPage({ acceptDownloads: true });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  try {
    await page.goto(address);
    await page.setInputFiles('#file', sample);
    await page.waitForSelector('#said a, #said:not(:empty)');
    assert.equal(await page.locator('#said a').count(), 1, `${await page.textContent('#said')} ${errors}`);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#said a')]);
    assert.deepEqual(readFileSync(await download.path()), expected);
    assert.equal(download.suggestedFilename(), 'sample-fs8.png');
    assert.equal(await page.getAttribute('#said', 'data-worker'), 'same');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
}

const builds = [
  ['Vite 8', 'vite', 'vite'],
  ['Vite 6', 'vite', 'vite6'],
  ['Vite 5', 'vite', 'vite5'],
  ['webpack 5', 'webpack'],
  ['esbuild', 'esbuild'],
  ['Rollup', 'rollup'],
];
for (const [what, script, vite] of builds) {
  test(`${what}: the build's page converts, on its thread and in a worker`, async () => {
    const app = project(vite);
    execFileSync('npm', ['run', '--silent', script], { cwd: app, stdio: ['ignore', 'ignore', 'inherit'],
      env: { ...process.env, NO_COLOR: '1' } });
    const wasm = readdirSync(join(app, 'dist'), { recursive: true }).filter((f) => String(f).endsWith('.wasm'));
    assert.equal(wasm.length, 1, `one .wasm in the build: ${wasm}`);
    const server = await serve(process.execPath, [join(repository, 'scripts', 'serve.mjs'), join(app, 'dist'), '0']);
    try {
      await convertsOn(server.address);
    } finally {
      server.stop();
    }
  });
}

for (const vite of ['vite', 'vite6', 'vite5']) {
  test(`${vite}'s development server serves a page that converts`, async () => {
    const app = project(vite);
    const server = await serve('npm', ['run', '--silent', 'dev', '--', '--host', '127.0.0.1', '--port', '0'],
      { cwd: app, env: { ...process.env, NO_COLOR: '1' } });
    try {
      await convertsOn(server.address);
    } finally {
      server.stop();
    }
  });
}

test('the example depends on the tarball that the build writes, by a relative path', () => {
  const example = join(repository, 'examples', 'web');
  const wanted = JSON.parse(readFileSync(join(example, 'package.json'), 'utf8')).dependencies.ombrette;
  const { version } = JSON.parse(readFileSync(join(installed, 'package.json'), 'utf8'));
  assert.match(wanted, /^file:\.\.\//);
  const tarball = join(example, wanted.slice('file:'.length));
  assert.equal(basename(tarball), `ombrette-${version}.tgz`);
  assert.ok(existsSync(tarball), `${tarball} is where scripts/test_js.sh packs`);
});

test('a page with no bundler, the package mapped by an import map, converts', async () => {
  const app = project();
  // Any static host: the page's own server would refuse the inline import
  // map under its Content-Security-Policy, which allows its own files alone.
  const server = await serve('/usr/bin/python3', ['-u', '-m', 'http.server', '--bind', '127.0.0.1', '0'], { cwd: app });
  try {
    await convertsOn(`${server.address}plain.html`);
  } finally {
    server.stop();
  }
});
