// The toolbar above an object's rows or schema: its name and type, the Rows/Schema switch,
// and for rows the totals, the pager and the export links.
import { h, formatCount } from './dom.js';
import { connectionPath } from './api.js';

// page: the connection page (state, href, navigate, id); rows: the page of rows shown, or null.
export function objectToolbar(page, object, rows) {
  const s = page.state;
  const viewSwitch = h(
    'div',
    { class: 'segmented', role: 'group', 'aria-label': 'View' },
    h('a', { class: s.view === 'data' ? 'seg current' : 'seg', href: page.href({ view: 'data' }), 'data-nav': true }, 'Rows'),
    h('a', { class: s.view === 'schema' ? 'seg current' : 'seg', href: page.href({ view: 'schema' }), 'data-nav': true }, 'Schema'),
  );
  const items = [
    h('h2', { class: 'object-name' }, s.object),
    object ? h('span', { class: 'badge quiet' }, object.type) : null,
    viewSwitch,
    h('span', { class: 'spacer' }),
  ];
  if (rows) items.push(pageInfo(rows), pager(page, rows), exportLinks(page.id, s));
  return h('div', { class: 'toolbar object-toolbar' }, items);
}

function pageInfo(rows) {
  const shown = rows.rows?.length ?? 0;
  const total = typeof rows.total === 'number' ? rows.total : null;
  return h(
    'span',
    { class: 'muted page-info' },
    total === null ? null : h('span', { class: 'total' }, `${formatCount(total)} ${total === 1 ? 'row' : 'rows'}`),
    total === null ? null : ' · ',
    `${formatCount(shown)} ${total === null ? (shown === 1 ? 'row ' : 'rows ') : ''}shown`,
  );
}

function pager(page, rows) {
  return h(
    'div',
    { class: 'pager' },
    h('button', { type: 'button', class: 'btn', 'aria-label': 'Previous page', disabled: !rows.prev, onclick: () => page.navigate(page.href({ before: rows.prev, after: '' })) }, '‹ Prev'),
    h('button', { type: 'button', class: 'btn', 'aria-label': 'Next page', disabled: !rows.next, onclick: () => page.navigate(page.href({ after: rows.next, before: '' })) }, 'Next ›'),
  );
}

// The export takes the filters and the sort shown, so it holds the rows the grid pages through.
function exportLinks(id, state) {
  const object = state.object;
  const exportQuery = (format) => {
    const q = new URLSearchParams({ object, format });
    if (state.sort) {
      q.set('sort', state.sort);
      q.set('dir', state.dir);
    }
    for (const f of state.filters) q.append('filter', f);
    return connectionPath(id, '/export?' + q.toString());
  };
  return h(
    'div',
    { class: 'export' },
    h('a', { class: 'btn quiet', href: exportQuery('csv'), download: `${object}.csv` }, 'CSV'),
    h('a', { class: 'btn quiet', href: exportQuery('json'), download: `${object}.json` }, 'JSON'),
  );
}
