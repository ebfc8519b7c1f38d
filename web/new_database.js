// New database…: an empty SQLite file made at a path the user gives (a free name in the folder
// of the last file opened is offered), then opened. A file already there is never overwritten.
import { h } from './dom.js';
import { getJson, sendJson } from './api.js';
import { modal } from './dialog.js';

// navigate(path): shows the new connection's page.
export async function newDatabaseDialog(navigate) {
  let path = '';
  try {
    ({ path = '' } = await getJson('/api/connections/new-file'));
  } catch {
    // the user types the whole path
  }
  let error = '';
  for (;;) {
    const input = h('input', { type: 'text', class: 'text-input new-db-path', value: path, spellcheck: 'false', autocomplete: 'off', 'aria-label': 'Path of the new database file' });
    const body = [
      h('label', { class: 'field' }, 'File', input),
      h('p', { class: 'muted' }, 'An empty SQLite database is made there and opened. A file that is there already is never overwritten.'),
      error ? h('div', { class: 'inline-error', role: 'alert' }, error) : null,
    ];
    const answer = await modal('New database', body, [
      { label: 'Cancel', value: 'cancel' },
      { label: 'Create', value: 'create', primary: true },
    ], {
      className: 'new-db-modal',
      onOpen: () => {
        input.focus();
        // The name is selected, ready to be typed over; the folder stays.
        const slash = input.value.lastIndexOf('/') + 1;
        const dot = input.value.lastIndexOf('.');
        input.setSelectionRange(slash, dot > slash ? dot : input.value.length);
      },
    });
    if (answer !== 'create') return;
    path = input.value.trim();
    if (!path) {
      error = 'Enter the path of the new database file.';
      continue;
    }
    try {
      const { id } = await sendJson('POST', '/api/connections/new-file', { path });
      navigate(`/c/${encodeURIComponent(id)}`);
      return;
    } catch (err) {
      error = err.message;
    }
  }
}
