// Editing one cell in place: a one-line input, or a multi-line editor for text with line
// breaks; an explicit NULL switch; BLOB cells open a viewer (hex dump, image preview) that can
// save the value to a file or replace it from one.
import { h, replace, formatBytes, formatCount, fileInput } from './dom.js';
import { getJson, connectionPath } from './api.js';
import { modal } from './dialog.js';
import { isBlob, isCutText, exactRealText } from './grid.js';

const NUMBER = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;
const MAX_SAFE = 9007199254740991;

// The value to store for what was typed, keeping numbers numbers where the cell held one
// (text typed into a typed column is converted by the column's affinity on the server), and a
// REAL a REAL: a whole number typed there goes as {real}, which JSON's 2 would not say.
export function typedValue(text, original, real = false) {
  const wasNumber = typeof original === 'number' || (typeof original === 'string' && /^-?\d{16,}$/.test(original));
  if (!wasNumber || !NUMBER.test(text.trim())) return text;
  const t = text.trim();
  if (real) return Number(t) === original ? original : { real: t.replace(/^\+/, '') };
  if (/^[-+]?\d+$/.test(t)) {
    const n = Number(t);
    return Math.abs(n) <= MAX_SAFE ? n : { int: t.replace(/^\+/, '') };
  }
  return Number(t);
}

