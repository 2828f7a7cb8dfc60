// The web page in headless Chromium, used as a person uses it: files
// chosen, results shown, downloaded and compared with the native library.
import assert from 'node:assert/strict';
import { copyFileSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { execFileSync, spawnSync } from 'node:child_process';
import { basename, join } from 'node:path';
import { after, before, test } from 'node:test';
import { launch, serve } from './browser.mjs';
import { generatedImages, native, nativeConvert, nativeProgram, pngOf, scratch, suiteFiles } from './support.mjs';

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

// The settings given, then the files; best quality is off unless asked.
async function choose(files, { colors, dither, seed, best = false }) {
  await page.fill('#colors', String(colors));
  await page.setChecked('#dither', dither);
  await page.setChecked('#best', best);
  if (!best) await page.fill('#seed', String(seed));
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

// A size as the page shows it: three digits at most in B, kB or MB
// (powers of 1000), as near to the bytes as those digits allow.
function sizeIs(text, bytes) {
  const [, value, unit] = text.match(/^(\d+(?:\.\d+)?) (B|kB|MB)$/) ?? assert.fail(`not a size: ${text}`);
  const scale = { B: 1, kB: 1e3, MB: 1e6 }[unit];
  assert.equal(unit, bytes < 1e3 ? 'B' : bytes < 1e6 ? 'kB' : 'MB', text);
  assert.ok(value.replace('.', '').replace(/^0+/, '').length <= 3, text);
  const place = scale * 10 ** -(value.split('.')[1]?.length ?? 0);
  assert.ok(Math.abs(Number(value) * scale - bytes) <= place / 2 + 1e-9, `${text} for ${bytes} bytes`);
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
      sizeIs(await shown('.in'), input.length);
      sizeIs(await shown('.out'), native.length);
      assert.equal(await row.locator('a.download').textContent(), `Download ${got.name}`);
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
  await page.selectOption('#mode', 'side');
  await page.selectOption('#zoom', 'fit');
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
  await choose(images, { colors: 256, dither: true, best: true });
  await page.click('text=sample.png');
  await page.setViewportSize({ width: 1200, height: 1000 });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: screenshot });
  assert.ok(readFileSync(screenshot).length > 10000);
});

// A translucent image of four colours in bands, whose result has the very
// same pixels.
function translucent(width, height) {
  const colours = [[200, 40, 40, 128], [40, 200, 40, 200], [40, 40, 200, 60], [250, 250, 250, 160]];
  const rows = Buffer.alloc(height * (width * 4 + 1));
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) rows.set(colours[Math.floor((x + y) / 16) % 4], y * (width * 4 + 1) + 1 + x * 4);
  }
  return pngOf(width, height, rows);
}

async function fresh(viewport = { width: 1280, height: 800 }) {
  await page.setViewportSize(viewport);
  await page.goto(server.address);
  await page.waitForSelector('body[data-ready=true]');
}

test('a wide image at the default zoom, Fit, keeps the page inside a 1280 px and a 390 px window', async () => {
  await fresh();
  const wide = join(scratch(), 'wide.png');
  execFileSync(join(native, 'make-images'), ['photo', '1920', '400', wide]);
  const [row] = await choose([wide], { colors: 64, dither: true, seed: 0 });
  await row.locator('.name button').click();
  assert.equal(await page.inputValue('#zoom'), 'fit');
  const widths = () => page.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    window: window.innerWidth,
    viewer: document.getElementById('viewer').getBoundingClientRect().right,
    frames: [...document.querySelectorAll('#viewer .frame')].filter((f) => f.offsetParent)
      .map((f) => [f.scrollWidth, f.clientWidth]),
  }));
  for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(viewport);
    for (const mode of ['side', 'slider']) {
      await page.selectOption('#mode', mode);
      await page.selectOption('#zoom', 'fit');
      const fit = await widths();
      assert.ok(fit.page <= fit.window && fit.viewer <= fit.window, `${mode} at ${viewport.width}: ${JSON.stringify(fit)}`);
      for (const [scroll, client] of fit.frames) assert.ok(scroll <= client, `${mode}: the fitted image needs no scrolling`);
      // Zoomed, the image scrolls inside its frame and the page stays.
      await page.selectOption('#zoom', '2');
      const zoomed = await widths();
      assert.ok(zoomed.page <= zoomed.window, `${mode} at 200% at ${viewport.width}: ${JSON.stringify(zoomed)}`);
      assert.ok(zoomed.frames.every(([scroll, client]) => scroll > client), `${mode} at 200% scrolls inside`);
    }
  }
  await page.setViewportSize({ width: 1200, height: 900 });
  await page.selectOption('#mode', 'side');
  await page.selectOption('#zoom', 'fit');
});

