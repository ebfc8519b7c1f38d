// The Data tab: one object's rows (keyset pages, sorting, filters) or its schema.
import { h, replace } from './dom.js';
import { getJson, connectionPath } from './api.js';
import { grid, holdWidths } from './grid.js';
import { rowsQuery, totalQuery, totalKey } from './view_state.js';
import { objectToolbar } from './toolbar.js';
import { filterBar, filterRow } from './filter_bar.js';
import { schemaView } from './schema_view.js';
import { TableEditing } from './edit.js';
import { keyLinks, relationsView } from './relations.js';
import { openImport } from './import.js';
import { structureBar, newTableDialog } from './structure.js';

export class DataView {
  // page: the connection page (id, state, href, navigate, objects, totals, consoleTabs).
  constructor(page, panel) {
    this.page = page;
    this.panel = panel;
    this.loadSeq = 0;
    this.rows = null;
    // Each object's column widths as first shown, held while the page is open.
    this.widths = new Map();
  }

  // The page of rows `state` names.
  fetchRows(state) {
    return getJson(connectionPath(this.page.id, '/rows?' + rowsQuery(state).toString()));
  }

  // rows: the page's request when it was started already.
  async load(rows = null) {
    const page = this.page;
    // Whatever answers for an earlier load is dropped from here on.
    const seq = ++this.loadSeq;
    this.rows = null;
    this.toolbar = null;
    const state = page.state;
    const object = page.currentObject();
    // A file that cannot be read is not an empty one: nothing is offered to create in it.
    if (page.schemaError) {
      replace(this.panel, unreadable(page));
      return;
    }
    if (state.view === 'relations') {
      replace(this.panel, relationsView(page));
      return;
    }
    if (!state.object) {
      replace(this.panel, h('div', { class: 'empty-state' }, h('h2', null, 'Nothing to show yet'), h('p', { class: 'muted' }, 'Create a table in a console tab to get started.'), h('button', { type: 'button', class: 'btn', onclick: () => page.newConsole() }, 'New console tab'), page.info?.readOnly ? null : h('button', { type: 'button', class: 'btn', onclick: () => newTableDialog(page) }, 'New table…'), page.info?.readOnly ? null : h('button', { type: 'button', class: 'btn', onclick: () => openImport(page, null) }, 'Import CSV…')));
      return;
    }
    if (!object && !page.schemaError) {
      replace(this.panel, h('div', { class: 'empty-state' }, h('h2', null, 'No such table or view'), h('p', { class: 'muted' }, state.object)));
      return;
    }
    if (state.view === 'schema') {
      replace(this.panel, objectToolbar(page, object, null), structureBar(page, object), schemaView(object, page.schemaError, page));
      return;
    }
    this.panel.classList.add('loading');
    try {
      rows = await (rows ?? this.fetchRows(state));
    } catch (err) {
      if (seq !== this.loadSeq) return;
      this.panel.classList.remove('loading');
      replace(this.panel, objectToolbar(page, object, null), h('div', { class: 'inline-error', role: 'alert' }, err.message));
      return;
    }
    if (seq !== this.loadSeq) return;
    this.panel.classList.remove('loading');
    const total = this.knownTotal(object);
    if (total !== undefined) rows.total = total;
    this.rows = rows;
    const columns = Array.isArray(rows.columns) ? rows.columns : [];
    const values = Array.isArray(rows.rows) ? rows.rows : [];
    const applyFilters = (filters, focus = null) => {
      this.focusFilter = focus; // the field the user filtered from keeps the focus
      page.navigate(page.href({ filters, after: '', before: '', to: '' }));
    };
    const filter = filterRow(columns, state.filters, applyFilters, this.focusFilter);
    this.focusFilter = null;
    const table = grid(columns, values, { header: (name, th) => this.sortHeader(name, th), filter, link: keyLinks(page, object, columns), reals: rows.reals });
    this.editing = new TableEditing(page, object, rows, table, () => this.loadAfterWrite());
    this.toolbar = this.replaceToolbar(objectToolbar(page, object, rows));
    replace(this.panel, this.toolbar, filterBar(state.filters, applyFilters), this.editing.bar, table);
    const widthsKey = JSON.stringify([state.object, columns]);
    this.widths.set(widthsKey, holdWidths(table, this.widths.get(widthsKey)));
    if (total === undefined) this.count(object, seq);
  }

