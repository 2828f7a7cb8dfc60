// The least a page built with Vite needs to convert a PNG with ombrette.
import { convert } from 'ombrette';

const file = document.getElementById('file');
const said = document.getElementById('said');

file.addEventListener('change', async () => {
  const png = new Uint8Array(await file.files[0].arrayBuffer());
  try {
    const out = await convert(png, { colors: 64 });
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([out], { type: 'image/png' }));
    link.download = file.files[0].name.replace(/\.png$/i, '-fs8.png');
    link.textContent = `${png.length} bytes to ${out.length} bytes: download`;
    said.replaceChildren(link);
  } catch (error) {
    said.textContent = `${error.status}: ${error.message}`;
  }
});
