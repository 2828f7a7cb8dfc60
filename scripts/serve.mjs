// Serves a folder over HTTP on this machine only (127.0.0.1), for the web
// page and its test: node scripts/serve.mjs FOLDER [PORT]; PORT 0 takes a
// free one. Prints the address once it listens; when it cannot listen (a
// port taken or invalid), says so in one line and exits with status 1.
//
// It answers GET and HEAD alone, and only requests that name it as this
// machine (Host 127.0.0.1, localhost or [::1] with its port), so that a page
// of another site cannot reach it through a name of its own that resolves
// here. It serves only regular files whose real path lies inside the folder
// (a link out of it, a FIFO or a device is refused without being read),
// each streamed at the pace the client reads it.
import { realpathSync } from 'node:fs';
import { constants, open, realpath, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, resolve, sep } from 'node:path';
import { pipeline } from 'node:stream/promises';

const [folder, portText = '8080'] = process.argv.slice(2);
if (!folder) {
  process.stderr.write('usage: node scripts/serve.mjs FOLDER [PORT]\n');
  process.exit(2);
}
if (!/^\d{1,5}$/.test(portText) || Number(portText) > 65535) {
  process.stderr.write(`serve.mjs: cannot listen: invalid port ${JSON.stringify(portText)} (0 to 65535)\n`);
  process.exit(1);
}
let root;
try {
  root = realpathSync(resolve(folder));
  if (!(await stat(root)).isDirectory()) throw new Error('not a folder');
} catch (error) {
  process.stderr.write(`serve.mjs: cannot serve ${folder}: ${error.code ?? error.message}\n`);
  process.exit(1);
}

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.cjs': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.wasm': 'application/wasm',
  '.png': 'image/png', '.json': 'application/json', '.svg': 'image/svg+xml', '.ico': 'image/x-icon',
};
// What the page needs and no more: its own scripts, workers and styles, the
// WebAssembly module compiled from the bytes it fetches, and the images it
// makes (blob: URLs).
const POLICY = "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; connect-src 'self'; " +
  "img-src 'self' blob:; style-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const NAMES = new Set(['127.0.0.1', 'localhost', '[::1]']);
const HOST = /^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(?::(\d{1,5}))?$/;

// 0 when the Host header names this server, else the status that refuses
// it: 400 when it is missing or malformed, 421 when it names another host
// or port.
function hostStatus(host, port) {
  if (typeof host !== 'string') return 400;
  const found = HOST.exec(host);
  if (!found) return 400;
  const [, name, given] = found;
  if (!NAMES.has(name.toLowerCase())) return 421;
  if (given === undefined ? port !== 80 : Number(given) !== port) return 421;
  return 0;
}

function send(response, status, text, extra = {}) {
  const body = Buffer.from(`${text}\n`);
  response.writeHead(status, {
    'content-type': 'text/plain; charset=utf-8', 'content-length': body.length, 'x-content-type-options': 'nosniff',
    'content-security-policy': POLICY, ...extra,
  });
  response.end(response.req.method === 'HEAD' ? undefined : body);
}

function inside(path) {
  return path === root || path.startsWith(root + sep);
}

// The real path of the file a request path names (a folder's index.html),
// or null when there is none inside the folder.
async function locate(path) {
  let file = resolve(join(root, path));
  if (!inside(file)) return null;
  try {
    file = await realpath(file);
    if (inside(file) && (await stat(file)).isDirectory()) file = await realpath(join(file, 'index.html'));
  } catch {
    return null;
  }
  return inside(file) ? file : null;
}

async function answer(request, response) {
  const refused = hostStatus(request.headers.host, server.address().port);
  if (refused) return send(response, refused, refused === 400 ? 'bad request' : 'misdirected request');
  if (request.method !== 'GET' && request.method !== 'HEAD') {
    return send(response, 405, 'method not allowed', { allow: 'GET, HEAD' });
  }
  let path;
  try {
    if (!request.url.startsWith('/')) throw new URIError('not a path');
    path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
    if (path.includes('\0')) throw new URIError('a NUL in the path');
  } catch {
    return send(response, 400, 'bad request');
  }
  const file = await locate(path);
  if (file === null) return send(response, 404, 'not found');
  let handle;
  try {
    // Without blocking on a FIFO, and without following a link put at
    // that name since it was resolved.
    handle = await open(file, constants.O_RDONLY | constants.O_NONBLOCK | constants.O_NOFOLLOW);
  } catch {
    return send(response, 404, 'not found');
  }
  const info = await handle.stat().catch(() => null);
  if (!info || !info.isFile()) {
    await handle.close();
    return send(response, info ? 403 : 404, info ? 'not a regular file' : 'not found');
  }
  response.writeHead(200, {
    'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'content-length': info.size,
    'cache-control': 'no-cache', 'x-content-type-options': 'nosniff', 'content-security-policy': POLICY,
  });
  if (request.method === 'HEAD' || info.size === 0) {
    await handle.close();
    return response.end();
  }
  // Exactly the length announced, at the pace the client reads.
  const body = handle.createReadStream({ start: 0, end: info.size - 1 });
  try {
    await pipeline(body, response);
  } catch {
    // the client went away, or the file could not be read: the connection ends
  }
  if (body.bytesRead !== info.size) response.destroy();  // a file cut meanwhile: not a whole answer
}

const server = createServer((request, response) => {
  answer(request, response).catch(() => {
    if (!response.headersSent) send(response, 500, 'error');
    else response.destroy();
  });
});
server.once('error', (error) => {
  const why = error.code === 'EADDRINUSE' ? 'the port is taken' : error.code === 'EACCES' ? 'not allowed' : error.message;
  process.stderr.write(`serve.mjs: cannot listen on 127.0.0.1:${portText}: ${why}\n`);
  process.exit(1);
});
server.listen(Number(portText), '127.0.0.1', () => {
  server.removeAllListeners('error');
  server.on('error', (error) => process.stderr.write(`serve.mjs: ${error.message}\n`));
  process.stdout.write(`serving ${root} at http://127.0.0.1:${server.address().port}/\n`);
});