test('the slider draws the original left of its divider and the result right of it, the divider under the thumb', async () => {
  await fresh();
  const file = join(scratch(), 'bands.png');
  writeFileSync(file, translucent(240, 120));
  const [row] = await choose([file], { colors: 256, dither: true, seed: 0 });
  await row.locator('.name button').click();
  await page.selectOption('#mode', 'slider');
  await page.selectOption('#zoom', '1');
  // The premise: the result's pixels are the original's.
  const same = await page.evaluate(async () => {
    const pixels = async (img) => {
      await img.decode();
      const canvas = new OffscreenCanvas(img.naturalWidth, img.naturalHeight);
      const context = canvas.getContext('2d');
      context.drawImage(img, 0, 0);
      return context.getImageData(0, 0, img.naturalWidth, img.naturalHeight).data;
    };
    const [a, b] = [await pixels(document.getElementById('slider-original')), await pixels(document.getElementById('slider-result'))];
    return a.length === b.length && a.every((v, i) => v === b[i]);
  });
  assert.equal(same, true);
  const image = await page.locator('#slider-original').boundingBox();
  const track = await page.locator('#slider-position').boundingBox();
  // The track spans the image, narrower than the page as it is.
  assert.ok(Math.abs(track.x - image.x) < 0.5 && Math.abs(track.width - image.width) < 0.5, JSON.stringify([track, image]));
  // A click on the track puts the thumb there, and the divider with it.
  const splits = [];
  for (const at of [0.3, 0.7]) {
    const x = track.x + at * track.width;
    await page.mouse.click(x, track.y + track.height / 2);
    const divider = await page.locator('#slider-divider').boundingBox();
    assert.ok(Math.abs(divider.x + divider.width / 2 - x) <= 1, `divider at ${divider.x + divider.width / 2}, thumb at ${x}`);
    splits.push(x - image.x);
  }
  // Keys move it too.
  await page.focus('#slider-position');
  const before = Number(await page.getAttribute('body', 'data-split'));
  await page.keyboard.press('ArrowRight');
  assert.ok(Number(await page.getAttribute('body', 'data-split')) > before);
  // Between the two places, the picture is the same whether it is the
  // result (right of the first divider) or the original (left of the
  // second): exactly one of them is drawn. The divider itself is drawn.
  const band = { x: image.x + splits[0] + 4, y: image.y, width: splits[1] - splits[0] - 8, height: image.height };
  const at = async (fraction, clip) => {
    await page.mouse.click(track.x + fraction * track.width, track.y + track.height / 2);
    return page.screenshot({ clip });
  };
  assert.deepEqual(await at(0.3, band), await at(0.7, band));
  const line = { x: image.x + splits[0] - 1, y: image.y, width: 2, height: image.height };
  assert.notDeepEqual(await at(0.3, line), await at(0.7, line));
});

test('a failed file shows no broken image, a larger result offers the original, and Enter applies a setting', async () => {
  await fresh();
  const dir = scratch();
  const jpeg = join(dir, 'photo.png');
  writeFileSync(jpeg, Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0]));
  const tiny = suiteFiles().find((f) => basename(f) === 'basn3p01.png');
  const upper = join(dir, 'UPPER.PNG');
  copyFileSync(generatedImages().find((f) => basename(f) === 'flat.png'), upper);
  const rows = await choose([jpeg, tiny, upper], { colors: 256, dither: true, seed: 0 });
  assert.match(await page.textContent('#progress-text'), /^3 of 3 done: 2 converted, 1 failed$/);
  assert.equal(await page.getAttribute('#summary', 'role'), 'status');
  assert.equal(await page.getAttribute('#bar', 'aria-labelledby'), 'progress-text');
  await rows[0].locator('.name button').click();
  assert.equal(await page.textContent('#viewer-note'), 'No result: This file is not a PNG.');
  for (const mode of ['side', 'slider']) {
    await page.selectOption('#mode', mode);
    assert.equal(await page.isVisible('#side-result'), false);
    assert.equal(await page.isVisible('#slider-result'), false);
  }
  await page.selectOption('#mode', 'side');
  // The two-colour palette PNG cannot get smaller: said, and the original offered.
  assert.match(await rows[1].locator('.note').textContent(), /Not smaller than the original/);
  const kept = await download(() => rows[1].locator('.note a').click());
  assert.equal(kept.name, 'basn3p01.png');
  assert.deepEqual(kept.bytes, readFileSync(tiny));
  // The program's output name, from the module: a.PNG keeps its .PNG.
  assert.equal(await rows[2].locator('a.download').getAttribute('download'), 'UPPER.PNG-fs8.png');
  // Enter in the colours converts again with them.
  await page.fill('#colors', '16');
  await page.setChecked('#dither', false);
  await page.press('#colors', 'Enter');
  await page.waitForFunction(() => document.body.dataset.busy === 'false' &&
    document.querySelector('#results tbody tr:last-child a.download')?.download === 'UPPER.PNG-or8.png');
  const got = await download(() => rows[2].locator('a.download').click());
  assert.deepEqual(got.bytes, readFileSync(join(nativeConvert([upper], { colors: 16, dither: false }), 'UPPER.PNG')));
});

