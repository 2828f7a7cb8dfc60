// The page: files in, a pool of one module worker converting them on the
// WebAssembly module, results shown and offered for download.
import { createPool } from './ombrette/lib/browser.js';

const $ = (id) => document.getElementById(id);

// The pool is made with the first file and closed when it has been idle
// this long, so that its worker's memory goes back (?idle=ms changes it).
const IDLE_MS = Number(new URLSearchParams(location.search).get('idle')) || 30000;

let pool = null;
let idleTimer = 0;
let limits = null;  // the library's defaults, read once from the module
const entries = [];  // {name, input, output, error, row}
let selected = null;

function startPool() {
  clearTimeout(idleTimer);
  if (!pool) {
    pool = createPool({ workers: 1 });
    document.body.dataset.worker = 'running';
  }
  return pool;
}

function idle() {
  clearTimeout(idleTimer);
  idleTimer = setTimeout(() => {
    pool?.close();
    pool = null;
    document.body.dataset.worker = 'stopped';
  }, IDLE_MS);
}

// One file's conversion, with its output name as the program gives it.
async function convertInWorker(png, name, options) {
  const p = startPool();
  try {
    if (!limits) limits = await p.defaults();
    const bytes = await p.convert(png, options);
    return { ok: true, png: bytes, name: await p.outputName(name, { dither: options.dither }) };
  } catch (error) {
    return { ok: false, status: error.status ?? 'WORKER', message: String(error.message), detail: error.detail ?? '' };
  }
}

function options() {
  const colors = Number($('colors').value);
  if (!Number.isInteger(colors) || colors < 2 || colors > 256) throw new Error('Colours must be a whole number from 2 to 256.');
  const dither = $('dither').checked;
  // The best mode starts from no random choice: the seed is not asked for.
  if ($('best').checked) return { colors, dither, best: true };
  const seed = Number($('seed').value);
  if (!Number.isInteger(seed) || seed < 0 || seed > 4294967295) throw new Error('The seed must be a whole number from 0 to 4294967295.');
  return { colors, dither, seed, best: false };
}

// The seed field is off while the best mode is on, since it changes nothing then.
function applyBest() {
  $('seed').disabled = $('best').checked;
}

const number = new Intl.NumberFormat('en');
// Sizes as people read them: 512 B, 12.3 kB, 2.09 MB (1 kB = 1000 B).
function bytes(n) {
  if (n < 1000) return `${n} B`;
  const [value, unit] = n < 1e6 ? [n / 1e3, 'kB'] : n < 1e9 ? [n / 1e6, 'MB'] : [n / 1e9, 'GB'];
  return `${value < 100 ? value.toPrecision(3) : Math.round(value)} ${unit}`;
}

function explain(result) {
  switch (result.status) {
    case 'OMB_ERROR_NOT_PNG': return 'This file is not a PNG.';
    case 'OMB_ERROR_PNG': return `This PNG is damaged or cut short${result.detail ? ` (${result.detail})` : ''}.`;
    case 'OMB_ERROR_LIMIT': return `This image has too many pixels (more than ${number.format(limits?.maxPixels)}).`;
    case 'OMB_ERROR_MEMORY': return 'This image is too large for the memory this page may use.';
    default: return `The conversion failed: ${result.message}`;
  }
}

function addRow(entry) {
  const row = document.createElement('tr');
  row.innerHTML = '<td class="name"><button type="button" class="link"></button></td><td class="in"></td><td class="out"></td><td class="saving"></td><td class="action"></td>';
  row.querySelector('.name button').textContent = entry.name;
  row.querySelector('.name button').addEventListener('click', () => show(entry));
  row.querySelector('.in').textContent = bytes(entry.input.length);
  row.querySelector('.in').dataset.bytes = entry.input.length;
  row.querySelector('.out').textContent = 'waiting';
  $('results').tBodies[0].append(row);
  entry.row = row;
}

function downloadLink(name, url, label, className) {
  const link = document.createElement('a');
  link.textContent = label;
  link.className = className;
  link.download = name;
  link.href = url;
  return link;
}

