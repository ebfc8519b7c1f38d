// What the data pages say about the file itself, in Chromium against the real plovex-server:
// foreign keys (on by default, cascades and refusals, undo of what a cascade removed, the switch
// per file), REAL values shown as sqlite3 shows them and edited exactly, a file another program
// holds locked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { startWithFile, closeAll, keepScreenshot, sqlite, until, WAIT, storedIn, waitUntilStored } from './harness.mjs';

const WINDOW = { PLOVEX_WINDOW_SESSION: 'ui-data-window' };

let dir;
let server;
let browser;
let page;
let db;
let id;

before(async () => {
  ({ dir, db, server, id, browser, page } = await startWithFile({
    file: 'shop.db',
    sql: `CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT);
     CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), note TEXT);
     CREATE TABLE order_items(order_id INTEGER REFERENCES orders(id) ON DELETE CASCADE, sku TEXT, qty REAL);
     INSERT INTO customers VALUES (1, 'Ann'), (2, 'Bo');
     INSERT INTO orders VALUES (4, 1, 'four'), (5, 1, 'five'), (6, 2, 'six');
     INSERT INTO order_items VALUES (4, 'a', 1.0), (4, 'b', 2.5), (5, 'a', 3.0), (6, 'b', 4.0);
     CREATE TABLE vals(id INTEGER PRIMARY KEY, v);
     INSERT INTO vals(v) VALUES (0.0), (1.0), (1e20), (1e-7), (0.1 + 0.2), (9e999), (7);`,
    env: WINDOW,
    pageOptions: {
      // What the page put on the clipboard when it was asked to copy.
      initScripts: [() => document.addEventListener('copy', (event) => (window.__copied = event.clipboardData.getData('text/plain')))],
    },
  }));
});

after(() => closeAll({ browser, server, dir }));

const stored = (sql) => storedIn(db)(sql);
const waitStored = (sql, expected) => waitUntilStored(stored, sql, expected);
const cellOf = (row, column) => page.locator(`.panel table.grid tbody tr:nth-child(${row}) td.cell:nth-child(${column})`);
const status = () => page.locator('.edit-bar .edit-status');

async function open(object) {
  await page.goto(`${server.address}/c/${encodeURIComponent(id)}?object=${object}`);
  await page.locator('.edit-bar button', { hasText: '+ Row' }).waitFor(WAIT);
}

test('a delete cascades as the schema says, the page says foreign keys are on, and Undo puts back what the cascade removed', async () => {
  await open('orders');
  const fk = page.locator('.topbar .fk-switch');
  assert.equal(await fk.textContent(), 'Foreign keys on');
  await cellOf(1, 3).click();
  await cellOf(2, 3).click({ modifiers: ['Shift'] });
  await page.locator('.edit-bar button', { hasText: 'Delete 2 rows' }).click();
  const confirm = page.locator('dialog.modal');
  assert.match(await confirm.textContent(), /order_items \(deleted too\)/);
  await confirm.getByRole('button', { name: 'Delete 2 rows' }).click();
  await status().filter({ hasText: 'Deleted 2 rows, and by foreign keys 3 rows of order_items.' }).waitFor(WAIT);
  await keepScreenshot(page, 'ui-data-cascade');
  assert.equal(stored('SELECT group_concat(order_id) FROM order_items'), '6');
  assert.equal(stored('PRAGMA foreign_key_check'), '', 'no orphans');

  await page.locator('.edit-bar button', { hasText: 'Undo' }).click();
  await status().filter({ hasText: /^Undid the delete of 2 rows \(and 3 rows of order_items\)\.$/ }).waitFor(WAIT);
  assert.equal(stored("SELECT group_concat(order_id || sku || typeof(qty), ' ') FROM (SELECT * FROM order_items ORDER BY rowid)"), '4areal 4breal 5areal 6breal', 'the rows come back with their own rowids');
  assert.equal(stored('SELECT count(*) FROM orders'), '3');

  // A delete the keys refuse says which key and which rows hold it, and deletes nothing.
  await open('customers');
  await cellOf(1, 2).click();
  await page.keyboard.press('Delete');
  await page.locator('dialog.modal').getByRole('button', { name: 'Delete 1 row' }).click();
  await status().filter({ hasText: /FOREIGN KEY constraint failed: orders\(customer_id\) refers to customers\(id\).*\(id 4, 5\)/ }).waitFor(WAIT);
  await keepScreenshot(page, 'ui-data-refused');
  assert.equal(stored('SELECT count(*) FROM customers'), '2');
});

