// The grid's undo history of one connection: its last changes, each with what writing it back
// needs. The server keeps it for the window session (GET/PUT /undo), so Reload Page and a server
// restart leave it in place; a change is saved there before the page reports it done.
import { getJson, sendJson, connectionPath } from './api.js';

const MAX_ENTRIES = 100;
// What is saved stays under the server's 1 MiB body limit: the oldest entries, or one too large
// on its own, are then kept by this page only.
const MAX_SAVED_BYTES = 900 * 1024;
// A save still owed when the page goes away is sent with keepalive, which takes 64 KiB at most.
const MAX_KEEPALIVE_BYTES = 60 * 1024;

const utf8 = new TextEncoder();

export class UndoHistory {
  constructor(connectionId) {
    this.path = connectionPath(connectionId, '/undo');
    this.entries = [];
    // Changes undone, the last to be redone first (a new change clears them); kept with the
    // others, marked undone.
    this.undone = [];
    this.saving = Promise.resolve(true);
    this.owed = false; // a change not yet saved
    this.loaded = this.load();
    addEventListener('pagehide', () => this.sendOwed());
  }

  async load() {
    try {
      const kept = await getJson(this.path);
      const entries = Array.isArray(kept.entries) ? kept.entries.filter((e) => e && typeof e === 'object') : [];
      // Changes made while it was being read come after it.
      this.entries = [...entries.filter((e) => !e.undone), ...this.entries].slice(-MAX_ENTRIES);
      if (!this.undone.length) this.undone = entries.filter((e) => e.undone).map(({ undone, ...e }) => e);
    } catch {
      // an unreachable server leaves the history to this page
    }
  }

  last() {
    return this.entries[this.entries.length - 1] ?? null;
  }

  // The last change to `object` in `list` (the entries, or those undone), else the last of all.
  static pick(list, object) {
    for (let i = list.length - 1; i >= 0; i--) if (list[i].object === object) return list[i];
    return list[list.length - 1] ?? null;
  }

  async push(entry) {
    await this.loaded;
    this.undone = [];
    this.entries.push(entry);
    if (this.entries.length > MAX_ENTRIES) this.entries.shift();
    return this.save();
  }

  // Removes an entry from `list` (the entries or those undone), once written back or when it
  // can never be; then `inverse`, what takes that write back again, goes to the other list.
  async pop(entry, { list = this.entries, inverse = null } = {}) {
    await this.loaded;
    const at = list.lastIndexOf(entry);
    if (at >= 0) list.splice(at, 1);
    if (inverse) {
      const other = list === this.entries ? this.undone : this.entries;
      other.push(inverse);
      if (other.length > MAX_ENTRIES) other.shift();
    }
    return this.save();
  }

  // Saves the entries as they are now (an entry undone in part, too); saves run one at a time,
  // in order. Resolves false when the server did not take it.
  save() {
    this.owed = true;
    this.saving = this.saving.then(async () => {
      if (!this.owed) return true;
      this.owed = false;
      try {
        await sendJson('PUT', this.path, this.body());
        return true;
      } catch {
        this.owed = true;
        return false;
      }
    });
    return this.saving;
  }

  body() {
    const all = [...this.entries, ...this.undone.map((e) => ({ ...e, undone: true }))].slice(-MAX_ENTRIES);
    const kept = [];
    let bytes = 0;
    for (let i = all.length - 1; i >= 0; i--) {
      const size = utf8.encode(JSON.stringify(all[i])).length;
      if (bytes + size > MAX_SAVED_BYTES) break;
      kept.unshift(all[i]);
      bytes += size;
    }
    return { entries: kept };
  }

  sendOwed() {
    if (!this.owed) return;
    const text = JSON.stringify(this.body());
    if (utf8.encode(text).length > MAX_KEEPALIVE_BYTES) return;
    fetch(this.path, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: text, keepalive: true }).catch(() => {});
  }
}
