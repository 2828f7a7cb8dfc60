// Vite, webpack and a page with no bundler: they find the .wasm and the
// worker by themselves.
import { start } from './main.js';

start();