test('foreign keys can be turned off for the file, and that is kept', async () => {
  await open('orders');
  await page.locator('.topbar .fk-switch').click();
  const confirm = page.locator('dialog.modal');
  assert.match(await confirm.textContent(), /Turn foreign keys off\?/);
  await confirm.getByRole('button', { name: 'Turn off' }).click();
  await page.locator('.topbar .fk-switch', { hasText: 'Foreign keys off' }).waitFor(WAIT);
  await page.reload();
  await page.locator('.topbar .fk-switch', { hasText: 'Foreign keys off' }).waitFor(WAIT);
  await keepScreenshot(page, 'ui-data-fk-off');
  await cellOf(3, 3).click();
  await page.keyboard.press('Delete');
  await page.locator('dialog.modal').getByRole('button', { name: 'Delete 1 row' }).click();
  await status().filter({ hasText: /^Deleted 1 row\.$/ }).waitFor(WAIT);
  assert.equal(stored('SELECT count(*) FROM order_items WHERE order_id = 6'), '1', 'nothing cascades while they are off');
  await page.locator('.topbar .fk-switch').click();
  await page.locator('.topbar .fk-switch', { hasText: 'Foreign keys on' }).waitFor(WAIT);
});

test('REALs show as sqlite3 shows them, in the grid and the console, and an edit keeps them REAL', async () => {
  const shell = stored('SELECT v FROM vals ORDER BY id').split('\n');
  assert.deepEqual(shell, ['0.0', '1.0', '1.0e+20', '1.0e-07', '0.3', 'Inf', '7']);
  await open('vals');
  const column = await page.$$eval('.panel table.grid tbody tr td.cell:nth-child(2)', (tds) => tds.map((td) => td.textContent));
  assert.deepEqual(column, shell);
  await keepScreenshot(page, 'ui-data-reals');
  // Copied, a REAL keeps its exact value and its ".0".
  await cellOf(1, 2).click();
  await cellOf(5, 2).click({ modifiers: ['Shift'] });
  await page.evaluate(() => delete window.__copied);
  await page.keyboard.press('Control+c');
  await page.waitForFunction(() => window.__copied !== undefined, null, WAIT);
  assert.equal(await page.evaluate(() => window.__copied), '0.0\n1.0\n1.0e+20\n1.0e-07\n0.30000000000000004');

  // The editor starts on the exact value; a whole number typed there stays a REAL.
  await cellOf(5, 2).dblclick();
  const input = page.locator('td.editing .cell-input');
  assert.equal(await input.inputValue(), '0.30000000000000004');
  await input.press('Escape');
  await cellOf(2, 2).dblclick();
  assert.equal(await input.inputValue(), '1.0');
  await input.fill('2');
  await input.press('Enter');
  await page.waitForFunction(() => document.querySelector('.panel tbody tr:nth-child(2) td.cell:nth-child(2)')?.textContent === '2.0', null, WAIT);
  assert.equal(stored('SELECT typeof(v) || quote(v) FROM vals WHERE id = 2'), 'real2.0');
  await page.locator('.edit-bar button', { hasText: 'Undo' }).click();
  await waitStored('SELECT typeof(v) || quote(v) FROM vals WHERE id = 2', 'real1.0');

  await page.goto(`${server.address}/c/${encodeURIComponent(id)}?tab=console`);
  const editor = page.locator('.console textarea');
  await editor.waitFor(WAIT);
  await editor.fill('SELECT 1.0 AS a, 0.0 AS b, 2 AS c, 123456789012345678.0 AS d');
  await page.keyboard.press('Control+Enter');
  const row = page.locator('.console-results table.grid tbody tr').first();
  await row.waitFor(WAIT);
  assert.deepEqual(await row.locator('td.cell').allTextContents(), ['1.0', '0.0', '2', '1.23456789012346e+17']);
});

