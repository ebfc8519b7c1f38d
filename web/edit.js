// Changing rows in the Data tab: cell selection, in-place edits with their conflict check,
// insert, duplicate and delete, and undo of the last changes by writing the old values back.
import { h, replace } from './dom.js';
import { connectionPath, postBytes, postJson, replyError } from './api.js';
import { cell, titleIfCut, realTexts } from './grid.js';
import { modal, confirmDialog } from './dialog.js';
import { editInPlace, editorStart, blobDialog, typedValue } from './cell_editor.js';
import { openImport } from './import.js';
import { UndoHistory } from './undo_history.js';

// Ctrl+Z undoes in the grid shown, also when the focus went back to the page after a reload;
// in a text field it stays the field's own undo.
let shown = null;

function gridTakesUndo() {
  if (!shown || !shown.wrap.isConnected || document.querySelector('dialog[open]')) return false;
  const focus = document.activeElement;
  const inGrid = !focus || focus === document.body || shown.wrap.contains(focus) || shown.bar.contains(focus);
  return inGrid && !focus?.closest?.('input, textarea, select, [contenteditable]');
}

// Ctrl+Shift+Z (or Ctrl+Y) redoes.
document.addEventListener('keydown', (event) => {
  if (event.defaultPrevented || !(event.ctrlKey || event.metaKey) || event.altKey) return;
  const key = event.key.toLowerCase();
  const redo = (key === 'z' && event.shiftKey) || (key === 'y' && !event.shiftKey);
  if ((key !== 'z' && !redo) || !gridTakesUndo()) return;
  event.preventDefault();
  if (redo) shown.redo();
  else shown.undo();
});
// In the desktop window Edit › Undo and Redo (Ctrl+Z, Ctrl+Shift+Z) ask the page first.
for (const [name, act] of [['plovex:undo', (e) => e.undo()], ['plovex:redo', (e) => e.redo()]]) {
  addEventListener(name, (event) => {
    if (!gridTakesUndo()) return;
    event.preventDefault();
    act(shown);
  });
}

function describe(value) {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'object' && typeof value.blob === 'number') return `BLOB (${value.blob} bytes)`;
  if (typeof value === 'object' && typeof value.text === 'string') return `${value.text.slice(0, 200)}… (${value.bytes} bytes)`;
  // The exact forms a write sends (and a file a BLOB is replaced from).
  if (typeof Blob !== 'undefined' && value?.file instanceof Blob) return `BLOB from a file (${value.file.size} bytes)`;
  if (typeof value === 'object' && typeof value.base64 === 'string') return `BLOB (${Math.floor((value.base64.replace(/=+$/, '').length * 3) / 4)} bytes)`;
  if (typeof value === 'object' && (typeof value.int === 'string' || typeof value.real === 'string')) return value.int ?? value.real;
  return String(value).length > 300 ? String(value).slice(0, 300) + '…' : String(value);
}

// What a delete's foreign keys did to other rows: "3 rows of order_items, 1 row of tags changed".
function cascadeText(cascade) {
  const parts = Object.entries(cascade.tables ?? {}).map(([table, n]) => `${n === 1 ? '1 row' : `${n} rows`} of ${table}`);
  if (cascade.updated) parts.push(`${cascade.updated === 1 ? '1 row' : `${cascade.updated} rows`} changed`);
  return parts.join(', ');
}

// The undo entry of a delete: its rows, and what its foreign keys' actions removed or changed
// (or why that cannot be put back).
function deleteEntry(label, object, reply) {
  const entry = { kind: 'delete', label, object, rows: reply.rows };
  const cascade = reply.cascade;
  if (cascade?.undoable) Object.assign(entry, { restore: cascade.restore ?? [], reset: cascade.reset ?? [] });
  else if (cascade) entry.cannot = cascade.why || 'its foreign keys also changed other rows';
  return entry;
}

