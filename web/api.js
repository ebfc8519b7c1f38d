// Requests to the companion server. A request that cannot reach the server at all asks the
// desktop host (when the page runs inside it) to bring a server back.

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

export class Unreachable extends Error {
  constructor() {
    super('The Plovex server cannot be reached.');
    this.name = 'Unreachable';
  }
}

const listeners = new Set();
let lastEnsurePost = -Infinity;

// Called with true when a request could not reach the server, false when one got through.
export function onReachability(fn) {
  listeners.add(fn);
}

function reachability(ok) {
  for (const fn of listeners) fn(ok);
}

function askHostForServer() {
  // Several requests that fail together count as one loss; the host drops repeats anyway.
  const now = performance.now();
  if (now - lastEnsurePost < 1000) return;
  lastEnsurePost = now;
  try {
    window.webkit?.messageHandlers?.plovex?.postMessage('ensureServer');
  } catch {
    // Outside the desktop app there is nobody to ask.
  }
}

async function send(path, init) {
  let response;
  try {
    response = await fetch(path, { cache: 'no-store', ...init });
  } catch (err) {
    if (err?.name === 'AbortError') throw err;
    askHostForServer();
    reachability(false);
    throw new Unreachable();
  }
  reachability(true);
  return response;
}

async function errorOf(response) {
  const text = await response.text().catch(() => '');
  try {
    const body = JSON.parse(text);
    if (body && typeof body.error === 'string') return new ApiError(body.error, response.status);
    if (body?.error?.message) return new ApiError(body.error.message, response.status);
  } catch {
    const quoted = singleQuotedField(text, 'error');
    if (quoted !== null) return new ApiError(quoted, response.status);
  }
  return new ApiError(text.trim() || `${response.status} ${response.statusText}`, response.status);
}

export async function getJson(path) {
  const response = await send(path, { headers: { Accept: 'application/json' } });
  if (!response.ok) throw await errorOf(response);
  return response.json();
}

// keepalive lets the request outlive the page when it is being unloaded.
export async function sendJson(method, path, body, { keepalive = false } = {}) {
  const init = { method, headers: { Accept: 'application/json' }, keepalive };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await send(path, init);
  const text = await response.text();
  let parsed = null;
  try {
    parsed = text ? JSON.parse(text) : {};
  } catch {
    parsed = null;
  }
  if (!response.ok) {
    // SQL errors may come with a body that still carries the results before the failure.
    if (parsed && typeof parsed === 'object' && (parsed.results || parsed.error?.message)) return parsed;
    throw new ApiError(
      (parsed && typeof parsed.error === 'string' && parsed.error) || text.trim() || `${response.status}`,
      response.status,
    );
  }
  return parsed ?? {};
}

// The open-file endpoint speaks `{ key: 'value' }` with `\\` and `\'` escapes.
export function quoteSingle(text) {
  return "'" + text.replace(/\\/g, '\\\\').replace(/'/g, "\\'") + "'";
}

export function singleQuotedField(text, key) {
  const match = new RegExp(`(?:^|[{,\\s])${key}\\s*:\\s*'((?:[^'\\\\]|\\\\.)*)'`).exec(text);
  if (!match) return null;
  return match[1].replace(/\\(.)/g, '$1');
}

export async function openFile(path) {
  const response = await send('/api/connections/open-file', {
    method: 'POST',
    headers: { 'Content-Type': 'text/plain; charset=utf-8' },
    body: `{ path: ${quoteSingle(path)} }`,
  });
  const text = await response.text();
  if (!response.ok) {
    const reason = singleQuotedField(text, 'error');
    throw new ApiError(reason ?? (text.trim() || `${response.status}`), response.status);
  }
  const id = singleQuotedField(text, 'id');
  if (id === null) throw new ApiError('The server gave no connection id.', response.status);
  return id;
}

export function connectionPath(id, suffix = '') {
  return `/api/connections/${encodeURIComponent(id)}${suffix}`;
}

export function newQueryId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// A JSON POST whose answer matters whatever its status (a conflict carries the current value):
// {status, ok, body}. Throws only when the server cannot be reached.
export async function postJson(path, body) {
  const response = await send(path, {
    method: 'POST',
    headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return replyOf(response);
}

// A file's bytes as the body (a BLOB upload, any size); the answer as postJson gives it.
export async function postBytes(path, file) {
  const response = await send(path, {
    method: 'POST',
    headers: { Accept: 'application/json', 'Content-Type': 'application/octet-stream' },
    body: file,
  });
  return replyOf(response);
}

async function replyOf(response) {
  const text = await response.text();
  let parsed = null;
  try {
    parsed = text ? JSON.parse(text) : {};
  } catch {
    parsed = { error: text.trim() || `${response.status} ${response.statusText}` };
  }
  return { status: response.status, ok: response.ok, body: parsed ?? {} };
}

// The message of a failed postJson answer.
export function replyError(reply) {
  const e = reply.body?.error;
  return typeof e === 'string' ? e : e?.message || `${reply.status}`;
}
