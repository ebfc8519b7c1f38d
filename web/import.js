// Importing a CSV or TSV file into a new or an existing table: the dialect (guessed, then the
// user's choice), a preview of the first rows with the types a new table gets (which the user may
// change) or, for an existing table, which of its columns each file column goes into (or skip),
// the upload with its progress, the server's all-or-nothing answer (with the failing line), and
// an undo entry for the rows it added.
import { h, replace, formatBytes, formatCount, fileInput } from './dom.js';
import { connectionPath, newQueryId } from './api.js';

const SAMPLE_BYTES = 64 * 1024;
const TYPES = ['INTEGER', 'REAL', 'TEXT', 'NUMERIC', 'BLOB', ''];

function tableNameOf(fileName) {
  return fileName.replace(/\.[^.]*$/, '').trim() || 'imported';
}

// Resolves {aborted: true} when signal stops it first.
function post(path, body, onUpload, signal) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    signal?.addEventListener('abort', () => xhr.abort());
    xhr.onabort = () => resolve({ aborted: true, ok: false, body: {} });
    xhr.open('POST', path);
    xhr.setRequestHeader('Accept', 'application/json');
    xhr.upload.onprogress = (event) => onUpload?.(event.loaded, event.total);
    xhr.onload = () => {
      let parsed = {};
      try {
        parsed = JSON.parse(xhr.responseText || '{}');
      } catch {
        parsed = { error: xhr.responseText };
      }
      resolve({ status: xhr.status, ok: xhr.status >= 200 && xhr.status < 300, body: parsed });
    };
    xhr.onerror = () => reject(new Error('The Plovex server cannot be reached.'));
    xhr.send(body);
  });
}

