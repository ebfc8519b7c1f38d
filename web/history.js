// The console's drawer: the history of runs (searchable), the saved queries and the console's
// limits. Choosing an entry puts its SQL into the editor.
import { h, replace, formatCount, formatDate } from './dom.js';

const SEARCH_DELAY_MS = 200;

function firstLine(sql, n = 90) {
  const line = String(sql ?? '').trim().split('\n')[0];
  return line.length > n ? line.slice(0, n) + '…' : line;
}

function outcome(entry) {
  if (entry.error) return entry.error;
  const parts = [];
  if (entry.rows || !entry.changes) parts.push(`${formatCount(entry.rows)} ${entry.rows === 1 ? 'row' : 'rows'}`);
  if (entry.changes) parts.push(`${formatCount(entry.changes)} changed`);
  return parts.join(', ');
}

export class ConsoleDrawer {
  // state: the ConsoleState; use(sql): puts SQL into the editor; currentSql(): the editor's text.
  constructor(state, { use, currentSql }) {
    this.state = state;
    this.use = use;
    this.currentSql = currentSql;
    this.section = 'history';
    this.searchSeq = 0;
    this.element = h('aside', { class: 'console-drawer', hidden: true, 'aria-label': 'History and saved queries' });
    state.onChange(() => {
      if (!this.element.hidden && this.section !== 'history') this.render();
    });
  }

  get open() {
    return !this.element.hidden;
  }

  toggle(section = this.section) {
    if (this.open && section === this.section) {
      this.element.hidden = true;
      return;
    }
    this.section = section;
    this.element.hidden = false;
    this.render();
  }

  render() {
    const switcher = h(
      'div',
      { class: 'segmented', role: 'group', 'aria-label': 'Drawer' },
      ['history', 'saved', 'settings'].map((name) =>
        h('button', { type: 'button', class: this.section === name ? 'seg current' : 'seg', 'aria-pressed': String(this.section === name), onclick: () => this.show(name) }, name[0].toUpperCase() + name.slice(1)),
      ),
    );
    const close = h('button', { type: 'button', class: 'tab-close', 'aria-label': 'Close the drawer', onclick: () => (this.element.hidden = true) }, '×');
    this.body = h('div', { class: 'drawer-body' });
    replace(this.element, h('div', { class: 'drawer-head' }, switcher, h('span', { class: 'spacer' }), close), this.body);
    if (this.section === 'history') this.renderHistory();
    else if (this.section === 'saved') this.renderSaved();
    else this.renderSettings();
  }

  show(section) {
    this.section = section;
    this.render();
  }

  renderHistory() {
    const list = h('ol', { class: 'drawer-list history-list' });
    const search = h('input', {
      type: 'search',
      class: 'text-input',
      placeholder: 'Search the history',
      'aria-label': 'Search the history',
      value: this.search ?? '',
      oninput: () => {
        this.search = search.value;
        clearTimeout(this.searchTimer);
        this.searchTimer = setTimeout(() => this.fillHistory(list), SEARCH_DELAY_MS);
      },
    });
    replace(this.body, search, list);
    this.fillHistory(list);
    search.focus();
  }

  async fillHistory(list) {
    const seq = ++this.searchSeq;
    let entries;
    try {
      entries = await this.state.history(this.search ?? '');
    } catch (err) {
      if (seq === this.searchSeq) replace(list, h('li', { class: 'inline-error' }, err.message));
      return;
    }
    if (seq !== this.searchSeq) return;
    if (!entries.length) {
      replace(list, h('li', { class: 'muted empty-note' }, this.search ? 'Nothing in the history matches.' : 'Runs of the console appear here.'));
      return;
    }
    replace(
      list,
      entries.map((e) =>
        h(
          'li',
          null,
          h(
            'button',
            { type: 'button', class: e.error ? 'drawer-item failed' : 'drawer-item', title: String(e.sql).slice(0, 2000), onclick: () => this.use(e.sql) },
            h('code', { class: 'item-sql' }, firstLine(e.sql)),
            h('span', { class: 'item-meta muted' }, `${formatDate(e.at)} · ${Math.round(e.elapsedMs)} ms · `, h('span', { class: e.error ? 'item-error' : null }, outcome(e))),
          ),
        ),
      ),
    );
  }

  renderSaved() {
    const name = h('input', { type: 'text', class: 'text-input grow', placeholder: 'Name', 'aria-label': 'Name of the saved query', required: true });
    const error = h('div', { class: 'inline-error', hidden: true });
    const form = h(
      'form',
      {
        class: 'save-form',
        onsubmit: async (event) => {
          event.preventDefault();
          const sql = this.currentSql();
          if (!name.value.trim() || !sql.trim()) return;
          try {
            await this.state.saveQuery(name.value.trim(), sql);
          } catch (err) {
            error.textContent = err.message;
            error.hidden = false;
          }
        },
      },
      name,
      h('button', { type: 'submit', class: 'btn' }, 'Save current SQL'),
    );
    const saved = this.state.saved;
    const list = h(
      'ul',
      { class: 'drawer-list saved-list' },
      saved.length
        ? saved.map((q) =>
            h(
              'li',
              { class: 'saved-row' },
              h('button', { type: 'button', class: 'drawer-item', title: String(q.sql).slice(0, 2000), onclick: () => this.use(q.sql) }, h('span', { class: 'item-name' }, q.name), h('code', { class: 'item-sql muted' }, firstLine(q.sql, 60))),
              h('button', { type: 'button', class: 'chip-x', 'aria-label': `Delete saved query ${q.name}`, title: 'Delete', onclick: () => this.state.deleteSaved(q.name).catch((err) => {
                error.textContent = err.message;
                error.hidden = false;
              }) }, '×'),
            ),
          )
        : h('li', { class: 'muted empty-note' }, 'No saved queries yet.'),
    );
    replace(this.body, form, error, list);
    name.focus();
  }

  renderSettings() {
    const s = this.state.settings;
    const rows = h('input', { type: 'number', class: 'text-input', min: 0, max: 100000, step: 1, value: String(s.maxRows), 'aria-label': 'Row cap' });
    const seconds = h('input', { type: 'number', class: 'text-input', min: 0.001, max: 3600, step: 'any', value: String(s.timeoutMs / 1000), 'aria-label': 'Time limit in seconds' });
    const note = h('div', { class: 'muted', 'aria-live': 'polite' });
    const form = h(
      'form',
      {
        class: 'settings-form',
        onsubmit: async (event) => {
          event.preventDefault();
          try {
            await this.state.putSettings({ maxRows: Number.parseInt(rows.value, 10), timeoutMs: Math.round(Number(seconds.value) * 1000) });
            note.textContent = 'Saved.';
          } catch (err) {
            note.textContent = err.message;
          }
        },
      },
      h('label', null, h('span', null, 'Rows shown at most'), rows),
      h('label', null, h('span', null, 'Time limit (seconds)'), seconds),
      h('div', null, h('button', { type: 'submit', class: 'btn' }, 'Save settings')),
      note,
    );
    replace(this.body, form);
  }
}
