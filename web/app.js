// The page's router and its contract with the desktop host: addresses, history, the
// plovex:* window events, the title, and the notice shown while the server is unreachable.
import { h, replace } from './dom.js';
import { onReachability } from './api.js';
import { HomePage } from './home.js';
import { ConnectionPage } from './connection.js';

const root = document.getElementById('root');
const banner = document.getElementById('banner');
let page = null;

function connectionIdOf(pathname) {
  const match = /^\/c\/([^/]+)\/?$/.exec(pathname);
  if (!match) return null;
  try {
    return decodeURIComponent(match[1]);
  } catch {
    return null;
  }
}

function updateTitle() {
  document.title = page ? page.title() : 'Plovex';
}

export function navigate(url, { replaceEntry = false } = {}) {
  const target = new URL(url, location.href);
  if (target.origin !== location.origin) {
    location.assign(target.href);
    return;
  }
  const next = target.pathname + target.search;
  if (next !== location.pathname + location.search) {
    if (replaceEntry) history.replaceState(null, '', next);
    else history.pushState(null, '', next);
  }
  return route();
}

async function route() {
  const id = connectionIdOf(location.pathname);
  try {
    if (id !== null) {
      if (page instanceof ConnectionPage && page.id === id) {
        await page.show(location.search);
      } else {
        page = new ConnectionPage(root, id, { navigate, titleChanged: updateTitle });
        updateTitle();
        await page.mount(location.search);
      }
    } else if (location.pathname === '/' || location.pathname === '') {
      if (!(page instanceof HomePage)) {
        page = new HomePage(root, navigate);
        await page.mount();
      } else {
        await page.refresh();
      }
    } else {
      page = null;
      replace(root, h('div', { class: 'empty-state' }, h('h2', null, 'Page not found'), h('p', { class: 'muted' }, location.pathname), h('p', null, h('a', { href: '/', 'data-nav': true }, 'Go to the start page'))));
    }
  } catch (err) {
    replace(root, h('div', { class: 'empty-state' }, h('h2', null, 'Something went wrong'), h('p', { class: 'inline-error' }, err.message), h('p', null, h('a', { href: '/', 'data-nav': true }, 'Go to the start page'))));
  }
  updateTitle();
}

// In-page links carry data-nav; plain clicks stay in the page, modified clicks keep the browser's meaning.
document.addEventListener('click', (event) => {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const link = event.target.closest?.('a[data-nav]');
  if (!link) return;
  event.preventDefault();
  navigate(link.getAttribute('href'));
});

window.addEventListener('popstate', () => route());

// Ctrl+Enter runs the console shown, wherever the focus is.
document.addEventListener('keydown', (event) => {
  if (event.key !== 'Enter' || !(event.ctrlKey || event.metaKey) || event.defaultPrevented) return;
  const tab = page instanceof ConnectionPage ? page.currentConsole() : null;
  if (!tab) return;
  event.preventDefault();
  tab.run();
});

// Ctrl+B shows or hides the sidebar; no menu of the window takes it.
document.addEventListener('keydown', (event) => {
  if (event.key.toLowerCase() !== 'b' || !event.ctrlKey || event.shiftKey || event.altKey || event.metaKey || event.defaultPrevented) return;
  if (!(page instanceof ConnectionPage)) return;
  event.preventDefault();
  page.toggleSidebar();
});

window.addEventListener('plovex:new-tab', () => {
  if (page instanceof ConnectionPage) page.newConsole();
});

window.addEventListener('plovex:close-tab', (event) => {
  // Cancelling tells the host that a tab of ours was closed, so it keeps the window open.
  if (page instanceof ConnectionPage && page.closeCurrentTab()) event.preventDefault();
});

window.addEventListener('plovex:refresh', () => {
  if (page) page.refresh();
});

onReachability((ok) => {
  if (ok) {
    banner.hidden = true;
    return;
  }
  replace(
    banner,
    h('span', null, window.webkit?.messageHandlers?.plovex
      ? 'The Plovex server cannot be reached. Plovex is starting it again.'
      : 'The Plovex server cannot be reached. Is plovex-server running?'),
    h('button', { type: 'button', class: 'btn small', onclick: () => (page ? page.refresh?.() : route()) }, 'Retry'),
  );
  banner.hidden = false;
});

route();
