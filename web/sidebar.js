// The sidebar of a connection page: the tables and views, a filter over their names, and
// each table's row count once it has been counted.
import { h, replace, formatCount } from './dom.js';
import { newDatabaseDialog } from './new_database.js';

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
    const create = h('button', { type: 'button', class: 'side-item side-new-db', onclick: () => newDatabaseDialog(this.page.navigate) }, 'New database…');
    replace(this.element, h('div', { class: 'sidebar-top' }, search, relationsLink, create), this.list);
    this.renderList();
  }

  renderList() {
    const page = this.page;
    if (page.schemaError) {
      replace(this.list, h('div', { class: 'inline-error' }, page.schemaError.message));
      return;
    }
    const needle = this.filter.trim().toLowerCase();
    const tables = page.objects.filter((o) => o.type === 'table');
    const groups = [
      ['Tables', tables.filter((o) => !o.internal)],
      ['Views', page.objects.filter((o) => o.type === 'view')],
    ];
    const sections = groups
      .filter(([, items]) => items.length)
      .map(([label, items]) => h('section', { class: 'side-group' }, this.groupHead(label, items), this.itemList(items, needle)));
    // SQLite's own tables and those behind a virtual table (an FTS index) are seldom what the
    // user came for: they come last, folded unless opened, one of them is shown or the filter
    // finds one.
    const internal = tables.filter((o) => o.internal);
    if (internal.length) {
      const shown = (o) => o.name === page.state.object && !page.state.tab && page.state.view !== 'relations';
      const open = this.internalOpen || internal.some(shown) || (needle !== '' && internal.some((o) => o.name.toLowerCase().includes(needle)));
      const group = h(
        'details',
        { class: 'side-group side-internal', open },
        // Only the user's own opening or closing is kept, not one the filter or the table shown caused.
        h('summary', { onclick: () => (this.internalOpen = !group.open) }, this.groupHead('Internal', internal, 'span')),
        this.itemList(internal, needle),
      );
      sections.push(group);
    }
    if (!groups[0][1].length && !groups[1][1].length) sections.unshift(h('p', { class: 'muted empty-note' }, 'This database has no tables.'));
    replace(this.list, sections);
  }

  groupHead(label, items, tag = 'h3') {
    return h(tag, { class: 'side-group-head' }, label, h('span', { class: 'count' }, String(items.length)));
  }

  itemList(items, needle) {
    return h('ul', null, items.filter((o) => !needle || o.name.toLowerCase().includes(needle)).map((o) => this.item(o)));
  }

  item(o) {
    const page = this.page;
    const current = !page.state.tab && page.state.view !== 'relations' && page.state.object === o.name;
    const name = h('span', { class: 'side-name' }, o.name);
    // A tooltip only for a name cut short, and not over the entries below right after a click:
    // the item just clicked stays without one until the pointer leaves it.
    const link = h(
      'a',
      {
        class: current ? 'side-item current' : 'side-item',
        href: page.href({ object: o.name, view: page.state.view === 'schema' ? 'schema' : 'data', ...page.viewOf(o.name), tab: '', sql: null }),
        'data-nav': true,
        'aria-current': current ? 'page' : null,
        onmouseenter: () => {
          if (this.quiet === o.name || name.scrollWidth <= name.clientWidth) link.removeAttribute('title');
          else link.title = o.name;
        },
        onmouseleave: () => {
          if (this.quiet === o.name) this.quiet = null;
        },
        onclick: () => {
          this.quiet = o.name;
          link.removeAttribute('title');
        },
      },
      name,
      page.rowCounts.has(o.name) ? h('span', { class: 'count' }, formatCount(page.rowCounts.get(o.name))) : null,
    );
    return h('li', null, link);
  }
}
