// The web UI in Chromium against the real plovex-server: following foreign keys, the relations
// view, console tabs that outlive the page and the server, history and saved queries, exports of
// what is shown, the keyboard in the grid, and the dark theme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { Server, openBrowserPage, closeAll, keepScreenshot, sqlite, makeTempDir, WAIT } from './harness.mjs';

const serverBinary = process.env.PLOVEX_SERVER;

let dir;
let dataDir;
let server;
let browser;
let page;
let db;
let id;

before(async () => {
  assert.ok(serverBinary, 'PLOVEX_SERVER names the plovex-server to test');
  dir = makeTempDir();
  dataDir = path.join(dir, 'data');
  db = path.join(dir, 'shop.db');
  sqlite(
    db,
    `CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT);
     CREATE TABLE products(sku TEXT, variant INTEGER, title TEXT, PRIMARY KEY (sku, variant)) WITHOUT ROWID;
     CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), placed TEXT);
     CREATE TABLE order_items(order_id INTEGER REFERENCES orders, sku TEXT, variant INTEGER, qty INTEGER,
       FOREIGN KEY (sku, variant) REFERENCES products(sku, variant));
     CREATE TABLE audit(id INTEGER PRIMARY KEY, ghost INTEGER REFERENCES gone(id));
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
       INSERT INTO customers SELECT i, printf('customer %03d', (i * 7) % 300) FROM n;
     INSERT INTO products VALUES ('A-1', 1, 'Widget'), ('A-1', 2, 'Widget XL'), ('B-7', 1, 'Gadget');
     INSERT INTO orders VALUES (10, 42, '2026-01-02'), (11, 7, '2026-01-03'), (12, NULL, '2026-01-04');
     INSERT INTO order_items VALUES (10, 'A-1', 2, 3), (11, 'B-7', 1, 1);
     INSERT INTO audit VALUES (1, 5);`,
  );
  server = await Server.start(serverBinary, dataDir);
  id = await server.openFile(db);
  ({ browser, page } = await openBrowserPage({
    contextOptions: { acceptDownloads: true },
    // What the page put on the clipboard when it was asked to copy.
    initScripts: [
      () => document.addEventListener('copy', (event) => (window.__copied = event.clipboardData.getData('text/plain'))),
    ],
  }));
});

after(() => closeAll({ browser, server, dir }));

