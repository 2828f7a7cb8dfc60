// A browser pool's module worker: the package's calls on its own instance.
import api from './browser.js';
import { answerCalls } from './pool.js';

answerCalls(api, (handle) => { self.onmessage = (event) => handle(event.data); },
  (message, transfer) => self.postMessage(message, transfer));
