// The start page: recent databases, opening a file by path (or, in the desktop window, from
// its Open dialog), the sample database.
import { h, replace, formatBytes, formatDate } from './dom.js';
import { getJson, sendJson, openFile, connectionPath } from './api.js';
import { newDatabaseDialog } from './new_database.js';

export class HomePage {
  constructor(root, navigate) {
    this.root = root;
    this.navigate = navigate;
    this.list = h('div', { class: 'home-list' });
    this.notices = h('div', { class: 'home-notices' });
    this.openError = h('div', { class: 'inline-error', role: 'alert', hidden: true });
  }

  title() {
    return 'Plovex';
  }

  mount() {
    const pathInput = h('input', {
      type: 'text',
      id: 'open-path',
      class: 'text-input grow',
      placeholder: '/path/to/database.db',
      spellcheck: 'false',
      autocomplete: 'off',
      'aria-label': 'Database file path',
    });
    // In the desktop window the path can also be picked in its Open dialog, which File › Open
    // Database File… (Ctrl+O) opens from any page; a plain browser has neither.
    const host = window.webkit?.messageHandlers?.plovex;
    const browse = host && h('button', { type: 'button', class: 'btn', id: 'open-browse', onclick: () => host.postMessage('openDatabaseDialog') }, 'Browse…');
    const hint = host && h('p', { class: 'muted open-hint' }, 'Ctrl+O (File › Open Database File…) opens a file from any page.');
    const openForm = h(
      'form',
      {
        class: 'open-form',
        onsubmit: (event) => {
          event.preventDefault();
          this.open(pathInput.value.trim());
        },
      },
      pathInput,
      h('button', { type: 'submit', class: 'btn primary' }, 'Open'),
      browse,
    );
    const sample = h('button', { type: 'button', class: 'btn', id: 'open-sample', onclick: () => this.openSample() }, 'Open sample database');
    const create = h('button', { type: 'button', class: 'btn', id: 'new-database', onclick: () => newDatabaseDialog(this.navigate) }, 'New database…');

    replace(
      this.root,
      h(
        'div',
        { class: 'home' },
        h('header', { class: 'home-head' }, h('img', { src: '/assets/favicon.svg', alt: '', width: 28, height: 28 }), h('h1', null, 'Plovex')),
        h('section', { class: 'card' }, h('h2', null, 'Open a database'), openForm, this.openError, hint, h('div', { class: 'sample-row' }, h('span', { class: 'muted' }, 'No database at hand?'), create, sample)),
        this.notices,
        h('section', { class: 'card' }, h('h2', null, 'Recent databases'), this.list),
      ),
    );
    pathInput.focus();
    return this.refresh();
  }

  async refresh() {
    try {
      const { connections = [], notices = [] } = await getJson('/api/connections');
      // Stored files the server could not read and set aside.
      replace(this.notices, notices.map((text) => h('p', { class: 'notice stored-file-notice', role: 'status' }, text)));
      this.renderList(connections);
    } catch (err) {
      replace(this.list, h('div', { class: 'inline-error' }, err.message));
    }
  }

  renderList(connections) {
    if (connections.length === 0) {
      replace(this.list, h('p', { class: 'muted empty-note' }, 'Databases you open appear here.'));
      return;
    }
    const rows = connections.map((c) =>
      h(
        'li',
        { class: c.exists === false ? 'conn missing' : 'conn' },
        h(
          'a',
          { class: 'conn-link', href: `/c/${encodeURIComponent(c.id)}`, 'data-nav': true },
          h('span', { class: 'conn-name' }, c.name || c.path),
          h('span', { class: 'conn-path' }, c.path),
        ),
        h('span', { class: 'conn-meta' }, c.exists === false ? 'file missing' : formatBytes(c.sizeBytes)),
        h('span', { class: 'conn-meta' }, formatDate(c.lastOpened)),
        h('button', { type: 'button', class: 'btn small quiet', title: 'Forget this database (the file is kept)', 'aria-label': `Forget ${c.name || c.path}`, onclick: () => this.forget(c.id) }, 'Forget'),
      ),
    );
    replace(this.list, h('ul', { class: 'conn-list' }, rows));
  }

  showOpenError(message) {
    this.openError.textContent = message;
    this.openError.hidden = !message;
  }

  async open(path) {
    if (!path) {
      this.showOpenError('Enter the path of a SQLite database file.');
      return;
    }
    this.showOpenError('');
    try {
      const id = await openFile(path);
      this.navigate(`/c/${encodeURIComponent(id)}`);
    } catch (err) {
      this.showOpenError(err.message);
    }
  }

  async openSample() {
    this.showOpenError('');
    try {
      const { id } = await sendJson('POST', '/api/sample', {});
      this.navigate(`/c/${encodeURIComponent(id)}`);
    } catch (err) {
      this.showOpenError(err.message);
    }
  }

  async forget(id) {
    try {
      await sendJson('DELETE', connectionPath(id));
    } catch (err) {
      this.showOpenError(err.message);
    }
    await this.refresh();
  }
}