test('best quality is on at first and gives the native -best bytes; unticked from the keyboard, the classic ones', async () => {
  await fresh();
  assert.equal(await page.isChecked('#best'), true);
  assert.equal(await page.isDisabled('#seed'), true);
  const note = await page.getAttribute('#seed', 'aria-describedby');
  assert.match(await page.textContent(`#${note}`), /seed applies only without it/);
  const names = ['sample.png', 'photo.png', 'basn6a08.png', 'tbrn2c08.png'];
  const files = [...generatedImages(), ...suiteFiles()].filter((f) => names.includes(basename(f)));
  assert.equal(files.length, names.length);
  const rowsNow = () => page.locator('#results tbody tr').all();
  // As a person leaves it: only the colours, or the diffusion, changed.
  for (const [colors, dither] of [[64, true], [16, false]]) {
    await page.fill('#colors', String(colors));
    await page.setChecked('#dither', dither);
    const before = await page.locator('#results tbody tr').count();
    await page.setInputFiles('#files', files);
    await page.waitForFunction((n) => document.querySelectorAll('#results tbody tr').length === n &&
      document.body.dataset.busy === 'false', before + files.length);
    const rows = (await rowsNow()).slice(before);
    for (const [i, row] of rows.entries()) {
      const want = execFileSync(nativeProgram, ['-best', dither ? '-fs' : '-ordered', String(colors)], { input: readFileSync(files[i]) });
      const got = await download(() => row.locator('a.download').click());
      assert.equal(got.name, basename(files[i]).replace(/\.png$/, dither ? '-fs8.png' : '-or8.png'));
      assert.deepEqual(got.bytes, want, `${basename(files[i])} at ${colors}, dither ${dither}`);
    }
  }
  // From the colours, Tab and Space tick the diffusion and untick best
  // quality, the seed opens, and Enter in it converts every file again
  // the classic way with that seed.
  const focused = () => page.evaluate(() => document.activeElement.id);
  await page.focus('#colors');
  for (const id of ['dither', 'best']) {
    await page.keyboard.press('Tab');
    assert.equal(await focused(), id);
    await page.keyboard.press('Space');
  }
  assert.equal(await page.isChecked('#dither'), true);
  assert.equal(await page.isChecked('#best'), false);
  assert.equal(await page.isDisabled('#seed'), false);
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'seed');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('5');
  const links = () => page.$$eval('#results a.download', (all) => all.map((a) => a.href));
  const old = await links();
  await page.keyboard.press('Enter');
  await page.waitForFunction((hrefs) => document.body.dataset.busy === 'false' &&
    [...document.querySelectorAll('#results a.download')].every((a, i) => a.href !== hrefs[i]), old);
  const classic = nativeConvert(files, { colors: 16, dither: true, seed: 5 });
  // The premise: the seed changes some of these results.
  const seedZero = nativeConvert(files, { colors: 16, dither: true, seed: 0 });
  assert.ok(files.some((f) => !readFileSync(join(classic, basename(f))).equals(readFileSync(join(seedZero, basename(f))))));
  const rows = await rowsNow();
  assert.equal(rows.length, 2 * files.length);
  for (const [i, row] of rows.entries()) {
    const file = files[i % files.length];
    const got = await download(() => row.locator('a.download').click());
    assert.equal(got.name, basename(file).replace(/\.png$/, '-fs8.png'));
    assert.deepEqual(got.bytes, readFileSync(join(classic, basename(file))), basename(file));
  }
});

test('web.sh on a port in use fails before it touches the site it serves', async () => {
  const site = join(repository, 'build-wasm', 'web');
  const marker = join(site, 'app.js');
  const before = statSync(marker).mtimeMs;
  const port = new URL(server.address).port;
  const r = spawnSync('bash', [join(repository, 'scripts', 'web.sh'), port], { encoding: 'utf8', timeout: 20000 });
  assert.equal(r.status, 1);
  assert.match(r.stderr, new RegExp(`port ${port} is in use`));
  assert.equal(statSync(marker).mtimeMs, before);
  // The page the server holds still loads.
  await page.goto(server.address);
  await page.waitForSelector('body[data-ready=true]');
});

test('the page did all of the above under its server\'s Content-Security-Policy, refused nothing', () => {
  assert.match(served.headers()['content-security-policy'], /default-src 'none'.*'wasm-unsafe-eval'/);
  assert.equal(served.headers()['x-content-type-options'], 'nosniff');
  assert.deepEqual(refusals, []);
});
