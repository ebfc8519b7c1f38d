// What the console keeps on the server per connection: its tabs and their SQL (saved shortly
// after each edit, and at once when a tab opens or closes or the page goes away), its settings,
// its history of runs and its saved queries.
import { getJson, sendJson, connectionPath } from './api.js';

const SAVE_DELAY_MS = 400;
export const DEFAULT_SETTINGS = { maxRows: 1000, timeoutMs: 30000 };

export class ConsoleState {
  constructor(connectionId) {
    this.connectionId = connectionId;
    this.settings = { ...DEFAULT_SETTINGS };
    this.saved = [];
    this.timer = null;
    this.pending = null; // the tabs body not yet sent
    this.listeners = new Set();
    this.keepListeners = new Set();
    this.keepError = null; // why the tabs last failed to save, until a save succeeds
    this.loaded = false; // whether the kept state was read; until then saving would replace it
  }

  path(suffix) {
    return connectionPath(this.connectionId, '/console' + suffix);
  }

  // {tabs, current} as kept; an unreachable server leaves the console empty, not broken.
  async load() {
    try {
      const state = await getJson(this.path(''));
      this.loaded = true;
      if (state.settings) this.settings = { ...DEFAULT_SETTINGS, ...state.settings };
      this.saved = Array.isArray(state.saved) ? state.saved : [];
      if (typeof state.object === 'string') this.object = state.object;
      return { tabs: Array.isArray(state.tabs) ? state.tabs : [], current: state.current ?? null };
    } catch {
      return { tabs: [], current: null };
    }
  }

  // Keeps the table or view shown, which the file opens on next time.
  keepObject(object) {
    if (!object || object === this.object) return;
    this.object = object;
    sendJson('PUT', this.path('/view'), { object }).catch(() => {});
  }

  // Called with every change of the saved queries or settings.
  onChange(fn) {
    this.listeners.add(fn);
  }

  changed() {
    for (const fn of this.listeners) fn();
  }

  // Called with the reason the tabs could not be saved, or null once they are.
  onKeepError(fn) {
    this.keepListeners.add(fn);
  }

  keptTabs(error) {
    if (error === this.keepError) return;
    this.keepError = error;
    for (const fn of this.keepListeners) fn(error);
  }

  keepTabs(body, { now = false } = {}) {
    this.pending = body;
    clearTimeout(this.timer);
    if (now) this.flush();
    else this.timer = setTimeout(() => this.flush(), SAVE_DELAY_MS);
  }

  // A save the server refused or did not get is tried again with the next change.
  flush({ keepalive = false } = {}) {
    clearTimeout(this.timer);
    const body = this.pending;
    if (!body) return;
    this.pending = null;
    sendJson('PUT', this.path('/tabs'), body, { keepalive }).then(
      () => this.keptTabs(null),
      (err) => {
        if (!this.pending) this.pending = body;
        this.keptTabs(err.message);
      },
    );
  }

  async history(search) {
    const q = new URLSearchParams({ limit: '200' });
    if (search) q.set('q', search);
    const answer = await getJson(this.path('/history?' + q.toString()));
    return Array.isArray(answer.entries) ? answer.entries : [];
  }

  async saveQuery(name, sql) {
    await sendJson('POST', this.path('/saved'), { name, sql });
    const now = Date.now();
    const rest = this.saved.filter((q) => q.name !== name);
    this.saved = [...rest, { name, sql, savedAt: now }].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    this.changed();
  }

  async deleteSaved(name) {
    await sendJson('DELETE', this.path('/saved?' + new URLSearchParams({ name }).toString()));
    this.saved = this.saved.filter((q) => q.name !== name);
    this.changed();
  }

  async putSettings(settings) {
    this.settings = { ...this.settings, ...(await sendJson('PUT', this.path('/settings'), settings)) };
    this.changed();
  }
}
