// Changing a database's structure through forms: each form shows the SQL it will run (asked of
// the server, which builds it from quoted names and literal values) before the user runs it.
import { h } from './dom.js';
import { connectionPath, postJson, replyError } from './api.js';

const NUMBER = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;

function defaultValue(text) {
  const t = text.trim();
  if (t === '') return undefined;
  return NUMBER.test(t) ? Number(t) : t;
}

function columnFields({ allowKeys = true } = {}) {
  const name = h('input', { type: 'text', class: 'text-input', placeholder: 'name', 'aria-label': 'Column name', spellcheck: 'false' });
  const type = h('input', { type: 'text', class: 'text-input type-input', placeholder: 'type', 'aria-label': 'Column type', list: 'sqlite-types', spellcheck: 'false' });
  const pk = h('input', { type: 'checkbox', 'aria-label': 'Primary key' });
  const notNull = h('input', { type: 'checkbox', 'aria-label': 'NOT NULL' });
  const unique = h('input', { type: 'checkbox', 'aria-label': 'UNIQUE' });
  const dflt = h('input', { type: 'text', class: 'text-input', placeholder: 'default', 'aria-label': 'Default', spellcheck: 'false' });
  const refs = h('input', { type: 'text', class: 'text-input', placeholder: 'table.column', 'aria-label': 'References', spellcheck: 'false' });
  const row = h(
    'div',
    { class: 'column-fields' },
    name,
    type,
    allowKeys ? h('label', { class: 'check' }, pk, 'PK') : null,
    h('label', { class: 'check' }, notNull, 'NOT NULL'),
    allowKeys ? h('label', { class: 'check' }, unique, 'UNIQUE') : null,
    // Named beside the field too: a placeholder is gone once something is typed.
    h('label', { class: 'check' }, 'DEFAULT', dflt),
    h('label', { class: 'check' }, 'REFERENCES', refs),
  );
  const value = () => {
    const c = { name: name.value.trim(), type: type.value.trim() || null, primaryKey: pk.checked, notNull: notNull.checked, unique: unique.checked };
    const d = defaultValue(dflt.value);
    if (d !== undefined) c.default = d;
    const r = refs.value.trim();
    if (r) {
      const dot = r.lastIndexOf('.');
      c.references = dot > 0 ? { table: r.slice(0, dot), column: r.slice(dot + 1) } : { table: r };
    }
    return c;
  };
  return { row, value, focus: () => name.focus() };
}

const TYPES = h('datalist', { id: 'sqlite-types' }, ['INTEGER', 'TEXT', 'REAL', 'BLOB', 'NUMERIC'].map((t) => h('option', { value: t })));

// A form whose request() is previewed as SQL on every change and run on demand.
// danger: what it runs destroys data (drops), and its Run button says so.
function changeDialog(page, title, body, request, after, { danger = false } = {}) {
  const sql = h('pre', { class: 'sql-preview', 'aria-label': 'SQL to run' });
  const status = h('div', { class: 'structure-status', role: 'status' });
  const run = h('button', { type: 'button', class: danger ? 'btn danger' : 'btn primary', disabled: true }, 'Run');
  const cancel = h('button', { type: 'button', class: 'btn' }, 'Cancel');
  const dialog = h(
    'dialog',
    { class: 'modal structure-modal', 'aria-label': title },
    h('div', { class: 'modal-form' }, h('h2', { class: 'modal-title' }, title), h('div', { class: 'modal-body' }, body, TYPES.cloneNode(true), h('div', { class: 'muted' }, 'SQL to run:'), sql, status), h('div', { class: 'modal-buttons' }, cancel, run)),
  );
  const path = connectionPath(page.id, '/structure');
  let seq = 0;
  const preview = async () => {
    const mine = ++seq;
    const reply = await postJson(path, { ...request(), run: false }).catch((err) => ({ ok: false, body: { error: err.message } }));
    if (mine !== seq) return;
    if (reply.ok) {
      sql.textContent = reply.body.sql.join(';\n') + ';';
      status.textContent = '';
      status.className = 'structure-status';
      run.disabled = false;
    } else {
      sql.textContent = '';
      status.textContent = replyError(reply);
      // Before the user has changed anything it is what the form still needs, not an error.
      status.className = touched ? 'structure-status inline-error' : 'structure-status muted';
      run.disabled = true;
    }
  };
  let touched = false;
  const edited = () => {
    touched = true;
    preview();
  };
  // Enter in a one-line field runs what the SQL box shows, as a dialog's default button does.
  dialog.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.target.matches('input[type=text]') && !run.disabled) {
      event.preventDefault();
      run.click();
    }
  });
  dialog.addEventListener('input', edited);
  dialog.addEventListener('change', edited);
  dialog.addEventListener('close', () => dialog.remove());
  cancel.addEventListener('click', () => dialog.close());
  run.addEventListener('click', async () => {
    run.disabled = true;
    const req = request();
    const reply = await postJson(path, { ...req, run: true }).catch((err) => ({ ok: false, body: { error: err.message } }));
    if (!reply.ok) {
      status.textContent = replyError(reply);
      status.className = 'structure-status inline-error';
      status.setAttribute('role', 'alert');
      run.disabled = false;
      return;
    }
    dialog.close();
    await page.loadInfo({ recount: true });
    if (after) after(req);
    else await page.show(location.search);
  });
  document.body.appendChild(dialog);
  dialog.showModal();
  preview();
  return dialog;
}

