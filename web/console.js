// One SQL console tab: an editor, Run / Cancel, and the results of every statement.
import { h, replace, formatCount } from './dom.js';
import { sendJson, connectionPath, newQueryId } from './api.js';
import { grid } from './grid.js';
import { ConsoleDrawer } from './history.js';
import { DEFAULT_SETTINGS } from './console_state.js';

const MOST_ROWS = 100000; // the most the server gives in one result
const TICK_MS = 100;

export class ConsoleTab {
  // onRan(sql) is told after every run, so the page can update its address and schema. state:
  // the connection's ConsoleState (settings, history, saved queries), or null.
  constructor(id, number, connectionId, onRan, state = null) {
    this.id = id;
    this.state = state;
    this.number = number;
    this.connectionId = connectionId;
    this.onRan = onRan;
    this.running = null;
    this.wrote = false; // whether the last run changed rows

    this.editor = h('textarea', {
      class: 'sql-editor',
      spellcheck: 'false',
      autocapitalize: 'off',
      autocomplete: 'off',
      'aria-label': `SQL for ${this.label()}`,
      placeholder: 'SELECT * FROM sqlite_schema;   (Ctrl+Enter runs)',
      onkeydown: (event) => {
        if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
          event.preventDefault();
          this.run();
        }
      },
    });
    this.runButton = h('button', { type: 'button', class: 'btn primary run', title: 'Run (Ctrl+Enter)', onclick: () => this.run() }, 'Run');
    this.cancelButton = h('button', { type: 'button', class: 'btn cancel', disabled: true, onclick: () => this.cancel() }, 'Cancel');
    this.status = h('span', { class: 'console-status muted', 'aria-live': 'polite' });
    // Tabs the server could not keep are not shown as kept.
    this.keepNote = h('span', { class: 'keep-error inline-error', role: 'alert', hidden: true });
    const showKeepError = (error) => {
      this.keepNote.textContent = error ? `The console tabs are not saved: ${error}` : '';
      this.keepNote.hidden = !error;
    };
    state?.onKeepError(showKeepError);
    showKeepError(state?.keepError ?? null);
    this.results = h('div', { class: 'console-results' });
    this.drawer = state
      ? new ConsoleDrawer(state, {
          use: (sql) => this.useSql(sql),
          currentSql: () => this.editor.value,
        })
      : null;
    const drawerButtons = this.drawer
      ? [
          h('button', { type: 'button', class: 'btn quiet', onclick: () => this.drawer.toggle('history') }, 'History'),
          h('button', { type: 'button', class: 'btn quiet', onclick: () => this.drawer.toggle('saved') }, 'Saved'),
          h('button', { type: 'button', class: 'btn quiet', onclick: () => this.drawer.toggle('settings') }, 'Settings'),
        ]
      : [];
    this.element = h(
      'div',
      { class: 'console', dataset: { tab: id } },
      h('div', { class: 'toolbar' }, this.runButton, this.cancelButton, h('span', { class: 'hint muted' }, 'Ctrl+Enter runs the selection or everything'), h('span', { class: 'spacer' }), this.keepNote, this.status, drawerButtons),
      h('div', { class: 'editor-wrap' }, this.editor),
      this.results,
      this.drawer?.element,
    );
  }

  settings() {
    return this.state?.settings ?? DEFAULT_SETTINGS;
  }

  // Puts SQL from the history or a saved query into the editor, as an edit the user can undo.
  useSql(sql) {
    this.editor.focus();
    this.editor.select();
    if (!document.execCommand?.('insertText', false, sql)) {
      this.editor.value = sql;
      this.editor.dispatchEvent(new Event('input', { bubbles: true }));
    }
  }

  label() {
    return this.number === 1 ? 'Console' : `Console ${this.number}`;
  }

  focus() {
    this.editor.focus();
  }

  setSql(sql) {
    if (typeof sql === 'string' && sql !== this.editor.value) this.editor.value = sql;
  }

  sqlToRun() {
    const { selectionStart: start, selectionEnd: end, value } = this.editor;
    const selected = end > start ? value.slice(start, end) : '';
    return selected.trim() ? selected : value;
  }

  async run() {
    if (this.running) return;
    const sql = this.sqlToRun();
    if (!sql.trim()) {
      this.status.textContent = 'Nothing to run';
      return;
    }
    const queryId = newQueryId();
    this.running = queryId;
    this.runButton.disabled = true;
    this.cancelButton.disabled = false;
    this.element.classList.add('running');
    const started = performance.now();
    // The previous result goes at once, so nothing stale is read as this run's.
    replace(this.results, h('p', { class: 'muted empty-note running-note' }, 'Running…'));
    this.tick(queryId, started);
    const { maxRows, timeoutMs } = this.settings();
    try {
      const answer = await sendJson('POST', connectionPath(this.connectionId, '/query'), { sql, maxRows, timeoutMs, queryId });
      this.wrote = (answer.results ?? []).some((r) => r.changes > 0);
      this.render(answer, performance.now() - started, sql);
    } catch (err) {
      this.wrote = true; // it may have written before it failed
      replace(this.results, h('div', { class: 'inline-error sql-error', role: 'alert' }, err.message));
      this.status.textContent = 'Failed';
    } finally {
      this.running = null;
      this.runButton.disabled = false;
      this.cancelButton.disabled = true;
      this.element.classList.remove('running');
    }
    this.onRan(this);
  }

  // Shows the time a run has taken until it ends (a timer only while one runs).
  tick(queryId, started) {
    if (this.running !== queryId) return;
    if (this.status.textContent !== 'Cancelling…') this.status.textContent = `Running… ${((performance.now() - started) / 1000).toFixed(1)} s`;
    setTimeout(() => this.tick(queryId, started), TICK_MS);
  }

  async cancel() {
    const queryId = this.running;
    if (!queryId) return;
    this.cancelButton.disabled = true;
    this.status.textContent = 'Cancelling…';
    let cancelled = false;
    try {
      ({ cancelled } = await sendJson('POST', `/api/queries/${encodeURIComponent(queryId)}/cancel`, {}));
    } catch (err) {
      this.status.textContent = `Cancel failed: ${err.message}`;
    }
    // The server may not have started the query yet; let the user ask again.
    if (!cancelled && this.running === queryId) {
      this.cancelButton.disabled = false;
      if (this.status.textContent === 'Cancelling…') this.status.textContent = 'Running…';

    }
  }

  render(answer, wallMs, sql) {
    const results = Array.isArray(answer.results) ? answer.results : [];
    const blocks = results.map((result, index) => this.resultBlock(result, index, results.length));
    const error = answer.error;
    const cancelled = typeof error === 'object' && error?.kind === 'cancelled';
    if (cancelled) {
      blocks.push(this.cancelledNotice(error, results));
    } else if (error) {
      const message = typeof error === 'string' ? error : error.message;
      const where = typeof error === 'object' && Number.isInteger(error.statementIndex) ? `Statement ${error.statementIndex + 1}: ` : '';
      const at = typeof error === 'object' && Number.isInteger(error.offset) ? positionOf(sql, error.offset) : '';
      blocks.push(h('div', { class: 'inline-error sql-error', role: 'alert' }, h('strong', null, 'Error'), ' ', where, message, at));
    }
    if (typeof answer.warning === 'string') blocks.push(h('div', { class: 'notice run-warning' }, capitalised(answer.warning) + '.'));
    if (blocks.length === 0) blocks.push(h('p', { class: 'muted empty-note' }, 'The statement ran and returned nothing.'));
    if (typeof answer.historyError === 'string') blocks.push(h('div', { class: 'inline-error history-error', role: 'alert' }, answer.historyError));
    replace(this.results, blocks);
    const count = results.length;
    const ran = count === 1 ? '1 statement' : `${count} statements`;
    const outcome = cancelled ? `Cancelled${count ? ` after ${ran}` : ''}` : error ? 'Stopped at an error' : ran;
    this.status.textContent = `${outcome} · ${Math.round(wallMs)} ms`;
  }

  // A run the user cancelled: which statement was stopped, and what had run before it (its
  // results are shown above; their writes stay unless an open transaction was rolled back).
  cancelledNotice(error, results) {
    const index = Number.isInteger(error.statementIndex) ? error.statementIndex : results.length;
    const stopped = typeof error.sql === 'string' ? h('code', { class: 'stmt-sql' }, firstLine(error.sql.replace(/;\s*$/, ''))) : null;
    const changed = results.reduce((n, r) => n + (r.changes ?? 0), 0);
    const before = results.length === 0
      ? 'Nothing ran before it.'
      : `${results.length === 1 ? 'Statement 1' : `Statements 1–${results.length}`} ran before it${changed ? ` (${formatCount(changed)} ${changed === 1 ? 'row' : 'rows'} changed)` : ''}; ${results.length === 1 ? 'its result is' : 'their results are'} above.`;
    return h('div', { class: 'notice cancelled', role: 'status' }, h('strong', null, 'Cancelled'), ` at statement ${index + 1}`, stopped ? ': ' : '.', stopped, stopped ? '. ' : ' ', before);
  }

  resultBlock(result, index, count) {
    const columns = Array.isArray(result.columns) ? result.columns : [];
    const rows = Array.isArray(result.rows) ? result.rows : [];
    const meta = [];
    if (columns.length) meta.push(`${formatCount(rows.length)} ${rows.length === 1 ? 'row' : 'rows'}`);
    else meta.push(`${formatCount(result.changes ?? 0)} ${result.changes === 1 ? 'row' : 'rows'} changed`);
    if (typeof result.elapsedMs === 'number') meta.push(`${result.elapsedMs < 10 ? result.elapsedMs.toFixed(1) : Math.round(result.elapsedMs)} ms`);
    const head = h(
      'div',
      { class: 'result-head' },
      count > 1 ? h('span', { class: 'stmt-index' }, `#${index + 1}`) : null,
      h('code', { class: 'stmt-sql' }, firstLine(result.sql)),
      h('span', { class: 'spacer' }),
      h('span', { class: 'muted result-meta' }, meta.join(' · ')),
    );
    if (columns.length && !result.changes) head.appendChild(this.exportLinks(result.sql));
    const block = h('section', { class: 'result' }, head);
    if (result.truncated) block.appendChild(this.truncatedNotice(result, rows.length, block));
    if (columns.length) block.appendChild(grid(columns, rows, { firstRowNumber: 1, reals: result.reals }));
    return block;
  }

  // Exports run the statement again, read-only, through the server's export.
  exportLinks(sql) {
    const href = (format) => connectionPath(this.connectionId, '/export?' + new URLSearchParams({ sql, format }).toString());
    return h(
      'span',
      { class: 'export' },
      h('a', { class: 'btn quiet small', href: href('csv'), download: 'query.csv', title: 'Export this result as CSV (runs the statement again, read-only)' }, 'CSV'),
      h('a', { class: 'btn quiet small', href: href('json'), download: 'query.json', title: 'Export this result as JSON (runs the statement again, read-only)' }, 'JSON'),
    );
  }

  truncatedNotice(result, shown, block) {
    const more = Math.min(MOST_ROWS, shown + Math.max(this.settings().maxRows, DEFAULT_SETTINGS.maxRows));
    const notice = h('div', { class: 'notice truncated' }, `Result truncated: only the first ${formatCount(shown)} rows are shown.`);
    if (shown < MOST_ROWS) {
      notice.append(' ', h('button', { type: 'button', class: 'btn small fetch-more', onclick: () => this.fetchMore(result.sql, more, block, notice) }, `Show up to ${formatCount(more)}`));
    }
    return notice;
  }

  // Runs one statement of the last run again, read-only, for more of its rows.
  async fetchMore(sql, maxRows, block, notice) {
    if (this.running) return;
    const queryId = newQueryId();
    this.running = queryId;
    this.runButton.disabled = true;
    this.cancelButton.disabled = false;
    const started = performance.now();
    replace(notice, 'Fetching more rows…');
    this.tick(queryId, started);
    let answer;
    try {
      answer = await sendJson('POST', connectionPath(this.connectionId, '/query'), { sql, maxRows, timeoutMs: this.settings().timeoutMs, queryId, readOnly: true });
    } catch (err) {
      answer = { error: { message: err.message } };
    } finally {
      this.running = null;
      this.runButton.disabled = false;
      this.cancelButton.disabled = true;
    }
    const result = answer.results?.[0];
    if (!result || answer.error) {
      replace(notice, h('span', { class: 'inline-error' }, answer.error?.message ?? 'No rows came back.'));
      this.status.textContent = 'Failed';
      return;
    }
    const index = Array.prototype.indexOf.call(this.results.children, block);
    block.replaceWith(this.resultBlock(result, index, this.results.children.length));
    this.status.textContent = `${formatCount(result.rows.length)} rows · ${Math.round(performance.now() - started)} ms`;
  }
}

function capitalised(text) {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function firstLine(sql) {
  const text = String(sql ?? '').trim();
  const line = text.split('\n')[0];
  return line.length > 120 ? line.slice(0, 120) + '…' : line === text ? line : line + ' …';
}

// The server counts the error offset in UTF-8 bytes of the text it was sent.
function positionOf(sql, byteOffset) {
  const bytes = new TextEncoder().encode(sql);
  if (byteOffset < 0 || byteOffset > bytes.length) return '';
  const before = new TextDecoder().decode(bytes.slice(0, byteOffset));
  const lines = before.split('\n');
  return ` (line ${lines.length}, column ${lines[lines.length - 1].length + 1})`;
}
