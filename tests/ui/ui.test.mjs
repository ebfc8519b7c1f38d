// The web UI in Chromium against the real plovex-server: opening, paging, sorting, the SQL
// console, the window events the desktop host dispatches, the title, and the host message
// the page posts when the server is gone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Server, openBrowserPage, closeAll, keepScreenshot, sqlite, makeTempDir, WAIT } from './harness.mjs';

const serverBinary = process.env.PLOVEX_SERVER;

let dir;
let server;
let browser;
let page;
let db;
let id;

// 250 users whose names sort in another order than their ids.
const USERS = 250;

before(async () => {
  assert.ok(serverBinary, 'PLOVEX_SERVER names the plovex-server to test');
  dir = makeTempDir();
  db = path.join(dir, 'shop.db');
  sqlite(
    db,
    `CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT, photo BLOB);
     CREATE INDEX users_name ON users(name);
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${USERS})
     INSERT INTO users(id, name, email, photo)
       SELECT i, printf('user %03d', (i * 37) % ${USERS}), CASE WHEN i % 10 = 0 THEN NULL ELSE 'u' || i || '@example.com' END,
              CASE WHEN i = 1 THEN x'89504e470d0a1a0a' ELSE NULL END FROM n;
     CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);
     INSERT INTO notes VALUES (1, '<b>bold</b> ' || replace(hex(zeroblob(600000)), '0', 'x')), (2, 'short note');
     CREATE VIEW named AS SELECT id, name FROM users WHERE email IS NOT NULL;`,
  );
  server = await Server.start(serverBinary, path.join(dir, 'data'));
  ({ browser, page } = await openBrowserPage());
});

after(() => closeAll({ browser, server, dir }));

const firstColumn = () => page.$$eval('.panel table.grid tbody tr:not(.empty) td:first-child', (tds) => tds.map((td) => td.textContent));
const firstId = async () => (await firstColumn())[0];
const waitFirstId = (value) =>
  page.waitForFunction((v) => document.querySelector('.panel table.grid tbody tr td')?.textContent === v, value, WAIT);

test('the start page opens a database by its path and reports a bad path inline', async () => {
  await page.goto(server.address + '/');
  assert.equal(await page.title(), 'Plovex');

  await page.fill('#open-path', path.join(dir, 'missing.db'));
  await page.press('#open-path', 'Enter');
  const error = page.locator('.open-form + .inline-error');
  await error.waitFor({ state: 'visible', ...WAIT });
  assert.match(await error.textContent(), /no such file/i);

  await page.fill('#open-path', db);
  await page.click('button[type=submit]');
  await page.waitForURL(/\/c\/[^/?]+/, WAIT);
  id = decodeURIComponent(new URL(page.url()).pathname.split('/')[2]);
  assert.equal(id, await server.openFile(db), 'the page shows the connection the server gives for the file');
  await page.locator('.sidebar .side-item', { hasText: 'users' }).waitFor(WAIT);
  const names = await page.$$eval('.sidebar .side-name', (els) => els.map((e) => e.textContent));
  assert.deepEqual(names.sort(), ['named', 'notes', 'users']);
});

test('the start page offers the window\'s Open dialog and names Ctrl+O in the desktop window, and neither in a browser', async () => {
  await page.goto(server.address + '/');
  const browse = page.getByRole('button', { name: 'Browse…' });
  await browse.click();
  assert.deepEqual(await page.evaluate(() => window.__plovexPosts), ['openDatabaseDialog']);
  assert.match(await page.locator('.open-hint').textContent(), /Ctrl\+O \(File › Open Database File…\)/);
  await keepScreenshot(page, 'ui-start-page-browse');

  // A plain browser has no host to ask and no File menu.
  const plain = await browser.newContext();
  try {
    const bare = await plain.newPage();
    await bare.goto(server.address + '/');
    await bare.locator('#open-path').waitFor(WAIT);
    assert.equal(await bare.getByRole('button', { name: 'Browse…' }).count(), 0);
    assert.equal(await bare.locator('.open-hint').count(), 0);
  } finally {
    await plain.close();
  }
});

