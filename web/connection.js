// A connection's page: the sidebar of tables and views, the Data tab (rows or schema of one
// object) and the console tabs. Everything shown follows from the address, so a link to any
// view still works after the server restarts.
import { h, replace, formatBytes, formatCount } from './dom.js';
import { getJson, connectionPath, ApiError } from './api.js';
import { grid } from './grid.js';
import { ConsoleTab } from './console.js';

const PAGE_SIZE = 100;
const MAX_SQL_IN_ADDRESS = 4000;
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

// The view state named by an address's query.
export function viewState(search) {
  const q = new URLSearchParams(search);
  return {
    object: q.get('object') || '',
    view: q.get('view') === 'schema' ? 'schema' : 'data',
    sort: q.get('sort') || '',
    dir: q.get('dir') === 'desc' ? 'desc' : 'asc',
    filters: q.getAll('filter').filter(Boolean),
    after: q.get('after') || '',
    before: q.get('before') || '',
    limit: clampLimit(q.get('limit')),
    tab: /^console(-\d+)?$/.test(q.get('tab') || '') ? q.get('tab') : '',
    sql: q.get('sql'),
  };
}

function clampLimit(text) {
  const n = Number.parseInt(text ?? '', 10);
  return Number.isFinite(n) && n > 0 ? Math.min(n, 1000) : PAGE_SIZE;
}

function parseFilter(text) {
  const first = text.indexOf('~');
  const second = first < 0 ? -1 : text.indexOf('~', first + 1);
  if (second < 0) return null;
  return { column: text.slice(0, first), op: text.slice(first + 1, second), value: text.slice(second + 1) };
}

function basename(path) {
  return String(path ?? '').split('/').filter(Boolean).pop() || String(path ?? '');
}

export class ConnectionPage {
  constructor(root, id, { navigate, titleChanged }) {
    this.root = root;
    this.id = id;
    this.navigate = navigate;
    this.titleChanged = titleChanged;
    this.info = null;
    this.objects = [];
    this.state = viewState('');
    this.consoles = new Map();
    this.loadSeq = 0;
    this.sidebarFilter = '';
    // Row counts cost a scan of each table, so they are asked for once when the page loads and
    // again only after a refresh or a console run that wrote: per table for the sidebar, and per
    // object and filter set for the toolbar (from the first page, which asks with count=1).
    this.rowCounts = new Map();
    this.countsSeq = 0;
    this.totals = new Map();
  }

  href(changes, { keepCursor = false } = {}) {
    const s = { ...this.state, ...changes };
    const q = new URLSearchParams();
    if (s.object) q.set('object', s.object);
    if (s.view === 'schema') q.set('view', 'schema');
    if (s.sort) {
      q.set('sort', s.sort);
      q.set('dir', s.dir);
    }
    for (const f of s.filters) q.append('filter', f);
    if (s.limit !== PAGE_SIZE) q.set('limit', String(s.limit));
    if (keepCursor || 'after' in changes || 'before' in changes) {
      if (s.after) q.set('after', s.after);
      else if (s.before) q.set('before', s.before);
    }
    if (s.tab) {
      q.set('tab', s.tab);
      if (s.sql) q.set('sql', s.sql);
    }
    const query = q.toString();
    return `/c/${encodeURIComponent(this.id)}${query ? '?' + query : ''}`;
  }

  connectionName() {
    return this.info?.name || basename(this.info?.path) || 'Connection';
  }

  title() {
    const name = this.connectionName();
    if (this.state.tab) {
      const tab = this.consoles.get(this.state.tab);
      return `${tab ? tab.label() : 'Console'} — ${name}`;
    }
    if (this.state.object) return `${this.state.object}${this.state.view === 'schema' ? ' (schema)' : ''} — ${name}`;
    return name;
  }

  async mount(search) {
    this.header = h('header', { class: 'topbar' });
    this.sidebar = h('nav', { class: 'sidebar', 'aria-label': 'Tables and views' });
    this.tabbar = h('div', { class: 'tabbar', role: 'tablist' });
    this.panel = h('div', { class: 'panel' });
    replace(
      this.root,
      h('div', { class: 'conn-page' }, this.header, h('div', { class: 'conn-body' }, this.sidebar, h('main', { class: 'content' }, this.tabbar, this.panel))),
    );
    this.renderHeader();
    this.renderSidebar();
    await this.loadInfo({ recount: true });
    await this.show(search);
  }

