// Keyboard use of a grid: one cell takes part in the tab order; the arrows, Home/End (with Ctrl:
// the first or last row) and Page Up/Down move it, Shift extends the selection, Ctrl+A selects
// every cell, Ctrl+Enter follows a foreign key's link, and copying gives the selected cells as TSV.
import { isBlob, isCutText, blobText, exactRealText } from './grid.js';

// A field of TSV as spreadsheets read it: quoted when it holds a tab, a line break or a quote.
// realText: how sqlite3 shows the value when it is a REAL (copied as "1.0", not "1").
function tsvField(value, realText) {
  let text;
  if (value === null || value === undefined) text = '';
  else if (realText !== undefined && typeof value === 'number') text = exactRealText(value, realText);
  else if (isBlob(value)) text = blobText(value);
  else if (isCutText(value)) text = value.text;
  else if (typeof value === 'object') text = JSON.stringify(value);
  else text = String(value);
  return /[\t\n\r"]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

// reals: the REAL cells' texts by `${row}:${column}`.
export function selectionTsv(values, from, to, reals = new Map()) {
  const lines = [];
  for (let r = from.r; r <= to.r; r++) {
    const fields = [];
    for (let c = from.c; c <= to.c; c++) fields.push(tsvField(values[r]?.[c], reals.get(`${r}:${c}`)));
    lines.push(fields.join('\t'));
  }
  return lines.join('\n');
}

// Each grid's "select every cell", for Edit › Select All of the desktop window (plovex:select-all):
// the menu's accelerator keeps Ctrl+A from the page, so the grid with the focus takes the event;
// anywhere else (a text field) the window's own Select All goes on.
const selectAllOf = new WeakMap();

addEventListener('plovex:select-all', (event) => {
  const focus = document.activeElement;
  if (!focus || focus.closest('input, textarea, select, [contenteditable]')) return;
  const selectAll = selectAllOf.get(focus.closest('table'));
  if (!selectAll) return;
  event.preventDefault();
  selectAll();
});

// table: the grid's <table>; values: its rows of cell values; offset: leading columns that are
// not values (the row numbers); reals: the REAL cells' texts, as selectionTsv takes them.
export function attachGridKeys(wrap, table, values, offset, reals) {
  const body = table.tBodies[0];
  const columnCount = values.length ? values[0].length : 0;
  if (!body || !values.length || !columnCount) return;
  let active = { r: 0, c: 0 };
  let anchor = active;
  let painted = [];
  const cellAt = (p) => body.rows[p.r]?.cells[p.c + offset] ?? null;
  const clamp = (p) => ({ r: Math.min(Math.max(p.r, 0), values.length - 1), c: Math.min(Math.max(p.c, 0), columnCount - 1) });
  const range = () => ({
    from: { r: Math.min(anchor.r, active.r), c: Math.min(anchor.c, active.c) },
    to: { r: Math.max(anchor.r, active.r), c: Math.max(anchor.c, active.c) },
  });

  function paint() {
    for (const td of painted) td.classList.remove('selected');
    painted = [];
    const { from, to } = range();
    if (from.r === to.r && from.c === to.c) return;
    for (let r = from.r; r <= to.r; r++) {
      for (let c = from.c; c <= to.c; c++) {
        const td = cellAt({ r, c });
        if (td) {
          td.classList.add('selected');
          painted.push(td);
        }
      }
    }
  }

  function move(to, { extend = false, focus = true, keyboard = false } = {}) {
    const previous = cellAt(active);
    active = clamp(to);
    if (!extend) anchor = active;
    const td = cellAt(active);
    if (previous && previous !== td) previous.tabIndex = -1;
    td.tabIndex = 0;
    paint();
    // Row actions (delete, duplicate) act on the rows this selection covers.
    table.dispatchEvent(new CustomEvent('gridmove', { detail: { ...range(), anchorRow: anchor.r, cell: td, keyboard } }));
    if (focus) {
      td.focus({ preventScroll: true });
      td.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    }
  }

  function pageRows() {
    const rowHeight = body.rows[0]?.getBoundingClientRect().height || 24;
    const head = table.tHead?.getBoundingClientRect().height || 0;
    return Math.max(1, Math.floor((wrap.clientHeight - head) / rowHeight) - 1);
  }

  function selectAll() {
    anchor = { r: 0, c: 0 };
    move({ r: values.length - 1, c: columnCount - 1 }, { extend: true, keyboard: true });
  }
  selectAllOf.set(table, selectAll);

  cellAt(active).tabIndex = 0;
  for (const row of body.rows) for (const td of row.cells) if (td.tabIndex !== 0) td.tabIndex = -1;

  table.addEventListener('keydown', (event) => {
    const td = event.target.closest?.('td');
    if (!td || !body.contains(td) || event.altKey) return;
    const ctrl = event.ctrlKey || event.metaKey;
    const extend = event.shiftKey;
    const to = { ...active };
    switch (event.key) {
      case 'ArrowUp': to.r -= 1; break;
      case 'ArrowDown': to.r += 1; break;
      case 'ArrowLeft': to.c -= 1; break;
      case 'ArrowRight': to.c += 1; break;
      case 'Home': to.c = 0; if (ctrl) to.r = 0; break;
      case 'End': to.c = columnCount - 1; if (ctrl) to.r = values.length - 1; break;
      case 'PageUp': to.r -= pageRows(); break;
      case 'PageDown': to.r += pageRows(); break;
      case 'a':
      case 'A':
        if (!ctrl) return;
        selectAll();
        event.preventDefault();
        return;
      case 'Enter': {
        const link = ctrl ? cellAt(active)?.querySelector('a.key-link') : null;
        if (!link) return;
        link.click();
        event.preventDefault();
        return;
      }
      default:
        return;
    }
    event.preventDefault();
    move(to, { extend, keyboard: true });
  });

  table.addEventListener('mousedown', (event) => {
    const td = event.target.closest?.('td');
    if (!td || !body.contains(td) || event.button !== 0) return;
    const r = td.parentElement.sectionRowIndex;
    const c = td.cellIndex - offset;
    if (c < 0 || r >= values.length) return;
    move({ r, c }, { extend: event.shiftKey });
    if (event.shiftKey) event.preventDefault(); // no text selection across the cells
  });

  // A grid with the focus answers copying itself; "beforecopy" tells the host's Copy command
  // that there is something to copy even with no text selected.
  const focused = () => body.contains(document.activeElement);
  table.addEventListener('beforecopy', (event) => {
    if (focused()) event.preventDefault();
  });
  table.addEventListener('copy', (event) => {
    if (!focused()) return;
    const { from, to } = range();
    event.clipboardData.setData('text/plain', selectionTsv(values, from, to, reals));
    event.preventDefault();
  });
}