test('the sample database opens from the start page', async () => {
  await page.goto(server.address + '/');
  await page.getByRole('button', { name: 'Open sample database' }).click();
  await page.waitForURL(/\/c\/[^/?]+/, WAIT);
  await page.locator('.sidebar .side-item').first().waitFor(WAIT);
  await page.locator('.panel table.grid').waitFor(WAIT);
  assert.match(await page.title(), / — sample\.db$/);

  await page.goto(server.address + '/');
  await page.locator('.conn-list .conn-name', { hasText: 'shop.db' }).waitFor(WAIT);
  assert.deepEqual((await page.locator('.conn-list .conn-name').allTextContents()).sort(), ['sample.db', 'shop.db']);
});

test('rows page forward and back with keyset cursors, and deep links and history hold the page', async () => {
  await page.goto(`${server.address}/c/${encodeURIComponent(id)}?object=users`);
  await waitFirstId('1');
  assert.equal(await page.title(), 'users — shop.db');
  assert.equal((await firstColumn()).length, 100);

  const next = page.getByRole('button', { name: 'Next page' });
  const prev = page.getByRole('button', { name: 'Previous page' });
  assert.ok(await prev.isDisabled());
  await next.click();
  await waitFirstId('101');
  await next.click();
  await waitFirstId('201');
  assert.equal((await firstColumn()).length, USERS - 200);
  assert.ok(await next.isDisabled(), 'the last page has no next page');

  await prev.click();
  await waitFirstId('101');
  assert.deepEqual((await firstColumn()).slice(-1), ['200']);

  await page.goBack();
  await waitFirstId('201');
  const deepLink = page.url();
  await page.reload();
  await waitFirstId('201');
  assert.equal(page.url(), deepLink);
});

test('the toolbar and the sidebar show row counts, each table counted once rather than for every page', async () => {
  const counted = [];
  const onRequest = (request) => {
    const url = new URL(request.url());
    if (url.searchParams.get('count') === '1' || url.searchParams.get('counts') === '1') counted.push(url.pathname.split('/').pop());
  };
  page.on('request', onRequest);
  try {
    await page.goto(`${server.address}/c/${encodeURIComponent(id)}?object=users`);
    await waitFirstId('1');
    const total = page.locator('.page-info .total');
    // The rows do not wait for the count: the table's total arrives with the sidebar's counts.
    await page.locator('.page-info .total', { hasText: `${USERS} rows` }).waitFor(WAIT);
    const sideCount = (name) => page.locator('.sidebar .side-item', { hasText: name }).locator('.count');
    await sideCount('users').waitFor(WAIT);
    assert.equal(await sideCount('users').textContent(), String(USERS));
    assert.equal(await sideCount('notes').textContent(), '2');
    assert.equal(await sideCount('named').count(), 0, 'views are not counted');

    await page.getByRole('button', { name: 'Next page' }).click();
    await waitFirstId('101');
    assert.equal(await total.textContent(), `${USERS} rows`, 'later pages keep the first page\'s total');
    assert.deepEqual(counted, ['schema'], 'the table is counted once, with the others');

    // A filter is another set of rows, counted once when first shown; a view is counted by itself.
    await page.goto(`${server.address}/c/${encodeURIComponent(id)}?object=users&filter=id~le~7`);
    await waitFirstId('1');
    await page.locator('.page-info .total', { hasText: '7 rows' }).waitFor(WAIT);
    await page.goto(`${server.address}/c/${encodeURIComponent(id)}?object=named`);
    await page.locator('.page-info .total', { hasText: /^\d+ rows?$/ }).waitFor(WAIT);
    assert.deepEqual(counted.sort(), ['rows', 'rows', 'schema', 'schema', 'schema']);
  } finally {
    page.off('request', onRequest);
  }
});

test('a click on a column header sorts by it, a second click reverses', async () => {
  await page.goto(`${server.address}/c/${encodeURIComponent(id)}?object=users`);
  await waitFirstId('1');
  const sorted = (dir) => sqlite(db, `SELECT id FROM users ORDER BY name ${dir}, id LIMIT 3;`).trim().split('\n');

  await page.click('th a.sort:has-text("name")');
  await page.waitForURL(/sort=name&dir=asc/, WAIT);
  await waitFirstId(sorted('ASC')[0]);
  assert.deepEqual((await firstColumn()).slice(0, 3), sorted('ASC'));
  assert.equal(await page.getAttribute('th[aria-sort=ascending]', 'aria-sort'), 'ascending');

  await page.click('th a.sort:has-text("name")');
  await page.waitForURL(/sort=name&dir=desc/, WAIT);
  await waitFirstId(sorted('DESC')[0]);
  assert.deepEqual((await firstColumn()).slice(0, 3), sorted('DESC'));

  // Paging keeps the order.
  await page.getByRole('button', { name: 'Next page' }).click();
  const expected = sqlite(db, 'SELECT id FROM users ORDER BY name DESC, id LIMIT 1 OFFSET 100;').trim();
  await waitFirstId(expected);
});

