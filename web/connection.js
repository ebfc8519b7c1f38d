// A connection's page: the sidebar of tables and views, the Data tab (rows or schema of one
// object) and the console tabs. Everything shown follows from the address, so a link to any
// view still works after the server restarts.
import { h, replace } from './dom.js';
import { getJson, sendJson, connectionPath, ApiError } from './api.js';
import { confirmDialog, modal } from './dialog.js';
import { viewState, viewHref, basename } from './view_state.js';
import { renderHeader } from './header.js';
import { Sidebar } from './sidebar.js';
import { SidebarLayout } from './sidebar_layout.js';
import { ConsoleTabs } from './console_tabs.js';
import { DataView } from './data_view.js';
import { UndoHistory } from './undo_history.js';

function readViews(key) {
  try {
    const kept = JSON.parse(sessionStorage.getItem(key) ?? '[]');
    return Array.isArray(kept) ? kept.filter((e) => Array.isArray(e) && typeof e[0] === 'string' && e[1] && typeof e[1] === 'object') : [];
  } catch {
    return [];
  }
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
    // Row counts cost a scan of each table, so they are asked for once when the page loads and
    // again only after a refresh or a write: per table for the sidebar (a whole table's total in
    // the toolbar is that count), and per object and filter set for the other totals.
    this.rowCounts = new Map();
    this.countsSeq = 0;
    this.totals = new Map();
    this.header = h('header', { class: 'topbar' });
    this.sidebar = new Sidebar(this);
    this.consoleTabs = new ConsoleTabs(this);
    this.panel = h('div', { class: 'panel' });
    this.dataView = new DataView(this, this.panel);
    this.undo = new UndoHistory(id);
    // Each table's sort, filters and page as last shown, for as long as the page's tab lives.
    this.viewsKey = `plovex.views.${id}`;
    this.views = new Map(readViews(this.viewsKey));
  }

  // The sort, filters and page `object` was last shown with, for a link back to it.
  viewOf(object) {
    return this.views.get(object) ?? { sort: '', dir: 'asc', filters: [], after: '', before: '', to: '' };
  }

  rememberView() {
    const s = this.state;
    if (!s.object || s.tab || s.view === 'relations') return;
    this.views.set(s.object, { sort: s.sort, dir: s.dir, filters: s.filters, after: s.after, before: s.before, to: s.to });
    try {
      sessionStorage.setItem(this.viewsKey, JSON.stringify([...this.views]));
    } catch {
      // storage full or refused: the views are kept by this page only
    }
    this.consoleTabs.state.keepObject(s.object);
  }

  href(changes, options) {
    return viewHref(this.id, this.state, changes, options);
  }

  connectionName() {
    return this.info?.name || basename(this.info?.path) || 'Connection';
  }

  title() {
    const name = this.connectionName();
    if (this.state.tab) {
      const tab = this.consoleTabs.get(this.state.tab);
      return `${tab ? tab.label() : 'Console'} — ${name}`;
    }
    if (this.state.object) return `${this.state.object}${this.state.view === 'schema' ? ' (schema)' : ''} — ${name}`;
    return name;
  }

  async mount(search) {
    this.body = h('div', { class: 'conn-body' });
    this.layout = new SidebarLayout(this.body, this.sidebar.element);
    this.body.append(this.sidebar.element, this.layout.bar, h('main', { class: 'content' }, this.consoleTabs.element, this.panel));
    replace(
      this.root,
      h(
        'div',
        { class: 'conn-page' },
        this.header,
        this.body,
      ),
    );
    this.renderHeader();
    this.sidebar.render();
    // What does not depend on anything else starts at once: the connection and its schema, the
    // tables' counts, the kept console tabs and, when the address names the object, its first
    // page of rows.
    const state = viewState(search);
    const rows = state.object && !state.tab && state.view !== 'schema' ? this.dataView.fetchRows(state) : null;
    rows?.catch(() => {}); // taken by show(), or left when the object turns out not to exist
    const restored = this.consoleTabs.restore();
    this.recount();
    await this.loadInfo({ counting: true });
    await restored;
    await this.show(search, rows);
  }

  // counting: the tables are being counted already.
  async loadInfo({ recount = false, counting = false } = {}) {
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
    if (!counting && schema.status === 'fulfilled' && (recount || this.schemaText() !== before)) this.recount();
    this.renderHeader();
    this.sidebar.render();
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
    this.sidebar.renderList();
    this.dataView.countsChanged();
  }

  // Applies an address's query to what is shown; rows: its first page when already asked for.
  async show(search, rows = null) {
    const previous = this.state;
    this.state = viewState(search);
    if (!this.state.object && !this.state.tab && this.state.view !== 'relations') {
      // The table shown last time the file was open, else its first table.
      const kept = this.objects.find((o) => o.name === this.consoleTabs.state.object);
      const first = kept || this.objects.find((o) => o.type === 'table' && !o.internal) || this.objects.find((o) => !o.internal) || this.objects[0];
      if (first) this.state.object = first.name;
    }
    this.rememberView();
    if (this.state.tab && !this.consoleTabs.has(this.state.tab)) this.consoleTabs.create(this.state.tab);
    const tab = this.consoleTabs.current();
    if (tab && !this.consoleTabs.takeRestored(tab.id) && this.state.sql !== null) tab.setSql(this.state.sql);
    this.consoleTabs.render();
    this.sidebar.render();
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
    await this.dataView.load(rows);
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
    renderHeader(this.header, this.info, this.connectionName(), { onForeignKeys: (on) => this.switchForeignKeys(on) });
    if (this.layout) this.header.prepend(this.layout.toggleButton);
  }

  // Foreign keys are on unless the user turned them off for this file (the console's settings).
  async switchForeignKeys(on) {
    if (!on) {
      const ok = await confirmDialog(
        'Turn foreign keys off?',
        `With foreign keys off, SQLite no longer checks them for ${this.connectionName()}: a delete leaves the rows that refer to it, and nothing cascades. This holds for the grid and the console until you turn them on again.`,
        'Turn off',
        { danger: true },
      );
      if (!ok) return;
    }
    try {
      const settings = await sendJson('PUT', connectionPath(this.id, '/console/settings'), { foreignKeys: on });
      if (this.info) this.info.foreignKeys = settings.foreignKeys;
    } catch (err) {
      await modal('Foreign keys were not switched', h('p', null, err.message), [{ label: 'OK', value: 'ok', primary: true }]);
    }
    this.renderHeader();
  }

  // The console tab shown, or null on the Data tab.
  currentConsole() {
    return this.consoleTabs.current();
  }

  newConsole() {
    this.consoleTabs.open();
  }

  // Closes the console tab shown; false when the Data tab is shown and nothing was closed.
  closeCurrentTab() {
    return this.consoleTabs.closeCurrent();
  }

  toggleSidebar() {
    this.layout?.toggle();
  }

  currentObject() {
    return this.objects.find((o) => o.name === this.state.object) || null;
  }
}