const conn = (query = '') => `${server.address}/c/${encodeURIComponent(id)}${query}`;
const gridRows = () =>
  page.$$eval('.panel table.grid tbody tr:not(.empty)', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
const waitRows = (rows) =>
  page.waitForFunction(
    (want) => JSON.stringify([...document.querySelectorAll('.panel table.grid tbody tr:not(.empty)')].map((tr) => [...tr.cells].map((td) => td.textContent))) === want,
    JSON.stringify(rows),
    WAIT,
  );
// The address shown, with its query decoded (filters arrive as COL%7EOP%7EVALUE).
const decodedUrl = (pattern) => (url) => pattern.test(decodeURIComponent(url.pathname + url.search));
const shot = (name) => keepScreenshot(page, `ui-${name}`);

test('a foreign-key cell leads to the row it refers to, a composite key too; NULL and dangling keys lead nowhere', async () => {
  await page.goto(conn('?object=orders'));
  await waitRows([['10', '42', '2026-01-02'], ['11', '7', '2026-01-03'], ['12', 'NULL', '2026-01-04']]);
  assert.equal(await page.locator('.panel tbody tr').nth(2).locator('a.key-link').count(), 0, 'a NULL key refers to nothing');
  await page.locator('.panel tbody tr').first().locator('a.key-link').click();
  await page.waitForURL(decodedUrl(/object=customers&filter=id~eq~42$/), WAIT);
  await waitRows([['42', 'customer 294']]);

  await page.goto(conn('?object=order_items'));
  await waitRows([['10', 'A-1', '2', '3'], ['11', 'B-7', '1', '1']]);
  // From the keyboard: Ctrl+Enter on a cell of the composite key.
  await page.locator('.panel tbody tr').first().locator('td').nth(2).click();
  await page.keyboard.press('Control+Enter');
  await page.waitForURL(decodedUrl(/object=products&filter=sku~eq~A-1&filter=variant~eq~2$/), WAIT);
  await waitRows([['A-1', '2', 'Widget XL']]);

  await page.goto(conn('?object=audit'));
  await waitRows([['1', '5']]);
  assert.equal(await page.locator('.panel a.key-link').count(), 0, 'a key to a missing table is no link');
});

test('the schema lists keys out and in, and the relations view draws every table and key', async () => {
  await page.goto(conn('?object=orders&view=schema'));
  const out = page.locator('.keys-out li');
  await out.first().waitFor(WAIT);
  assert.deepEqual(await out.allTextContents(), ['orders(customer_id) → customers(id)']);
  assert.deepEqual(await page.locator('.keys-in li').allTextContents(), ['order_items(order_id) → orders(id)']);
  await page.goto(conn('?object=audit&view=schema'));
  await page.locator('.keys-out li', { hasText: 'no such parent' }).waitFor(WAIT);
  assert.equal(await page.locator('.keys-out li a').count(), 0, 'a missing parent table is no link');

  await page.goto(conn());
  await page.locator('.sidebar .side-relations').click();
  await page.waitForURL(/view=relations/, WAIT);
  await page.locator('svg.relations-svg').waitFor(WAIT);
  const tables = await page.$$eval('svg .rel-table', (els) => els.map((e) => e.getAttribute('data-table')).sort());
  assert.deepEqual(tables, ['audit', 'customers', 'order_items', 'orders', 'products']);
  const edges = await page.$$eval('svg .rel-edge title', (els) => els.map((e) => e.textContent).sort());
  assert.deepEqual(edges, [
    'order_items(order_id) → orders(id)',
    'order_items(sku, variant) → products(sku, variant)',
    'orders(customer_id) → customers(id)',
  ]);
  assert.equal(await page.locator('.relations .toolbar .muted').textContent(), '5 tables · 3 foreign keys · 1 to a missing table');
  await shot('relations');
  await page.locator('svg .rel-table[data-table=products]').click();
  await page.waitForURL(/object=products$/, WAIT);
  await waitRows([['A-1', '1', 'Widget'], ['A-1', '2', 'Widget XL'], ['B-7', '1', 'Gadget']]);
});

test('console tabs and their SQL come back after a reload and after a restart of the server', async () => {
  await page.goto(conn('?object=orders'));
  await page.locator('.panel tbody tr').first().waitFor(WAIT);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('plovex:new-tab')));
  const editor = page.locator('.console textarea');
  await editor.waitFor(WAIT);
  const saved = () => page.waitForResponse((r) => r.url().endsWith('/console/tabs') && r.request().method() === 'PUT' && r.ok(), WAIT);
  let kept = saved();
  await editor.fill('SELECT name FROM customers WHERE id = 7;');
  await kept;
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('plovex:new-tab')));
  await page.waitForURL(/tab=console-2/, WAIT);
  kept = saved();
  await page.locator('.console textarea').fill('-- not run yet\nSELECT 2;');
  await kept;

  // A reload of the data tab keeps the console tabs in the tab bar.
  await page.goto(conn('?object=orders'));
  await page.waitForFunction(() => document.querySelectorAll('.console-tab').length === 2, null, WAIT);
  await page.locator('.console-tab a', { hasText: 'Console 2' }).click();
  await page.waitForFunction(() => document.querySelector('.console textarea')?.value === '-- not run yet\nSELECT 2;', null, WAIT);

  await server.stop();
  server = await Server.start(serverBinary, dataDir);
  await page.goto(conn('?tab=console'));
  await page.waitForFunction(() => document.querySelector('.console textarea')?.value === 'SELECT name FROM customers WHERE id = 7;', null, WAIT);
  assert.equal(await page.locator('.console-tab').count(), 2);

  // Closing a tab is kept too.
  kept = saved();
  await page.locator('.console-tab .tab-close[aria-label="Close Console 2"]').click();
  await kept;
  await page.reload();
  await page.locator('.console textarea').waitFor(WAIT);
  assert.equal(await page.locator('.console-tab').count(), 1);
});