  async loadInfo({ recount = false } = {}) {
    const before = this.schemaText();
    const [info, schema] = await Promise.allSettled([
      getJson(connectionPath(this.id)),
      getJson(connectionPath(this.id, '/schema')),
    ]);
    if (info.status === 'fulfilled') this.info = info.value;
    else this.infoError = info.reason;
    if (schema.status === 'fulfilled') {
      this.objects = Array.isArray(schema.value.objects) ? schema.value.objects : [];
      this.schemaError = null;
    } else {
      this.schemaError = schema.reason;
    }
    if (schema.status === 'fulfilled' && (recount || this.schemaText() !== before)) this.recount();
    this.renderHeader();
    this.renderSidebar();
  }

  schemaText() {
    return this.objects.map((o) => `${o.type} ${o.name} ${o.sql}`).join('\n');
  }

  // Forgets the totals and counts the tables again in the background; the page does not wait.
  async recount() {
    this.totals.clear();
    const seq = ++this.countsSeq;
    let schema;
    try {
      schema = await getJson(connectionPath(this.id, '/schema?counts=1'));
    } catch {
      return; // the sidebar goes without counts
    }
    if (seq !== this.countsSeq) return;
    this.rowCounts = new Map();
    for (const o of Array.isArray(schema.objects) ? schema.objects : []) {
      if (typeof o.rowCount === 'number') this.rowCounts.set(o.name, o.rowCount);
    }
    this.renderSidebarList();
  }

  // Applies an address's query to what is shown.
  async show(search) {
    const previous = this.state;
    this.state = viewState(search);
    if (!this.state.object && !this.state.tab) {
      const first = this.objects.find((o) => o.type === 'table') || this.objects[0];
      if (first) this.state.object = first.name;
    }
    if (this.state.tab && !this.consoles.has(this.state.tab)) this.createConsole(this.state.tab);
    const tab = this.state.tab ? this.consoles.get(this.state.tab) : null;
    if (tab && this.state.sql !== null) tab.setSql(this.state.sql);
    this.renderTabs();
    this.renderSidebar();
    this.titleChanged();
    if (this.infoError && !this.info) {
      this.renderMissing(this.infoError);
      return;
    }
    if (tab) {
      replace(this.panel, tab.element);
      if (previous.tab !== this.state.tab) tab.focus();
      return;
    }
    await this.loadData();
  }

  renderMissing(err) {
    const gone = err instanceof ApiError && err.status === 404;
    replace(
      this.panel,
      h(
        'div',
        { class: 'empty-state' },
        h('h2', null, gone ? 'No such connection' : 'The connection could not be loaded'),
        h('p', { class: 'inline-error' }, err.message),
        h('p', null, h('a', { href: '/', 'data-nav': true }, 'Back to the start page')),
      ),
    );
  }

  async refresh() {
    await this.loadInfo({ recount: true });
    await this.show(location.search);
  }

  renderHeader() {
    const info = this.info;
    replace(
      this.header,
      h('a', { class: 'brand', href: '/', 'data-nav': true, title: 'All databases' }, h('img', { src: '/assets/favicon.svg', alt: '', width: 18, height: 18 }), 'Plovex'),
      h('span', { class: 'crumb-sep' }, '/'),
      h('span', { class: 'conn-title' }, this.connectionName()),
      info?.path ? h('span', { class: 'conn-path', title: info.path }, info.path) : null,
      info?.readOnly ? h('span', { class: 'badge' }, 'read-only') : null,
      h('span', { class: 'spacer' }),
      info?.sizeBytes !== undefined ? h('span', { class: 'muted' }, formatBytes(info.sizeBytes)) : null,
      info?.sqliteVersion ? h('span', { class: 'muted' }, `SQLite ${info.sqliteVersion}`) : null,
    );
  }

  renderSidebar() {
    const search = h('input', {
      type: 'search',
      class: 'text-input sidebar-search',
      placeholder: 'Filter tables',
      'aria-label': 'Filter tables and views',
      value: this.sidebarFilter,
      oninput: (event) => {
        this.sidebarFilter = event.target.value;
        this.renderSidebarList();
      },
    });
    this.sidebarList = h('div', { class: 'sidebar-list' });
    replace(this.sidebar, h('div', { class: 'sidebar-top' }, search), this.sidebarList);
    this.renderSidebarList();
  }

