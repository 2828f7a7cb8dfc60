// The development server serves ombrette's files as they are: its
// pre-bundling would move the module away from the .wasm beside it.
export default {
  optimizeDeps: { exclude: ['ombrette'] },
};
