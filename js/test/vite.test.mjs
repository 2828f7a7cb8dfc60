// The Vite example, with the package installed from its tarball, builds,
// and its built page converts a PNG in headless Chromium to the native
// library's bytes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, readFileSync, readdirSync, symlinkSync } from 'node:fs';
import { basename, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { launch, serve } from './browser.mjs';
import { generatedImages, nativeConvert, scratch } from './support.mjs';

const repository = process.env.OMBRETTE_SOURCE;
const installed = fileURLToPath(new URL('.', import.meta.resolve('ombrette/package.json')));
const tools = join(fileURLToPath(new URL('..', import.meta.url)), 'node_modules');

test('a Vite project that imports ombrette builds, and its page converts a PNG', async () => {
  const project = join(scratch('ombrette-vite-'), 'app');
  cpSync(join(repository, 'examples', 'vite'), project, { recursive: true });
  mkdirSync(join(project, 'node_modules'));
  cpSync(installed, join(project, 'node_modules', 'ombrette'), { recursive: true });
  symlinkSync(join(tools, 'vite'), join(project, 'node_modules', 'vite'));
  execFileSync(process.execPath, [join(project, 'node_modules', 'vite', 'bin', 'vite.js'), 'build', '--logLevel', 'warn'],
    { cwd: project, stdio: 'inherit' });
  const assets = readdirSync(join(project, 'dist', 'assets'));
  assert.ok(assets.some((f) => f.endsWith('.wasm')), `the .wasm among ${assets}`);

  const server = await serve(process.execPath, [join(repository, 'scripts', 'serve.mjs'), join(project, 'dist'), '0']);
  const browser = await launch();
  try {
    const page = await browser.newPage({ acceptDownloads: true });
    await page.goto(server.address);
    const sample = generatedImages().find((f) => basename(f) === 'sample.png');
    await page.setInputFiles('#file', sample);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#said a')]);
    const expected = readFileSync(join(nativeConvert([sample], { colors: 64 }), 'sample.png'));
    assert.deepEqual(readFileSync(await download.path()), expected);
    assert.equal(download.suggestedFilename(), 'sample-fs8.png');
  } finally {
    await browser.close();
    server.stop();
  }
});