  renderSidebarList() {
    if (this.schemaError) {
      replace(this.sidebarList, h('div', { class: 'inline-error' }, this.schemaError.message));
      return;
    }
    const needle = this.sidebarFilter.trim().toLowerCase();
    const groups = [
      ['Tables', this.objects.filter((o) => o.type === 'table')],
      ['Views', this.objects.filter((o) => o.type === 'view')],
    ];
    const sections = groups
      .filter(([, items]) => items.length)
      .map(([label, items]) => {
        const shown = items.filter((o) => !needle || o.name.toLowerCase().includes(needle));
        return h(
          'section',
          { class: 'side-group' },
          h('h3', null, label, h('span', { class: 'count' }, String(items.length))),
          h(
            'ul',
            null,
            shown.map((o) => {
              const current = !this.state.tab && this.state.object === o.name;
              return h(
                'li',
                null,
                h(
                  'a',
                  {
                    class: current ? 'side-item current' : 'side-item',
                    href: this.href({ object: o.name, view: this.state.view, sort: '', filters: [], tab: '', sql: null }),
                    'data-nav': true,
                    'aria-current': current ? 'page' : null,
                    title: o.name,
                  },
                  h('span', { class: 'side-name' }, o.name),
                  this.rowCounts.has(o.name) ? h('span', { class: 'count', title: 'rows' }, formatCount(this.rowCounts.get(o.name))) : null,
                ),
              );
            }),
          ),
        );
      });
    if (!sections.length) sections.push(h('p', { class: 'muted empty-note' }, 'This database has no tables.'));
    replace(this.sidebarList, sections);
  }

  renderTabs() {
    const tabs = [
      h(
        'a',
        {
          class: this.state.tab ? 'tab' : 'tab current',
          role: 'tab',
          'aria-selected': String(!this.state.tab),
          href: this.href({ tab: '', sql: null }, { keepCursor: true }),
          'data-nav': true,
        },
        'Data',
      ),
    ];
    for (const tab of this.consoles.values()) {
      const current = this.state.tab === tab.id;
      tabs.push(
        h(
          'span',
          { class: current ? 'tab console-tab current' : 'tab console-tab', role: 'presentation' },
          h('a', { role: 'tab', 'aria-selected': String(current), href: this.href({ tab: tab.id, sql: null }), 'data-nav': true, class: 'tab-link' }, tab.label()),
          h('button', { type: 'button', class: 'tab-close', 'aria-label': `Close ${tab.label()}`, title: 'Close tab', onclick: () => this.closeConsole(tab.id) }, '×'),
        ),
      );
    }
    tabs.push(h('button', { type: 'button', class: 'tab-new', title: 'New console tab', 'aria-label': 'New console tab', onclick: () => this.newConsole() }, '+'));
    replace(this.tabbar, tabs);
  }

  createConsole(id) {
    const number = id === 'console' ? 1 : Number(id.slice('console-'.length));
    const tab = new ConsoleTab(id, number, this.id, (t) => this.consoleRan(t));
    this.consoles.set(id, tab);
    return tab;
  }

  consoleRan(tab) {
    // Keep the address naming the SQL that ran, and let schema changes reach the sidebar.
    if (this.state.tab === tab.id) {
      // Very long scripts stay out of the address; the editor keeps them while the page lives.
      this.state.sql = tab.editor.value.length <= MAX_SQL_IN_ADDRESS ? tab.editor.value : null;
      history.replaceState(history.state, '', this.href({}, { keepCursor: true }));
    }
    // A schema change is noticed by loadInfo; rows written call for counting again.
    this.loadInfo({ recount: tab.wrote });
  }

  newConsole() {
    let n = 1;
    const used = new Set([...this.consoles.values()].map((t) => t.number));
    while (used.has(n)) n++;
    const id = n === 1 ? 'console' : `console-${n}`;
    this.createConsole(id);
    this.navigate(this.href({ tab: id, sql: null }, { keepCursor: true }));
  }

  // Closes the console tab shown; false when the Data tab is shown and nothing was closed.
  closeCurrentTab() {
    if (!this.state.tab || !this.consoles.has(this.state.tab)) return false;
    this.closeConsole(this.state.tab);
    return true;
  }

