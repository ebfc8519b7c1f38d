// Changing a database's structure through forms: each form shows the SQL it will run (asked of
// the server, which builds it from quoted names and literal values) before the user runs it.
import { h, replace } from './dom.js';
import { connectionPath, postJson, replyError } from './api.js';

const NUMBER = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;

function defaultValue(text) {
  const t = text.trim();
  if (t === '') return undefined;
  return NUMBER.test(t) ? Number(t) : t;
}

// remove(): takes the row off its form (a new table's columns).
function columnFields({ allowKeys = true, remove = null } = {}) {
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
    remove ? h('button', { type: 'button', class: 'chip-x', 'aria-label': 'Remove this column', title: 'Remove this column', onclick: () => remove() }, '×') : null,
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
  return { row, value, name, focus: () => name.focus() };
}

const TYPES = h('datalist', { id: 'sqlite-types' }, ['INTEGER', 'TEXT', 'REAL', 'BLOB', 'NUMERIC'].map((t) => h('option', { value: t })));

// A form whose request() is previewed as SQL on every change and run on demand.
// needs(): what the form still lacks, as [field, text] in the form's own words; each is said once
// the user left that field or tried to run the form, and nothing is asked of the server meanwhile.
// danger: what it runs destroys data (drops), and its Run button says so.
function changeDialog(page, title, body, request, after, { danger = false, needs = () => [] } = {}) {
  const sql = h('pre', { class: 'sql-preview', 'aria-label': 'SQL to run' });
  const status = h('div', { class: 'structure-status', role: 'status' });
  const run = h('button', { type: 'button', class: danger ? 'btn danger' : 'btn primary' }, 'Run');
  const cancel = h('button', { type: 'button', class: 'btn' }, 'Cancel');
  const dialog = h(
    'dialog',
    { class: 'modal structure-modal', 'aria-label': title },
    h('div', { class: 'modal-form' }, h('h2', { class: 'modal-title' }, title), h('div', { class: 'modal-body' }, body, TYPES.cloneNode(true), h('div', { class: 'muted' }, 'SQL to run:'), sql, h('p', { class: 'muted undo-note' }, 'A change of structure cannot be undone: Undo (Ctrl+Z) covers changes of rows and imports only.'), status), h('div', { class: 'modal-buttons' }, cancel, run)),
  );
  const path = connectionPath(page.id, '/structure');
  const left = new Set(); // fields the user has left
  let tried = false; // the user pressed Run
  let refused = false; // the server refused the form as it is
  const say = (text, error) => {
    status.textContent = text;
    status.className = error ? 'structure-status inline-error' : 'structure-status';
    status.setAttribute('role', error ? 'alert' : 'status');
  };
  const missing = () => {
    const all = needs();
    const due = all.filter(([field]) => tried || left.has(field));
    say(due.map(([, text]) => text).join(' '), due.length > 0);
    return all;
  };
  let seq = 0;
  const preview = async () => {
    const mine = ++seq;
    if (missing().length) {
      sql.textContent = '';
      refused = false;
      run.disabled = false;
      return;
    }
    const reply = await postJson(path, { ...request(), run: false }).catch((err) => ({ ok: false, body: { error: err.message } }));
    if (mine !== seq) return;
    refused = !reply.ok;
    sql.textContent = reply.ok ? reply.body.sql.join(';\n') + ';' : '';
    say(reply.ok ? '' : replyError(reply), !reply.ok);
    run.disabled = refused;
  };
  // Enter in a one-line field runs what the SQL box shows, as a dialog's default button does.
  dialog.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.target.matches('input[type=text]') && !run.disabled) {
      event.preventDefault();
      run.click();
    }
  });
  dialog.addEventListener('input', preview);
  dialog.addEventListener('change', preview);
  dialog.addEventListener('focusout', (event) => {
    if (!event.target.matches?.('input, select') || !dialog.open) return;
    left.add(event.target);
    // Not while the pointer is on Run or Cancel: the text would move them before the click lands.
    if (event.relatedTarget !== run && event.relatedTarget !== cancel) missing();
  });
  dialog.addEventListener('close', () => dialog.remove());
  cancel.addEventListener('click', () => dialog.close());
  run.addEventListener('click', async () => {
    tried = true;
    const lacking = missing();
    if (lacking.length) {
      lacking[0][0].focus?.();
      return;
    }
    if (refused) return;
    run.disabled = true;
    const req = request();
    const reply = await postJson(path, { ...req, run: true }).catch((err) => ({ ok: false, body: { error: err.message } }));
    if (!reply.ok) {
      say(replyError(reply), true);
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

// The [field, text] of a name field left empty.
const named = (field, text) => (field.value.trim() ? [] : [[field, text]]);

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
  let list = [];
  const addButton = h('button', { type: 'button', class: 'btn small', onclick: () => add() }, '+ Column');
  const add = () => {
    const c = columnFields({
      remove: () => {
        list = list.filter((x) => x !== c);
        c.row.remove();
        (list[list.length - 1]?.name ?? addButton).focus();
        columns.dispatchEvent(new Event('change', { bubbles: true }));
      },
    });
    list.push(c);
    columns.appendChild(c.row);
    c.focus();
  };
  const withoutRowid = h('input', { type: 'checkbox', 'aria-label': 'WITHOUT ROWID' });
  const keyNote = h('p', { class: 'muted key-note' }, 'Tick PK on several columns for a key made of them all, in the order they are listed.');
  const body = [h('label', { class: 'import-row' }, 'Name ', table), columns, h('div', { class: 'import-row' }, addButton, h('label', { class: 'check' }, withoutRowid, 'WITHOUT ROWID')), keyNote];
  add();
  const needs = () => [
    ...named(table, 'Give the table a name.'),
    ...(list.length ? [] : [[addButton, 'Add at least one column.']]),
    ...list.filter((c) => !c.name.value.trim()).slice(0, 1).flatMap((c) => [[c.name, list.length > 1 ? 'Give every column a name, or remove its row.' : 'Give the column a name.']]),
  ];
  changeDialog(page, 'New table', body, () => ({ action: 'createTable', table: table.value.trim(), columns: list.map((c) => c.value()), withoutRowid: withoutRowid.checked }), (r) => go(page, r.table), { needs });
  table.focus();
}

// The columns of an index in the order chosen, each ascending or descending: ticking a column
// adds it at the end; Up and Down (or Alt+↑/↓ on its row) move it.
function indexColumns(names) {
  const chosen = []; // {name, dir}
  const list = h('ol', { class: 'index-order', 'aria-label': 'Index columns in order' });
  const boxes = names.map((c) => {
    const box = h('input', { type: 'checkbox', 'aria-label': `Index column ${c}` });
    box.addEventListener('change', () => {
      if (box.checked) chosen.push({ name: c, dir: 'asc' });
      else chosen.splice(chosen.findIndex((x) => x.name === c), 1);
      render();
    });
    return h('label', { class: 'check' }, box, c);
  });
  const move = (i, by, focusOn) => {
    const j = i + by;
    if (j < 0 || j >= chosen.length) return;
    [chosen[i], chosen[j]] = [chosen[j], chosen[i]];
    render();
    list.children[j]?.querySelector(focusOn)?.focus();
    list.dispatchEvent(new Event('change', { bubbles: true }));
  };
  const render = () => {
    replace(
      list,
      chosen.map((c, i) => {
        const dir = h('select', { class: 'select', 'aria-label': `Order of ${c.name}` }, h('option', { value: 'asc', selected: c.dir === 'asc' }, 'ASC'), h('option', { value: 'desc', selected: c.dir === 'desc' }, 'DESC'));
        dir.addEventListener('change', () => (c.dir = dir.value));
        const item = h(
          'li',
          { class: 'index-column' },
          h('span', { class: 'index-name' }, c.name),
          dir,
          h('button', { type: 'button', class: 'btn small up', 'aria-label': `Move ${c.name} up`, disabled: i === 0, onclick: () => move(i, -1, '.up:not(:disabled), .down') }, '↑'),
          h('button', { type: 'button', class: 'btn small down', 'aria-label': `Move ${c.name} down`, disabled: i === chosen.length - 1, onclick: () => move(i, 1, '.down:not(:disabled), .up') }, '↓'),
        );
        item.addEventListener('keydown', (event) => {
          if (!event.altKey || (event.key !== 'ArrowUp' && event.key !== 'ArrowDown')) return;
          event.preventDefault();
          move(i, event.key === 'ArrowUp' ? -1 : 1, event.target.matches('select') ? 'select' : '.up:not(:disabled), .down');
        });
        return item;
      }),
    );
  };
  const element = h('div', { class: 'index-columns' }, h('div', { class: 'import-row' }, boxes), list);
  return { element, first: boxes[0]?.querySelector('input'), value: () => chosen.map((c) => (c.dir === 'desc' ? { name: c.name, descending: true } : c.name)) };
}

// The buttons above a table's schema.
export function structureBar(page, object) {
  if (!object || page.info?.readOnly) return null;
  const table = object.name;
  const columns = (object.columns || []).map((c) => c.name);
  const indexes = (object.indexes || []).filter((i) => i.origin === 'c').map((i) => i.name);
  const buttons = [h('button', { type: 'button', class: 'btn small', onclick: () => newTableDialog(page) }, 'New table…')];
  // A table SQLite keeps for itself or for a virtual table is changed only through SQLite.
  if (object.type === 'table' && !object.internal) {
    buttons.push(
      h('button', { type: 'button', class: 'btn small', onclick: () => {
        const c = columnFields({ allowKeys: false });
        changeDialog(page, `Add a column to ${table}`, [c.row], () => ({ action: 'addColumn', table, column: c.value() }), null, { needs: () => named(c.name, 'Give the column a name.') });
        c.focus();
      } }, 'Add column…'),
      h('button', { type: 'button', class: 'btn small', disabled: !columns.length, onclick: () => {
        const column = select('Column', columns);
        const to = nameInput('New column name');
        changeDialog(page, `Rename a column of ${table}`, [h('div', { class: 'import-row' }, column, ' to ', to)], () => ({ action: 'renameColumn', table, column: column.value, to: to.value.trim() }), null, { needs: () => named(to, 'Type the column\'s new name.') });
      } }, 'Rename column…'),
      h('button', { type: 'button', class: 'btn small', disabled: !columns.length, onclick: () => {
        const column = select('Column', columns);
        changeDialog(page, `Drop a column of ${table}`, [h('div', { class: 'import-row' }, 'Drop ', column)], () => ({ action: 'dropColumn', table, column: column.value }), null, { danger: true });
      } }, 'Drop column…'),
      h('button', { type: 'button', class: 'btn small', onclick: () => {
        const name = nameInput('Index name', `${table}_idx`);
        const unique = h('input', { type: 'checkbox', 'aria-label': 'UNIQUE index' });
        const picked = indexColumns(columns);
        changeDialog(page, `Create an index on ${table}`, [h('label', { class: 'import-row' }, 'Name ', name), picked.element, h('label', { class: 'check' }, unique, 'UNIQUE')],
          () => ({ action: 'createIndex', table, name: name.value.trim(), unique: unique.checked, columns: picked.value() }),
          null, { needs: () => [...named(name, 'Give the index a name.'), ...(picked.value().length ? [] : [[picked.first, 'Tick the columns to index, in the order the index takes them.']])] });
      } }, 'Create index…'),
      h('button', { type: 'button', class: 'btn small', disabled: !indexes.length, onclick: () => {
        const index = select('Index', indexes);
        changeDialog(page, `Drop an index of ${table}`, [h('div', { class: 'import-row' }, 'Drop ', index)], () => ({ action: 'dropIndex', name: index.value }), null, { danger: true });
      } }, 'Drop index…'),
      h('button', { type: 'button', class: 'btn small', onclick: () => {
        const to = nameInput('New table name', table);
        changeDialog(page, `Rename ${table}`, [h('div', { class: 'import-row' }, 'New name ', to)], () => ({ action: 'renameTable', table, to: to.value.trim() }), (r) => go(page, r.to), { needs: () => named(to, 'Type the table\'s new name.') });
      } }, 'Rename table…'),
      h('button', { type: 'button', class: 'btn small danger', onclick: () => {
        changeDialog(page, `Drop ${table}`, [h('p', null, `This deletes ${table} and all its rows for good: it cannot be undone.`)], () => ({ action: 'dropTable', table }), () => go(page, ''), { danger: true });
      } }, 'Drop table…'),
    );
  }
  return h('div', { class: 'edit-bar structure-bar' }, buttons);
}