test('a run shows its elapsed time and clears the last result; the history finds it; a saved query comes back', async () => {
  await page.goto(conn('?tab=console'));
  const editor = page.locator('.console textarea');
  await editor.fill('SELECT id, name FROM customers WHERE id <= 3');
  await page.keyboard.press('Control+Enter');
  await page.locator('.console-results table.grid').waitFor(WAIT);

  await editor.fill('WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n');
  await page.keyboard.press('Control+Enter');
  await page.waitForFunction(() => /^Running… \d+\.\d s$/.test(document.querySelector('.console-status')?.textContent), null, WAIT);
  assert.equal(await page.locator('.console-results table.grid').count(), 0, 'the previous result is gone while a query runs');
  await page.waitForFunction(() => /^Running… [1-9]\d*\.\d s$/.test(document.querySelector('.console-status')?.textContent), null, WAIT);
  const cancel = page.getByRole('button', { name: 'Cancel' });
  while (!(await page.locator('.console-results .cancelled').isVisible())) {
    if (await cancel.isEnabled()) await cancel.click({ timeout: 1000 }).catch(() => {});
  }

  await page.locator('.console > .toolbar button', { hasText: 'History' }).click();
  const entries = page.locator('.history-list .drawer-item');
  await entries.first().waitFor(WAIT);
  assert.match(await entries.first().textContent(), /WITH RECURSIVE.*query cancelled/);
  await page.fill('.console-drawer input[type=search]', 'customers where');
  await page.waitForFunction(() => {
    const items = [...document.querySelectorAll('.history-list .drawer-item')];
    return items.length === 1 && items[0].textContent.includes('3 rows');
  }, null, WAIT);
  await entries.first().click();
  assert.equal(await editor.inputValue(), 'SELECT id, name FROM customers WHERE id <= 3');

  await page.locator('.console > .toolbar button', { hasText: 'Saved' }).click();
  await page.fill('.save-form input', 'first three');
  await page.click('.save-form button[type=submit]');
  await page.locator('.saved-list .item-name', { hasText: 'first three' }).waitFor(WAIT);
  await editor.fill('');
  await page.reload();
  await page.locator('.console > .toolbar button', { hasText: 'Saved' }).click();
  await page.locator('.saved-list .drawer-item', { hasText: 'first three' }).click();
  assert.equal(await editor.inputValue(), 'SELECT id, name FROM customers WHERE id <= 3');
  await shot('console-saved');
});

test('console tabs the server could not keep are not shown as kept, and a run left out of the history says so', async () => {
  await page.goto(conn('?tab=console'));
  const editor = page.locator('.console textarea');
  await editor.waitFor(WAIT);
  const full = 'the disk is full; free some space and try again';
  await page.route('**/console/tabs', (route) => route.fulfill({ status: 507, json: { error: full } }));
  await editor.fill('SELECT 1 -- not kept');
  const note = page.locator('.console .keep-error');
  await note.waitFor(WAIT);
  assert.equal(await note.textContent(), `The console tabs are not saved: ${full}`);
  await page.unroute('**/console/tabs');
  const kept = page.waitForResponse((r) => r.url().endsWith('/console/tabs') && r.ok(), WAIT);
  await editor.fill('SELECT 1 -- kept');
  await kept;
  await note.waitFor({ state: 'hidden', ...WAIT });

  const lost = `this run is not in the history: ${full}`;
  await page.route('**/query', async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, json: { ...(await response.json()), historyError: lost } });
  });
  await editor.press('Control+Enter');
  await page.locator('.console-results table.grid').waitFor(WAIT);
  assert.equal(await page.locator('.console-results .history-error').textContent(), lost);
  await page.unroute('**/query');
});

test('the start page says that a list of recent databases it could not read was set aside', async () => {
  const otherData = path.join(dir, 'other-data');
  mkdirSync(otherData);
  writeFileSync(path.join(otherData, 'connections.json'), '{"connections":[{"id":"x","path":"/x.db"},]}');
  const other = await Server.start(serverBinary, otherData);
  try {
    await page.goto(`${other.address}/`);
    const notice = page.locator('.home-notices .notice');
    await notice.waitFor(WAIT);
    assert.match(await notice.textContent(), /^The list of recent databases could not be read \(.*\)\. It was kept as .*connections\.json\.unreadable-\d{8}-\d{6} and a new list was started\.$/);
    assert.match(other.output, /connections\.json\.unreadable-/);
  } finally {
    await other.stop();
  }
});