  closeConsole(id) {
    const tab = this.consoles.get(id);
    if (!tab) return;
    if (tab.running) tab.cancel();
    const order = [...this.consoles.keys()];
    const index = order.indexOf(id);
    this.consoles.delete(id);
    if (this.state.tab !== id) {
      this.renderTabs();
      return;
    }
    const next = order[index + 1] ?? order[index - 1];
    this.navigate(this.href({ tab: next && next !== id ? next : '', sql: null }, { keepCursor: true }));
  }

  currentObject() {
    return this.objects.find((o) => o.name === this.state.object) || null;
  }

  async loadData() {
    const object = this.currentObject();
    if (!this.state.object) {
      replace(this.panel, h('div', { class: 'empty-state' }, h('h2', null, 'Nothing to show yet'), h('p', { class: 'muted' }, 'Create a table in a console tab to get started.'), h('button', { type: 'button', class: 'btn', onclick: () => this.newConsole() }, 'New console tab')));
      return;
    }
    if (!object && !this.schemaError) {
      replace(this.panel, h('div', { class: 'empty-state' }, h('h2', null, 'No such table or view'), h('p', { class: 'muted' }, this.state.object)));
      return;
    }
    if (this.state.view === 'schema') {
      replace(this.panel, this.objectToolbar(object, null), this.schemaView(object));
      return;
    }
    const seq = ++this.loadSeq;
    const q = new URLSearchParams({ object: this.state.object, limit: String(this.state.limit) });
    if (this.state.sort) {
      q.set('sort', this.state.sort);
      q.set('dir', this.state.dir);
    }
    if (this.state.after) q.set('after', this.state.after);
    else if (this.state.before) q.set('before', this.state.before);
    for (const f of this.state.filters) q.append('filter', f);
    const totalKey = JSON.stringify([this.state.object, this.state.filters]);
    if (!this.state.after && !this.state.before) q.set('count', '1');
    this.panel.classList.add('loading');
    let page;
    try {
      page = await getJson(connectionPath(this.id, '/rows?' + q.toString()));
    } catch (err) {
      if (seq !== this.loadSeq) return;
      this.panel.classList.remove('loading');
      replace(this.panel, this.objectToolbar(object, null), h('div', { class: 'inline-error', role: 'alert' }, err.message));
      return;
    }
    if (seq !== this.loadSeq) return;
    this.panel.classList.remove('loading');
    if (typeof page.total === 'number') this.totals.set(totalKey, page.total);
    else if (this.totals.has(totalKey)) page.total = this.totals.get(totalKey);
    this.page = page;
    const columns = Array.isArray(page.columns) ? page.columns : [];
    const rows = Array.isArray(page.rows) ? page.rows : [];
    const table = grid(columns, rows, { header: (name, th) => this.sortHeader(name, th) });
    replace(this.panel, this.objectToolbar(object, page), this.filterBar(columns), table);
  }

  sortHeader(name, th) {
    const sorted = this.state.sort === name;
    const dir = sorted ? this.state.dir : null;
    // Ascending, then descending, then back to the table's own order.
    const target = !sorted ? { sort: name, dir: 'asc' } : dir === 'asc' ? { sort: name, dir: 'desc' } : { sort: '', dir: 'asc' };
    th.setAttribute('aria-sort', dir === 'asc' ? 'ascending' : dir === 'desc' ? 'descending' : 'none');
    th.appendChild(
      h(
        'a',
        { class: sorted ? 'sort sorted' : 'sort', href: this.href({ ...target, after: '', before: '' }), 'data-nav': true, title: `Sort by ${name}` },
        h('span', { class: 'col-name' }, name),
        h('span', { class: 'sort-mark', 'aria-hidden': 'true' }, dir === 'asc' ? '▲' : dir === 'desc' ? '▼' : ''),
      ),
    );
  }

