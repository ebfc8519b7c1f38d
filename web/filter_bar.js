// Filtering the rows: a row of fields under the column names (an operator and a value per column,
// all combined with AND) and, above the rows, the filters set as removable chips. A filter is
// written `column~op~value` in the address; a range is a `ge` and an `le` on one column.
import { h } from './dom.js';

// [op, what the chip says, what the operator's menu says]; the menu shows only the first sign
// while closed.
const OPERATORS = [
  ['contains', 'contains', '≈ contains'],
  ['eq', '=', '= equals'],
  ['ne', '≠', '≠ is not'],
  ['lt', '<', '< less than'],
  ['le', '≤', '≤ at most'],
  ['gt', '>', '> more than'],
  ['ge', '≥', '≥ at least'],
  ['starts', 'starts with', '^ starts with'],
  ['range', 'from', '↔ from … to'],
  ['null', 'is null', '∅ is NULL'],
  ['notnull', 'is not null', '* is not NULL'],
  ['like', 'like', '% like (% and _ are wildcards)'],
];
const CHIP_LABEL = Object.fromEntries(OPERATORS.map(([op, chip]) => [op, chip]));
const NO_VALUE = new Set(['null', 'notnull']);

function parseFilter(text) {
  const first = text.indexOf('~');
  const second = first < 0 ? -1 : text.indexOf('~', first + 1);
  if (second < 0) return null;
  return { column: text.slice(0, first), op: text.slice(first + 1, second), value: text.slice(second + 1) };
}

const filterText = (column, op, value = '') => `${column}~${op}~${value}`;

// filters: the address's filter texts; apply(filters) shows the rows with those filters. Null
// when none is set.
export function filterBar(filters, apply) {
  if (!filters.length) return null;
  const chips = filters.map((text, index) => {
    const f = parseFilter(text);
    const label = f ? `${f.column} ${CHIP_LABEL[f.op] ?? f.op}${NO_VALUE.has(f.op) ? '' : ' ' + f.value}` : text;
    const rest = filters.filter((_, i) => i !== index);
    return h('span', { class: 'chip' }, label, h('button', { type: 'button', class: 'chip-x', 'aria-label': `Remove filter ${label}`, onclick: () => apply(rest) }, '×'));
  });
  return h(
    'div',
    { class: 'filter-bar' },
    h('span', { class: 'muted' }, 'Filtered:'),
    chips,
    filters.length > 1 ? h('button', { type: 'button', class: 'btn small quiet', onclick: () => apply([]) }, 'Clear all') : null,
  );
}

// What a column's fields show of its filters: one condition, or a range; anything else (set
// through the address) stays as it is until the user changes the column's fields.
function shownOf(mine) {
  const [a, b] = mine;
  if (mine.length === 1 && CHIP_LABEL[a.op] && a.op !== 'range') return { op: a.op, value: a.value, to: '' };
  if (mine.length === 2 && a.op === 'ge' && b.op === 'le') return { op: 'range', value: a.value, to: b.value };
  if (mine.length === 0) return { op: 'contains', value: '', to: '' };
  return null;
}

// The cells of the filter row: fill(name, th) puts a column's fields into its header cell.
// focus: {column, field} to give the focus to once shown. apply(filters, focus) shows the rows.
export function filterRow(columns, filters, apply, focus = null) {
  const parsed = filters.map((text) => ({ text, f: parseFilter(text) }));
  const fields = new Map(); // column -> {op, value, to, edited, kept}
  const collect = () => {
    const next = [];
    for (const { text, f } of parsed) {
      // Filters of a column whose fields were not changed, and any not made by these fields.
      if (!f || !fields.has(f.column) || !fields.get(f.column).edited) next.push(text);
    }
    for (const [column, c] of fields) {
      if (!c.edited) continue;
      const op = c.op.value;
      const value = c.value.value;
      if (NO_VALUE.has(op)) next.push(filterText(column, op));
      else if (op === 'range') {
        if (value !== '') next.push(filterText(column, 'ge', value));
        if (c.to.value !== '') next.push(filterText(column, 'le', c.to.value));
      } else if (value !== '') next.push(filterText(column, op, value));
    }
    return next;
  };
  const run = (column, field) => apply(collect(), { column, field });

  return (name, th) => {
    const mine = parsed.filter((p) => p.f?.column === name).map((p) => p.f);
    const shown = shownOf(mine);
    const op = h('select', { class: 'select filter-op', 'aria-label': `Filter operator for ${name}`, title: 'How to compare' }, OPERATORS.map(([value, , menu]) => h('option', { value, selected: value === (shown?.op ?? 'contains') }, menu)));
    const placeholder = shown ? 'filter' : `${mine.length} conditions`;
    const value = h('input', { type: 'text', class: 'text-input filter-value', 'aria-label': `Filter ${name}`, placeholder, value: shown?.value ?? '', spellcheck: 'false', title: 'Enter filters; the columns\' filters combine with AND' });
    const to = h('input', { type: 'text', class: 'text-input filter-value', 'aria-label': `Filter ${name} up to`, placeholder: 'to', value: shown?.to ?? '', spellcheck: 'false' });
    const c = { op, value, to, edited: false };
    fields.set(name, c);
    const layout = () => {
      value.hidden = NO_VALUE.has(op.value);
      to.hidden = op.value !== 'range';
      value.placeholder = op.value === 'range' ? 'from' : placeholder;
    };
    layout();
    const edited = () => (c.edited = true);
    for (const input of [value, to]) {
      input.addEventListener('input', edited);
      input.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') {
          event.preventDefault();
          run(name, input === to ? 'to' : 'value');
        } else if (event.key === 'Escape' && input.value) {
          event.preventDefault();
          input.value = '';
          edited();
        }
      });
    }
    op.addEventListener('change', () => {
      edited();
      layout();
      // An operator that takes no value, or one for a value already typed, applies at once.
      if (NO_VALUE.has(op.value) || value.value !== '') run(name, 'op');
      else value.focus();
    });
    th.classList.add('filter-cell');
    th.append(h('div', { class: 'filter-fields' }, op, value, to));
    if (focus?.column === name) queueMicrotask(() => ({ op, value, to })[focus.field]?.focus());
  };
}