// Opens the in-place editor on td. Resolves {value} to save, or null when cancelled.
// start: {text, isNull, multiline}.
export function editInPlace(td, start) {
  return new Promise((resolve) => {
    const previous = [...td.childNodes];
    const field = (multiline, text) => {
      const el = multiline
        ? h('textarea', { class: 'cell-input multi', rows: Math.min(12, Math.max(3, text.split('\n').length + 1)), spellcheck: 'false', 'aria-label': 'Cell value' })
        : h('input', { type: 'text', class: 'cell-input', spellcheck: 'false', 'aria-label': 'Cell value' });
      el.value = text;
      el.placeholder = 'NULL';
      return el;
    };
    let input = field(start.multiline, start.text);
    const nullBox = h('input', { type: 'checkbox', class: 'null-box', checked: start.isNull, 'aria-label': 'NULL' });
    const hint = h('span', { class: 'muted hint' });
    const showHint = () => {
      hint.textContent = input.tagName === 'TEXTAREA' ? 'Ctrl+Enter saves · Esc cancels' : 'Enter saves · Shift+Enter new line · Esc cancels';
    };
    let done = false;
    const finish = (result) => {
      if (done) return;
      done = true;
      td.classList.remove('editing');
      replace(td, previous);
      resolve(result);
    };
    // The old content stays, hidden, so the column keeps its width under the editor.
    const keep = h('span', { class: 'cell-keep', 'aria-hidden': 'true' }, previous.map((n) => n.cloneNode(true)));
    const save = () => finish({ value: nullBox.checked ? null : input.value });
    const onKey = (event) => {
      event.stopPropagation();
      if (event.key === 'Escape') {
        event.preventDefault();
        finish(null);
      } else if (event.key === 'Enter' && input.tagName === 'INPUT' && (event.shiftKey || event.altKey)) {
        // A line break turns the editor into the multi-line one.
        event.preventDefault();
        const at = input.selectionStart ?? input.value.length;
        const text = input.value.slice(0, at) + '\n' + input.value.slice(input.selectionEnd ?? at);
        const next = field(true, text);
        wire(next);
        input.replaceWith(next);
        input = next;
        showHint();
        input.focus();
        input.setSelectionRange(at + 1, at + 1);
      } else if (event.key === 'Enter' && (input.tagName === 'INPUT' || event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        save();
      }
    };
    const wire = (el) => {
      el.addEventListener('keydown', onKey);
      el.addEventListener('input', () => {
        nullBox.checked = false;
      });
    };
    wire(input);
    nullBox.addEventListener('keydown', onKey);
    const editor = h(
      'div',
      { class: 'cell-editor' },
      input,
      h(
        'div',
        { class: 'cell-editor-bar' },
        h('label', { class: 'null-label' }, nullBox, 'NULL'),
        hint,
        h('span', { class: 'spacer' }),
        h('button', { type: 'button', class: 'btn small', onclick: () => finish(null) }, 'Cancel'),
        h('button', { type: 'button', class: 'btn small primary', onclick: save }, 'Save'),
      ),
    );
    // Focus moving elsewhere in the page (a click on another cell, say) saves, as in a
    // spreadsheet; the window losing the focus leaves the editor open.
    editor.addEventListener('focusout', () => {
      setTimeout(() => {
        if (!done && td.isConnected && document.hasFocus() && !editor.contains(document.activeElement)) save();
      });
    });
    showHint();
    td.classList.add('editing');
    replace(td, keep, editor);
    input.focus();
    input.select?.();
  });
}

// The whole value of a cell: {value (exact form), seen}.
export function fetchCell(connectionId, object, key, column) {
  const q = new URLSearchParams({ object, key: JSON.stringify(key), column, as: 'json' });
  return getJson(connectionPath(connectionId, '/cell?' + q.toString()));
}

export function cellDownloadHref(connectionId, object, key, column) {
  const q = new URLSearchParams({ object, key: JSON.stringify(key), column });
  return connectionPath(connectionId, '/cell?' + q.toString());
}

function bytesOfBase64(text) {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

// What the first bytes of a BLOB say it is: its MIME type and a file name's extension. The
// server names a saved cell from the same signatures.
const FILE_TYPES = [
  ['image/png', 'png', [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]],
  ['image/jpeg', 'jpg', [0xff, 0xd8, 0xff]],
  ['image/gif', 'gif', [0x47, 0x49, 0x46, 0x38]],
  ['application/pdf', 'pdf', [0x25, 0x50, 0x44, 0x46, 0x2d]],
  ['application/zip', 'zip', [0x50, 0x4b, 0x03, 0x04]],
  ['application/gzip', 'gz', [0x1f, 0x8b]],
  ['application/vnd.sqlite3', 'sqlite', [...'SQLite format 3'].map((c) => c.charCodeAt(0)).concat(0)],
];

// {type, extension} of the bytes, or null when no signature matches.
export function fileType(bytes) {
  for (const [type, extension, magic] of FILE_TYPES) {
    if (magic.every((b, i) => bytes[i] === b)) return { type, extension };
  }
  const riff = [0x52, 0x49, 0x46, 0x46].every((b, i) => bytes[i] === b);
  const webp = [0x57, 0x45, 0x42, 0x50].every((b, i) => bytes[8 + i] === b);
  return riff && webp ? { type: 'image/webp', extension: 'webp' } : null;
}

export function imageType(bytes) {
  const type = fileType(bytes)?.type;
  return type?.startsWith('image/') ? type : null;
}

// A size said once: in bytes while that is short, else rounded with the exact count beside.
function sizeText(n) {
  const exact = `${formatCount(n)} ${n === 1 ? 'byte' : 'bytes'}`;
  return n < 1024 ? exact : `${formatBytes(n)} (${exact})`;
}

const ZOOM_MIN = 1 / 16;
const ZOOM_MAX = 64;

// An image in a box, fitted to it (small ones enlarged) or at a chosen zoom, 100 % being one
// image pixel per CSS pixel.
function imageViewer(url, alt) {
  const img = h('img', { src: url, alt });
  const box = h('div', { class: 'blob-image fit' }, img);
  const label = h('span', { class: 'blob-zoom muted', 'aria-live': 'polite' });
  let zoom = null; // null: fitted to the box
  const fitted = () => (img.naturalWidth && box.clientWidth ? Math.min(box.clientWidth / img.naturalWidth, box.clientHeight / img.naturalHeight) : 1);
  const show = () => {
    box.classList.toggle('fit', zoom === null);
    // Enlarged pixels stay sharp squares; a reduced photo is smoothed as usual.
    box.classList.toggle('enlarged', (zoom ?? fitted()) > 1);
    img.style.width = zoom === null ? '' : `${img.naturalWidth * zoom}px`;
    img.style.height = zoom === null ? '' : `${img.naturalHeight * zoom}px`;
    const percent = Math.round((zoom ?? fitted()) * 100);
    label.textContent = zoom === null ? `Fit · ${percent} %` : `${percent} %`;
  };
  const by = (factor) => {
    zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, (zoom ?? fitted()) * factor));
    show();
  };
  img.addEventListener('load', show);
  const button = (text, title, onclick) => h('button', { type: 'button', class: 'btn small', title, 'aria-label': title, onclick }, text);
  const bar = h(
    'div',
    { class: 'blob-zoom-bar' },
    button('Fit', 'Fit to the box', () => {
      zoom = null;
      show();
    }),
    button('100 %', 'Actual size', () => {
      zoom = 1;
      show();
    }),
    button('−', 'Zoom out', () => by(1 / 2)),
    button('+', 'Zoom in', () => by(2)),
    label,
  );
  return [bar, box];
}