test('a database another program holds locked says so in the main panel, offers Retry and nothing to create', async () => {
  const locked = path.join(dir, 'locked.db');
  sqlite(locked, 'CREATE TABLE kept(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO kept VALUES (1, \'one\');');
  const lockedId = await server.openFile(locked);
  // sqlite3 holds an exclusive lock until it is told to commit.
  const holder = spawn('sqlite3', ['-batch', locked], { stdio: ['pipe', 'pipe', 'inherit'] });
  let said = '';
  holder.stdout.on('data', (chunk) => (said += chunk));
  holder.stdin.write("BEGIN EXCLUSIVE; SELECT 'held';\n");
  try {
    await until(() => said.includes('held'), { what: 'sqlite3 to hold the lock' });
    await page.goto(`${server.address}/c/${encodeURIComponent(lockedId)}`);
    const panel = page.locator('.panel .unreadable');
    await panel.waitFor(WAIT);
    assert.equal(await panel.locator('h2').textContent(), 'locked.db is locked by another program');
    assert.match(await panel.textContent(), new RegExp(`another program is using the database: sqlite3 \\(pid ${holder.pid}\\)`));
    assert.equal(await page.locator('.panel').getByRole('button', { name: /New table|Import CSV|New console/ }).count(), 0, 'nothing to create in a file that cannot be read');
    assert.equal(await page.locator('.panel', { hasText: 'Nothing to show yet' }).count(), 0);
    await keepScreenshot(page, 'ui-data-locked');
    holder.stdin.write('COMMIT;\n');
    await page.locator('.panel').getByRole('button', { name: 'Retry' }).click();
    await page.locator('.panel table.grid tbody td', { hasText: 'one' }).waitFor(WAIT);
  } finally {
    holder.stdin.end();
    await new Promise((resolve) => (holder.exitCode !== null ? resolve() : holder.on('exit', resolve)));
  }
});

test('New database… on the start page makes an empty SQLite file beside the last one opened and opens it, never over a file', async () => {
  await page.goto(`${server.address}/`);
  await page.getByRole('button', { name: 'New database…' }).click();
  const dialog = page.locator('dialog.new-db-modal');
  const input = dialog.getByLabel('Path of the new database file');
  // Offered beside the file opened last (locked.db, in the test's folder), a name that is free.
  assert.equal(await input.inputValue(), path.join(dir, 'untitled.db'));
  await input.fill(path.join(dir, 'locked.db'));
  await dialog.getByRole('button', { name: 'Create' }).click();
  await page.locator('dialog.new-db-modal .inline-error', { hasText: `exists already (it is never overwritten): ${path.join(dir, 'locked.db')}` }).waitFor(WAIT);
  await keepScreenshot(page, 'ui-data-new-db-exists');
  const fresh = path.join(dir, 'fresh.db');
  await page.locator('dialog.new-db-modal').getByLabel('Path of the new database file').fill(fresh);
  await page.locator('dialog.new-db-modal').getByRole('button', { name: 'Create' }).click();
  await page.waitForURL(/\/c\//, WAIT);
  await page.locator('.panel .empty-state h2', { hasText: 'Nothing to show yet' }).waitFor(WAIT);
  assert.equal(await page.locator('.topbar .conn-title').textContent(), 'fresh.db');
  assert.equal(sqlite(fresh, 'SELECT count(*) FROM sqlite_schema;').trim(), '0');
  assert.equal(sqlite(path.join(dir, 'locked.db'), 'SELECT name FROM kept;').trim(), 'one', 'the file that was there is untouched');
  await keepScreenshot(page, 'ui-data-new-db');
  // The sidebar offers it too.
  await page.locator('.sidebar').getByRole('button', { name: 'New database…' }).click();
  assert.equal(await page.locator('dialog.new-db-modal').getByLabel('Path of the new database file').inputValue(), path.join(dir, 'untitled.db'));
  await page.locator('dialog.new-db-modal').getByRole('button', { name: 'Cancel' }).click();
});
