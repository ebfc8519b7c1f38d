// The Data tab: one object's rows (keyset pages, sorting, filters) or its schema.
import { h, replace } from './dom.js';
import { getJson, connectionPath } from './api.js';
import { grid } from './grid.js';
import { rowsQuery } from './view_state.js';
import { objectToolbar } from './toolbar.js';
import { filterBar } from './filter_bar.js';
import { schemaView } from './schema_view.js';
import { TableEditing } from './edit.js';
import { keyLinks, relationsView } from './relations.js';
import { openImport } from './import.js';

export class DataView {
  // page: the connection page (id, state, href, navigate, objects, totals, consoleTabs).
  constructor(page, panel) {
    this.page = page;
    this.panel = panel;
    this.loadSeq = 0;
    this.rows = null;
  }

  async load() {
    const page = this.page;
    const state = page.state;
    const object = page.currentObject();
    if (state.view === 'relations') {
      replace(this.panel, relationsView(page));
      return;
    }
    if (!state.object) {
      replace(this.panel, h('div', { class: 'empty-state' }, h('h2', null, 'Nothing to show yet'), h('p', { class: 'muted' }, 'Create a table in a console tab to get started.'), h('button', { type: 'button', class: 'btn', onclick: () => page.newConsole() }, 'New console tab'), page.info?.readOnly ? null : h('button', { type: 'button', class: 'btn', onclick: () => openImport(page, null) }, 'Import CSV…')));
      return;
    }
    if (!object && !page.schemaError) {
      replace(this.panel, h('div', { class: 'empty-state' }, h('h2', null, 'No such table or view'), h('p', { class: 'muted' }, state.object)));
      return;
    }
    if (state.view === 'schema') {
      replace(this.panel, objectToolbar(page, object, null), schemaView(object, page.schemaError, page));
      return;
    }
    const seq = ++this.loadSeq;
    const totalKey = JSON.stringify([state.object, state.filters]);
    this.panel.classList.add('loading');
    let rows;
    try {
      rows = await getJson(connectionPath(page.id, '/rows?' + rowsQuery(state).toString()));
    } catch (err) {
      if (seq !== this.loadSeq) return;
      this.panel.classList.remove('loading');
      replace(this.panel, objectToolbar(page, object, null), h('div', { class: 'inline-error', role: 'alert' }, err.message));
      return;
    }
    if (seq !== this.loadSeq) return;
    this.panel.classList.remove('loading');
    if (typeof rows.total === 'number') page.totals.set(totalKey, rows.total);
    else if (page.totals.has(totalKey)) rows.total = page.totals.get(totalKey);
    this.rows = rows;
    const columns = Array.isArray(rows.columns) ? rows.columns : [];
    const values = Array.isArray(rows.rows) ? rows.rows : [];
    const table = grid(columns, values, { header: (name, th) => this.sortHeader(name, th), link: keyLinks(page, object, columns) });
    const applyFilters = (filters) => page.navigate(page.href({ filters, after: '', before: '' }));
    this.editing = new TableEditing(page, object, rows, table, () => this.load());
    replace(this.panel, objectToolbar(page, object, rows), filterBar(columns, state.filters, applyFilters), this.editing.bar, table);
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