// Resolves once the server no longer runs the import of that id (it answers 404 then).
async function importOver(importId) {
  for (;;) {
    try {
      const r = await fetch(`/api/imports/${encodeURIComponent(importId)}`, { cache: 'no-store' });
      if (r.status === 404) return;
    } catch {
      return; // the server is gone, and its import with it
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// page: the connection page; into: the table shown (appends go there by default), or null.
export async function openImport(page, into) {
  const tables = page.objects.filter((o) => o.type === 'table').map((o) => o.name);
  const file = fileInput({ accept: '.csv,.tsv,.tab,.txt,text/csv,text/tab-separated-values', 'aria-label': 'CSV file' });
  const delimiter = h('select', { class: 'select', 'aria-label': 'Delimiter' },
    [['', 'guess'], [',', 'comma'], [';', 'semicolon'], ['tab', 'tab'], ['|', 'bar']].map(([v, l]) => h('option', { value: v }, l)));
  const quote = h('select', { class: 'select', 'aria-label': 'Quote' },
    [['"', '" double'], ["'", "' single"], ['', 'none']].map(([v, l]) => h('option', { value: v }, l)));
  const header = h('input', { type: 'checkbox', checked: true, 'aria-label': 'First line is a header' });
  const empty = h('select', { class: 'select', 'aria-label': 'Empty fields' }, [['null', 'NULL'], ['text', 'empty text']].map(([v, l]) => h('option', { value: v }, l)));
  const pad = h('input', { type: 'checkbox', 'aria-label': 'Pad short lines with NULL' });
  const modeNew = h('input', { type: 'radio', name: 'import-mode', value: 'create', checked: !into });
  const modeAppend = h('input', { type: 'radio', name: 'import-mode', value: 'append', checked: Boolean(into), disabled: !tables.length });
  const newName = h('input', { type: 'text', class: 'text-input', 'aria-label': 'New table name', spellcheck: 'false' });
  const existing = h('select', { class: 'select', 'aria-label': 'Existing table' }, tables.map((t) => h('option', { value: t, selected: t === into }, t)));
  const preview = h('div', { class: 'import-preview' }, h('p', { class: 'muted' }, 'Choose a file to see its first rows.'));
  const status = h('div', { class: 'import-status', role: 'status' });
  const progress = h('progress', { class: 'import-progress', max: 1, value: 0, hidden: true });
  const cancel = h('button', { type: 'button', class: 'btn' }, 'Cancel');
  const start = h('button', { type: 'button', class: 'btn primary', disabled: true }, 'Import');
  let guessedHeader = null;
  let types = []; // a new table's column types, as guessed, then as the user set them
  let typesChosen = false; // else the server guesses them from more rows than the preview has
  let mapping = []; // for an existing table: the column each file column goes into, '' to skip
  let fileColumns = [];
  let previewed = null; // the file the types and mapping were made for

  const dialog = h(
    'dialog',
    { class: 'modal import-modal', 'aria-label': 'Import CSV' },
    h(
      'div',
      { class: 'modal-form' },
      h('h2', { class: 'modal-title' }, 'Import CSV or TSV'),
      h(
        'div',
        { class: 'modal-body' },
        h('label', { class: 'import-row' }, 'File ', file),
        h('div', { class: 'import-row' },
          h('label', null, 'Delimiter ', delimiter), h('label', null, 'Quote ', quote), h('label', { class: 'check' }, header, 'First line is a header')),
        h('div', { class: 'import-row' },
          h('label', null, 'Empty fields become ', empty), h('label', { class: 'check' }, pad, 'Pad short lines with NULL')),
        h('div', { class: 'import-row' },
          h('label', { class: 'check' }, modeNew, 'New table '), newName,
          h('label', { class: 'check' }, modeAppend, 'Add to '), existing),
        preview,
        progress,
        status,
      ),
      h('div', { class: 'modal-buttons' }, cancel, start),
    ),
  );

  const dialect = () => {
    const q = new URLSearchParams();
    if (delimiter.value) q.set('delimiter', delimiter.value);
    q.set('quote', quote.value);
    if (guessedHeader !== null) q.set('header', header.checked ? '1' : '0');
    return q;
  };

  const say = (text, error = false) => {
    status.textContent = text;
    status.className = error ? 'import-status inline-error' : 'import-status muted';
    status.setAttribute('role', error ? 'alert' : 'status');
  };

  const targetTable = () => page.objects.find((o) => o.type === 'table' && o.name === existing.value) || null;
  const writableColumns = () => (targetTable()?.columns || []).filter((c) => !c.generated).map((c) => c.name);

  // File column i goes into the table's column of the same name (any case), else nowhere until
  // the user says.
  const mapByName = () => {
    const columns = writableColumns();
    mapping = fileColumns.map((name) => columns.find((c) => c.toLowerCase() === name.toLowerCase()) || '');
  };

  const columnHead = (name, i) => {
    if (modeNew.checked) {
      const pick = h('select', { class: 'select col-type', 'aria-label': `Type of ${name}` }, TYPES.map((t) => h('option', { value: t, selected: t === types[i] }, t || 'no type')));
      pick.addEventListener('change', () => {
        types[i] = pick.value;
        typesChosen = true;
      });
      return h('th', { scope: 'col' }, h('span', { class: 'col-name' }, name), pick);
    }
    const pick = h('select', { class: 'select col-target', 'aria-label': `Column for ${name}` },
      h('option', { value: '', selected: !mapping[i] }, 'skip'),
      writableColumns().map((c) => h('option', { value: c, selected: c === mapping[i] }, `→ ${c}`)));
    const th = h('th', { scope: 'col', class: mapping[i] ? '' : 'skipped' }, h('span', { class: 'col-name' }, name), pick);
    pick.addEventListener('change', () => {
      mapping[i] = pick.value;
      th.classList.toggle('skipped', !pick.value);
      sayMapping();
      sayProblem();
    });
    return th;
  };

  const mappingNote = h('div', { class: 'import-mapping muted' });
  const sayMapping = () => {
    if (modeNew.checked || !fileColumns.length) {
      replace(mappingNote);
      return;
    }
    const t = targetTable();
    const used = mapping.filter(Boolean).length;
    const byPosition = h('button', { type: 'button', class: 'btn small' }, 'Match by position');
    byPosition.addEventListener('click', () => {
      const columns = writableColumns();
      mapping = fileColumns.map((_, i) => columns[i] || '');
      showPreview();
    });
    replace(
      mappingNote,
      used ? `${used} of ${fileColumns.length} file columns go into ${existing.value}; the others are skipped.` : `The file's columns name none of ${existing.value}'s columns (${writableColumns().join(', ')}): choose where each goes. `,
      used ? null : byPosition,
      t?.withoutRowid ? h('div', null, `${existing.value} is a WITHOUT ROWID table: this import cannot be undone.`) : null,
    );
  };

  // What the preview found wrong in the first rows, said until the preview changes.
  let problem = '';
  const sayProblem = () => say(problem ? `In the first rows: ${problem}` : '', Boolean(problem));

  // Import waits for the preview of what is chosen now: until it is in, the mapping it makes is not.
  let previewing = 0;
  const showPreview = async () => {
    const f = file.files?.[0];
    start.disabled = true;
    if (!f) return;
    const asked = ++previewing;
    if (previewed !== f) {
      // Another file: its own name, dialect, types and mapping.
      newName.value = tableNameOf(f.name);
      if (previewed) {
        delimiter.value = '';
        guessedHeader = null;
      }
      types = [];
      mapping = [];
    }
    const q = dialect();
    if (f.size <= SAMPLE_BYTES) q.set('complete', '1');
    const reply = await post(connectionPath(page.id, '/import/preview?' + q.toString()), f.slice(0, SAMPLE_BYTES));
    if (asked !== previewing) return; // a later choice has its own preview on the way
    if (!running) start.disabled = false;
    if (!reply.ok) {
      say(reply.body.error || `${reply.status}`, true);
      return;
    }
    const p = reply.body;
    if (guessedHeader === null) {
      guessedHeader = p.header;
      header.checked = p.header;
      quote.value = p.quote;
    }
    if (!delimiter.value) delimiter.value = p.delimiter === '\t' ? 'tab' : p.delimiter;
    const sameColumns = previewed === f && fileColumns.join('\n') === p.columns.join('\n');
    previewed = f;
    fileColumns = p.columns;
    if (!sameColumns || types.length !== p.columns.length) {
      types = p.types.slice();
      typesChosen = false;
    }
    if (!sameColumns || mapping.length !== p.columns.length) mapByName();
    const head = h('tr', null, p.columns.map((c, i) => columnHead(c, i)));
    // An empty field is null in the preview; it becomes what the user chose.
    const shown = (v) => (v === null && empty.value === 'text' ? '' : v);
    const rows = p.rows.map((r) => h('tr', null, p.columns.map((_, i) => (shown(r[i]) === null || r[i] === undefined ? h('td', { class: 'cell null' }, 'NULL') : h('td', { class: 'cell' }, String(shown(r[i])))))));
    replace(
      preview,
      h('p', { class: 'muted' }, `${f.name} · ${formatBytes(f.size)} · first ${rows.length} ${rows.length === 1 ? 'row' : 'rows'}${modeNew.checked ? ' with the types the new table gets' : ` and the column of ${existing.value} each goes into`}`),
      h('div', { class: 'grid-wrap' }, h('table', { class: 'grid' }, h('thead', null, head), h('tbody', null, rows))),
      mappingNote,
    );
    sayMapping();
    problem = p.error || (p.uneven && !pad.checked ? `${p.uneven}: such a line stops the import unless short lines are padded with NULL` : '');
    sayProblem();
  };

  // Another table: its own mapping, made again from the names.
  existing.addEventListener('change', () => {
    mapping = [];
  });
  for (const el of [file, delimiter, quote, header, modeNew, modeAppend, existing, pad, empty]) el.addEventListener('change', () => showPreview());

  let running = false;
  let stopping = null; // aborts the running import's upload
  const run = async () => {
    const f = file.files?.[0];
    if (!f || running) return;
    const mode = modeAppend.checked ? 'append' : 'create';
    const table = mode === 'append' ? existing.value : newName.value.trim();
    if (!table) {
      say('Name the table.', true);
      return;
    }
    if (mode === 'append' && !mapping.some(Boolean)) {
      say(`Choose the column of ${table} that at least one file column goes into.`, true);
      return;
    }
    running = true;
    start.disabled = true;
    const importId = newQueryId();
    const q = dialect();
    q.set('header', header.checked ? '1' : '0');
    q.set('table', table);
    q.set('mode', mode);
    q.set('importId', importId);
    q.set('empty', empty.value);
    if (pad.checked) q.set('pad', '1');
    if (mode === 'append') q.set('columns', JSON.stringify(mapping.map((c) => c || null)));
    else if (typesChosen) q.set('types', JSON.stringify(types));
    progress.hidden = false;
    let uploaded = false;
    let timer = 0;
    const following = () => running && !stopping?.signal.aborted;
    // Once the file is up, the server's own count of rows written is shown until it answers.
    const follow = async () => {
      try {
        const r = await fetch(`/api/imports/${encodeURIComponent(importId)}`, { cache: 'no-store' });
        if (r.ok && following()) {
          const p = await r.json();
          say(`Importing: ${formatCount(p.rows)} rows written`);
        }
      } catch {
        // the answer to the import itself says what happened
      }
      if (following()) timer = setTimeout(follow, 250);
    };
    stopping = new AbortController();
    const reply = await post(connectionPath(page.id, '/import?' + q.toString()), f, (loaded, total) => {
      progress.value = total ? loaded / total : 0;
      say(`Uploading ${formatBytes(loaded)} of ${formatBytes(total)}`);
      if (!uploaded && loaded >= total) {
        uploaded = true;
        progress.removeAttribute('value');
        timer = setTimeout(follow, 250);
      }
    }, stopping.signal).catch((err) => ({ ok: false, body: { error: err.message } }));
    clearTimeout(timer);
    if (reply.aborted) {
      // The server rolls back once it sees the request gone; that is awaited, so what is said holds.
      say('Cancelling…');
      await importOver(importId);
    }
    running = false;
    stopping = null;
    progress.hidden = true;
    if (reply.aborted) {
      say('The import was cancelled. Nothing was imported.', true);
      start.disabled = false;
      return;
    }
    if (!reply.ok) {
      say(`Nothing was imported. ${reply.body.error || reply.status}`, true);
      start.disabled = false;
      return;
    }
    dialog.close('done');
    const done = reply.body;
    const what = `${formatCount(done.rows)} ${done.rows === 1 ? 'row' : 'rows'}`;
    if (done.undo) await page.undo.push({ kind: 'import', label: `import of ${what}`, object: table, undo: done.undo });
    await page.loadInfo({ recount: true });
    page.navigate(page.href({ object: table, view: 'data', sort: '', filters: [], after: '', before: '', tab: '', sql: null }));
    page.importDone = `Imported ${what} into ${table}.${done.undo ? ' Undo (Ctrl+Z) removes them again.' : done.cannotUndo ? ` It cannot be undone: ${done.cannotUndo}.` : ''}`;
  };
  start.addEventListener('click', run);
  // Cancel stops a running import (the dialog stays to say so), else closes the dialog.
  cancel.addEventListener('click', () => {
    if (stopping) stopping.abort();
    else if (!running) dialog.close();
  });
  // A running import is not abandoned by Escape.
  dialog.addEventListener('cancel', (event) => {
    if (running) event.preventDefault();
  });
  dialog.addEventListener('close', () => dialog.remove());
  document.body.appendChild(dialog);
  dialog.showModal();
  file.focus();
}
