// The sidebar's width and whether it is shown: dragged or set with the keyboard on the bar
// between it and the content, toggled with its button or Ctrl+B (a key the window's menus do not
// use), and kept in the page's local storage.
import { h } from './dom.js';

const KEY = 'plovex.sidebar';
export const DEFAULT_WIDTH = 230;
const MIN_WIDTH = 140;
const STEP = 16;

function load() {
  try {
    const kept = JSON.parse(localStorage.getItem(KEY) || '{}');
    return { width: Number.isFinite(kept.width) ? kept.width : DEFAULT_WIDTH, hidden: kept.hidden === true };
  } catch {
    return { width: DEFAULT_WIDTH, hidden: false };
  }
}

function save(state) {
  try {
    localStorage.setItem(KEY, JSON.stringify(state));
  } catch {
    // Without storage the layout lasts as long as the page.
  }
}

// At most half the window, so that the content keeps room.
function clampWidth(width) {
  return Math.round(Math.max(MIN_WIDTH, Math.min(width, Math.max(MIN_WIDTH, window.innerWidth / 2))));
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
    this.state = load();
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

  toggle() {
    this.state.hidden = !this.state.hidden;
    save(this.state);
    this.apply();
    if (!this.state.hidden) this.sidebar.querySelector('.side-item.current, input')?.focus();
  }

  setWidth(width) {
    this.state.width = clampWidth(width);
    save(this.state);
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
      this.state.width = clampWidth(startWidth + e.clientX - startX);
      this.apply();
    };
    const end = () => {
      this.bar.removeEventListener('pointermove', move);
      this.bar.removeEventListener('pointerup', end);
      this.bar.removeEventListener('pointercancel', end);
      this.body.classList.remove('resizing');
      save(this.state);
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