  // After an edit of the rows: the counts are out of date.
  async loadAfterWrite() {
    this.page.recount();
    await this.load();
  }

  // A whole table's total is the sidebar's count of it; other totals are kept per object and
  // filter set once counted.
  knownTotal(object) {
    const page = this.page;
    if (this.wholeTable(object)) return page.rowCounts.get(object.name);
    return page.totals.get(totalKey(page.state));
  }

  wholeTable(object) {
    return object?.type === 'table' && !this.page.state.filters.length;
  }

  // Counts the rows shown unless the tables' counts bring the total (countsChanged).
  async count(object, seq) {
    const page = this.page;
    if (this.wholeTable(object)) return;
    const key = totalKey(page.state);
    let reply;
    try {
      reply = await getJson(connectionPath(page.id, '/rows?' + totalQuery(page.state).toString()));
    } catch {
      return; // the toolbar goes without a total
    }
    if (typeof reply.total !== 'number') return;
    page.totals.set(key, reply.total);
    if (seq === this.loadSeq) this.showTotal(reply.total);
  }

  // The tables' counts arrived: the toolbar of a whole table shows its total.
  countsChanged() {
    const object = this.page.currentObject();
    if (!this.rows || !this.toolbar || this.toolbar.dataset.object !== object?.name) return;
    if (!this.wholeTable(object) || !this.page.rowCounts.has(object.name)) return;
    if (this.rows.total === this.page.rowCounts.get(object.name)) return;
    this.showTotal(this.page.rowCounts.get(object.name));
  }

  showTotal(total) {
    if (!this.rows || !this.toolbar) return;
    this.rows.total = total;
    this.toolbar = this.replaceToolbar(objectToolbar(this.page, this.page.currentObject(), this.rows));
  }

  replaceToolbar(toolbar) {
    toolbar.dataset.object = this.page.state.object;
    this.toolbar?.replaceWith(toolbar);
    return toolbar;
  }

  sortHeader(name, th) {
    const page = this.page;
    const sorted = page.state.sort === name;
    const dir = sorted ? page.state.dir : null;
    // Ascending, then descending, then back to the table's own order.
    const target = !sorted ? { sort: name, dir: 'asc' } : dir === 'asc' ? { sort: name, dir: 'desc' } : { sort: '', dir: 'asc' };
    th.setAttribute('aria-sort', dir === 'asc' ? 'ascending' : dir === 'desc' ? 'descending' : 'none');
    th.appendChild(
      h(
        'a',
        { class: sorted ? 'sort sorted' : 'sort', href: page.href({ ...target, after: '', before: '' }), 'data-nav': true, title: `Sort by ${name}` },
        h('span', { class: 'col-name' }, name),
        h('span', { class: 'sort-mark', 'aria-hidden': 'true' }, dir === 'asc' ? '▲' : dir === 'desc' ? '▼' : ''),
      ),
    );
  }
}

// Why the file's tables cannot be listed (a lock another program holds, most often), and Retry.
function unreadable(page) {
  const err = page.schemaError;
  const locked = err?.status === 409;
  const name = page.connectionName();
  return h(
    'div',
    { class: 'empty-state unreadable', role: 'alert' },
    h('h2', null, locked ? `${name} is locked by another program` : `${name} cannot be read`),
    h('p', { class: 'inline-error' }, err?.message ?? 'The database could not be read.'),
    locked ? h('p', { class: 'muted' }, 'Another program holds the database (an open transaction, for example). Finish or close it there, then retry.') : null,
    h('button', { type: 'button', class: 'btn primary', onclick: () => page.refresh() }, 'Retry'),
  );
}