test('cells show NULL, BLOBs and text cut short by the server apart from text', async () => {
  await page.goto(`${server.address}/c/${encodeURIComponent(id)}?object=users`);
  await waitFirstId('1');
  const blob = await page.textContent('.panel tbody tr:first-child td.blob');
  assert.match(blob, /^BLOB 8 B 89504e47/);
  const nulls = await page.$$eval('.panel tbody td.null', (tds) => tds.map((td) => td.textContent));
  assert.ok(nulls.length > 0 && nulls.every((t) => t === 'NULL'));

  // A 1.1 MB note arrives as its first 64 KiB; the cell says how long the whole value is and
  // keeps its markup as text.
  await page.goto(`${server.address}/c/${encodeURIComponent(id)}?object=notes`);
  await waitFirstId('1');
  const cut = page.locator('.panel tbody tr:first-child td.cut');
  assert.match(await cut.textContent(), /^<b>bold<\/b> x+… \(1\.1 MB in all\)$/);
  assert.equal(await cut.locator('b').count(), 0);
  assert.equal(await page.textContent('.panel tbody tr:nth-child(2) td:nth-child(2)'), 'short note');
});

test('plovex:new-tab opens a console; Ctrl+Enter runs it; bad SQL shows an inline error', async () => {
  await page.goto(`${server.address}/c/${encodeURIComponent(id)}?object=users`);
  await waitFirstId('1');
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('plovex:new-tab')));
  const editor = page.locator('.console textarea');
  await editor.waitFor(WAIT);
  await page.waitForURL(/tab=console/, WAIT);
  assert.equal(await page.title(), 'Console — shop.db');
  assert.ok(await editor.evaluate((el) => el === document.activeElement), 'the new console has the focus');

  await editor.fill("SELECT count(*) AS n, '<b>bold</b>' AS markup, NULL AS absent FROM users");
  await page.keyboard.press('Control+Enter');
  const result = page.locator('.console-results table.grid');
  await result.waitFor(WAIT);
  assert.deepEqual(await result.locator('thead th').allTextContents(), ['#', 'n', 'markup', 'absent']);
  assert.equal(await result.locator('tbody td.num').nth(0).textContent(), String(USERS));
  assert.equal(await result.locator('tbody td').nth(2).textContent(), '<b>bold</b>');
  assert.equal(await result.locator('tbody b').count(), 0, 'text from the database is never markup');
  assert.equal(await result.locator('tbody td.null').textContent(), 'NULL');

  await page.reload();
  await editor.waitFor(WAIT);
  assert.match(await editor.inputValue(), /^SELECT count\(\*\) AS n/, 'the address keeps the SQL that ran');

  await editor.fill('SELECT * FROM no_such_table');
  await page.keyboard.press('Control+Enter');
  const error = page.locator('.console-results .sql-error');
  await error.waitFor(WAIT);
  assert.match(await error.textContent(), /no such table: no_such_table/);
});

test('the console reports a truncated result and several statements', async () => {
  await page.goto(`${server.address}/c/${encodeURIComponent(id)}?tab=console`);
  const editor = page.locator('.console textarea');
  await editor.waitFor(WAIT);
  await editor.fill(
    'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) SELECT i FROM n;\n' +
      "INSERT INTO notes(body) VALUES ('one'), ('two');",
  );
  await page.getByRole('button', { name: 'Run' }).click();
  await page.locator('.console-results .result').nth(1).waitFor(WAIT);
  assert.match(await page.textContent('.console-results .truncated'), /truncated/i);
  assert.match(await page.locator('.console-results .result').nth(1).textContent(), /2 rows changed/);
  // Rows written from the console are counted again in the sidebar.
  await page.locator('.sidebar .side-item', { hasText: 'notes' }).locator('.count', { hasText: /^4$/ }).waitFor(WAIT);
});

