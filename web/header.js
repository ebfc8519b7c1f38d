// The bar across the top of a connection page: where it belongs, the file, and its facts.
import { h, replace, formatBytes } from './dom.js';

// onForeignKeys(on): switches the file's foreign keys.
export function renderHeader(element, info, name, { onForeignKeys } = {}) {
  replace(
    element,
    h('a', { class: 'brand', href: '/', 'data-nav': true, title: 'All databases' }, h('img', { src: '/assets/favicon.svg', alt: '', width: 18, height: 18 }), 'Plovex'),
    h('span', { class: 'crumb-sep' }, '/'),
    h('span', { class: 'conn-title' }, name),
    info?.path ? h('span', { class: 'conn-path', title: info.path }, info.path) : null,
    info?.readOnly ? h('span', { class: 'badge' }, 'read-only') : null,
    h('span', { class: 'spacer' }),
    typeof info?.foreignKeys === 'boolean' && info.exists !== false ? foreignKeysSwitch(info.foreignKeys, onForeignKeys) : null,
    info?.sizeBytes !== undefined ? h('span', { class: 'muted' }, formatBytes(info.sizeBytes)) : null,
    info?.sqliteVersion ? h('span', { class: 'muted' }, `SQLite ${info.sqliteVersion}`) : null,
  );
}

// Whether SQLite enforces the file's foreign keys, and the way to switch them (kept per file).
function foreignKeysSwitch(on, onForeignKeys) {
  return h(
    'button',
    {
      type: 'button',
      class: on ? 'badge quiet fk-switch on' : 'badge fk-switch off',
      'aria-pressed': on ? 'true' : 'false',
      title: on
        ? 'SQLite enforces this file\'s foreign keys: a delete cascades or is refused as the schema says. Click to turn them off for this file.'
        : 'Foreign keys are off for this file: deletes leave rows that refer to them. Click to turn them on.',
      onclick: () => onForeignKeys?.(!on),
    },
    on ? 'Foreign keys on' : 'Foreign keys off',
  );
}
