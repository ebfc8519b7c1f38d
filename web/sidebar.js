// The sidebar of a connection page: the tables and views, a filter over their names, and
// each table's row count once it has been counted.
import { h, replace, formatCount } from './dom.js';

export class Sidebar {
  // page: the connection page, whose objects, schemaError, rowCounts, state and href it shows.
  constructor(page) {
    this.page = page;
    this.element = h('nav', { class: 'sidebar', 'aria-label': 'Tables and views' });
    this.filter = '';
  }

  render() {
    const search = h('input', {
      type: 'search',
      class: 'text-input sidebar-search',
      placeholder: 'Filter tables',
      'aria-label': 'Filter tables and views',
      value: this.filter,
      oninput: (event) => {
        this.filter = event.target.value;
        this.renderList();
      },
    });
    this.list = h('div', { class: 'sidebar-list' });
    const relations = !this.page.state.tab && this.page.state.view === 'relations';
    const relationsLink = h(
      'a',
      { class: relations ? 'side-item side-relations current' : 'side-item side-relations', href: this.page.href({ view: 'relations', tab: '', sql: null }), 'data-nav': true, 'aria-current': relations ? 'page' : null },
      h('span', { class: 'side-label' }, 'Relations'),
    );
    replace(this.element, h('div', { class: 'sidebar-top' }, search, relationsLink), this.list);
    this.renderList();
  }

  renderList() {
    const page = this.page;
    if (page.schemaError) {
      replace(this.list, h('div', { class: 'inline-error' }, page.schemaError.message));
      return;
    }
    const needle = this.filter.trim().toLowerCase();
    const groups = [
      ['Tables', page.objects.filter((o) => o.type === 'table')],
      ['Views', page.objects.filter((o) => o.type === 'view')],
    ];
    const sections = groups
      .filter(([, items]) => items.length)
      .map(([label, items]) => {
        const shown = items.filter((o) => !needle || o.name.toLowerCase().includes(needle));
        return h(
          'section',
          { class: 'side-group' },
          h('h3', null, label, h('span', { class: 'count' }, String(items.length))),
          h('ul', null, shown.map((o) => this.item(o))),
        );
      });
    if (!sections.length) sections.push(h('p', { class: 'muted empty-note' }, 'This database has no tables.'));
    replace(this.list, sections);
  }

  item(o) {
    const page = this.page;
    const current = !page.state.tab && page.state.view !== 'relations' && page.state.object === o.name;
    return h(
      'li',
      null,
      h(
        'a',
        {
          class: current ? 'side-item current' : 'side-item',
          href: page.href({ object: o.name, view: page.state.view === 'schema' ? 'schema' : 'data', sort: '', filters: [], tab: '', sql: null }),
          'data-nav': true,
          'aria-current': current ? 'page' : null,
          title: o.name,
        },
        h('span', { class: 'side-name' }, o.name),
        page.rowCounts.has(o.name) ? h('span', { class: 'count', title: 'rows' }, formatCount(page.rowCounts.get(o.name))) : null,
      ),
    );
  }
}
