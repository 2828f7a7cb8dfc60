// A Node pool's worker thread: the package's calls on its own instance.
import { parentPort } from 'node:worker_threads';
import api from './node.js';
import { answerCalls } from './pool.js';

answerCalls(api, (handle) => parentPort.on('message', handle), (message, transfer) => parentPort.postMessage(message, transfer));
