// Changing data in the web UI, in Chromium against the real plovex-server: cell edits (Enter,
// Escape, NULL, multi-line text, a conflict with another program), insert, duplicate, delete,
// undo, BLOBs, and the read-only cases. Each step is checked in the file itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { writeFileSync } from 'node:fs';
import { startWithFile, Server, closeAll, keepScreenshot, sqlite, until, WAIT, storedIn, waitUntilStored } from './harness.mjs';

const serverBinary = process.env.PLOVEX_SERVER;
// The app names its window session to every server it starts; the undo history lives that long.
const WINDOW = { PLOVEX_WINDOW_SESSION: 'ui-edit-window' };
const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201a5d0c8a40000000049454e44ae426082', 'hex');

let dir;
let server;
let browser;
let page;
let db;
let id;

before(async () => {
  ({ dir, db, server, id, browser, page } = await startWithFile({
    file: 'stock.db',
    sql: `CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER, note TEXT DEFAULT 'none', pic BLOB);
     INSERT INTO items VALUES (1, 'apple', 3, 'red', x'${PNG.toString('hex')}'), (2, 'pear', 5, NULL, NULL),
       (3, 'plum', 7, 'line one' || char(10) || 'line two', NULL), (4, 'fig', 9, NULL, NULL);
     CREATE VIEW cheap AS SELECT id, name FROM items WHERE qty < 6;`,
    env: WINDOW,
  }));
});

after(() => closeAll({ browser, server, dir }));

const stored = (sql) => storedIn(db)(sql);
const waitStored = (sql, expected) => waitUntilStored(stored, sql, expected);
const cellOf = (row, column) => page.locator(`.panel table.grid tbody tr:nth-child(${row}) td.cell:nth-child(${column})`);
const shot = (name) => keepScreenshot(page, `ui-edit-${name}`);

async function openItems() {
  await page.goto(`${server.address}/c/${encodeURIComponent(id)}?object=items`);
  await page.locator('.edit-bar button', { hasText: '+ Row' }).waitFor(WAIT);
}

test('a double-click edits a cell in place: Enter saves with the column\'s type, Escape cancels, Ctrl+Z undoes', async () => {
  await openItems();
  await cellOf(1, 3).dblclick();
  const input = page.locator('td.editing .cell-input');
  await input.waitFor(WAIT);
  await input.fill('12');
  await shot('cell');
  await input.press('Enter');
  await page.waitForFunction(() => document.querySelector('.panel tbody tr:nth-child(1) td.cell:nth-child(3)')?.textContent === '12', null, WAIT);
  assert.equal(stored("SELECT typeof(qty) || ' ' || qty FROM items WHERE id = 1"), 'integer 12');

  // Escape leaves the value as it was.
  await cellOf(1, 2).dblclick();
  await input.fill('changed');
  await input.press('Escape');
  assert.equal(await cellOf(1, 2).textContent(), 'apple');
  assert.equal(stored('SELECT name FROM items WHERE id = 1'), 'apple');

  // Enter on the selected cell opens the editor too; NULL is set explicitly.
  await cellOf(2, 4).click();
  await cellOf(2, 4).press('Enter');
  await input.fill('ripe');
  await input.press('Enter');
  await waitStored('SELECT note FROM items WHERE id = 2', 'ripe');
  await cellOf(2, 4).click();
  await page.keyboard.press('F2');
  await page.locator('td.editing .null-box').check();
  await page.locator('td.editing button', { hasText: 'Save' }).click();
  await waitStored("SELECT quote(note) FROM items WHERE id = 2", 'NULL');

  // Ctrl+Z in the grid writes the old values back, the last change first.
  const undone = (what) => page.locator('.edit-bar .edit-status', { hasText: `Undid the ${what}` }).waitFor(WAIT);
  await cellOf(2, 4).click();
  await page.keyboard.press('Control+z');
  await undone('edit of note');
  assert.equal(stored("SELECT quote(note) FROM items WHERE id = 2"), "'ripe'");
  await page.keyboard.press('Control+z');
  await page.waitForFunction(() => document.querySelector('.panel tbody tr:nth-child(2) td.cell:nth-child(4)')?.textContent === 'NULL', null, WAIT);
  assert.equal(stored("SELECT quote(note) FROM items WHERE id = 2"), 'NULL');
  await cellOf(1, 1).click();
  await page.keyboard.press('Control+z');
  await undone('edit of qty');
  assert.equal(stored('SELECT qty FROM items WHERE id = 1'), '3');
  assert.equal(await cellOf(1, 3).textContent(), '3');
});

