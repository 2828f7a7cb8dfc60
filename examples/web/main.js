// The least a page needs to convert a PNG with ombrette, on the page's
// thread and in a pool of workers. `where` is for bundlers that do not
// follow new URL(..., import.meta.url): the .wasm's URL and the worker's.
import { convert, createPool, init, outputName } from 'ombrette';

export async function start(where = {}) {
  if (where.wasm) await init(where.wasm);
  const pool = createPool({ workers: 1, workerUrl: where.worker });
  const file = document.getElementById('file');
  const said = document.getElementById('said');
  file.addEventListener('change', async () => {
    const png = new Uint8Array(await file.files[0].arrayBuffer());
    try {
      const out = await convert(png, { colors: 64 });
      const inWorker = await pool.convert(png, { colors: 64 });
      const link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob([out], { type: 'image/png' }));
      link.download = await outputName(file.files[0].name);
      link.textContent = `${png.length} bytes to ${out.length} bytes: download`;
      said.dataset.worker = inWorker.length === out.length && inWorker.every((b, i) => b === out[i]) ? 'same' : 'differs';
      said.replaceChildren(link);
    } catch (error) {
      said.textContent = `${error.status}: ${error.message}`;
    }
  });
}
