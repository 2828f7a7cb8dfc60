// The web page in headless Chromium, used as a person uses it: files
// chosen, results shown, downloaded and compared with the native library.
import assert from 'node:assert/strict';
import { copyFileSync, readFileSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { basename, join } from 'node:path';
import { after, before, test } from 'node:test';
import { launch, serve } from './browser.mjs';
import { generatedImages, nativeConvert, scratch, suiteFiles } from './support.mjs';

const repository = process.env.OMBRETTE_SOURCE;
const screenshot = process.env.OMBRETTE_SCREENSHOT;
let browser, server, page, served;
// What the browser refused under the server's Content-Security-Policy.
const refusals = [];

before(async () => {
  server = await serve('bash', [join(repository, 'scripts', 'web.sh'), '0']);
  browser = await launch();
  page = await browser.newPage({ acceptDownloads: true, viewport: { width: 1200, height: 900 } });
  page.on('pageerror', (error) => { throw error; });
  page.on('console', (message) => {
    if (/Content.Security.Policy/i.test(message.text())) refusals.push(message.text());
  });
  served = await page.goto(`${server.address}?idle=2000`);
  await page.waitForSelector('body[data-ready=true]');
});

after(async () => {
  await browser?.close();
  server?.stop();
});

async function choose(files, { colors, dither, seed }) {
  await page.fill('#colors', String(colors));
  await page.setChecked('#dither', dither);
  await page.fill('#seed', String(seed));
  const rows = await page.locator('#results tbody tr').count();
  await page.setInputFiles('#files', files);
  await page.waitForFunction((n) => document.querySelectorAll('#results tbody tr').length === n &&
    document.body.dataset.busy === 'false', rows + files.length);
  return page.locator('#results tbody tr').all().then((all) => all.slice(rows));
}

async function download(click) {
  // At a person's pace: Chromium lets a page start a download per click,
  // but may take two quick clicks for one gesture and hold the second.
  await page.waitForTimeout(300);
  const [file] = await Promise.all([page.waitForEvent('download'), click()]);
  return { name: file.suggestedFilename(), bytes: readFileSync(await file.path()) };
}

// The entries of a zip stored without compression.
function unzip(bytes) {
  const files = {};
  for (let at = 0; bytes.readUInt32LE(at) === 0x04034b50;) {
    const size = bytes.readUInt32LE(at + 18);
    const nameLength = bytes.readUInt16LE(at + 26);
    const name = bytes.subarray(at + 30, at + 30 + nameLength).toString('utf8');
    files[name] = bytes.subarray(at + 30 + nameLength, at + 30 + nameLength + size);
    at += 30 + nameLength + size;
  }
  return files;
}

test('each result is the native library\'s bytes for the same settings, with its sizes shown', async () => {
  const names = ['basn6a08.png', 'basn2c16.png', 'tbrn2c08.png', 'basn0g01.png', 's09n3p02.png', 'bgai4a16.png'];
  const files = [...suiteFiles().filter((f) => names.includes(basename(f))), ...generatedImages().slice(0, 3)];
  for (const settings of [{ colors: 64, dither: true, seed: 7 }, { colors: 16, dither: false, seed: 0 }]) {
    const expected = nativeConvert(files, { colors: settings.colors, dither: settings.dither, seed: settings.seed });
    const rows = await choose(files, settings);
    for (const [i, row] of rows.entries()) {
      const file = files[i];
      const input = readFileSync(file);
      const native = readFileSync(join(expected, basename(file)));
      const got = await download(() => row.locator('a.download').click());
      assert.equal(got.name, basename(file).replace(/\.png$/, settings.dither ? '-fs8.png' : '-or8.png'));
      assert.deepEqual(got.bytes, native, `${basename(file)} ${JSON.stringify(settings)}`);
      const shown = (cell) => row.locator(cell).textContent();
      assert.equal(await shown('.in'), `${input.length.toLocaleString('en')} B`);
      assert.equal(await shown('.out'), `${native.length.toLocaleString('en')} B`);
      assert.equal(await shown('.saving'), `${(100 * (1 - native.length / input.length)).toFixed(1)}%`);
    }
  }
  // All of them at once: the last result of each name, in a zip that a
  // zip reader of its own (Python's) finds whole.
  const zip = await download(() => page.click('#download-all'));
  const zipFile = join(scratch(), zip.name);
  writeFileSync(zipFile, zip.bytes);
  const check = 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\nprint(len(z.namelist()))';
  assert.equal(execFileSync('python3', ['-c', check, zipFile], { encoding: 'utf8' }).trim(), String(2 * files.length));
  const zipped = unzip(zip.bytes);
  const last = nativeConvert(files, { colors: 16, dither: false });
  for (const file of files) {
    assert.deepEqual(zipped[basename(file).replace(/\.png$/, '-or8.png')], readFileSync(join(last, basename(file))));
  }
  assert.equal(Object.keys(zipped).length, 2 * files.length);
});

test('a JPEG named .png and a cut PNG say so, and the page goes on', async () => {
  const dir = scratch();
  const jpeg = join(dir, 'photo.png');
  writeFileSync(jpeg, Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0]));
  const sample = generatedImages().find((f) => basename(f) === 'sample.png');
  const cut = join(dir, 'cut.png');
  writeFileSync(cut, readFileSync(sample).subarray(0, readFileSync(sample).length >> 1));
  const good = join(dir, 'after.png');
  copyFileSync(sample, good);
  const rows = await choose([jpeg, cut, good], { colors: 256, dither: false, seed: 0 });
  assert.equal(await rows[0].locator('.error').textContent(), 'This file is not a PNG.');
  assert.match(await rows[1].locator('.error').textContent(), /^This PNG is damaged or cut short/);
  assert.equal(await rows[2].locator('.error').count(), 0);
  const got = await download(() => rows[2].locator('a.download').click());
  assert.deepEqual(got.bytes, readFileSync(join(nativeConvert([good], { dither: false }), 'after.png')));
  assert.match(await page.textContent('#summary'), /2 failed/);
});