test('text with line breaks edits in a multi-line editor', async () => {
  await openItems();
  await cellOf(3, 4).dblclick();
  const area = page.locator('td.editing textarea.cell-input');
  await area.waitFor(WAIT);
  assert.equal(await area.inputValue(), 'line one\nline two');
  await area.press('End');
  await area.press('Enter');
  await area.type('line three');
  await shot('multiline');
  await area.press('Control+Enter');
  await waitStored("SELECT replace(note, char(10), '|') FROM items WHERE id = 3", 'line one|line two|line three');
});

test('a value changed by another program meanwhile is shown, and the user chooses', async () => {
  await openItems();
  sqlite(db, "UPDATE items SET name = 'pear (theirs)' WHERE id = 2;");
  await cellOf(2, 2).dblclick();
  const input = page.locator('td.editing .cell-input');
  await input.fill('pear (mine)');
  await input.press('Enter');
  const dialog = page.locator('dialog.modal');
  await dialog.waitFor(WAIT);
  assert.match(await dialog.locator('.conflict-value.current').textContent(), /^pear \(theirs\)$/);
  assert.equal(await dialog.locator('.conflict-value.mine').textContent(), 'pear (mine)');
  await shot('conflict');
  await dialog.getByRole('button', { name: 'Keep theirs' }).click();
  await page.waitForFunction(() => document.querySelector('.panel tbody tr:nth-child(2) td.cell:nth-child(2)')?.textContent === 'pear (theirs)', null, WAIT);
  assert.equal(stored('SELECT name FROM items WHERE id = 2'), 'pear (theirs)');

  sqlite(db, "UPDATE items SET name = 'pear again' WHERE id = 2;");
  await cellOf(2, 2).dblclick();
  await input.fill('pear (mine)');
  await input.press('Enter');
  await dialog.getByRole('button', { name: 'Write mine' }).click();
  await waitStored('SELECT name FROM items WHERE id = 2', 'pear (mine)');
});

test('rows are inserted through a form, duplicated, deleted after a confirmation, and the delete undone', async () => {
  await openItems();
  await page.locator('.edit-bar button', { hasText: '+ Row' }).click();
  const form = page.locator('dialog.insert-modal');
  await form.waitFor(WAIT);
  assert.match(await form.locator('tr', { hasText: 'note' }).textContent(), /DEFAULT 'none'/);
  await form.getByLabel('name', { exact: true }).fill('kiwi');
  await form.getByLabel('qty', { exact: true }).fill('4');
  await shot('insert');
  await form.getByRole('button', { name: 'Insert' }).click();
  await waitStored("SELECT typeof(qty) || ' ' || qty || ' ' || note FROM items WHERE name = 'kiwi'", 'integer 4 none');

  await page.locator('.edit-bar .edit-status', { hasText: 'Row inserted' }).waitFor(WAIT);
  await cellOf(1, 2).click();
  await page.locator('.edit-bar button', { hasText: 'Duplicate' }).click();
  await waitStored("SELECT count(*) FROM items WHERE name = 'apple'", '2');

  await page.locator('.edit-bar .edit-status', { hasText: 'Row duplicated' }).waitFor(WAIT);
  const before = stored('SELECT count(*) FROM items');
  await cellOf(1, 2).click();
  await cellOf(2, 2).click({ modifiers: ['Shift'] });
  await page.locator('.edit-bar button', { hasText: 'Delete 2 rows' }).click();
  const confirm = page.locator('dialog.modal');
  assert.match(await confirm.textContent(), /Delete 2 rows from items\?/);
  await shot('delete');
  await confirm.getByRole('button', { name: 'Delete 2 rows' }).click();
  await waitStored('SELECT count(*) FROM items', String(Number(before) - 2));
  await page.locator('.edit-bar .edit-status', { hasText: 'Deleted 2 rows' }).waitFor(WAIT);
  await page.locator('.edit-bar button', { hasText: 'Undo' }).click();
  await waitStored('SELECT count(*) FROM items', before);
  assert.equal(stored("SELECT name FROM items WHERE id = 2"), 'pear (mine)', 'the rows come back with their own keys');
});

