// The view a connection page shows, read from and written to its address, so a link to any
// view still works after the server restarts.

export const PAGE_SIZE = 100;

// The view state named by an address's query.
export function viewState(search) {
  const q = new URLSearchParams(search);
  return {
    object: q.get('object') || '',
    view: ['schema', 'relations'].includes(q.get('view')) ? q.get('view') : 'data',
    sort: q.get('sort') || '',
    dir: q.get('dir') === 'desc' ? 'desc' : 'asc',
    filters: q.getAll('filter').filter(Boolean),
    after: q.get('after') || '',
    before: q.get('before') || '',
    // A row's key (JSON): the page that ends with that row, as after adding it.
    to: q.get('to') || '',
    limit: clampLimit(q.get('limit')),
    tab: /^console(-\d+)?$/.test(q.get('tab') || '') ? q.get('tab') : '',
    sql: q.get('sql'),
  };
}

function clampLimit(text) {
  const n = Number.parseInt(text ?? '', 10);
  return Number.isFinite(n) && n > 0 ? Math.min(n, 1000) : PAGE_SIZE;
}

// The address of connection `id` showing `state` with `changes` applied. The paging cursor
// is kept only when asked for or when the changes name it.
export function viewHref(id, state, changes, { keepCursor = false } = {}) {
  const s = { ...state, ...changes };
  const q = new URLSearchParams();
  if (s.object) q.set('object', s.object);
  if (s.view !== 'data') q.set('view', s.view);
  if (s.sort) {
    q.set('sort', s.sort);
    q.set('dir', s.dir);
  }
  for (const f of s.filters) q.append('filter', f);
  if (s.limit !== PAGE_SIZE) q.set('limit', String(s.limit));
  if (keepCursor || 'after' in changes || 'before' in changes || 'to' in changes) {
    if (s.after) q.set('after', s.after);
    else if (s.before) q.set('before', s.before);
    else if (s.to && (keepCursor || 'to' in changes)) q.set('to', s.to);
  }
  if (s.tab) {
    q.set('tab', s.tab);
    if (s.sql) q.set('sql', s.sql);
  }
  const query = q.toString();
  return `/c/${encodeURIComponent(id)}${query ? '?' + query : ''}`;
}

// The query of the rows request for `state`; every page asks for the rows' keys (for edits).
// The total comes apart (totalQuery), so that the rows need not wait for a count.
export function rowsQuery(state) {
  const q = new URLSearchParams({ object: state.object, limit: String(state.limit) });
  if (state.sort) {
    q.set('sort', state.sort);
    q.set('dir', state.dir);
  }
  if (state.after) q.set('after', state.after);
  else if (state.before) q.set('before', state.before);
  else if (state.to) q.set('to', state.to);
  for (const f of state.filters) q.append('filter', f);
  q.set('keys', '1');
  return q;
}

// The query that counts the rows of `state`'s object that pass its filters (with one row).
export function totalQuery(state) {
  const q = new URLSearchParams({ object: state.object, limit: '1', count: '1' });
  for (const f of state.filters) q.append('filter', f);
  return q;
}

// The key under which a total is kept: the object and its filters.
export function totalKey(state) {
  return JSON.stringify([state.object, state.filters]);
}

export function basename(path) {
  return String(path ?? '').split('/').filter(Boolean).pop() || String(path ?? '');
}
