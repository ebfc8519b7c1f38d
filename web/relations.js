// Foreign keys in the UI: cells that hold a key link to the row they refer to, a table's schema
// lists its keys out and in, and the relations view draws every table and key of the file.
import { h } from './dom.js';

const SVG = 'http://www.w3.org/2000/svg';

function svg(tag, attrs, ...children) {
  const el = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value !== undefined && value !== null) el.setAttribute(key, String(value));
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    el.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

function keysOf(object) {
  return Array.isArray(object?.foreignKeys) ? object.foreignKeys : [];
}

function referrersOf(object) {
  return Array.isArray(object?.referencedBy) ? object.referencedBy : [];
}

// The address of the rows a key of `row` refers to: the parent table filtered on every parent
// column. Null when a part of the key is NULL (it refers to nothing), a value cannot be written
// as a filter (a BLOB, a TEXT cut short), or the parent is not there.
export function referenceHref(page, key, columns, row) {
  if (key.dangling) return null;
  const filters = [];
  for (let i = 0; i < key.columns.length; i++) {
    const index = columns.indexOf(key.columns[i]);
    const value = index < 0 ? undefined : row[index];
    if (value === null || value === undefined || typeof value === 'object') return null;
    filters.push(`${key.parentColumns[i]}~eq~${value}`);
  }
  return page.href({ object: key.table, view: 'data', sort: '', dir: 'asc', filters, after: '', before: '', tab: '', sql: null });
}

// For the grid of `object`: link(columnIndex, row) gives the address a key cell leads to, or null.
export function keyLinks(page, object, columns) {
  const byColumn = new Map();
  for (const key of keysOf(object)) {
    for (const column of key.columns) if (!byColumn.has(column)) byColumn.set(column, key);
  }
  if (byColumn.size === 0) return null;
  return (columnIndex, row) => {
    const key = byColumn.get(columns[columnIndex]);
    return key ? referenceHref(page, key, columns, row) : null;
  };
}

function tableLink(page, table, label) {
  return h('a', { href: page.href({ object: table, view: 'schema', sort: '', filters: [], after: '', before: '', tab: '', sql: null }), 'data-nav': true }, label ?? table);
}

// One key as child(columns) → parent(columns), the table at the other end as a link (unless it
// is a parent that is not there).
function keyItem(page, key, child, parent, linkChild) {
  const side = (table, columns, linked) => [linked ? tableLink(page, table) : h('code', null, table), h('code', null, `(${columns.join(', ')})`)];
  return h(
    'li',
    { class: 'key-item' },
    side(child, key.columns, linkChild),
    ' → ',
    side(parent, key.parentColumns, !linkChild && !key.dangling),
    key.dangling ? h('span', { class: 'badge' }, 'no such parent') : null,
    key.onDelete && key.onDelete !== 'NO ACTION' ? h('span', { class: 'muted' }, ` on delete ${key.onDelete.toLowerCase()}`) : null,
  );
}

// The schema view's sections for a table's keys out and in; empty when it has none.
export function keySections(page, object) {
  const out = keysOf(object);
  const incoming = referrersOf(object);
  const sections = [];
  if (out.length) {
    sections.push(
      h('section', { class: 'schema-part keys-out' }, h('h3', null, 'Foreign keys'),
        h('ul', { class: 'key-list' }, out.map((k) => keyItem(page, k, object.name, k.table, false)))),
    );
  }
  if (incoming.length) {
    sections.push(
      h('section', { class: 'schema-part keys-in' }, h('h3', null, 'Referenced by'),
        h('ul', { class: 'key-list' }, incoming.map((k) => keyItem(page, k, k.table, object.name, true)))),
    );
  }
  return sections;
}

// --- The relations view ------------------------------------------------------------------

const BOX_WIDTH = 200;
const LINE = 17;
const HEAD = 24;
const GAP_X = 90;
const GAP_Y = 36;

// Tables in columns, the most referenced first, each box listing its key columns.
function layout(tables) {
  const degree = new Map(tables.map((t) => [t.name, referrersOf(t).length * 2 + keysOf(t).length]));
  const ordered = [...tables].sort((a, b) => degree.get(b.name) - degree.get(a.name) || a.name.localeCompare(b.name));
  const perColumn = Math.max(1, Math.ceil(Math.sqrt(ordered.length)));
  const boxes = new Map();
  const heights = [];
  ordered.forEach((table, i) => {
    const col = Math.floor(i / perColumn);
    const keyed = new Set(keysOf(table).flatMap((k) => k.columns));
    const lines = (table.columns ?? []).filter((c) => c.pk || keyed.has(c.name)).map((c) => ({ name: c.name, pk: c.pk > 0, fk: keyed.has(c.name) }));
    const height = HEAD + Math.max(1, lines.length) * LINE + 6;
    const y = heights[col] ?? 0;
    heights[col] = y + height + GAP_Y;
    boxes.set(table.name, { table, lines, x: col * (BOX_WIDTH + GAP_X), y, height });
  });
  return { boxes, width: Math.max(1, heights.length) * (BOX_WIDTH + GAP_X) - GAP_X, height: Math.max(0, ...heights) };
}

function lineY(box, column) {
  const i = box.lines.findIndex((l) => l.name === column);
  return box.y + HEAD + (i < 0 ? 0 : i) * LINE + LINE / 2 + 2;
}