test('undoing an insert keeps the row when another program changed it meanwhile', async () => {
  await openItems();
  await page.locator('.edit-bar button', { hasText: '+ Row' }).click();
  const form = page.locator('dialog.insert-modal');
  await form.waitFor(WAIT);
  await form.getByLabel('name', { exact: true }).fill('quince');
  await form.getByRole('button', { name: 'Insert' }).click();
  await page.locator('.edit-bar .edit-status', { hasText: 'Row inserted' }).waitFor(WAIT);
  sqlite(db, "UPDATE items SET qty = 11 WHERE name = 'quince';");
  await page.locator('.edit-bar button', { hasText: 'Undo' }).click();
  await page.locator('.edit-bar .edit-status.inline-error', { hasText: 'Cannot undo the insert: another program changed the row since' }).waitFor(WAIT);
  assert.equal(stored("SELECT qty FROM items WHERE name = 'quince'"), '11');
  // Taken off the list: the change before it is next.
  await page.locator('.edit-bar button[title^="Undo "]:not([title^="Undo insert"])').waitFor(WAIT);
  sqlite(db, "DELETE FROM items WHERE name = 'quince';");
});

test('the arrows move the row selection: Delete removes the row they reached, and Ctrl+Z in the grid brings it back', async () => {
  await openItems();
  const before = stored('SELECT count(*) FROM items');
  const first = await cellOf(1, 1).textContent();
  const third = await cellOf(3, 1).textContent();
  await cellOf(1, 2).click();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.locator('.panel tbody tr.row-selected').count(), 1);
  assert.equal(await page.locator('.panel td.cell-current').count(), 1, 'one cell is marked current');
  await page.keyboard.press('Delete');
  const confirm = page.locator('dialog.modal');
  await confirm.waitFor(WAIT);
  await confirm.getByRole('button', { name: 'Delete 1 row' }).click();
  await waitStored('SELECT count(*) FROM items', String(Number(before) - 1));
  assert.equal(stored(`SELECT count(*) FROM items WHERE id = ${Number(third)}`), '0', 'the row the arrows reached is gone');
  assert.equal(stored(`SELECT count(*) FROM items WHERE id = ${Number(first)}`), '1', 'the clicked row stays');
  await page.locator('.edit-bar .edit-status', { hasText: 'Deleted' }).waitFor(WAIT);
  await cellOf(1, 2).click();
  await page.keyboard.press('Control+z');
  await waitStored('SELECT count(*) FROM items', before);
});

