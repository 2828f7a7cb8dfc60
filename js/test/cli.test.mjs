// `npx ombrette` against the native program: the same statuses, messages,
// output names and (without diffusion, whose seed is the time) bytes.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { closeSync, copyFileSync, linkSync, openSync, readFileSync, readdirSync, symlinkSync } from 'node:fs';
import { basename, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { generatedImages, native, nativeProgram, scratch, suiteFiles } from './support.mjs';

// The command as npm links it for npx.
const project = fileURLToPath(new URL('..', import.meta.url));
const cli = join(project, 'node_modules', '.bin', 'ombrette');

// Both programs in folders of their own holding the same files.
function both(files) {
  const dirs = [scratch('ombrette-cli-native-'), scratch('ombrette-cli-wasm-')];
  for (const dir of dirs) for (const f of files) copyFileSync(f, join(dir, basename(f)));
  const run = (args, input) => dirs.map((cwd, i) => {
    const r = spawnSync(i === 0 ? nativeProgram : cli, args, { cwd, input, maxBuffer: 1 << 26 });
    return { status: r.status, stdout: r.stdout, stderr: r.stderr.toString() };
  });
  const outputs = () => dirs.map((dir) => Object.fromEntries(readdirSync(dir).sort()
    .map((f) => [f, readFileSync(join(dir, f))])));
  return { run, outputs, dirs };
}

function same(results, what) {
  const [native, wasm] = results;
  assert.equal(wasm.status, native.status, `${what}: status`);
  assert.equal(wasm.stderr, native.stderr, `${what}: messages`);
  assert.deepEqual(wasm.stdout, native.stdout, `${what}: standard output`);
}

test('the command line says and writes what the native program does', () => {
  const suite = suiteFiles().filter((f) => /^(basn|bgan|x|tbb|s0)/.test(basename(f)));
  const files = [...suite, ...generatedImages()];
  const names = files.map((f) => basename(f));
  const { run, outputs } = both(files);
  const cases = [
    [[], 'no arguments'],
    [['300', names[0]], 'too many colours'],
    [['-bogus', '16', names[0]], 'an unknown option'],
    [['-map', 'x.png', names[0]], 'a map'],
    [['-ordered', '16', ...names], 'every file'],
    [['-ordered', '16', ...names], 'every output exists'],
    [['-ordered', '-force', '-verbose', '256', ...names], 'forced, with progress'],
    [['-nofs', '2', 'missing.png', names[names.length - 1]], 'a missing file'],
  ];
  for (const [args, what] of cases) same(run(args), what);
  const [native, wasm] = outputs();
  assert.deepEqual(Object.keys(wasm), Object.keys(native));
  assert.deepEqual(wasm, native);
  assert.ok(Object.keys(wasm).filter((n) => n.endsWith('-or8.png')).length > 5);
});

test('standard input to standard output, and diffusion\'s outputs and statuses', () => {
  const files = generatedImages();
  const { run, outputs } = both(files);
  const png = readFileSync(files[0]);
  same(run(['-ordered', '64'], png), 'standard input');
  same(run(['-ordered', '64', '-'], png), '"-", which names a file, not standard input');
  same(run(['16'], Buffer.from('not a png')), 'not a PNG on standard input');
  const [native, wasm] = run(['32', ...files.map((f) => basename(f))]);
  assert.equal(wasm.status, native.status);
  assert.equal(wasm.stderr, native.stderr);
  const [a, b] = outputs();
  assert.deepEqual(Object.keys(b), Object.keys(a));
  assert.ok(Object.keys(b).some((n) => n.endsWith('-fs8.png')));
});

test('the no-overwrite rule, and -force never writes over the input itself', () => {
  const files = generatedImages().slice(0, 2);
  const { run, outputs, dirs } = both(files);
  const [first, second] = files.map((f) => basename(f));
  for (const dir of dirs) {
    // One output name is a symbolic link to its input, the other a hard link.
    symlinkSync(first, join(dir, first.replace(/\.png$/, '-or8.png')));
    linkSync(join(dir, second), join(dir, second.replace(/\.png$/, '-or8.png')));
  }
  same(run(['-ordered', '8', first, second]), 'without -force');
  same(run(['-ordered', '-force', '8', first, second]), 'with -force');
  const [native, wasm] = outputs();
  assert.deepEqual(wasm, native);
  assert.deepEqual(wasm[first], readFileSync(files[0]), 'the input is whole');
  assert.deepEqual(wasm[second], readFileSync(files[1]), 'the input is whole');
});

test('npx runs it', () => {
  const [file] = generatedImages();
  const r = spawnSync('npx', ['--no-install', 'ombrette', '-ordered', '-verbose', '32', file], { cwd: project, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const out = file.replace(/\.png$/, '-or8.png');
  const native = spawnSync(nativeProgram, ['-ordered', '32'], { input: readFileSync(file), maxBuffer: 1 << 26 });
  assert.deepEqual(readFileSync(out), native.stdout);
  assert.match(r.stderr, /32 colors|colors found/);
});

test('closed standard descriptors: no file takes their number, and a closed standard output is a write error', () => {
  const [file] = generatedImages();
  const { dirs } = both([file]);
  const name = basename(file);
  // The command through a shell that closes or redirects descriptors first.
  const shell = (program, args, redirections, cwd) =>
    spawnSync('/bin/sh', ['-c', `exec "$0" "$@" ${redirections}`, program, ...args], { cwd, maxBuffer: 1 << 26 });
  const out = name.replace(/\.png$/, '-or8.png');
  for (const closed of ['>&- 2>&-', '<&- >&- 2>&-']) {
    const r = dirs.map((cwd, i) => shell(i === 0 ? nativeProgram : cli, ['-ordered', '-verbose', '-force', '64', name],
      closed, cwd));
    assert.deepEqual(r.map((x) => x.status), [0, 0], closed);
    const [native, wasm] = dirs.map((dir) => readFileSync(join(dir, out)));
    assert.deepEqual(native.subarray(0, 8), Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), closed);
    assert.deepEqual(wasm, native, `${closed}: the native bytes, no message among them`);
  }
  const [, wasmDir] = dirs;
  const full = shell(cli, ['-ordered', '8'], `<${name} >/dev/full`, wasmDir);
  assert.notEqual(full.status, 0);
  for (const closed of ['>&-', '>&- 2>&-']) {
    const r = shell(cli, ['-ordered', '8'], `<${name} ${closed}`, wasmDir);
    assert.equal(r.status, full.status, `${closed}: the write error of a full device`);
  }
  // /dev/null opened by the caller is a real output: the image goes there.
  assert.equal(shell(cli, ['-ordered', '8'], `<${name} >/dev/null`, wasmDir).status, 0);
});

test('a full disk and a reader that goes away give the native program\'s statuses and messages', () => {
  const files = [...generatedImages(), ...suiteFiles().filter((f) => /^(basn6a08|basn3p08)/.test(basename(f)))];
  const full = openSync('/dev/full', 'w');
  try {
    for (const file of files) {
      const input = readFileSync(file);
      const [native, wasm] = [nativeProgram, cli].map((program) => {
        const r = spawnSync(program, ['-ordered', '256'], { input, stdio: ['pipe', full, 'pipe'] });
        return { status: r.status, stderr: r.stderr.toString() };
      });
      assert.deepEqual(wasm, native, `${basename(file)} to /dev/full`);
      assert.notEqual(native.status, 0);
    }
  } finally {
    closeSync(full);
  }
  // The native program is ended by SIGPIPE, which the shell reports as 141.
  const large = join(scratch(), 'large.png');
  execFileSync(join(native, 'make-images'), ['photo', '1200', '900', large]);
  const statuses = [nativeProgram, cli].map((program) => execFileSync('bash', ['-c',
    `"$0" -ordered 256 < "$1" | head -c 100 >/dev/null; echo "\${PIPESTATUS[0]}"`, program, large],
  { encoding: 'utf8' }).trim());
  assert.deepEqual(statuses, ['141', '141']);
});
