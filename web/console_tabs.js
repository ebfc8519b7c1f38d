// The tab bar of a connection page: the Data tab and the console tabs, which live as long as
// the page does. Each console tab is named by the address (`tab=console`, `tab=console-2`...).
import { h, replace } from './dom.js';
import { ConsoleTab } from './console.js';
import { ConsoleState } from './console_state.js';

const MAX_SQL_IN_ADDRESS = 4000;

export class ConsoleTabs {
  // page: the connection page (id, state, href, navigate, loadInfo).
  constructor(page) {
    this.page = page;
    this.element = h('div', { class: 'tabbar', role: 'tablist' });
    this.tabs = new Map();
    this.state = new ConsoleState(page.id);
    this.restored = new Set();
    addEventListener('pagehide', () => this.state.flush({ keepalive: true }));
  }

  // Brings back the tabs and their SQL kept on the server (after a reload, a restart or a quit).
  async restore() {
    const kept = await this.state.load();
    for (const t of kept.tabs) {
      if (typeof t.id !== 'string' || !/^console(-\d+)?$/.test(t.id) || this.tabs.has(t.id)) continue;
      this.create(t.id, { keep: false }).setSql(t.sql);
      if (t.sql) this.restored.add(t.id);
    }
    this.render();
  }

  // Whether the tab's SQL was brought back from the server and not yet shown: that text is the
  // latest edit, newer than the SQL the address names (the last run).
  takeRestored(id) {
    return this.restored.delete(id);
  }

  // Saves the tabs and their SQL: at once for a tab opened or closed, shortly after typing.
  // Until the kept tabs could be read (the server was away when the page loaded) they are read
  // first and joined to the page's, so a save never drops tabs it has not seen.
  keep({ now = true } = {}) {
    if (!this.state.loaded) {
      if (!this.restoring) this.restoring = this.restore().finally(() => (this.restoring = null)).then(() => this.state.loaded && this.keep({ now }));
      return;
    }
    const tabs = [...this.tabs.values()].map((t) => ({ id: t.id, sql: t.editor.value }));
    this.state.keepTabs({ tabs, current: this.page.state.tab || null }, { now });
  }

  get(id) {
    return this.tabs.get(id);
  }

  has(id) {
    return this.tabs.has(id);
  }

  // The console tab the address shows, or null on the Data tab.
  current() {
    const tab = this.page.state.tab;
    return tab ? this.tabs.get(tab) ?? null : null;
  }

  render() {
    const page = this.page;
    const state = page.state;
    const tabs = [
      h(
        'a',
        {
          class: state.tab ? 'tab' : 'tab current',
          role: 'tab',
          'aria-selected': String(!state.tab),
          href: page.href({ tab: '', sql: null }, { keepCursor: true }),
          'data-nav': true,
        },
        'Data',
      ),
    ];
    for (const tab of this.tabs.values()) {
      const current = state.tab === tab.id;
      tabs.push(
        h(
          'span',
          { class: current ? 'tab console-tab current' : 'tab console-tab', role: 'presentation' },
          h('a', { role: 'tab', 'aria-selected': String(current), href: page.href({ tab: tab.id, sql: null }), 'data-nav': true, class: 'tab-link' }, tab.label()),
          h('button', { type: 'button', class: 'tab-close', 'aria-label': `Close ${tab.label()}`, title: 'Close tab', onclick: () => this.close(tab.id) }, '×'),
        ),
      );
    }
    tabs.push(h('button', { type: 'button', class: 'tab-new', title: 'New console tab', 'aria-label': 'New console tab', onclick: () => this.open() }, '+'));
    replace(this.element, tabs);
  }

  create(id, { keep = true } = {}) {
    const number = id === 'console' ? 1 : Number(id.slice('console-'.length));
    const tab = new ConsoleTab(id, number, this.page.id, (t) => this.ran(t), this.state);
    tab.editor.addEventListener('input', () => this.keep({ now: false }));
    this.tabs.set(id, tab);
    if (keep) this.keep();
    return tab;
  }

  ran(tab) {
    const page = this.page;
    // Keep the address naming the SQL that ran, and let schema changes reach the sidebar.
    if (page.state.tab === tab.id) {
      // Very long scripts stay out of the address; the editor keeps them while the page lives.
      page.state.sql = tab.editor.value.length <= MAX_SQL_IN_ADDRESS ? tab.editor.value : null;
      history.replaceState(history.state, '', page.href({}, { keepCursor: true }));
    }
    this.keep();
    // A schema change is noticed by loadInfo; rows written call for counting again.
    page.loadInfo({ recount: tab.wrote });
  }

  // Opens a new console tab with the lowest free number and shows it.
  open() {
    let n = 1;
    const used = new Set([...this.tabs.values()].map((t) => t.number));
    while (used.has(n)) n++;
    const id = n === 1 ? 'console' : `console-${n}`;
    this.create(id);
    this.page.navigate(this.page.href({ tab: id, sql: null }, { keepCursor: true }));
  }

  // Closes the console tab shown; false when the Data tab is shown and nothing was closed.
  closeCurrent() {
    const id = this.page.state.tab;
    if (!id || !this.tabs.has(id)) return false;
    this.close(id);
    return true;
  }

  close(id) {
    const tab = this.tabs.get(id);
    if (!tab) return;
    if (tab.running) tab.cancel();
    const order = [...this.tabs.keys()];
    const index = order.indexOf(id);
    this.tabs.delete(id);
    this.keep();
    if (this.page.state.tab !== id) {
      this.render();
      return;
    }
    const next = order[index + 1] ?? order[index - 1];
    this.page.navigate(this.page.href({ tab: next && next !== id ? next : '', sql: null }, { keepCursor: true }));
  }
}