test('"only the first N rows are shown" fetches more, read-only', async () => {
  await page.goto(conn('?tab=console'));
  await page.locator('.console textarea').fill('WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) SELECT i FROM n');
  await page.keyboard.press('Control+Enter');
  const more = page.locator('.console-results .fetch-more');
  await more.waitFor(WAIT);
  assert.match(await page.textContent('.console-results .truncated'), /only the first 1,000 rows are shown/);
  await more.click();
  await page.waitForFunction(() => document.querySelectorAll('.console-results tbody tr').length === 1500, null, WAIT);
  assert.equal(await page.locator('.console-results .truncated').count(), 0);
});

async function download(link) {
  const [file] = await Promise.all([page.waitForEvent('download', WAIT), link.click()]);
  return readFileSync(await file.path(), 'utf8');
}

test('exports hold what is shown: the grid with its filters and sort, a console result run again', async () => {
  await page.goto(conn('?object=customers&sort=name&dir=desc&filter=id~le~20&filter=id~ge~5'));
  await page.locator('.panel table.grid tbody tr').first().waitFor(WAIT);
  const csv = await download(page.locator('.object-toolbar .export a', { hasText: 'CSV' }));
  const expected = sqlite(db, ".mode csv\n.headers on\nSELECT id, name FROM customers WHERE id BETWEEN 5 AND 20 ORDER BY name DESC, id DESC;")
    .replace(/\r\n/g, '\n')
    .replace(/"/g, ''); // sqlite3 quotes fields with spaces; these need no quotes

  assert.equal(csv, expected);
  assert.equal(csv.split('\n').length - 2, (await gridRows()).length, 'as many rows as the grid shows');

  await page.goto(conn('?tab=console'));
  await page.locator('.console textarea').fill("SELECT id, name, 'a,\"b' AS odd FROM customers WHERE id IN (1, 2)");
  await page.keyboard.press('Control+Enter');
  const json = await download(page.locator('.console-results .result-head .export a', { hasText: 'JSON' }));
  assert.deepEqual(JSON.parse(json), [
    { id: 1, name: 'customer 007', odd: 'a,"b' },
    { id: 2, name: 'customer 014', odd: 'a,"b' },
  ]);
});

test('the keyboard moves through the grid and Ctrl+C copies the selected cells as TSV', async () => {
  await page.goto(conn('?object=customers'));
  await page.locator('.panel tbody tr').first().waitFor(WAIT);
  const active = () => page.evaluate(() => {
    const td = document.activeElement;
    return td?.tagName === 'TD' ? [td.parentElement.sectionRowIndex, td.cellIndex, td.textContent] : null;
  });
  await page.locator('.panel tbody td').first().focus();
  assert.deepEqual(await active(), [0, 0, '1']);
  const steps = [
    ['ArrowRight', [0, 1, 'customer 007']],
    ['ArrowDown', [1, 1, 'customer 014']],
    ['ArrowRight', [1, 1, 'customer 014']], // stays at the last column
    ['Home', [1, 0, '2']],
    ['PageDown', null],
    ['Control+End', [99, 1, 'customer 100']],
    ['Control+Home', [0, 0, '1']],
    ['ArrowUp', [0, 0, '1']],
  ];
  for (const [key, want] of steps) {
    await page.keyboard.press(key);
    const got = await active();
    if (want) assert.deepEqual(got, want, key);
    else assert.ok(got[0] > 5 && got[0] < 99 && got[1] === 0, `${key} moves by a screenful: ${got}`);
  }
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Shift+ArrowRight');
  await page.keyboard.press('Shift+ArrowDown');
  assert.equal(await page.locator('.panel td.selected').count(), 4);
  await page.keyboard.press('Control+C');
  await page.waitForFunction(() => window.__copied !== undefined, null, WAIT);
  assert.equal(await page.evaluate(() => window.__copied), '2\tcustomer 014\n3\tcustomer 021');
  const ring = await page.evaluate(() => getComputedStyle(document.activeElement).boxShadow);
  assert.notEqual(ring, 'none', 'the focused cell shows a ring');
  await shot('keyboard');
});

test('the page follows a dark colour scheme', async () => {
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.goto(conn('?object=orders'));
  await page.locator('.panel tbody tr').first().waitFor(WAIT);
  assert.equal(await background(), 'rgb(247, 247, 248)');
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await background(), 'rgb(23, 24, 27)');
  await shot('dark');
  await page.emulateMedia({ colorScheme: 'light' });
});