const HEX_DUMP_BYTES = 64 * 1024;

export function hexDump(bytes) {
  const lines = [];
  const n = Math.min(bytes.length, HEX_DUMP_BYTES);
  for (let off = 0; off < n; off += 16) {
    const row = bytes.subarray(off, Math.min(off + 16, n));
    const hex = Array.from(row, (b) => b.toString(16).padStart(2, '0')).join(' ');
    const ascii = Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${off.toString(16).padStart(8, '0')}  ${hex.padEnd(47)}  ${ascii}`);
  }
  if (bytes.length > n) lines.push(`… ${formatBytes(bytes.length - n)} more`);
  return lines.join('\n');
}

// The BLOB viewer. Resolves {replace: File} / {setNull: true} / null.
export async function blobDialog(connectionId, object, key, column, { readOnly }) {
  const cell = await fetchCell(connectionId, object, key, column);
  const bytes = cell.value && typeof cell.value.base64 === 'string' ? bytesOfBase64(cell.value.base64) : new Uint8Array();
  const sniffed = fileType(bytes);
  const type = imageType(bytes);
  let url = null;
  const body = [h('p', { class: 'muted' }, `${sizeText(bytes.length)}${sniffed ? ` · ${sniffed.type}` : ''}`)];
  if (type) {
    url = URL.createObjectURL(new Blob([bytes], { type }));
    body.push(...imageViewer(url, `${column} image`));
  }
  body.push(h('pre', { class: 'hex-dump' }, hexDump(bytes)));
  body.push(h('p', null, h('a', { class: 'btn', href: cellDownloadHref(connectionId, object, key, column), download: `${column}.${sniffed ? sniffed.extension : 'bin'}` }, 'Save to file…')));
  const file = fileInput({ class: 'blob-file', 'aria-label': 'Replace from file' });
  if (!readOnly) body.push(h('label', { class: 'blob-replace' }, 'Replace from file: ', file));
  const buttons = [{ label: 'Close', value: 'close' }];
  if (!readOnly) buttons.unshift({ label: 'Set NULL', value: 'null' }, { label: 'Replace', value: 'replace', primary: true });
  // Replace does something only once a file is chosen.
  const onOpen = (dialog) => {
    const replaceButton = dialog.querySelector('button[value=replace]');
    if (!replaceButton) return;
    replaceButton.disabled = true;
    file.addEventListener('change', () => {
      replaceButton.disabled = !file.files?.length;
    });
  };
  const answer = await modal(`${column}: BLOB`, body, buttons, { className: 'blob-modal', onOpen });
  if (url) URL.revokeObjectURL(url);
  if (answer === 'null') return { setNull: true, seen: cell.seen };
  const chosen = file.files?.[0];
  if (answer === 'replace' && chosen) return { replace: chosen, seen: cell.seen };
  return null;
}

// How the editor starts for a cell value; cut text is fetched whole first.
// realText: how the grid shows a REAL cell; the editor starts on its exact value ("1.0", not "1").
export async function editorStart(connectionId, object, key, column, value, realText) {
  if (isCutText(value)) {
    const cell = await fetchCell(connectionId, object, key, column);
    const text = typeof cell.value === 'string' ? cell.value : '';
    return { text, isNull: false, multiline: true, seen: cell.seen, original: text };
  }
  if (isBlob(value)) return null;
  if (realText !== undefined && typeof value === 'number') {
    return { text: exactRealText(value, realText), isNull: false, multiline: false, seen: value, original: value, real: true };
  }
  const text = value === null || value === undefined ? '' : String(value);
  return { text, isNull: value === null, multiline: text.includes('\n'), seen: value, original: value };
}