export class TableEditing {
  // page: the connection page; object: its schema entry; rows: the page of rows shown;
  // wrap: the grid's element; reload(): shows the rows again.
  constructor(page, object, rows, wrap, reload) {
    this.page = page;
    this.object = object;
    this.rows = rows;
    this.realText = wrap.realTexts ?? realTexts(rows.reals);
    this.wrap = wrap;
    this.reload = reload;
    this.selected = new Set();
    this.anchor = null;
    this.status = h('span', { class: 'edit-status', role: 'status' });
    this.readOnly = this.readOnlyReason();
    this.generated = new Set((object?.columns || []).filter((c) => c.generated).map((c) => c.name));
    this.bar = h('div', { class: 'edit-bar' });
    this.renderBar();
    const table = wrap.querySelector('table.grid');
    table?.addEventListener('click', (event) => this.onClick(event));
    table?.addEventListener('dblclick', (event) => this.onDoubleClick(event));
    table?.addEventListener('gridmove', (event) => this.onKeyboardMove(event.detail));
    wrap.addEventListener('keydown', (event) => this.onKey(event));
    this.busy = false;
    this.writing = Promise.resolve();
    shown = this;
    // The history kept from before a reload arrives after the first rows may.
    page.undo.loaded.then(() => {
      if (shown === this && !this.readOnly) this.renderBar();
    });
    if (page.importDone) {
      this.say(page.importDone);
      page.importDone = '';
    }
  }

  readOnlyReason() {
    if (this.page.info?.readOnly) return 'The file is read-only (no write permission).';
    if (this.object?.type === 'view') return 'Views are read-only.';
    // Writing to these behind SQLite's back breaks what it keeps them for (an FTS index, say).
    if (this.object?.internal) {
      return this.object.shadowOf
        ? `SQLite keeps this table for ${this.object.shadowOf}: change that table instead.`
        : 'SQLite keeps this table itself, so its rows are read-only here.';
    }
    if (!Array.isArray(this.rows.rowKeys)) return 'This table has no usable row key, so its rows are read-only.';
    return '';
  }

  path(what) {
    return connectionPath(this.page.id, '/edit/' + what);
  }

  say(text, { error = false } = {}) {
    this.status.textContent = text;
    this.status.className = error ? 'edit-status inline-error' : 'edit-status muted';
    this.status.setAttribute('role', error ? 'alert' : 'status');
  }

  renderBar() {
    const n = this.selected.size;
    if (this.readOnly) {
      replace(this.bar, h('span', { class: 'badge' }, 'read-only'), h('span', { class: 'muted' }, this.readOnly), this.status, h('span', { class: 'spacer' }), this.page.info?.readOnly ? null : this.importButton(null));
      return;
    }
    const here = this.page.state.object;
    const button = (label, list, act) => {
      const entry = UndoHistory.pick(list, here);
      const title = !entry ? `Nothing to ${label.toLowerCase()}` : entry.object === here ? `${label} ${entry.label} (${label === 'Undo' ? 'Ctrl+Z' : 'Ctrl+Shift+Z'})` : `${label} ${entry.label} in ${entry.object}: nothing here to ${label.toLowerCase()} (asks first)`;
      return h('button', { type: 'button', class: 'btn small', disabled: !entry, title, onclick: () => act() }, label);
    };
    replace(
      this.bar,
      h('button', { type: 'button', class: 'btn small', onclick: () => this.insertForm() }, '+ Row'),
      this.object?.withoutRowid
        ? h('button', { type: 'button', class: 'btn small', disabled: true, title: 'Rows of a WITHOUT ROWID table are keyed by their primary key: a copy needs a key of its own (+ Row)' }, 'Duplicate')
        : h('button', { type: 'button', class: 'btn small', disabled: n !== 1, onclick: () => this.duplicate() }, 'Duplicate'),
      h('button', { type: 'button', class: 'btn small', disabled: n === 0, onclick: () => this.deleteSelected() }, n > 1 ? `Delete ${n} rows` : 'Delete row'),
      button('Undo', this.page.undo.entries, () => this.undo()),
      button('Redo', this.page.undo.undone, () => this.redo()),
      this.status,
      h('span', { class: 'spacer' }),
      this.importButton(this.page.state.object),
    );
  }

  importButton(into) {
    return h('button', { type: 'button', class: 'btn small', onclick: () => openImport(this.page, into) }, 'Import CSV…');
  }

  // --- selection