function showResult(entry) {
  const { row } = entry;
  const out = row.querySelector('.out');
  const saving = row.querySelector('.saving');
  const action = row.querySelector('.action');
  action.textContent = '';
  if (entry.error) {
    row.classList.add('failed');
    out.textContent = '';
    saving.textContent = '';
    const message = document.createElement('span');
    message.className = 'error';
    message.setAttribute('role', 'alert');
    message.textContent = entry.error;
    out.append(message);
    return;
  }
  row.classList.remove('failed');
  out.textContent = bytes(entry.output.length);
  out.dataset.bytes = entry.output.length;
  saving.textContent = `${(100 * (1 - entry.output.length / entry.input.length)).toFixed(1)}%`;
  action.append(downloadLink(entry.outputName, entry.outputUrl, `Download ${entry.outputName}`, 'download'));
  if (entry.output.length >= entry.input.length) {
    // As the imagemin plugin does: a result that is not smaller is said so,
    // and the original offered.
    row.classList.add('larger');
    const note = document.createElement('span');
    note.className = 'note';
    note.textContent = ' Not smaller than the original: ';
    if (!entry.inputUrl) entry.inputUrl = URL.createObjectURL(new Blob([entry.input], { type: 'image/png' }));
    note.append(downloadLink(entry.name, entry.inputUrl, `keep ${entry.name}`, 'keep'));
    action.append(note);
  } else {
    row.classList.remove('larger');
  }
}

async function run(list) {
  let settings;
  try {
    settings = options();
  } catch (error) {
    $('summary').textContent = error.message;
    return;
  }
  $('progress').hidden = false;
  $('bar').max = list.length;
  document.body.dataset.busy = 'true';
  let done = 0;
  let failed = 0;
  const report = () => {
    $('bar').value = done;
    const ok = done - failed;
    $('progress-text').textContent = `${done} of ${list.length} done: ${ok} converted${failed ? `, ${failed} failed` : ''}`;
  };
  report();
  for (const entry of list) {
    entry.row.querySelector('.out').textContent = 'converting…';
    const result = await convertInWorker(entry.input, entry.name, settings);
    if (entry.outputUrl) URL.revokeObjectURL(entry.outputUrl);
    entry.outputUrl = null;
    if (result.ok) {
      entry.output = result.png;
      entry.error = null;
      entry.outputName = result.name;
      entry.outputUrl = URL.createObjectURL(new Blob([entry.output], { type: 'image/png' }));
    } else {
      ++failed;
      entry.output = null;
      entry.error = explain(result);
    }
    showResult(entry);
    if (selected === entry || (!selected && entry.output)) show(entry);
    ++done;
    report();
  }
  document.body.dataset.busy = 'false';
  idle();
  summarize();
}

function summarize() {
  const ok = entries.filter((e) => e.output);
  const input = ok.reduce((n, e) => n + e.input.length, 0);
  const output = ok.reduce((n, e) => n + e.output.length, 0);
  const failed = entries.length - ok.length;
  $('summary').textContent = ok.length
    ? `${ok.length} converted: ${bytes(input)} to ${bytes(output)}, ${(100 * (1 - output / input)).toFixed(1)}% saved.${failed ? ` ${failed} failed.` : ''}`
    : `${failed} failed.`;
  $('download-all').disabled = ok.length === 0;
  $('again').disabled = entries.length === 0;
}

function show(entry) {
  selected = entry;
  $('viewer').hidden = false;
  $('viewer-name').textContent = entry.name;
  if (!entry.inputUrl) entry.inputUrl = URL.createObjectURL(new Blob([entry.input], { type: 'image/png' }));
  for (const id of ['side-original', 'slider-original']) $(id).src = entry.inputUrl;
  // A failed file has no result to show: the viewer says why instead.
  $('viewer').dataset.result = entry.outputUrl ? 'shown' : 'none';
  $('viewer-note').hidden = Boolean(entry.outputUrl);
  $('viewer-note').textContent = entry.outputUrl ? '' : `No result: ${entry.error ?? 'not converted yet.'}`;
  for (const id of ['side-result', 'slider-result']) {
    if (entry.outputUrl) $(id).src = entry.outputUrl;
    else $(id).removeAttribute('src');
  }
  for (const row of $('results').tBodies[0].rows) row.classList.toggle('selected', row === entry.row);
  applyView();
}

async function addFiles(files) {
  const added = [];
  for (const file of files) {
    const entry = { name: file.name, input: new Uint8Array(await file.arrayBuffer()), output: null, error: null };
    entries.push(entry);
    addRow(entry);
    added.push(entry);
  }
  if (added.length) await run(added);
}