function select(label, options) {
  return h('select', { class: 'select', 'aria-label': label }, options.map((o) => h('option', { value: o }, o)));
}

function nameInput(label, value = '') {
  return h('input', { type: 'text', class: 'text-input', 'aria-label': label, value, spellcheck: 'false' });
}

const go = (page, object) => page.navigate(page.href({ object, view: 'schema', sort: '', filters: [], after: '', before: '', tab: '', sql: null }));

export function newTableDialog(page) {
  const table = nameInput('Table name');
  const columns = h('div', { class: 'column-list' });
  const list = [];
  const add = () => {
    const c = columnFields();
    list.push(c);
    columns.appendChild(c.row);
    c.focus();
  };
  const withoutRowid = h('input', { type: 'checkbox', 'aria-label': 'WITHOUT ROWID' });
  const body = [h('label', { class: 'import-row' }, 'Name ', table), columns, h('div', { class: 'import-row' }, h('button', { type: 'button', class: 'btn small', onclick: () => add() }, '+ Column'), h('label', { class: 'check' }, withoutRowid, 'WITHOUT ROWID'))];
  add();
  changeDialog(page, 'New table', body, () => ({ action: 'createTable', table: table.value.trim(), columns: list.map((c) => c.value()), withoutRowid: withoutRowid.checked }), (r) => go(page, r.table));
  table.focus();
}

// The buttons above a table's schema.
export function structureBar(page, object) {
  if (!object || page.info?.readOnly) return null;
  const table = object.name;
  const columns = (object.columns || []).map((c) => c.name);
  const indexes = (object.indexes || []).filter((i) => i.origin === 'c').map((i) => i.name);
  const buttons = [h('button', { type: 'button', class: 'btn small', onclick: () => newTableDialog(page) }, 'New table…')];
  if (object.type === 'table') {
    buttons.push(
      h('button', { type: 'button', class: 'btn small', onclick: () => {
        const c = columnFields({ allowKeys: false });
        changeDialog(page, `Add a column to ${table}`, [c.row], () => ({ action: 'addColumn', table, column: c.value() }));
        c.focus();
      } }, 'Add column…'),
      h('button', { type: 'button', class: 'btn small', disabled: !columns.length, onclick: () => {
        const column = select('Column', columns);
        const to = nameInput('New column name');
        changeDialog(page, `Rename a column of ${table}`, [h('div', { class: 'import-row' }, column, ' to ', to)], () => ({ action: 'renameColumn', table, column: column.value, to: to.value.trim() }));
      } }, 'Rename column…'),
      h('button', { type: 'button', class: 'btn small', disabled: !columns.length, onclick: () => {
        const column = select('Column', columns);
        changeDialog(page, `Drop a column of ${table}`, [h('div', { class: 'import-row' }, 'Drop ', column)], () => ({ action: 'dropColumn', table, column: column.value }), null, { danger: true });
      } }, 'Drop column…'),
      h('button', { type: 'button', class: 'btn small', onclick: () => {
        const name = nameInput('Index name', `${table}_idx`);
        const unique = h('input', { type: 'checkbox', 'aria-label': 'UNIQUE index' });
        const boxes = columns.map((c) => ({ c, box: h('input', { type: 'checkbox', 'aria-label': `Index column ${c}` }) }));
        changeDialog(page, `Create an index on ${table}`, [h('label', { class: 'import-row' }, 'Name ', name), h('div', { class: 'import-row' }, boxes.map(({ c, box }) => h('label', { class: 'check' }, box, c))), h('label', { class: 'check' }, unique, 'UNIQUE')],
          () => ({ action: 'createIndex', table, name: name.value.trim(), unique: unique.checked, columns: boxes.filter((b) => b.box.checked).map((b) => b.c) }));
      } }, 'Create index…'),
      h('button', { type: 'button', class: 'btn small', disabled: !indexes.length, onclick: () => {
        const index = select('Index', indexes);
        changeDialog(page, `Drop an index of ${table}`, [h('div', { class: 'import-row' }, 'Drop ', index)], () => ({ action: 'dropIndex', name: index.value }), null, { danger: true });
      } }, 'Drop index…'),
      h('button', { type: 'button', class: 'btn small', onclick: () => {
        const to = nameInput('New table name', table);
        changeDialog(page, `Rename ${table}`, [h('div', { class: 'import-row' }, 'New name ', to)], () => ({ action: 'renameTable', table, to: to.value.trim() }), (r) => go(page, r.to));
      } }, 'Rename table…'),
      h('button', { type: 'button', class: 'btn small danger', onclick: () => {
        changeDialog(page, `Drop ${table}`, [h('p', null, `This deletes ${table} and all its rows.`)], () => ({ action: 'dropTable', table }), () => go(page, ''), { danger: true });
      } }, 'Drop table…'),
    );
  }
  return h('div', { class: 'edit-bar structure-bar' }, buttons);
}