  cellAt(target) {
    const td = target.closest?.('td.cell');
    if (!td || !this.wrap.contains(td)) return null;
    const tr = td.parentElement;
    const row = [...tr.parentElement.children].indexOf(tr);
    const column = [...tr.children].filter((c) => c.classList.contains('cell')).indexOf(td);
    if (row < 0 || column < 0 || row >= (this.rows.rows?.length ?? 0)) return null;
    return { td, row, column };
  }

  onClick(event) {
    const at = this.cellAt(event.target);
    if (!at || event.target.closest('.cell-editor')) return;
    const rowCount = this.rows.rows.length;
    if (event.shiftKey && this.anchor !== null) {
      this.selected.clear();
      const [a, b] = [Math.min(this.anchor, at.row), Math.max(this.anchor, at.row)];
      for (let i = a; i <= b && i < rowCount; i++) this.selected.add(i);
    } else if (event.ctrlKey || event.metaKey) {
      if (this.selected.has(at.row)) this.selected.delete(at.row);
      else this.selected.add(at.row);
      this.anchor = at.row;
    } else {
      this.selected = new Set([at.row]);
      this.anchor = at.row;
    }
    this.focusCell(at.td);
    this.showSelection();
  }

  // The keyboard moved the grid's cell or extended its range: the rows it covers are selected,
  // so Delete acts on the rows the user sees marked, not on the last one clicked.
  onKeyboardMove({ from, to, anchorRow, cell, keyboard }) {
    if (!keyboard) return;
    const rowCount = this.rows.rows?.length ?? 0;
    this.selected = new Set();
    for (let i = from.r; i <= to.r && i < rowCount; i++) this.selected.add(i);
    this.anchor = anchorRow;
    this.focusCell(cell);
    this.showSelection();
  }

  focusCell(td) {
    this.wrap.querySelector('td.cell-current')?.classList.remove('cell-current');
    td.classList.add('cell-current');
    if (!td.hasAttribute('tabindex')) td.tabIndex = -1;
    td.focus({ preventScroll: true });
  }

  showSelection() {
    const trs = this.wrap.querySelectorAll('tbody tr');
    trs.forEach((tr, i) => tr.classList.toggle('row-selected', this.selected.has(i)));
    this.renderBar();
  }

  onDoubleClick(event) {
    const at = this.cellAt(event.target);
    if (at && !at.td.classList.contains('editing')) this.edit(at);
  }

  onKey(event) {
    if (event.target.closest?.('input, textarea, select')) return;
    const at = this.cellAt(document.activeElement ?? event.target);
    if (!at) return;
    if (event.key === 'Enter' || event.key === 'F2') {
      event.preventDefault();
      this.edit(at);
    } else if (event.key === 'Delete' && this.selected.size) {
      event.preventDefault();
      this.deleteSelected();
    }
  }

  // --- cell edits

  async edit({ row, column }) {
    if (this.readOnly) {
      // The bar says why already; it draws the eye to that.
      const badge = this.bar.querySelector('.badge');
      badge?.classList.remove('pulse');
      void badge?.offsetWidth;
      badge?.classList.add('pulse');
      return;
    }
    const name = this.rows.columns[column];
    if (this.generated.has(name)) {
      this.say(`${name} is a generated column: SQLite computes it.`, { error: true });
      return;
    }
    // An editor opens on what the last write left, not on the value it replaces.
    await this.writing;
    const td = this.tdAt(row, column);
    if (!td || td.classList.contains('editing') || !this.wrap.isConnected) return;
    const value = this.rows.rows[row][column];
    const key = this.rows.rowKeys[row];
    this.say(''); // what the last change said is done with
    let start;
    try {
      start = await editorStart(this.page.id, this.page.state.object, key, name, value, this.realText.get(`${row}:${column}`));
      if (!start) {
        const choice = await blobDialog(this.page.id, this.page.state.object, key, name, { readOnly: false });
        if (!choice) return;
        // A file goes up as its bytes, not as JSON, so that no size limit of a JSON edit applies.
        await this.write(row, column, choice.setNull ? null : { file: choice.replace }, choice.seen);
        return;
      }
    } catch (err) {
      this.say(err.message, { error: true });
      return;
    }
    const result = await editInPlace(td, start);
    // Back to the cell, unless the editor closed because the focus went elsewhere.
    const focus = document.activeElement;
    if (!focus || focus === document.body) this.focusCell(this.tdAt(row, column) ?? td);
    if (!result) return;
    const next = result.value === null ? null : typedValue(result.value, start.original, start.real);
    if (next === start.original || (start.isNull && next === null)) return;
    await this.write(row, column, next, start.seen);
  }