// A zip of the results, stored as they are (PNGs do not compress further).
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(data) {
  let c = ~0;
  for (let i = 0; i < data.length; ++i) c = CRC_TABLE[(c ^ data[i]) & 255] ^ (c >>> 8);
  return ~c >>> 0;
}
function zip(files) {
  const encoder = new TextEncoder();
  const parts = [];
  const central = [];
  let offset = 0;
  for (const { name, data } of files) {
    const nameBytes = encoder.encode(name);
    const crc = crc32(data);
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, 20, true);
    local.setUint16(6, 0x0800, true);  // UTF-8 names
    local.setUint16(12, 0x21, true);   // 1 January 1980, the format's first day
    local.setUint32(14, crc, true);
    local.setUint32(18, data.length, true);
    local.setUint32(22, data.length, true);
    local.setUint16(26, nameBytes.length, true);
    const entry = new DataView(new ArrayBuffer(46));
    entry.setUint32(0, 0x02014b50, true);
    entry.setUint16(4, 20, true);
    entry.setUint16(6, 20, true);
    entry.setUint16(8, 0x0800, true);
    entry.setUint16(14, 0x21, true);
    entry.setUint32(16, crc, true);
    entry.setUint32(20, data.length, true);
    entry.setUint32(24, data.length, true);
    entry.setUint16(28, nameBytes.length, true);
    entry.setUint32(42, offset, true);
    parts.push(local, nameBytes, data);
    central.push(entry, nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const size = central.reduce((n, p) => n + p.byteLength, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, files.length, true);
  end.setUint16(10, files.length, true);
  end.setUint32(12, size, true);
  end.setUint32(16, offset, true);
  return new Blob([...parts, ...central, end], { type: 'application/zip' });
}

function downloadAll() {
  const used = new Map();
  const files = entries.filter((e) => e.output).map((e) => {
    // Two inputs of one name keep both results.
    const count = (used.get(e.outputName) ?? 0) + 1;
    used.set(e.outputName, count);
    const name = count === 1 ? e.outputName : e.outputName.replace(/\.png$/, `-${count}.png`);
    return { name, data: e.output };
  });
  const link = document.createElement('a');
  link.href = URL.createObjectURL(zip(files));
  link.download = 'ombrette.zip';
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

// The thumb's width in style.css: its centre runs from half of it to the
// track's width less half of it.
const THUMB = 16;

// The zoom of one image: "fit" scales it down to its frame's room (and
// 70% of the window's height), never up; a number is that many screen
// pixels a pixel, the frame scrolling.
function scale(img, room) {
  const zoom = $('zoom').value;
  if (zoom !== 'fit') return Number(zoom);
  const height = window.innerHeight * 0.7;
  return Math.min(1, room / img.naturalWidth, height / img.naturalHeight);
}

function applyView() {
  const slider = $('mode').value === 'slider';
  $('side').hidden = slider;
  $('slider').hidden = !slider;
  for (const img of document.querySelectorAll('#side img')) {
    img.onload = applyView;
    if (!img.naturalWidth) continue;
    const room = img.parentElement.clientWidth;
    img.style.width = `${img.naturalWidth * scale(img, room)}px`;
  }
  const original = $('slider-original');
  const result = $('slider-result');
  original.onload = applyView;
  result.onload = applyView;
  if (!slider || !original.naturalWidth) return;
  const room = $('slider-frame').clientWidth;
  const width = original.naturalWidth * scale(original, room);
  for (const img of [original, result]) img.style.width = `${width}px`;
  // The divider follows the thumb's centre; left of it only the original
  // is drawn, right of it only the result.
  const shown = original.getBoundingClientRect();
  const split = THUMB / 2 + (Number($('slider-position').value) / 100) * (shown.width - THUMB);
  original.style.clipPath = `inset(0 ${shown.width - split}px 0 0)`;
  result.style.clipPath = `inset(0 0 0 ${split}px)`;
  const divider = $('slider-divider');
  divider.style.left = `${split}px`;
  divider.style.height = `${shown.height}px`;
  document.body.dataset.split = split.toFixed(2);
}

$('files').addEventListener('change', async (event) => {
  const files = [...event.target.files];
  event.target.value = '';
  await addFiles(files);
});
const drop = $('drop');
drop.addEventListener('dragover', (event) => { event.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', async (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  await addFiles([...event.dataTransfer.files]);
});
// Convert again, by its button or Enter in a setting.
$('settings').addEventListener('submit', (event) => {
  event.preventDefault();
  if (entries.length && document.body.dataset.busy !== 'true') run(entries);
});
$('download-all').addEventListener('click', downloadAll);
$('best').addEventListener('change', applyBest);
applyBest();
for (const id of ['mode', 'zoom', 'slider-position']) $(id).addEventListener('input', applyView);
// A change of the viewer's width (the window's, a phone turned) fits again.
let viewerWidth = 0;
new ResizeObserver(([change]) => {
  if (change.contentRect.width === viewerWidth) return;
  viewerWidth = change.contentRect.width;
  applyView();
}).observe($('viewer'));
applyView();
document.body.dataset.ready = 'true';