test('Edit › Select All of the window selects the rows of the grid with the focus; a field in it keeps its own', async () => {
  await openItems();
  // What the desktop window's Edit › Select All (Ctrl+A) asks first; true when the page took it.
  const selectAll = () => page.evaluate(() => !window.dispatchEvent(new CustomEvent('plovex:select-all', { cancelable: true })));
  await cellOf(1, 2).click();
  assert.equal(await selectAll(), true, 'the grid takes Select All');
  const rows = await page.locator('.panel table.grid tbody tr').count();
  assert.ok(rows > 1);
  assert.equal(await page.locator('.panel tbody tr.row-selected').count(), rows, 'every row is selected');
  assert.equal(await page.evaluate(() => getSelection().toString()), '', 'no text of the page is selected');
  await shot('select-all');
  await cellOf(2, 3).dblclick();
  await page.locator('.panel table.grid .cell-input').waitFor(WAIT);
  assert.equal(await selectAll(), false, 'the cell editor keeps the native Select All');
  await page.keyboard.press('Escape');
  await page.locator('.panel table.grid .cell-input').waitFor({ state: 'detached', ...WAIT });
  await page.getByLabel('Filter name', { exact: true }).focus();
  assert.equal(await selectAll(), false, 'so does a column\'s filter field');
});

test('a BLOB shows as an image and a hex dump, and is replaced from a file', async () => {
  await openItems();
  await cellOf(1, 5).dblclick();
  const dialog = page.locator('dialog.blob-modal');
  await dialog.waitFor(WAIT);
  await page.waitForFunction(() => document.querySelector('dialog.blob-modal img')?.naturalWidth === 1, null, WAIT);
  assert.match(await dialog.locator('.hex-dump').textContent(), /^00000000  89 50 4e 47/);
  await shot('blob');
  const file = path.join(dir, 'bytes.bin');
  writeFileSync(file, Buffer.from([1, 2, 3, 250]));
  assert.ok(await dialog.getByRole('button', { name: 'Replace', exact: true }).isDisabled(), 'Replace waits for a file');
  await dialog.locator('input[type=file]').setInputFiles(file);
  await dialog.getByRole('button', { name: 'Replace', exact: true }).click();
  await waitStored('SELECT hex(pic) FROM items WHERE id = 1', '010203FA');

  // A file past what a JSON edit may carry goes up as its bytes.
  const large = path.join(dir, 'large.bin');
  const bytes = Buffer.alloc(3 << 20, 7);
  bytes[0] = 0xab;
  writeFileSync(large, bytes);
  await page.locator('.edit-bar .edit-status', { hasText: 'Saved pic' }).waitFor(WAIT);
  await cellOf(1, 5).dblclick();
  await dialog.waitFor(WAIT);
  assert.match(await dialog.locator('.hex-dump').textContent(), /^00000000  01 02 03 fa/);
  await dialog.locator('input[type=file]').setInputFiles(large);
  await dialog.getByRole('button', { name: 'Replace', exact: true }).click();
  await waitStored("SELECT length(pic) || ' ' || hex(substr(pic, 1, 2)) FROM items WHERE id = 1", `${3 << 20} AB07`);
});

test('a CSV file is previewed and imported into a new table, and a bad one imports nothing and names its line', async () => {
  await openItems();
  const good = path.join(dir, 'prices.csv');
  writeFileSync(good, 'sku,price,label\n001,2.50,"big, red"\n002,3,plain\n');
  await page.locator('.edit-bar button', { hasText: 'Import CSV' }).click();
  const dialog = page.locator('dialog.import-modal');
  await dialog.waitFor(WAIT);
  await dialog.getByLabel('New table', { exact: false }).first().check();
  await dialog.locator('input[type=file]').setInputFiles(good);
  await dialog.locator('.import-preview table.grid tbody tr').nth(1).waitFor(WAIT);
  assert.deepEqual(await dialog.locator('.import-preview th select.col-type').evaluateAll((all) => all.map((e) => e.value)), ['TEXT', 'REAL', 'TEXT']);
  assert.equal(await dialog.getByLabel('New table name').inputValue(), 'prices');
  assert.equal(await dialog.locator('.import-preview tbody tr:first-child td:nth-child(3)').textContent(), 'big, red');
  await shot('import');
  await dialog.getByRole('button', { name: 'Import', exact: true }).click();
  await page.waitForURL(/object=prices/, WAIT);
  await page.locator('.edit-bar .edit-status', { hasText: 'Imported 2 rows into prices.' }).waitFor(WAIT);
  assert.equal(stored("SELECT sku || '|' || typeof(price) || '|' || label FROM prices ORDER BY sku"), '001|real|big, red\n002|real|plain');

  const bad = path.join(dir, 'bad.csv');
  writeFileSync(bad, 'sku,price,label\n003,1,ok\n004,2,"never closed\n');
  await page.locator('.edit-bar button', { hasText: 'Import CSV' }).click();
  await dialog.waitFor(WAIT);
  await dialog.locator('input[type=file]').setInputFiles(bad);
  await dialog.locator('.import-preview table.grid').waitFor(WAIT);
  await dialog.getByLabel('Add to').check();
  await dialog.getByRole('button', { name: 'Import', exact: true }).click();
  const error = dialog.locator('.import-status.inline-error', { hasText: 'Nothing was imported' });
  await error.waitFor(WAIT);
  assert.match(await error.textContent(), /line 3: a quoted field is not closed/);
  await shot('import-error');
  assert.equal(stored('SELECT count(*) FROM prices'), '2');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
});