  tdAt(row, column) {
    const tr = this.wrap.querySelectorAll('tbody tr')[row];
    return tr ? tr.querySelectorAll('td.cell')[column] : null;
  }

  // Writes one cell (value: an exact value, or {file} for a BLOB from a file); on a conflict the
  // user sees the current value and chooses.
  write(row, column, value, seen, options) {
    const done = this.writeCell(row, column, value, seen, options);
    this.writing = done.catch(() => {});
    return done;
  }

  async writeCell(row, column, value, seen, { undoing = null } = {}) {
    const name = this.rows.columns[column];
    const cellOf = { object: this.page.state.object, key: this.rows.rowKeys[row], column: name };
    let reply;
    try {
      if (value?.file instanceof Blob) {
        const q = new URLSearchParams({ ...cellOf, key: JSON.stringify(cellOf.key), seen: JSON.stringify(seen) });
        reply = await postBytes(this.path('blob?' + q.toString()), value.file);
      } else {
        reply = await postJson(this.path('cell'), { ...cellOf, value, seen });
      }
    } catch (err) {
      this.say(err.message, { error: true });
      return false;
    }
    if (reply.status === 409) {
      const current = reply.body.current;
      this.show(row, column, current);
      const answer = await modal(
        'Changed by another program',
        [
          h('p', null, `${name} was changed while you were editing. It now holds:`),
          h('pre', { class: 'conflict-value current' }, describe(current)),
          h('p', null, 'Your value:'),
          h('pre', { class: 'conflict-value mine' }, describe(value)),
        ],
        [
          { label: 'Keep theirs', value: 'theirs' },
          { label: 'Write mine', value: 'mine', primary: true },
        ],
      );
      if (answer === 'mine') return this.writeCell(row, column, value, reply.body.currentSeen, { undoing });
      this.say(`Kept the value another program wrote to ${name}.`);
      return false;
    }
    if (!reply.ok) {
      this.say(replyError(reply), { error: true });
      return false;
    }
    this.rows.rowKeys[row] = reply.body.key;
    this.show(row, column, reply.body.cell, reply.body.cellText);
    if (undoing) {
      this.say(`Undid ${undoing}.`);
    } else if ('previous' in reply.body) {
      await this.push({ kind: 'edit', label: `edit of ${name}`, key: reply.body.key, column: name, value: reply.body.previous, seen: reply.body.seen });
      this.say(`Saved ${name}.`);
    } else {
      this.say(`Saved ${name}. The old value is too large to undo.`);
    }
    return true;
  }

  // realText: how sqlite3 shows the value when it is a REAL.
  show(row, column, value, realText) {
    this.rows.rows[row][column] = value;
    if (realText === undefined) this.realText.delete(`${row}:${column}`);
    else this.realText.set(`${row}:${column}`, realText);
    const old = this.tdAt(row, column);
    if (!old) return;
    const td = cell(value, realText);
    if (old.classList.contains('cell-current')) td.classList.add('cell-current');
    td.tabIndex = -1;
    old.replaceWith(td);
    titleIfCut(td);
    if (document.activeElement === document.body || !document.activeElement) td.focus({ preventScroll: true });
  }

  // --- rows

  async push(entry) {
    await this.page.undo.push({ ...entry, object: this.page.state.object });
    this.renderBar();
  }

