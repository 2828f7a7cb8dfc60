// Vite's builds need nothing; its development server serves ombrette's
// files as they are, since its pre-bundling would move the module away
// from the .wasm beside it.
export default {
  optimizeDeps: { exclude: ['ombrette'] },
};