test('Add to shows where each file column goes and writes nothing until told; a short line stops it unless padded; Undo removes exactly its rows', async () => {
  await openItems();
  const broken = path.join(dir, 'broken.csv');
  writeFileSync(broken, 'a,b,c\nx1,1,n1\nx2,2,n2\nx3,3,n3\nx4,4\n');
  await page.locator('.edit-bar button', { hasText: 'Import CSV' }).click();
  const dialog = page.locator('dialog.import-modal');
  await dialog.waitFor(WAIT);
  await dialog.locator('input[type=file]').setInputFiles(broken);
  await dialog.getByLabel('Add to').check();
  await dialog.getByLabel('Existing table').selectOption('items');
  const mapping = dialog.locator('.import-mapping', { hasText: "The file's columns name none of items's columns" });
  await mapping.waitFor(WAIT);
  assert.deepEqual(await dialog.locator('.import-preview th select.col-target').evaluateAll((all) => all.map((e) => e.value)), ['', '', '']);
  await dialog.locator('.import-status.inline-error', { hasText: 'line 5: 2 fields where the header has 3' }).waitFor(WAIT);
  await dialog.getByRole('button', { name: 'Import', exact: true }).click();
  await dialog.locator('.import-status.inline-error', { hasText: 'Choose the column of items' }).waitFor(WAIT);
  await dialog.getByLabel('Column for a').selectOption('name');
  await dialog.getByLabel('Column for b').selectOption('qty');
  await dialog.locator('.import-mapping', { hasText: '2 of 3 file columns go into items' }).waitFor(WAIT);
  await shot('import-mapping');
  await dialog.getByRole('button', { name: 'Import', exact: true }).click();
  await dialog.locator('.import-status.inline-error', { hasText: 'line 5: 2 fields where the header has 3' }).waitFor(WAIT);
  assert.equal(stored("SELECT count(*) FROM items WHERE name LIKE 'x%'"), '0');
  await dialog.getByLabel('Pad short lines with NULL').check();
  await dialog.getByRole('button', { name: 'Import', exact: true }).click();
  await page.locator('.edit-bar .edit-status', { hasText: 'Imported 4 rows into items. Undo (Ctrl+Z) removes them again.' }).waitFor(WAIT);
  assert.equal(stored("SELECT group_concat(name || ':' || qty || ':' || note, ' ') FROM items WHERE name LIKE 'x%'"), 'x1:1:none x2:2:none x3:3:none x4:4:none');
  await page.locator('.edit-bar button[title="Undo import of 4 rows (Ctrl+Z)"]').waitFor(WAIT);
  await page.locator('.panel table.grid tbody td.cell').first().click();
  await page.keyboard.press('Control+z');
  await page.locator('.edit-bar .edit-status', { hasText: 'Undid the import of 4 rows.' }).waitFor(WAIT);
  assert.equal(stored("SELECT count(*) FROM items WHERE name LIKE 'x%'"), '0');
});