  async insertForm() {
    const columns = (this.object?.columns || []).filter((c) => c.name);
    const fields = columns.map((c) => {
      const rowidAlias = c.pk && /^integer$/i.test(c.type || '') && columns.filter((x) => x.pk).length === 1;
      const leaveOut = Boolean(c.generated) || c.dflt !== null || rowidAlias || !c.notnull;
      const input = h('input', { type: 'text', class: 'text-input', spellcheck: 'false', 'aria-label': c.name, disabled: Boolean(c.generated) });
      const omit = h('input', { type: 'checkbox', checked: leaveOut, disabled: Boolean(c.generated), 'aria-label': `${c.name}: leave to SQLite` });
      input.placeholder = c.generated ? 'generated' : c.dflt !== null ? `default ${c.dflt}` : rowidAlias ? 'new rowid' : c.notnull ? '' : 'NULL';
      input.addEventListener('input', () => {
        omit.checked = input.value === '' && leaveOut;
      });
      const facts = [c.type || 'no type', c.notnull ? 'NOT NULL' : null, c.pk ? 'PRIMARY KEY' : null, c.dflt !== null ? `DEFAULT ${c.dflt}` : null, c.generated ? `generated (${c.generated})` : null].filter(Boolean);
      return { c, input, omit, row: h('tr', null, h('th', { scope: 'row' }, c.name), h('td', { class: 'muted facts' }, facts.join(' · ')), h('td', null, input), h('td', null, h('label', { class: 'omit' }, omit, 'default'))) };
    });
    const form = h('table', { class: 'insert-form' }, h('thead', null, h('tr', null, h('th', null, 'column'), h('th', null, 'type'), h('th', null, 'value'), h('th', null, 'leave to SQLite'))), h('tbody', null, fields.map((f) => f.row)));
    const answer = await modal(`Insert a row into ${this.page.state.object}`, form, [
      { label: 'Cancel', value: 'cancel' },
      { label: 'Insert', value: 'insert', primary: true },
    ], { className: 'insert-modal', onOpen: () => fields.find((f) => !f.input.disabled && !f.omit.checked)?.input.focus() });
    if (answer !== 'insert') return;
    const values = {};
    for (const f of fields) {
      if (!f.omit.checked && !f.c.generated) values[f.c.name] = f.input.value;
    }
    const reply = await this.post('insert', { object: this.page.state.object, values });
    if (!reply) return;
    await this.push({ kind: 'insert', label: 'insert', key: reply.key, seen: reply.seen });
    await this.showNewRow(reply.key, 'Row inserted.');
  }

  // Goes to the page that ends with a row just added, wherever the sort puts it, and marks it.
  async showNewRow(key, done) {
    this.page.recount();
    await this.page.navigate(this.page.href({ to: JSON.stringify(key), after: '', before: '' }));
    const editing = this.page.dataView.editing;
    if (!editing) return;
    const at = editing.rows.rowKeys?.findIndex((k) => JSON.stringify(k) === JSON.stringify(key)) ?? -1;
    if (at < 0) {
      editing.say(`${done} It does not pass the filters shown, so it is not listed.`);
      return;
    }
    editing.wrap.querySelectorAll('tbody tr')[at]?.classList.add('row-new');
    editing.selected = new Set([at]);
    editing.anchor = at;
    const td = editing.tdAt(at, 0);
    if (td) {
      editing.focusCell(td);
      td.scrollIntoView({ block: 'nearest' });
    }
    editing.showSelection();
    editing.say(done);
  }

  selectedKeys() {
    return [...this.selected].sort((a, b) => a - b).map((i) => this.rows.rowKeys[i]);
  }

  async duplicate() {
    const [key] = this.selectedKeys();
    if (!key) return;
    const reply = await this.post('duplicate', { object: this.page.state.object, key });
    if (!reply) return;
    await this.push({ kind: 'insert', label: 'duplicate', key: reply.key, seen: reply.seen });
    await this.showNewRow(reply.key, 'Row duplicated.');
  }

  async deleteSelected() {
    const keys = this.selectedKeys();
    if (!keys.length || this.readOnly) return;
    const what = keys.length === 1 ? '1 row' : `${keys.length} rows`;
    const ok = await confirmDialog(`Delete ${what}?`, `Delete ${what} from ${this.page.state.object}?${this.keyActionsNote()} You can undo it with Ctrl+Z.`, `Delete ${what}`, { danger: true });
    if (!ok) return;
    const reply = await this.post('delete', { object: this.page.state.object, keys });
    if (!reply) return;
    const also = reply.cascade ? cascadeText(reply.cascade) : '';
    await this.push(deleteEntry(`delete of ${what}${also ? ` (and ${also})` : ''}`, this.page.state.object, reply));
    this.selected.clear();
    await this.reload();
    this.page.dataView.editing?.say(`Deleted ${reply.deleted === 1 ? '1 row' : `${reply.deleted} rows`}${also ? `, and by foreign keys ${also}` : ''}.`);
  }