  objectToolbar(object, page) {
    const s = this.state;
    const viewSwitch = h(
      'div',
      { class: 'segmented', role: 'group', 'aria-label': 'View' },
      h('a', { class: s.view === 'data' ? 'seg current' : 'seg', href: this.href({ view: 'data' }), 'data-nav': true }, 'Rows'),
      h('a', { class: s.view === 'schema' ? 'seg current' : 'seg', href: this.href({ view: 'schema' }), 'data-nav': true }, 'Schema'),
    );
    const items = [
      h('h2', { class: 'object-name' }, s.object),
      object ? h('span', { class: 'badge quiet' }, object.type) : null,
      viewSwitch,
      h('span', { class: 'spacer' }),
    ];
    if (page) {
      const rows = page.rows?.length ?? 0;
      const total = typeof page.total === 'number' ? page.total : null;
      items.push(
        h(
          'span',
          { class: 'muted page-info' },
          total === null ? null : h('span', { class: 'total' }, `${formatCount(total)} ${total === 1 ? 'row' : 'rows'}`),
          total === null ? null : ' · ',
          `${formatCount(rows)} ${total === null ? (rows === 1 ? 'row ' : 'rows ') : ''}shown`,
        ),
      );
      items.push(
        h(
          'div',
          { class: 'pager' },
          h('button', { type: 'button', class: 'btn', 'aria-label': 'Previous page', disabled: !page.prev, onclick: () => this.navigate(this.href({ before: page.prev, after: '' })) }, '‹ Prev'),
          h('button', { type: 'button', class: 'btn', 'aria-label': 'Next page', disabled: !page.next, onclick: () => this.navigate(this.href({ after: page.next, before: '' })) }, 'Next ›'),
        ),
      );
      const exportQuery = (format) => connectionPath(this.id, '/export?' + new URLSearchParams({ object: s.object, format }).toString());
      items.push(
        h(
          'div',
          { class: 'export' },
          h('a', { class: 'btn quiet', href: exportQuery('csv'), download: `${s.object}.csv` }, 'CSV'),
          h('a', { class: 'btn quiet', href: exportQuery('json'), download: `${s.object}.json` }, 'JSON'),
        ),
      );
    }
    return h('div', { class: 'toolbar object-toolbar' }, items);
  }

  filterBar(columns) {
    const chips = this.state.filters.map((text, index) => {
      const f = parseFilter(text);
      const label = f ? `${f.column} ${OPERATOR_LABEL[f.op] ?? f.op}${f.op === 'null' || f.op === 'notnull' ? '' : ' ' + f.value}` : text;
      const rest = this.state.filters.filter((_, i) => i !== index);
      return h(
        'span',
        { class: 'chip' },
        label,
        h('button', { type: 'button', class: 'chip-x', 'aria-label': `Remove filter ${label}`, onclick: () => this.navigate(this.href({ filters: rest, after: '', before: '' })) }, '×'),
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
          const filters = [...this.state.filters, `${column.value}~${op.value}~${noValue ? '' : value.value}`];
          this.navigate(this.href({ filters, after: '', before: '' }));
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

  schemaView(object) {
    if (!object) return h('div', { class: 'inline-error' }, this.schemaError?.message ?? 'No schema');
    const columns = Array.isArray(object.columns) ? object.columns : [];
    const indexes = Array.isArray(object.indexes) ? object.indexes : [];
    const triggers = Array.isArray(object.triggers) ? object.triggers : [];
    const columnRows = columns.map((c) => [c.cid, c.name, c.type || '', c.notnull ? 'NOT NULL' : '', c.dflt ?? '', c.pk ? String(c.pk) : '']);
    const sections = [
      h('section', { class: 'schema-part' }, h('h3', null, 'Columns'), grid(['#', 'name', 'type', 'constraint', 'default', 'pk'], columnRows)),
    ];
    if (indexes.length) {
      sections.push(
        h('section', { class: 'schema-part' }, h('h3', null, 'Indexes'),
          grid(['name', 'unique', 'columns', 'sql'], indexes.map((i) => [i.name, i.unique ? 'yes' : '', (i.columns || []).join(', '), i.sql ?? null]))),
      );
    }
    if (triggers.length) {
      sections.push(h('section', { class: 'schema-part' }, h('h3', null, 'Triggers'), triggers.map((t) => h('div', null, h('div', { class: 'sub' }, t.name), h('pre', { class: 'sql-block' }, t.sql || '')))));
    }
    sections.push(h('section', { class: 'schema-part' }, h('h3', null, 'CREATE statement'), h('pre', { class: 'sql-block' }, object.sql || '')));
    return h('div', { class: 'schema' }, sections);
  }
}
