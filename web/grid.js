// The table of rows shared by the data browser and the console results.
import { h, formatBytes } from './dom.js';
import { attachGridKeys } from './keys.js';

export function isBlob(value) {
  return value !== null && typeof value === 'object' && typeof value.blob === 'number';
}

export function blobText(value) {
  const hex = typeof value.hex === 'string' ? value.hex : '';
  const shown = hex.slice(0, 8);
  const more = value.blob * 2 > shown.length ? '…' : '';
  return `BLOB ${formatBytes(value.blob)}${shown ? ' ' + shown + more : ''}`;
}

// A long TEXT the server cut short: {text: its start, bytes: the whole value's size}.
export function isCutText(value) {
  return value !== null && typeof value === 'object' && typeof value.text === 'string' && typeof value.bytes === 'number';
}

// The text of each REAL cell of an answer ("reals": [[row, column, text]], as sqlite3 shows
// it), by `${row}:${column}`.
export function realTexts(reals) {
  const texts = new Map();
  for (const entry of Array.isArray(reals) ? reals : []) {
    if (Array.isArray(entry) && typeof entry[2] === 'string') texts.set(`${entry[0]}:${entry[1]}`, entry[2]);
  }
  return texts;
}

// The exact text of a REAL cell's value: sqlite3's own text where it reads back as the same
// number ("1.0", "1.0e+20"), else every digit ("0.30000000000000004").
export function exactRealText(value, realText) {
  const exact = String(value);
  if (Number(realText) === value) return realText;
  return /[.e]/i.test(exact) ? exact : `${exact}.0`;
}

// One cell: NULL, numbers, text (big integers arrive as text) and BLOB summaries look apart.
// realText: how sqlite3 shows a REAL ("1.0", "1.0e+20"); the exact value is its tooltip where
// that text is rounded.
export function cell(value, realText) {
  if (value === null || value === undefined) return h('td', { class: 'cell null' }, 'NULL');
  if (realText !== undefined) {
    const exact = typeof value === 'number' ? String(value) : null;
    return h('td', { class: 'cell num real', title: exact !== null && Number(realText) !== value ? exact : null }, realText);
  }
  if (typeof value === 'number') return h('td', { class: 'cell num' }, String(value));
  if (isBlob(value)) return h('td', { class: 'cell blob', title: `${value.blob} bytes` }, blobText(value));
  if (isCutText(value)) {
    const size = `${formatBytes(value.bytes)} in all`;
    return h(
      'td',
      { class: 'cell cut', title: `${value.text.slice(0, 2000)}… (${value.bytes} bytes in all)` },
      value.text.slice(0, 500) + '… ',
      h('span', { class: 'cut-size' }, `(${size})`),
    );
  }
  if (typeof value === 'object') return h('td', { class: 'cell' }, JSON.stringify(value));
  const text = String(value);
  const props = { class: /^-?\d{16,}$/.test(text) ? 'cell num' : 'cell' };
  if (text.length > 60 || text.includes('\n')) props.title = text.length > 2000 ? text.slice(0, 2000) + '…' : text;
  return h('td', props, text.length > 500 ? text.slice(0, 500) + '…' : text);
}

// columns: names; header(name, th) may decorate a header cell (sorting); filter(name, th) fills
// a second header row (the filter fields); link(column, row) may give the address a cell leads
// to (a foreign key's row); reals: the answer's "reals".
export function grid(columns, rows, { header, filter, firstRowNumber, link, reals } = {}) {
  const texts = realTexts(reals);
  const headRow = h('tr');
  const filterRow = filter ? h('tr', { class: 'filter-row' }) : null;
  if (firstRowNumber !== undefined) headRow.appendChild(h('th', { class: 'rownum', scope: 'col' }, '#'));
  if (filterRow && firstRowNumber !== undefined) filterRow.appendChild(h('th', { class: 'rownum' }));
  for (const name of columns) {
    const th = h('th', { scope: 'col' });
    if (header) header(name, th);
    else th.textContent = name;
    headRow.appendChild(th);
    if (filterRow) {
      const cell = h('th');
      filter(name, cell);
      filterRow.appendChild(cell);
    }
  }
  const body = h('tbody');
  rows.forEach((row, i) => {
    const tr = h('tr');
    if (firstRowNumber !== undefined) tr.appendChild(h('td', { class: 'rownum' }, String(firstRowNumber + i)));
    for (let c = 0; c < columns.length; c++) {
      const td = cell(row[c], texts.get(`${i}:${c}`));
      const href = link ? link(c, row) : null;
      // The arrow is drawn by CSS, so the cell's text stays its value; a click on the value
      // still selects and edits it.
      if (href) td.prepend(h('a', { class: 'key-link', href, 'data-nav': true, title: 'Show the row this key refers to (Ctrl+Enter)', 'aria-label': 'Show the row this key refers to', tabindex: '-1' }));
      tr.appendChild(td);
    }
    body.appendChild(tr);
  });
  const table = h('table', { class: 'grid' }, h('thead', null, headRow, filterRow), body);
  if (rows.length === 0) {
    const span = columns.length + (firstRowNumber !== undefined ? 1 : 0);
    body.appendChild(h('tr', { class: 'empty' }, h('td', { colspan: Math.max(span, 1) }, 'No rows')));
  }
  const wrap = h('div', { class: 'grid-wrap' }, table);
  wrap.realTexts = texts; // kept up to date by edits of the cells
  attachGridKeys(wrap, table, rows, firstRowNumber !== undefined ? 1 : 0, texts);
  return wrap;
}

// Holds a shown grid's column widths still: what a save, an insert or another page then shows is
// cut to them (the whole value is in its tooltip) rather than moving every column to its right.
// kept: the widths held before for these columns, which a column only ever widens from.
export function holdWidths(wrap, kept = []) {
  const table = wrap.querySelector('table.grid');
  const head = table?.tHead?.rows[0];
  if (!head || !wrap.isConnected) return kept;
  const widths = [...head.cells].map((th, i) => Math.max(Math.ceil(th.getBoundingClientRect().width), kept[i] ?? 0));
  table.querySelector('colgroup')?.remove();
  table.prepend(h('colgroup', null, widths.map((w) => h('col', { style: `width: ${w}px` }))));
  table.style.width = `${widths.reduce((a, b) => a + b, 0)}px`;
  table.classList.add('held');
  // The filter row sticks below the names.
  table.style.setProperty('--head-height', `${head.getBoundingClientRect().height}px`);
  return widths;
}

// A cell whose value its held width cuts short shows the value in its tooltip.
export function titleIfCut(td) {
  if (!td.title && td.scrollWidth > td.clientWidth) td.title = td.textContent;
}
