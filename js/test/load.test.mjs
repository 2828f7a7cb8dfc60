// Loading the module: every failure rejects init() with an OmbretteError
// that says what was found, within the call, and a second source after a
// load is refused.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { test } from 'node:test';

const run = promisify(execFile);
const wasm = fileURLToPath(import.meta.resolve('ombrette/ombrette.wasm'));
const cliWasm = fileURLToPath(new URL('./dist/ombrette-cli.wasm', import.meta.resolve('ombrette/package.json')));
const version = JSON.parse(readFileSync(fileURLToPath(import.meta.resolve('ombrette/package.json')), 'utf8')).version;

// A module with nothing in it, and one that says it is the library of an
// older version but needs an import no package gives.
const empty = [0, 0x61, 0x73, 0x6d, 1, 0, 0, 0];
function marked(text) {
  const name = [...Buffer.from('ombrette')];
  const payload = [name.length, ...name, ...Buffer.from(text)];
  // Type section: one type () -> (); import section: "old" "gone" as that type.
  const types = [0x01, 0x04, 0x01, 0x60, 0x00, 0x00];
  const imports = [0x02, 0x0c, 0x01, 0x03, ...Buffer.from('old'), 0x04, ...Buffer.from('gone'), 0x00, 0x00];
  return [...empty, ...types, ...imports, 0x00, payload.length, ...payload];
}

// init(source) in a process of its own, which must end by itself with
// what init did: Node ends a process whose promises can never settle with
// status 13.
async function initIn(source) {
  const script = `import { init, convert } from 'ombrette';
    const said = await init(${source}).then(() => 'loaded', (e) => [e.constructor.name, e.status, e.message].join('|'));
    process.stdout.write(said);`;
  const { stdout } = await run(process.execPath, ['--input-type=module', '-e', script],
    { encoding: 'utf8', timeout: 20000 });
  return stdout;
}

test('a source that is not this package\'s module rejects init with an OmbretteError saying what it is', async () => {
  const html = '<!doctype html><html><body>index</body></html>';
  const server = createServer((request, response) => {
    if (request.url === '/html.wasm') return response.writeHead(200, { 'content-type': 'text/html' }).end(html);
    if (request.url === '/untyped.wasm') return response.writeHead(200).end(html);
    if (request.url === '/cli.wasm') {
      return response.writeHead(200, { 'content-type': 'application/wasm' }).end(readFileSync(cliWasm));
    }
    return response.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const host = `http://127.0.0.1:${server.address().port}`;
  const bytes = (list) => `new Uint8Array(${JSON.stringify(list)})`;
  const cases = [
    ['nothing', bytes([]), /is empty/],
    ['a module with nothing in it', bytes(empty), /not ombrette's module/],
    ['an older library module that does not fit', bytes(marked('library 1.9.0')),
      /the module of ombrette 1\.9\.0, which does not fit/],
    ['the command line\'s module', JSON.stringify(cliWasm), new RegExp(`ombrette's program ${version.replace(/\./g, '\\.')}, not the library's`)],
    ['the command line\'s module, fetched', JSON.stringify(`${host}/cli.wasm`), /ombrette's program/],
    ['HTML served as HTML', JSON.stringify(`${host}/html.wasm`), new RegExp(`${host}/html\\.wasm: got HTML`)],
    ['HTML served untyped', JSON.stringify(`${host}/untyped.wasm`), new RegExp(`${host}/untyped\\.wasm: got HTML`)],
    ['HTML as bytes', `new TextEncoder().encode(${JSON.stringify(html)})`, /got HTML/],
    ['not found', JSON.stringify(`${host}/missing.wasm`), /missing\.wasm: the server answered 404/],
    ['garbage', bytes([1, 2, 3, 4, 5, 6, 7, 8]), /not a WebAssembly module/],
    ['a missing file', JSON.stringify('/nonexistent/ombrette.wasm'), /\/nonexistent\/ombrette\.wasm: ENOENT/],
  ];
  try {
    const said = await Promise.all(cases.map(([, source]) => initIn(source)));
    for (const [i, [what, , message]] of cases.entries()) {
      const [name, status, text] = said[i].split('|');
      assert.equal(name, 'OmbretteError', `${what}: ${said[i]}`);
      assert.equal(status, 'OMB_ERROR_IO', what);
      assert.match(text, /^ombrette: cannot load the WebAssembly module from /, what);
      assert.match(text, message, what);
    }
    assert.equal(await initIn(JSON.stringify(wasm)), 'loaded');
  } finally {
    server.close();
  }
});

test('init with another source after a load rejects; with the same one, or none, it resolves', async () => {
  const script = `import { init, convert, version, versionSync } from 'ombrette';
    const before = (() => { try { return versionSync(); } catch (e) { return e.status; } })();
    await init(${JSON.stringify(wasm)});
    const same = await init(${JSON.stringify(wasm)}).then(() => 'same');
    const none = await init().then(() => 'none');
    const other = await init(new URL('file:///elsewhere/ombrette.wasm')).catch((e) => e.status + ': ' + e.message);
    process.stdout.write([before, same, none, versionSync(), other].join('\\n'));`;
  const { stdout } = await run(process.execPath, ['--input-type=module', '-e', script], { encoding: 'utf8' });
  const [before, same, none, loaded, other] = stdout.split('\n');
  assert.equal(before, 'OMB_ERROR_ARGUMENT');
  assert.equal(same, 'same');
  assert.equal(none, 'none');
  assert.equal(loaded, version);
  assert.match(other, /^OMB_ERROR_ARGUMENT: ombrette: the module is already loaded from .*ombrette\.wasm; init\(source\) must come before/);
});
