// The Schema view of one table or view: columns, indexes, triggers and its CREATE statement.
import { h } from './dom.js';
import { grid } from './grid.js';
import { keySections } from './relations.js';

// page: the connection page, for the links of foreign keys.
export function schemaView(object, schemaError, page) {
  if (!object) return h('div', { class: 'inline-error' }, schemaError?.message ?? 'No schema');
  const columns = Array.isArray(object.columns) ? object.columns : [];
  const indexes = Array.isArray(object.indexes) ? object.indexes : [];
  const triggers = Array.isArray(object.triggers) ? object.triggers : [];
  const columnRows = columns.map((c) => [c.cid, c.name, c.type || '', c.notnull ? 'NOT NULL' : '', c.dflt ?? '', c.pk ? String(c.pk) : '']);
  const sections = [
    h('section', { class: 'schema-part' }, h('h3', null, 'Columns'), grid(['#', 'name', 'type', 'constraint', 'default', 'pk'], columnRows)),
    ...keySections(page, object),
  ];
  if (indexes.length) {
    sections.push(
      h('section', { class: 'schema-part' }, h('h3', null, 'Indexes'),
        grid(['name', 'unique', 'columns', 'sql'], indexes.map((i) => [i.name, i.unique ? 'yes' : '', (i.columns || []).join(', '), i.sql ?? null]))),
    );
  }
  if (triggers.length) {
    sections.push(h('section', { class: 'schema-part' }, h('h3', null, 'Triggers'), triggers.map((t) => h('div', null, h('div', { class: 'sub' }, t.name), h('pre', { class: 'sql-block' }, t.sql || '')))));
  }
  sections.push(h('section', { class: 'schema-part' }, h('h3', null, 'CREATE statement'), h('pre', { class: 'sql-block' }, object.sql || '')));
  return h('div', { class: 'schema' }, sections);
}