function edge(from, to, key) {
  const y1 = lineY(from, key.columns[0]);
  const y2 = to.y + HEAD / 2;
  // Out of the side that faces the parent; boxes in one column are joined on their left.
  let x1, x2, c1, c2;
  if (from === to) {
    x1 = x2 = from.x + BOX_WIDTH;
    c1 = c2 = x1 + 40;
  } else if (from.x === to.x) {
    x1 = x2 = from.x;
    c1 = c2 = x1 - 40;
  } else if (from.x < to.x) {
    x1 = from.x + BOX_WIDTH;
    x2 = to.x;
    c1 = x1 + 40;
    c2 = x2 - 40;
  } else {
    x1 = from.x;
    x2 = to.x + BOX_WIDTH;
    c1 = x1 - 40;
    c2 = x2 + 40;
  }
  const d = `M ${x1} ${y1} C ${c1} ${y1}, ${c2} ${y2}, ${x2} ${y2}`;
  const label = `${from.table.name}(${key.columns.join(', ')}) → ${to.table.name}(${key.parentColumns.join(', ')})`;
  return svg('path', { d, class: 'rel-edge', 'marker-end': 'url(#rel-arrow)' }, svg('title', null, label));
}

// Every table of the file and its foreign keys, drawn as boxes and arrows from child to parent.
export function relationsView(page) {
  const tables = page.objects.filter((o) => o.type === 'table' && !o.internal);
  // SQLite's own tables and a virtual table's hold no keys of the user's: named, folded, not drawn.
  const internal = page.objects.filter((o) => o.type === 'table' && o.internal);
  const internalList = internal.length
    ? h(
        'details',
        { class: 'relations-internal' },
        h('summary', null, `${internal.length} internal ${internal.length === 1 ? 'table' : 'tables'}`),
        h('ul', { class: 'key-list' }, internal.map((o) => h('li', null, tableLink(page, o.name), o.shadowOf ? h('span', { class: 'muted' }, ` (of ${o.shadowOf})`) : null))),
      )
    : null;
  if (!tables.length) return h('div', { class: 'empty-state' }, h('h2', null, 'No tables'), h('p', { class: 'muted' }, 'This database has no tables to relate.'));
  const { boxes, width, height } = layout(tables);
  const pad = 48;
  const root = svg('svg', {
    class: 'relations-svg',
    width: width + pad * 2,
    height: height + pad,
    viewBox: `${-pad} ${-pad / 2} ${width + pad * 2} ${height + pad}`,
    role: 'img',
    'aria-label': 'Tables and their foreign keys',
  });
  root.appendChild(
    svg('defs', null, svg('marker', { id: 'rel-arrow', viewBox: '0 0 10 10', refX: 9, refY: 5, markerWidth: 7, markerHeight: 7, orient: 'auto-start-reverse' }, svg('path', { d: 'M 0 0 L 10 5 L 0 10 z', class: 'rel-arrow' }))),
  );
  const edges = svg('g', { class: 'rel-edges' });
  let count = 0;
  let missing = 0; // keys to a table the file does not have: listed in their box, not drawn
  for (const box of boxes.values()) {
    for (const key of keysOf(box.table)) {
      const parent = key.dangling ? null : boxes.get(key.table);
      if (!parent) {
        missing++;
        continue;
      }
      edges.appendChild(edge(box, parent, key));
      count++;
    }
  }
  root.appendChild(edges);
  for (const box of boxes.values()) {
    const href = page.href({ object: box.table.name, view: 'data', sort: '', filters: [], after: '', before: '', tab: '', sql: null });
    const group = svg('a', { href, 'data-nav': '', class: 'rel-table', 'data-table': box.table.name });
    group.appendChild(svg('rect', { x: box.x, y: box.y, width: BOX_WIDTH, height: box.height, rx: 6, class: 'rel-box' }));
    group.appendChild(svg('rect', { x: box.x, y: box.y, width: BOX_WIDTH, height: HEAD, rx: 6, class: 'rel-head' }));
    group.appendChild(svg('text', { x: box.x + 10, y: box.y + 16, class: 'rel-name' }, clip(box.table.name, 24)));
    box.lines.forEach((line, i) => {
      const mark = line.pk && line.fk ? 'PK FK' : line.pk ? 'PK' : 'FK';
      group.appendChild(svg('text', { x: box.x + 10, y: box.y + HEAD + i * LINE + 13, class: 'rel-col' }, clip(line.name, 22)));
      group.appendChild(svg('text', { x: box.x + BOX_WIDTH - 10, y: box.y + HEAD + i * LINE + 13, class: 'rel-mark', 'text-anchor': 'end' }, mark));
    });
    if (!box.lines.length) group.appendChild(svg('text', { x: box.x + 10, y: box.y + HEAD + 13, class: 'rel-col muted' }, 'no keys'));
    root.appendChild(group);
  }
  const summary =
    `${tables.length} ${tables.length === 1 ? 'table' : 'tables'} · ${count} ${count === 1 ? 'foreign key' : 'foreign keys'}` +
    (missing ? ` · ${missing} to a missing table` : '');
  return h(
    'div',
    { class: 'relations' },
    h('div', { class: 'toolbar' }, h('h2', { class: 'object-name' }, 'Relations'), h('span', { class: 'muted' }, summary)),
    internalList,
    h('div', { class: 'relations-canvas' }, root),
  );
}

function clip(text, n) {
  return text.length > n ? text.slice(0, n - 1) + '…' : text;
}