test('Cancel stops a running query and the console says it was cancelled, after what ran before it', async () => {
  await page.goto(`${server.address}/c/${encodeURIComponent(id)}?tab=console`);
  const editor = page.locator('.console textarea');
  await editor.fill("SELECT 'first' AS before_cancel;\nWITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  const started = Date.now();
  await page.keyboard.press('Control+Enter');
  const cancel = page.getByRole('button', { name: 'Cancel' });
  const notice = page.locator('.console-results .cancelled');
  // The server may not know the query yet at the first click; the button comes back then.
  while (!(await notice.isVisible())) {
    assert.ok(Date.now() - started < 15000, 'the query ended within 15 s');
    if (await cancel.isEnabled()) await cancel.click({ timeout: 1000 }).catch(() => {});
  }
  assert.match(await notice.textContent(), /^Cancelled at statement 2: WITH RECURSIVE n\(i\).*\. Statement 1 ran before it; its result is above\.$/);
  assert.equal(await page.locator('.console-results .sql-error').count(), 0, 'a cancelled run is not shown as an error');
  assert.equal(await page.locator('.console-results .result td', { hasText: 'first' }).count(), 1, 'the statement before it keeps its result');
  assert.match(await page.textContent('.console .console-status'), /^Cancelled after 1 statement · \d+ ms$/);
  await keepScreenshot(page, 'console-cancelled');
  assert.ok(await cancel.isDisabled(), 'nothing left to cancel');
  assert.ok(await page.getByRole('button', { name: 'Run' }).isEnabled());
});

test('plovex:close-tab closes the console shown and is cancelled; with no console it is not', async () => {
  // Console tabs are kept per connection; this starts from none.
  const cleared = await fetch(`${server.address}/api/connections/${encodeURIComponent(id)}/console/tabs`, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ tabs: [] }),
  });
  assert.equal(cleared.status, 200);
  await page.goto(`${server.address}/c/${encodeURIComponent(id)}?object=users`);
  await waitFirstId('1');
  const closeTab = () => page.evaluate(() => !window.dispatchEvent(new CustomEvent('plovex:close-tab', { cancelable: true })));

  await page.evaluate(() => window.dispatchEvent(new CustomEvent('plovex:new-tab')));
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('plovex:new-tab')));
  await page.waitForFunction(() => document.querySelectorAll('.console-tab').length === 2, null, WAIT);
  assert.equal(await closeTab(), true);
  await page.waitForFunction(() => document.querySelectorAll('.console-tab').length === 1, null, WAIT);
  assert.equal(await closeTab(), true);
  await page.waitForFunction(() => document.querySelectorAll('.console-tab').length === 0, null, WAIT);
  await waitFirstId('1');
  assert.equal(await page.title(), 'users — shop.db');
  assert.equal(await closeTab(), false, 'with no console tab the host closes the window');
});

test('plovex:refresh shows rows written behind the page and leaves no periodic work', async () => {
  await page.goto(`${server.address}/c/${encodeURIComponent(id)}?object=users&sort=id&dir=desc`);
  await waitFirstId(String(USERS));
  sqlite(db, "INSERT INTO users(id, name) VALUES (1000, 'fresh');");
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('plovex:refresh')));
  await waitFirstId('1000');
  await page.waitForFunction((n) => document.querySelector('.page-info .total')?.textContent === `${n} rows`, USERS + 1, WAIT);
  await page.waitForFunction((n) => [...document.querySelectorAll('.sidebar .side-item')].some((a) => a.querySelector('.side-name')?.textContent === 'users' && a.querySelector('.count')?.textContent === String(n)), USERS + 1, WAIT);
  assert.deepEqual(await page.evaluate(() => window.__periodic), [], 'no repeating timers or animation frames');

  await keepScreenshot(page, 'ui-connection');
});

test('a request that finds the server gone posts ensureServer to the host', async () => {
  await page.goto(`${server.address}/c/${encodeURIComponent(id)}?object=users`);
  await waitFirstId('1');
  assert.deepEqual(await page.evaluate(() => window.__plovexPosts), []);
  await server.stop('SIGKILL');
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('plovex:refresh')));
  await page.waitForFunction(() => window.__plovexPosts.includes('ensureServer'), null, WAIT);
  await page.locator('#banner').waitFor({ state: 'visible', ...WAIT });
  assert.ok((await page.evaluate(() => window.__plovexPosts)).every((m) => m === 'ensureServer'));
});