test('the viewer compares side by side and under a slider, zoomed; the idle worker ends, and a dropped file starts it again', async () => {
  const rows = await page.locator('#results tbody tr').all();
  await rows[0].locator('.name button').click();
  await page.selectOption('#zoom', '4');
  const width = await page.$eval('#side-result', (img) => [img.naturalWidth, img.getBoundingClientRect().width]);
  assert.equal(width[1], width[0] * 4);
  await page.selectOption('#mode', 'slider');
  assert.equal(await page.isVisible('#slider-result'), true);
  assert.equal(await page.isVisible('#side-result'), false);
  await page.fill('#slider-position', '30');
  await page.dispatchEvent('#slider-position', 'input');
  assert.match(await page.$eval('#slider-clip', (e) => e.style.clipPath), /inset\(0(px)? 0(px)? 0(px)? 30%\)/);
  await page.waitForSelector('body[data-worker=stopped]', { timeout: 10000 });
  // And it starts again for the next file, here one dropped on the page.
  const flat = generatedImages().find((f) => basename(f) === 'flat.png');
  const before = await page.locator('#results tbody tr').count();
  await page.fill('#colors', '16');
  await page.setChecked('#dither', false);
  const bytes = [...readFileSync(flat)];
  const dropped = await page.evaluateHandle((b) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(b)], 'dropped.png', { type: 'image/png' }));
    return transfer;
  }, bytes);
  await page.dispatchEvent('#drop', 'drop', { dataTransfer: dropped });
  await page.waitForFunction((n) => document.querySelectorAll('#results tbody tr').length === n + 1 &&
    document.body.dataset.busy === 'false', before);
  assert.equal(await page.getAttribute('body', 'data-worker'), 'running');
  const last = page.locator('#results tbody tr').last();
  assert.equal(await last.locator('.name').textContent(), 'dropped.png');
  const got = await download(() => last.locator('a.download').click());
  assert.deepEqual(got.bytes, readFileSync(join(nativeConvert([flat], { colors: 16, dither: false }), 'flat.png')));
});

test('a picture of the page: three generated images, the RGBA sample in the viewer', { skip: !screenshot }, async () => {
  await page.goto(server.address);
  await page.waitForSelector('body[data-ready=true]');
  const images = generatedImages().filter((f) => /sample|graphic|photo/.test(basename(f)));
  await choose(images, { colors: 256, dither: true, seed: 0 });
  await page.click('text=sample.png');
  await page.setViewportSize({ width: 1200, height: 1000 });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: screenshot });
  assert.ok(readFileSync(screenshot).length > 10000);
});

test('the page did all of the above under its server\'s Content-Security-Policy, refused nothing', () => {
  assert.match(served.headers()['content-security-policy'], /default-src 'none'.*'wasm-unsafe-eval'/);
  assert.equal(served.headers()['x-content-type-options'], 'nosniff');
  assert.deepEqual(refusals, []);
});
