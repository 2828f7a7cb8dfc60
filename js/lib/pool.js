// A pool of workers (Node's worker_threads, or a browser's module workers),
// each with its own instance of the module, so that conversions run beside
// the calling thread and beside each other. The calls are the package's
// own; their options are checked at the call, their bytes copied once (or,
// with `transfer: true`, the caller's buffer itself) and transferred both
// ways. A call given an AbortSignal that
// fires is taken out of the queue, or its worker is ended and replaced.
import { OmbretteError, readOptions } from './core.js';

const CALLS = ['convert', 'quantize', 'remap', 'encode', 'outputName', 'version', 'defaults', 'statuses'];

function closedError() {
  return new OmbretteError('OMB_ERROR_ARGUMENT', 'ombrette: the pool is closed');
}

function abortReason(signal) {
  return signal.reason ?? new DOMException('The call was aborted', 'AbortError');
}

// An OmbretteError as a worker sends it, made again on this side.
function rebuild(error) {
  if (error.status === undefined) return Object.assign(new Error(error.message), { name: error.name });
  const made = new OmbretteError(error.status, error.message);
  made.detail = error.detail;
  return made;
}

// The bytes to hand over: a private copy, or with `transfer` the caller's
// own buffer when the bytes fill it (it is then detached: empty for the
// caller). Copying a large image costs the calling thread milliseconds.
function handOver(bytes, transfer) {
  if (bytes instanceof ArrayBuffer) return new Uint8Array(transfer ? bytes : bytes.slice(0));
  if (!ArrayBuffer.isView(bytes)) return bytes;  // a Blob, or something the worker refuses by name
  const view = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const whole = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
  const shared = typeof SharedArrayBuffer !== 'undefined' && bytes.buffer instanceof SharedArrayBuffer;
  return transfer && whole && !shared ? view : view.slice();
}

// The arguments of a call as they are posted, and the buffers to transfer.
function outgoing(call, args, transfer) {
  const copied = [...args];
  if (call === 'convert') copied[0] = handOver(args[0], transfer);
  if ((call === 'quantize' || call === 'remap') && args[0] !== null && typeof args[0] === 'object') {
    copied[0] = { data: handOver(args[0].data, transfer), width: args[0].width, height: args[0].height };
  }
  if (call === 'remap') copied[1] = handOver(args[1], false);
  if (call === 'encode' && args[0] !== null && typeof args[0] === 'object') {
    copied[0] = { ...args[0], palette: handOver(args[0].palette, false), indices: handOver(args[0].indices, transfer) };
  }
  const buffers = [];
  for (const value of [copied[0], copied[0]?.data, copied[0]?.palette, copied[0]?.indices, copied[1]]) {
    if (value instanceof Uint8Array && !buffers.includes(value.buffer)) buffers.push(value.buffer);
  }
  return { args: copied, transfer: buffers };
}

// The buffers of a result, to transfer back.
function resultBuffers(value) {
  if (value instanceof Uint8Array) return [value.buffer];
  if (value && value.palette instanceof Uint8Array) return [value.palette.buffer, value.indices.buffer];
  return [];
}

// The worker's side: answers each call on `api` (after loading the module
// the pool sends first).
export function answerCalls(api, receive, send) {
  let ready = null;
  receive(async (message) => {
    if (message.type === 'init') {
      ready = message.module ? api.init(message.module) : api.init();
      // A failed load is each call's answer, not the end of the worker.
      ready.catch(() => {});
      return;
    }
    const { id, call, args } = message;
    try {
      await ready;
      if (!CALLS.includes(call)) throw new Error(`no call ${call}`);
      const value = await api[call](...args);
      send({ id, ok: true, value }, resultBuffers(value));
    } catch (error) {
      send({ id, ok: false, error: { name: error.name, status: error.status, message: String(error.message),
        detail: error.detail } });
    }
  });
}

