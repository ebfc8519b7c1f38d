// The sidebar's width and whether it is shown: dragged or set with the keyboard on the bar
// between it and the content, toggled with its button or Ctrl+B (a key the window's menus do not
// use). Kept by the server for every later page (the page's own storage belongs to the server's
// port, which changes with each start), and in that storage too, so a page of the same server
// starts as the last one left off before the server answers.
import { h } from './dom.js';
import { getJson, sendJson } from './api.js';

const KEY = 'plovex.sidebar';
const LAYOUT = '/api/layout';
export const DEFAULT_WIDTH = 230;
const MIN_WIDTH = 140;
const MAX_WIDTH = 2000;
const STEP = 16;

function parse(kept) {
  return {
    width: Number.isFinite(kept?.sidebarWidth) ? kept.sidebarWidth : DEFAULT_WIDTH,
    hidden: kept?.sidebarHidden === true,
  };
}

function loadLocal() {
  try {
    return parse(JSON.parse(localStorage.getItem(KEY) || '{}'));
  } catch {
    return parse(null);
  }
}

function save(state) {
  const kept = { sidebarWidth: state.width, sidebarHidden: state.hidden };
  try {
    localStorage.setItem(KEY, JSON.stringify(kept));
  } catch {
    // The server keeps it anyway.
  }
  sendJson('PUT', LAYOUT, kept).catch(() => {});
}

// At most half the window, so that the content keeps room.
function clampWidth(width) {
  return Math.round(Math.max(MIN_WIDTH, Math.min(width, MAX_WIDTH, Math.max(MIN_WIDTH, window.innerWidth / 2))));
}

function panelIcon() {
  const ns = 'http://www.w3.org/2000/svg';
  const el = (tag, attrs) => {
    const node = document.createElementNS(ns, tag);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
    return node;
  };
  const icon = el('svg', { width: 16, height: 16, viewBox: '0 0 16 16', 'aria-hidden': 'true' });
  icon.append(el('rect', { x: 1.5, y: 2.5, width: 13, height: 11, rx: 2, fill: 'none', stroke: 'currentColor' }), el('path', { d: 'M6 3v10', stroke: 'currentColor' }));
  return icon;
}

// body: the element holding the sidebar, the bar and the content; sidebar: the sidebar's element.
export class SidebarLayout {
  constructor(body, sidebar) {
    this.body = body;
    this.sidebar = sidebar;
    this.state = loadLocal();
    this.changed = false;
    sidebar.id ||= 'sidebar';
    this.toggleButton = h('button', { type: 'button', class: 'btn quiet sidebar-toggle', 'aria-controls': sidebar.id, onclick: () => this.toggle() }, panelIcon());
    this.bar = h('div', {
      class: 'sidebar-resizer',
      role: 'separator',
      tabindex: 0,
      'aria-orientation': 'vertical',
      'aria-controls': sidebar.id,
      'aria-label': 'Sidebar width',
      'aria-valuemin': MIN_WIDTH,
      title: 'Drag to resize the sidebar; double-click for its usual width',
      onpointerdown: (event) => this.drag(event),
      ondblclick: () => this.setWidth(DEFAULT_WIDTH),
      onkeydown: (event) => this.key(event),
    });
    this.apply();
    // What the server kept wins over this page's storage, unless the user changed it meanwhile.
    this.loaded = getJson(LAYOUT)
      .then((kept) => {
        if (this.changed) return;
        this.state = parse(kept);
        this.apply();
      })
      .catch(() => {});
  }

  apply() {
    const { width, hidden } = this.state;
    this.sidebar.style.width = `${clampWidth(width)}px`;
    this.body.classList.toggle('sidebar-hidden', hidden);
    this.sidebar.hidden = hidden;
    this.bar.hidden = hidden;
    this.bar.setAttribute('aria-valuenow', String(clampWidth(width)));
    this.bar.setAttribute('aria-valuemax', String(clampWidth(Infinity)));
    const label = `${hidden ? 'Show' : 'Hide'} the sidebar (Ctrl+B)`;
    this.toggleButton.setAttribute('aria-label', label);
    this.toggleButton.title = label;
    this.toggleButton.setAttribute('aria-expanded', String(!hidden));
  }

  keep() {
    this.changed = true;
    save(this.state);
  }

  toggle() {
    this.state.hidden = !this.state.hidden;
    this.keep();
    this.apply();
    if (!this.state.hidden) this.sidebar.querySelector('.side-item.current, input')?.focus();
  }

  setWidth(width) {
    this.state.width = clampWidth(width);
    this.keep();
    this.apply();
  }

  drag(event) {
    if (event.button !== 0) return;
    event.preventDefault();
    const startX = event.clientX;
    const startWidth = this.sidebar.getBoundingClientRect().width;
    this.bar.setPointerCapture(event.pointerId);
    this.body.classList.add('resizing');
    const move = (e) => {
      this.changed = true;
      this.state.width = clampWidth(startWidth + e.clientX - startX);
      this.apply();
    };
    const end = () => {
      this.bar.removeEventListener('pointermove', move);
      this.bar.removeEventListener('pointerup', end);
      this.bar.removeEventListener('pointercancel', end);
      this.body.classList.remove('resizing');
      this.keep();
    };
    this.bar.addEventListener('pointermove', move);
    this.bar.addEventListener('pointerup', end);
    this.bar.addEventListener('pointercancel', end);
  }

  key(event) {
    const by = { ArrowLeft: -STEP, ArrowRight: STEP }[event.key];
    if (by) this.setWidth(this.sidebar.getBoundingClientRect().width + by);
    else if (event.key === 'Home') this.setWidth(DEFAULT_WIDTH);
    else return;
    event.preventDefault();
  }
}
