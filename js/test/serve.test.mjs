// The page's server (scripts/serve.mjs), as a browser, a rebinding page and
// a careless or hostile client would use it.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, symlinkSync, truncateSync, writeFileSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { connect } from 'node:net';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { scratch } from './support.mjs';

const script = join(process.env.OMBRETTE_SOURCE, 'scripts', 'serve.mjs');
const dir = scratch('ombrette-serve-');
const site = join(dir, 'site');
let server, port;

before(async () => {
  mkdirSync(join(site, 'sub'), { recursive: true });
  writeFileSync(join(site, 'index.html'), '<!doctype html><p>page</p>\n');
  writeFileSync(join(site, 'sub', 'index.html'), '<p>sub</p>\n');
  writeFileSync(join(site, 'data.bin'), Buffer.from(Array.from({ length: 300000 }, (_, i) => (i * 7919) & 255)));
  writeFileSync(join(site, 'huge.bin'), '');
  truncateSync(join(site, 'huge.bin'), 32 << 20);  // sparse: costs the disk nothing
  writeFileSync(join(dir, 'secret.txt'), 'outside\n');
  mkdirSync(join(dir, 'elsewhere'));
  writeFileSync(join(dir, 'elsewhere', 'index.html'), 'outside\n');
  symlinkSync('../secret.txt', join(site, 'out.txt'));
  symlinkSync(join(dir, 'elsewhere'), join(site, 'away'));
  symlinkSync('data.bin', join(site, 'alias.bin'));
  execFileSync('mkfifo', [join(site, 'fifo.png')]);
  server = spawn(process.execPath, [script, site, '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  port = await new Promise((resolve, reject) => {
    let said = '';
    server.stdout.on('data', (chunk) => {
      said += chunk;
      const found = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(said);
      if (found) resolve(Number(found[1]));
    });
    server.on('exit', (code) => reject(new Error(`serve.mjs ended (${code}): ${said}`)));
  });
});

after(() => server?.kill());

// One request with the Host header given as is (null: none at all); the
// status, the headers and the body.
function ask(path, { method = 'GET', host = `127.0.0.1:${port}` } = {}) {
  return new Promise((resolve, reject) => {
    const headers = host === null ? {} : { host };
    const r = request({ host: '127.0.0.1', port, path, method, headers, setHost: false, timeout: 5000 }, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
    });
    r.on('timeout', () => r.destroy(new Error(`${method} ${path}: no answer in 5 s`)));
    r.on('error', reject);
    r.end();
  });
}

test('files are served with their length, nosniff and a policy that lets the page load its WebAssembly', async () => {
  for (const [path, file] of [['/', 'index.html'], ['/sub/', 'sub/index.html'], ['/data.bin', 'data.bin'],
    ['/alias.bin', 'data.bin'], ['/sub/../data.bin', 'data.bin']]) {
    const r = await ask(path);
    const want = readFileSync(join(site, file));
    assert.equal(r.status, 200, path);
    assert.deepEqual(r.body, want, path);
    assert.equal(r.headers['content-length'], String(want.length), path);
    assert.equal(r.headers['x-content-type-options'], 'nosniff', path);
    assert.match(r.headers['content-security-policy'], /script-src 'self' 'wasm-unsafe-eval'/, path);
    assert.match(r.headers['content-security-policy'], /default-src 'none'/, path);
  }
  const head = await ask('/data.bin', { method: 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(head.headers['content-length'], '300000');
  assert.equal(head.body.length, 0);
});

test('GET and HEAD only', async () => {
  for (const method of ['POST', 'PUT', 'DELETE', 'OPTIONS', 'PATCH', 'TRACE']) {
    const r = await ask('/index.html', { method });
    assert.equal(r.status, 405, method);
    assert.equal(r.headers.allow, 'GET, HEAD', method);
    assert.equal(r.headers['x-content-type-options'], 'nosniff', method);
  }
});

test('this machine\'s names with the server\'s port only', async () => {
  const cases = [
    [`localhost:${port}`, 200], [`LocalHost:${port}`, 200], [`[::1]:${port}`, 200], [`127.0.0.1:${port}`, 200],
    ['evil.example', 421], [`evil.example:${port}`, 421], [`127.0.0.1.nip.io:${port}`, 421],
    [`localhost:${port + 1}`, 421], ['127.0.0.1', 421], [`[::2]:${port}`, 421], [`127.0.0.2:${port}`, 421],
    [null, 400], ['a b', 400], [`user@localhost:${port}`, 400], [`[::1:${port}`, 400], [`localhost:${port}/x`, 400],
  ];
  for (const [host, status] of cases) {
    const r = await ask('/', { host });
    assert.equal(r.status, status, `Host ${host}`);
    if (status !== 200) assert.ok(!r.body.includes('page'), `Host ${host}: no file`);
  }
});

test('only regular files whose real path is inside the folder; a FIFO is refused at once', async () => {
  for (const path of ['/out.txt', '/away/', '/away/index.html', '/../secret.txt', '/%2e%2e/secret.txt',
    '/..%2fsecret.txt', '/missing.png', '/sub/missing/']) {
    const r = await ask(path);
    assert.equal(r.status, 404, path);
    assert.ok(!r.body.includes('outside'), path);
  }
  const started = Date.now();
  const fifo = await ask('/fifo.png');
  assert.equal(fifo.status, 403);
  assert.ok(Date.now() - started < 2000, 'no wait on the FIFO');
  assert.equal((await ask('/fifo.png', { method: 'HEAD' })).status, 403);
  assert.equal((await ask('/data.bin')).status, 200, 'and the server goes on');
});

// The server's resident memory, from /proc.
function residentMiB() {
  const status = readFileSync(`/proc/${server.pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]) / 1024;
}

test('clients that pipeline requests without reading cost the server little: files are streamed', async () => {
  // 40 connections each ask for a 32 MiB file five times and read nothing:
  // read whole into memory, that would be 6,400 MiB.
  const sockets = [];
  const before = residentMiB();
  for (let i = 0; i < 40; ++i) {
    const s = connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.pause();
    s.write(`GET /huge.bin HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`.repeat(5));
    sockets.push(s);
  }
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const during = residentMiB();
  for (const s of sockets) s.destroy();
  assert.ok(during - before < 150, `${before.toFixed(0)} MiB before, ${during.toFixed(0)} MiB with the clients`);
  // Whole and exact for a client that reads.
  const r = await ask('/huge.bin');
  assert.equal(r.status, 200);
  assert.equal(r.body.length, 32 << 20);
});

test('a port taken or invalid: one line and status 1', async () => {
  const other = createServer();
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  try {
    for (const given of [String(other.address().port), 'abc', '70000', '-5', '80.5']) {
      const r = spawnSync(process.execPath, [script, site, given], { encoding: 'utf8', timeout: 10000 });
      assert.equal(r.status, 1, `port ${given}: ${r.stderr}`);
      assert.equal(r.stdout, '', `port ${given}`);
      assert.match(r.stderr, /^serve\.mjs: cannot listen[^\n]*\n$/, `port ${given}`);
    }
  } finally {
    other.close();
  }
});