// createPool for one environment: `env.spawn(url)` starts a worker (the
// package's own when url is undefined) and gives
// { post, listen, idle, busy, terminate }; `env.cores()` the default count.
export function makePool(api, env) {
  return function createPool({ workers, module, workerUrl } = {}) {
    const count = workers ?? Math.max(1, env.cores());
    if (!Number.isInteger(count) || count < 1 || count > 1024) {
      throw new OmbretteError('OMB_ERROR_ARGUMENT', `ombrette: workers must be an integer from 1 to 1024; got ${workers}`);
    }
    // The compiled module every worker starts from: the one given, or the
    // one this thread has loaded, or each worker finds its own.
    const source = module ?? api.loadedModule?.() ?? undefined;
    const queue = [];      // calls waiting: {call, args, transfer, resolve, reject, signal, onAbort}
    const slots = [];      // {worker, task} for each started worker
    let closed = false;
    let nextId = 1;

    function start() {
      const slot = { worker: env.spawn(workerUrl), task: null };
      slot.worker.listen((message) => finish(slot, message), (error) => fail(slot, error));
      slot.worker.post({ type: 'init', module: source });
      slots.push(slot);
      return slot;
    }

    function end(slot) {
      slots.splice(slots.indexOf(slot), 1);
      slot.worker.terminate();
    }

    function settle(task) {
      task.signal?.removeEventListener('abort', task.onAbort);
    }

    function finish(slot, message) {
      const { task } = slot;
      if (!task || message.id !== task.id) return;
      slot.task = null;
      settle(task);
      if (message.ok) task.resolve(message.value);
      else task.reject(rebuild(message.error));
      dispatch();
    }

    // A worker that stopped: its call fails, and it is replaced when needed.
    function fail(slot, error) {
      if (!slots.includes(slot)) return;
      const { task } = slot;
      end(slot);
      if (task) {
        settle(task);
        const memory = error.code === 'ERR_WORKER_OUT_OF_MEMORY' || error instanceof RangeError;
        task.reject(new OmbretteError(memory ? 'OMB_ERROR_MEMORY' : 'OMB_ERROR_IO',
          `ombrette: the worker stopped: ${error.message}`));
      }
      dispatch();
    }

    function dispatch() {
      while (queue.length > 0) {
        let slot = slots.find((s) => s.task === null);
        if (!slot && slots.length < count) slot = start();
        if (!slot) break;
        const task = queue.shift();
        task.id = nextId++;
        slot.task = task;
        slot.worker.busy();
        slot.worker.post({ id: task.id, call: task.call, args: task.args }, task.transfer);
      }
      for (const slot of slots) if (slot.task === null) slot.worker.idle();
    }

    function submit(call, args, signal, transfer = false) {
      if (closed) return Promise.reject(closedError());
      if (signal?.aborted) return Promise.reject(abortReason(signal));
      return new Promise((resolve, reject) => {
        const { args: posted, transfer: buffers } = outgoing(call, args, transfer);
        const task = { call, args: posted, transfer: buffers, resolve, reject, signal };
        task.onAbort = () => {
          const waiting = queue.indexOf(task);
          if (waiting >= 0) queue.splice(waiting, 1);
          const running = slots.find((s) => s.task === task);
          if (running) {
            running.task = null;
            end(running);
          }
          reject(abortReason(signal));
          dispatch();
        };
        signal?.addEventListener('abort', task.onAbort, { once: true });
        queue.push(task);
        dispatch();
      });
    }

    // Takes the pool's own options (signal, transfer) out of a call's
    // options, and checks the rest here, at the call.
    function split(call, options) {
      if (options === null || typeof options !== 'object' || !('signal' in options || 'transfer' in options)) {
        readOptions(call, options);
        return { options, signal: undefined, transfer: false };
      }
      const { signal, transfer, ...rest } = options;
      if (signal !== undefined && signal !== null && !(signal instanceof AbortSignal)) {
        throw new OmbretteError('OMB_ERROR_ARGUMENT', 'ombrette: signal must be an AbortSignal');
      }
      if (transfer !== undefined && transfer !== null && typeof transfer !== 'boolean') {
        throw new OmbretteError('OMB_ERROR_ARGUMENT', 'ombrette: transfer must be true or false');
      }
      readOptions(call, rest);
      return { options: rest, signal: signal ?? undefined, transfer: transfer ?? false };
    }

    const call = (name, fixed, options) => {
      try {
        const { options: rest, signal, transfer } = split(name, options);
        return submit(name, [...fixed, rest], signal, transfer);
      } catch (error) {
        return Promise.reject(error);
      }
    };

    return {
      get workers() { return count; },
      convert: (png, options) => call('convert', [png], options),
      quantize: (image, options) => call('quantize', [image], options),
      remap: (image, palette, options) => call('remap', [image, palette], options),
      encode: (image, options) => call('encode', [image], options),
      outputName: (name, options) => submit('outputName', [name, options]),
      version: () => submit('version', []),
      defaults: () => submit('defaults', []),
      statuses: () => submit('statuses', []),
      // Ends every worker (their memory goes with them); the calls not
      // finished reject.
      async close() {
        closed = true;
        for (const task of queue.splice(0)) {
          settle(task);
          task.reject(closedError());
        }
        for (const slot of [...slots]) {
          if (slot.task) {
            settle(slot.task);
            slot.task.reject(closedError());
          }
          end(slot);
        }
      },
    };
  };
}