test('another file gets its own table name; the types and what empty fields become are the user\'s to choose', async () => {
  await openItems();
  const first = path.join(dir, 'first.csv');
  const second = path.join(dir, 'codes.csv');
  writeFileSync(first, 'k;v\n1;2\n');
  writeFileSync(second, 'code,amount\n1,\n2,3\n');
  await page.locator('.edit-bar button', { hasText: 'Import CSV' }).click();
  const dialog = page.locator('dialog.import-modal');
  await dialog.waitFor(WAIT);
  await dialog.getByLabel('New table', { exact: false }).first().check();
  await dialog.locator('input[type=file]').setInputFiles(first);
  await until(async () => (await dialog.getByLabel('New table name').inputValue()) === 'first', { what: 'the first name' });
  await dialog.locator('input[type=file]').setInputFiles(second);
  await until(async () => (await dialog.getByLabel('New table name').inputValue()) === 'codes', { what: 'the second file\'s name' });
  await dialog.getByLabel('Type of code').waitFor(WAIT);
  assert.equal(await dialog.getByLabel('Delimiter').inputValue(), ',', 'the second file\'s delimiter is guessed again');
  assert.equal(await dialog.getByLabel('Type of code').inputValue(), 'INTEGER');
  await dialog.getByLabel('Type of code').selectOption('TEXT');
  await dialog.getByLabel('Empty fields').selectOption('text');
  await shot('import-types');
  await dialog.getByRole('button', { name: 'Import', exact: true }).click();
  await page.waitForURL(/object=codes/, WAIT);
  assert.equal(stored("SELECT group_concat(typeof(code) || ':' || quote(amount), ' ') FROM codes"), "text:'' text:3");
  assert.equal(stored("SELECT group_concat(type, ' ') FROM pragma_table_info('codes')"), 'TEXT INTEGER');
  // Undo takes the table the import made away again.
  await page.locator('.edit-bar button[title="Undo import of 2 rows (Ctrl+Z)"]').click();
  await waitStored("SELECT count(*) FROM sqlite_schema WHERE name = 'codes'", '0');
  await page.waitForURL((url) => !url.search.includes('object=codes'), WAIT);
});

test('Cancel during an import stops it: nothing is imported and the page stays where it was', async () => {
  await openItems();
  // Large enough that the import is still running when Cancel lands.
  const big = path.join(dir, 'many.csv');
  const lines = ['sku,price,label'];
  for (let i = 0; i < 2_000_000; i++) lines.push(`${i},${i % 100}.5,row ${i}`);
  writeFileSync(big, lines.join('\n') + '\n');
  await page.locator('.edit-bar button', { hasText: 'Import CSV' }).click();
  const dialog = page.locator('dialog.import-modal');
  await dialog.waitFor(WAIT);
  await dialog.locator('input[type=file]').setInputFiles(big);
  await dialog.locator('.import-preview table.grid').waitFor(WAIT);
  await dialog.getByLabel('Add to').check();
  await dialog.getByLabel('Existing table').selectOption('prices');
  await dialog.getByRole('button', { name: 'Import', exact: true }).click();
  await dialog.locator('.import-status', { hasText: /Uploading|Importing/ }).waitFor(WAIT);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.locator('.import-status.inline-error', { hasText: 'The import was cancelled. Nothing was imported.' }).waitFor(WAIT);
  assert.equal(stored('SELECT count(*) FROM prices'), '2');
  assert.match(page.url(), /object=items/);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached', ...WAIT });
});

