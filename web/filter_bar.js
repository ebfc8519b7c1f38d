// The filter bar above the rows: the filters of the address as removable chips, and a form
// that adds one. A filter is written `column~op~value` in the address.
import { h } from './dom.js';

const OPERATORS = [
  ['eq', '='],
  ['ne', '≠'],
  ['lt', '<'],
  ['le', '≤'],
  ['gt', '>'],
  ['ge', '≥'],
  ['like', 'like'],
  ['null', 'is null'],
  ['notnull', 'is not null'],
];
const OPERATOR_LABEL = Object.fromEntries(OPERATORS);

function parseFilter(text) {
  const first = text.indexOf('~');
  const second = first < 0 ? -1 : text.indexOf('~', first + 1);
  if (second < 0) return null;
  return { column: text.slice(0, first), op: text.slice(first + 1, second), value: text.slice(second + 1) };
}

// filters: the address's filter texts; apply(filters) shows the rows with those filters.
export function filterBar(columns, filters, apply) {
  const chips = filters.map((text, index) => {
    const f = parseFilter(text);
    const label = f ? `${f.column} ${OPERATOR_LABEL[f.op] ?? f.op}${f.op === 'null' || f.op === 'notnull' ? '' : ' ' + f.value}` : text;
    const rest = filters.filter((_, i) => i !== index);
    return h(
      'span',
      { class: 'chip' },
      label,
      h('button', { type: 'button', class: 'chip-x', 'aria-label': `Remove filter ${label}`, onclick: () => apply(rest) }, '×'),
    );
  });
  const column = h('select', { class: 'select', 'aria-label': 'Filter column' }, columns.map((c) => h('option', { value: c }, c)));
  const op = h('select', { class: 'select', 'aria-label': 'Filter operator' }, OPERATORS.map(([value, label]) => h('option', { value }, label)));
  const value = h('input', { type: 'text', class: 'text-input', placeholder: 'value', 'aria-label': 'Filter value', spellcheck: 'false' });
  op.addEventListener('change', () => {
    value.disabled = op.value === 'null' || op.value === 'notnull';
  });
  const form = h(
    'form',
    {
      class: 'filter-form',
      onsubmit: (event) => {
        event.preventDefault();
        if (!column.value) return;
        const noValue = op.value === 'null' || op.value === 'notnull';
        apply([...filters, `${column.value}~${op.value}~${noValue ? '' : value.value}`]);
      },
    },
    h('span', { class: 'muted' }, 'Filter'),
    column,
    op,
    value,
    h('button', { type: 'submit', class: 'btn' }, 'Add'),
  );
  return h('div', { class: 'filter-bar' }, form, chips);
}
