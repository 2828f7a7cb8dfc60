// Serves a folder over HTTP on this machine only (127.0.0.1), for the web
// page and its test: node scripts/serve.mjs FOLDER [PORT]; PORT 0 takes a
// free one. Prints the address once it listens.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, resolve, sep } from 'node:path';

const [folder, port = '8080'] = process.argv.slice(2);
if (!folder) {
  process.stderr.write('usage: node scripts/serve.mjs FOLDER [PORT]\n');
  process.exit(2);
}
const root = resolve(folder);
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.wasm': 'application/wasm', '.png': 'image/png', '.json': 'application/json',
  '.svg': 'image/svg+xml', '.ico': 'image/x-icon',
};

const server = createServer(async (request, response) => {
  try {
    const path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
    let file = resolve(join(root, path));
    if (file !== root && !file.startsWith(root + sep)) throw Object.assign(new Error('outside'), { code: 'ENOENT' });
    if ((await stat(file)).isDirectory()) file = join(file, 'index.html');
    const body = await readFile(file);
    response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-cache' });
    response.end(request.method === 'HEAD' ? undefined : body);
  } catch (error) {
    const missing = error.code === 'ENOENT' || error.code === 'ENOTDIR' || error instanceof URIError;
    response.writeHead(missing ? 404 : 500, { 'content-type': 'text/plain' });
    response.end(missing ? 'not found\n' : 'error\n');
  }
});
server.listen(Number(port), '127.0.0.1', () => {
  process.stdout.write(`serving ${root} at http://127.0.0.1:${server.address().port}/\n`);
});