  // What the foreign keys that refer to this table do to other rows on a delete, when SQLite
  // enforces them.
  keyActionsNote() {
    if (this.page.info?.foreignKeys === false) return '';
    const acting = (this.object?.referencedBy || []).filter((k) => /^(cascade|set null|set default)$/i.test(k.onDelete || ''));
    if (!acting.length) return '';
    const parts = acting.map((k) => `${k.table} (${/cascade/i.test(k.onDelete) ? 'deleted too' : `${(k.columns || []).join(', ')} set to ${/null/i.test(k.onDelete) ? 'NULL' : 'its default'}`})`);
    return ` Rows that refer to them by a foreign key are changed as well: ${[...new Set(parts)].join(', ')}.`;
  }

  async post(what, body) {
    try {
      const reply = await postJson(this.path(what), body);
      if (reply.ok) return reply.body;
      this.say(replyError(reply), { error: true });
    } catch (err) {
      this.say(err.message, { error: true });
    }
    return null;
  }

  // Whether an undo's write went through. A change made since, or a row gone, means it can never
  // apply: the entry goes from `list`, so that the changes before it can still be undone.
  async undoReplied(entry, reply, changed, list, verb) {
    if (reply.ok) return true;
    if (reply.status === 409 || reply.status === 404) {
      await this.drop(list, entry);
      this.renderBar();
      const why = reply.status === 409 ? changed : 'the row is gone';
      this.say(`Cannot ${verb} the ${entry.label}: ${why}. It was taken off the ${verb} list.`, { error: true });
    } else {
      this.say(replyError(reply), { error: true });
    }
    return false;
  }

  // Puts back the rows a delete removed: its own, then those its foreign keys' cascades removed
  // (each after the row it refers to), then the key columns they set to NULL or their default.
  // What is put back leaves the entry, so that a second try does not put it back twice.
  // Resolves to the delete's own rows as inserted again, or null when one could not be.
  async putBack(entry) {
    entry.inserted ??= [];
    for (const list of [entry.rows, entry.restore ?? [], entry.reset ?? []]) {
      while (list.length) {
        const row = list[0];
        if (list === entry.reset) {
          for (const [column, value] of Object.entries(row.values)) {
            const reply = await postJson(this.path('cell'), { object: row.object, key: row.key, column, value, seen: row.seen?.[column] ?? null }).catch((err) => ({ ok: false, body: { error: err.message } }));
            // A value changed since stays as it is now.
            if (!reply.ok && reply.status !== 409 && reply.status !== 404) {
              this.say(replyError(reply), { error: true });
              return null;
            }
            delete row.values[column];
          }
        } else {
          const reply = await this.post('insert', { object: list === entry.rows ? entry.object : row.object, values: row.values });
          if (!reply) return null;
          if (list === entry.rows) entry.inserted.push({ key: reply.key, seen: reply.seen });
        }
        list.shift();
      }
    }
    const inserted = entry.inserted;
    delete entry.inserted;
    return inserted;
  }

  drop(list, entry) {
    return this.page.undo.pop(entry, { list });
  }

  // Undoes this table's last change; one in another table only once the user has seen which
  // and agreed (or went there).
  undo() {
    return this.step('undo');
  }

  // Does again the change this table's last undo took back (after the same question).
  redo() {
    return this.step('redo');
  }

  async step(verb) {
    if (this.busy) return;
    this.busy = true;
    try {
      await this.page.undo.loaded;
      const history = this.page.undo;
      const list = verb === 'undo' ? history.entries : history.undone;
      const entry = UndoHistory.pick(list, this.page.state.object);
      if (!entry) {
        this.say(`Nothing to ${verb}.`);
        return;
      }
      const elsewhere = entry.object !== this.page.state.object;
      if (elsewhere && !(await this.askElsewhere(verb, entry))) return;
      const inverse = await this.writeBack(entry, list, verb);
      if (inverse === false) return;
      await history.pop(entry, { list, inverse });
      if (entry.kind === 'import' && this.droppedTable) {
        // The table the import made is gone: the page goes to the connection.
        await this.page.loadInfo({ recount: true });
        this.page.navigate(this.page.href({ object: '', view: 'data', sort: '', filters: [], after: '', before: '', tab: '', sql: null }));
        return;
      }
      await this.reload();
      const done = `${verb === 'undo' ? 'Undid' : 'Redid'} the ${entry.label}${elsewhere ? ` in ${entry.object}` : ''}.`;
      const noRedo = entry.kind === 'import' ? 'To redo it, import the file again.' : 'It is too large to redo.';
      (this.page.dataView.editing ?? this).say(inverse || verb === 'redo' ? done : `${done} ${noRedo}`);
    } finally {
      this.busy = false;
    }
  }