test('structure forms show their SQL before they run it', async () => {
  await page.goto(`${server.address}/c/${encodeURIComponent(id)}?object=items&view=schema`);
  await page.locator('.structure-bar button', { hasText: 'Add column' }).click();
  const dialog = page.locator('dialog.structure-modal');
  await dialog.waitFor(WAIT);
  await dialog.getByLabel('Column name').fill('weight kg');
  await dialog.getByLabel('Column type').fill('REAL');
  await dialog.getByLabel('Default').fill('0.5');
  await page.waitForFunction(() => document.querySelector('dialog .sql-preview')?.textContent === 'ALTER TABLE main."items" ADD COLUMN "weight kg" REAL DEFAULT 0.5;', null, WAIT);
  assert.doesNotMatch(stored('SELECT sql FROM sqlite_schema WHERE name = \'items\''), /weight/, 'nothing runs before Run');
  await shot('structure');
  await dialog.getByRole('button', { name: 'Run' }).click();
  await dialog.waitFor({ state: 'detached', ...WAIT });
  assert.match(stored("SELECT sql FROM sqlite_schema WHERE name = 'items'"), /"weight kg" REAL DEFAULT 0\.5/);

  // What ALTER TABLE cannot do is refused with a reason, before anything runs.
  await page.locator('.structure-bar button', { hasText: 'Add column' }).click();
  await dialog.getByLabel('Column name').fill('code');
  await dialog.getByLabel('NOT NULL').check();
  await dialog.locator('.structure-status.inline-error', { hasText: 'only with a DEFAULT' }).waitFor(WAIT);
  assert.ok(await dialog.getByRole('button', { name: 'Run' }).isDisabled());
  await dialog.getByRole('button', { name: 'Cancel' }).click();
});

test('the undo history survives Reload Page and a server restart, and still checks for changes meanwhile', async () => {
  await openItems();
  const qty = cellOf(4, 3);
  // An edit is reported saved once its undo entry is kept too.
  const editQty = async (value) => {
    await qty.dblclick();
    await page.locator('td.editing .cell-input').fill(value);
    await page.locator('td.editing .cell-input').press('Enter');
    await page.locator('.edit-bar .edit-status', { hasText: 'Saved qty.' }).waitFor(WAIT);
  };
  const undone = () => page.locator('.edit-bar .edit-status', { hasText: 'Undid the edit of qty' }).waitFor(WAIT);
  const undoReady = () => page.locator('.edit-bar button[title="Undo edit of qty (Ctrl+Z)"]').waitFor(WAIT);
  await editQty('90');
  await page.reload();
  await undoReady();
  await qty.click();
  await page.keyboard.press('Control+z');
  await undone();
  assert.equal(stored('SELECT qty FROM items WHERE id = 4'), '9');

  // A new server for the same window session, at a new address, as after a crash.
  await editQty('91');
  await editQty('92');
  await server.stop();
  server = await Server.start(serverBinary, path.join(dir, 'data'), WINDOW);
  await openItems();
  await undoReady();
  await page.locator('.edit-bar button', { hasText: 'Undo' }).click();
  await undone();
  assert.equal(stored('SELECT qty FROM items WHERE id = 4'), '91');

  // The old value is written back only over the value the edit left; one that cannot be is
  // taken off, and the change before it is next.
  sqlite(db, 'UPDATE items SET qty = 93 WHERE id = 4;');
  await page.locator('.edit-bar button', { hasText: 'Undo' }).click();
  await page.locator('.edit-bar .edit-status.inline-error', { hasText: 'another program changed the value since' }).waitFor(WAIT);
  assert.equal(stored('SELECT qty FROM items WHERE id = 4'), '93');
  await page.locator('.edit-bar button[title^="Undo edit of pic"]').waitFor(WAIT);
});

test('views are read-only and say so', async () => {
  await page.goto(`${server.address}/c/${encodeURIComponent(id)}?object=cheap`);
  const bar = page.locator('.edit-bar');
  await bar.locator('.badge', { hasText: 'read-only' }).waitFor(WAIT);
  assert.match(await bar.textContent(), /Views are read-only/);
  await page.locator('.panel table.grid tbody tr:nth-child(1) td.cell:nth-child(2)').dblclick();
  assert.equal(await page.locator('td.editing').count(), 0);
});
