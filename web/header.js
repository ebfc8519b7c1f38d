// The bar across the top of a connection page: where it belongs, the file, and its facts.
import { h, replace, formatBytes } from './dom.js';

export function renderHeader(element, info, name) {
  replace(
    element,
    h('a', { class: 'brand', href: '/', 'data-nav': true, title: 'All databases' }, h('img', { src: '/assets/favicon.svg', alt: '', width: 18, height: 18 }), 'Plovex'),
    h('span', { class: 'crumb-sep' }, '/'),
    h('span', { class: 'conn-title' }, name),
    info?.path ? h('span', { class: 'conn-path', title: info.path }, info.path) : null,
    info?.readOnly ? h('span', { class: 'badge' }, 'read-only') : null,
    h('span', { class: 'spacer' }),
    info?.sizeBytes !== undefined ? h('span', { class: 'muted' }, formatBytes(info.sizeBytes)) : null,
    info?.sqliteVersion ? h('span', { class: 'muted' }, `SQLite ${info.sqliteVersion}`) : null,
  );
}