  // Resolves true to go on; "Show TABLE" goes there instead, where Undo then takes it.
  async askElsewhere(verb, entry) {
    const Verb = verb === 'undo' ? 'Undo' : 'Redo';
    const answer = await modal(
      `${Verb} a change in ${entry.object}?`,
      [
        h('p', null, `${this.page.state.object} has no change to ${verb}. The last one is in another table:`),
        h('p', { class: 'elsewhere' }, h('strong', null, entry.label), ' in ', h('strong', null, entry.object)),
        entry.kind === 'edit' ? h('p', null, `${entry.column} will hold: `, h('code', null, describe(entry.value))) : null,
      ],
      [
        { label: 'Cancel', value: 'cancel' },
        { label: `Show ${entry.object}`, value: 'show' },
        { label: `${Verb} it`, value: 'go', primary: true },
      ],
    );
    if (answer === 'show') this.page.navigate(this.page.href({ object: entry.object, view: 'data', sort: '', filters: [], after: '', before: '', to: '' }));
    return answer === 'go';
  }

  // Writes an entry's old values back; resolves to the entry that takes the write back again
  // (null when none can), or false when it did not go through.
  async writeBack(entry, list, verb) {
    const failed = (err) => ({ ok: false, body: { error: err.message } });
    const { object, label } = entry;
    if (entry.kind === 'edit') {
      const reply = await postJson(this.path('cell'), { object, key: entry.key, column: entry.column, value: entry.value, seen: entry.seen }).catch(failed);
      if (!(await this.undoReplied(entry, reply, 'another program changed the value since', list, verb))) return false;
      return 'previous' in reply.body ? { kind: 'edit', label, object, key: reply.body.key, column: entry.column, value: reply.body.previous, seen: reply.body.seen } : null;
    }
    if (entry.kind === 'insert') {
      // The rows go only while they hold what was inserted (entries kept from before seen values
      // were answered delete by key).
      const rows = entry.inserted ?? [{ key: entry.key, seen: entry.seen }];
      const seen = rows.every((r) => r.seen) ? { seen: rows.map((r) => r.seen) } : {};
      const reply = await postJson(this.path('delete'), { object, keys: rows.map((r) => r.key), ...seen }).catch(failed);
      // The row as it is now is shown, with why it stays.
      if (reply.status === 409) await this.reload();
      const shownNow = reply.status === 409 ? this.page.dataView.editing ?? this : this;
      if (!(await shownNow.undoReplied(entry, reply, 'another program changed the row since', list, verb))) return false;
      return deleteEntry(label, object, reply.body);
    }
    if (entry.kind === 'delete' && entry.cannot) {
      await this.drop(list, entry);
      this.renderBar();
      this.say(`Cannot ${verb} the ${entry.label}: ${entry.cannot}. It was taken off the ${verb} list.`, { error: true });
      return false;
    }
    if (entry.kind === 'delete') {
      const inserted = await this.putBack(entry);
      if (!inserted) {
        await this.page.undo.save();
        return false;
      }
      return { kind: 'insert', label, object, inserted };
    }
    if (entry.kind === 'import') {
      // The server removes exactly the rows the import added, only while they hold what it wrote
      // (a table it made goes with them). The file is not kept, so it is not redone.
      const reply = await postJson(connectionPath(this.page.id, '/import/undo'), { table: object, undo: entry.undo }).catch(failed);
      if (!(await this.undoReplied(entry, reply, 'rows it added were changed or deleted since', list, verb))) return false;
      this.droppedTable = reply.body.dropped ? object : null;
    }
    return null;
  }
}
