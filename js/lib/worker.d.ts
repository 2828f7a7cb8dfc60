// A pool's module worker (ombrette/worker): an entry for bundlers that do
// not follow new Worker(new URL(...)); it exports nothing.
export {};
