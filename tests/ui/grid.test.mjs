// The grid and the structure forms as a new user meets them, in Chromium against the real
// plovex-server: forms that say what they still need, composite keys and ordered indexes, a new
// row shown where it lands, view state kept per table, the filter row, undo per table and redo,
// and widths that hold still. Each step is checked in the file itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWithFile, closeAll, keepScreenshot, until, WAIT, storedIn } from './harness.mjs';

const WINDOW = { PLOVEX_WINDOW_SESSION: 'ui-grid-window' };

let dir;
let server;
let browser;
let page;
let db;
let id;

before(async () => {
  ({ dir, db, server, id, browser, page } = await startWithFile({
    file: 'shop.db',
    sql: `CREATE TABLE places(id INTEGER PRIMARY KEY, name TEXT, country TEXT, size INTEGER);
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250)
     INSERT INTO places SELECT i, 'place ' || i, CASE i % 3 WHEN 0 THEN 'NZ' WHEN 1 THEN 'AU' ELSE 'a_b%' END, i * 10 FROM n;
     CREATE TABLE warehouses(id INTEGER PRIMARY KEY, city TEXT);
     INSERT INTO warehouses VALUES (1, 'Sydney'), (2, 'Oslo');
     CREATE TABLE depots(id INTEGER PRIMARY KEY, city TEXT);
     INSERT INTO depots VALUES (1, 'Sydney');
     CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);
     INSERT INTO items VALUES (1, 'bolt');`,
    env: WINDOW,
  }));
});

after(() => closeAll({ browser, server, dir }));

const stored = (sql) => storedIn(db)(sql);
const shot = (name) => keepScreenshot(page, `ui-grid-${name}`);
const open = (query) => page.goto(`${server.address}/c/${encodeURIComponent(id)}?${query}`);

test('structure forms say what they still need in their own words, only once the user left a field or pressed Run', async () => {
  await open('object=places&view=schema');
  await page.locator('.structure-bar button', { hasText: 'New table' }).click();
  const dialog = page.locator('dialog.structure-modal');
  const status = dialog.locator('.structure-status');
  await dialog.getByLabel('Column name').waitFor(WAIT);
  assert.equal(await status.textContent(), '', 'nothing is asked of the user before they did anything');
  // Leaving the table's name empty says so; the column's need waits until its field is left.
  await dialog.getByLabel('Table name').focus();
  await dialog.getByLabel('Column name').focus();
  await status.filter({ hasText: 'Give the table a name.' }).waitFor(WAIT);
  assert.doesNotMatch(await status.textContent(), /column/);
  await dialog.getByRole('button', { name: 'Run' }).click();
  await status.filter({ hasText: 'Give the column a name.' }).waitFor(WAIT);
  assert.doesNotMatch(await dialog.textContent(), /non-empty string|needs at least/);
  await shot('form-needs');
  await dialog.getByRole('button', { name: 'Cancel' }).click();

  await page.locator('.structure-bar button', { hasText: 'Create index' }).click();
  await dialog.getByLabel('Index name').fill('');
  assert.equal(await status.textContent(), '');
  await dialog.getByRole('button', { name: 'Run' }).click();
  await status.filter({ hasText: 'Give the index a name. Tick the columns to index' }).waitFor(WAIT);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
});

test('New table makes one composite key of the PK columns, in their order, and a column row can be removed', async () => {
  await open('object=places&view=schema');
  await page.locator('.structure-bar button', { hasText: 'New table' }).click();
  const dialog = page.locator('dialog.structure-modal');
  await dialog.getByLabel('Table name').fill('tags');
  const rows = dialog.locator('.column-fields');
  const fill = async (i, name, type, pk) => {
    await rows.nth(i).getByLabel('Column name').fill(name);
    await rows.nth(i).getByLabel('Column type').fill(type);
    if (pk) await rows.nth(i).getByLabel('Primary key').check();
  };
  await fill(0, 'tag', 'TEXT', true);
  for (const [name, type, pk] of [['oops', 'BLOB', false], ['item_id', 'INTEGER', true], ['note', 'TEXT', false]]) {
    await dialog.getByRole('button', { name: '+ Column' }).click();
    await fill(await rows.count() - 1, name, type, pk);
  }
  await rows.nth(1).getByRole('button', { name: 'Remove this column' }).click();
  assert.equal(await rows.count(), 3);
  const sql = 'CREATE TABLE main."tags" ("tag" TEXT, "item_id" INTEGER, "note" TEXT, PRIMARY KEY ("tag", "item_id"));';
  await page.waitForFunction((want) => document.querySelector('dialog .sql-preview')?.textContent === want, sql, WAIT);
  await shot('composite-key');
  await dialog.getByRole('button', { name: 'Run' }).click();
  await dialog.waitFor({ state: 'detached', ...WAIT });
  assert.equal(stored("SELECT group_concat(name || ':' || pk, ' ') FROM pragma_table_info('tags')"), 'tag:1 item_id:2 note:0');
});

test('Create index keeps the order the columns were picked in, moves them (keyboard too) and takes a direction per column', async () => {
  await open('object=places&view=schema');
  await page.locator('.structure-bar button', { hasText: 'Create index' }).click();
  const dialog = page.locator('dialog.structure-modal');
  await dialog.getByLabel('Index name').fill('by_place');
  await dialog.getByLabel('Index column country').check();
  await dialog.getByLabel('Index column name').check();
  await dialog.getByLabel('Index column size').check();
  await page.waitForFunction(() => document.querySelector('dialog .sql-preview')?.textContent === 'CREATE INDEX main."by_place" ON "places" ("country", "name", "size");', null, WAIT);
  await dialog.getByLabel('Order of name').selectOption('desc');
  // size to the top with the keyboard: Alt+↑ twice on its row.
  await dialog.getByLabel('Move size up').focus();
  await page.keyboard.press('Alt+ArrowUp');
  await page.keyboard.press('Alt+ArrowUp');
  await dialog.getByLabel('Move country down').click();
  const sql = 'CREATE INDEX main."by_place" ON "places" ("size", "name" DESC, "country");';
  await page.waitForFunction((want) => document.querySelector('dialog .sql-preview')?.textContent === want, sql, WAIT);
  await shot('index-order');
  await dialog.getByRole('button', { name: 'Run' }).click();
  await dialog.waitFor({ state: 'detached', ...WAIT });
  assert.equal(stored("SELECT group_concat(name || ':' || desc, ' ') FROM pragma_index_xinfo('by_place') WHERE key"), 'size:0 name:1 country:0');
});

test('+ Row shows the new row where it lands, marked, even when that is past the first page', async () => {
  const insert = async (fields) => {
    await page.locator('.edit-bar button', { hasText: '+ Row' }).click();
    const dialog = page.locator('dialog.insert-modal');
    for (const [name, value] of Object.entries(fields)) await dialog.getByLabel(name, { exact: true }).fill(value);
    await dialog.getByRole('button', { name: 'Insert' }).click();
    await page.locator('.edit-bar .edit-status', { hasText: 'Row inserted.' }).waitFor(WAIT);
  };
  const marked = page.locator('.panel table.grid tbody tr.row-new');
  for (const [query, fields, at] of [
    ['object=places', { name: 'new place', size: '7' }, 'last'],
    // Sorted by size, the new row lands among the first rows.
    ['object=places&sort=size&dir=asc', { name: 'small place', size: '15' }, 2],
  ]) {
    await open(query);
    await insert(fields);
    await marked.waitFor(WAIT);
    assert.equal(await marked.locator('td.cell').nth(1).textContent(), fields.name);
    const rows = page.locator('.panel table.grid tbody tr');
    const index = await marked.evaluate((tr) => tr.sectionRowIndex);
    assert.equal(index, at === 'last' ? (await rows.count()) - 1 : at);
    assert.ok(await marked.evaluate((tr) => tr.classList.contains('row-selected')), 'the new row is the one selected');
    const box = await marked.boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= 800, 'the new row is on screen');
  }
  await shot('new-row');
  assert.equal(stored("SELECT count(*) FROM places WHERE name IN ('new place', 'small place')"), '2');
});

test('column widths hold still when an edit is saved, and the console\'s status stays on one line', async () => {
  await open('object=warehouses');
  await page.locator('.panel table.grid tbody tr:nth-child(2) td.cell').first().waitFor(WAIT);
  const widths = () => page.locator('.panel table.grid thead th').evaluateAll((ths) => ths.map((th) => Math.round(th.getBoundingClientRect().width)));
  const before = await widths();
  const city = page.locator('.panel table.grid tbody tr:nth-child(2) td.cell:nth-child(2)');
  await city.dblclick();
  await page.locator('td.editing .cell-input').fill('Wellington Harbour and Ferry Terminal');
  await page.locator('td.editing .cell-input').press('Enter');
  await page.locator('.edit-bar .edit-status', { hasText: 'Saved city.' }).waitFor(WAIT);
  assert.deepEqual(await widths(), before, "widths held");
  assert.equal(await city.getAttribute('title'), 'Wellington Harbour and Ferry Terminal', 'the value cut short is in the tooltip');
  await shot('held-widths');

  // A statement too long for its line: its text is cut, the time beside it is not.
  const sql = `SELECT * FROM places WHERE ${Array.from({ length: 30 }, (_, i) => `size <> ${i}`).join(' AND ')}`;
  await open('tab=console&sql=' + encodeURIComponent(sql));
  await page.locator('.console button.run').click();
  await page.locator('.console-status').filter({ hasText: / ms$/ }).waitFor(WAIT);
  for (const width of [640, 800, 1024]) {
    await page.setViewportSize({ width, height: 700 });
    for (const status of [page.locator('.console-status'), page.locator('.result-head .muted').last()]) {
      const lines = await status.evaluate((el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)));
      assert.equal(lines, 1, `one line at ${width} px: ${await status.textContent()}`);
    }
  }
  await shot('console-status');
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('Undo takes the change of the table shown; one elsewhere only after saying which, and Redo does a change again', async () => {
  const cell = (row, column) => page.locator(`.panel table.grid tbody tr:nth-child(${row}) td.cell:nth-child(${column})`);
  const status = page.locator('.edit-bar .edit-status');
  const edit = async (row, column, value, saved) => {
    await cell(row, column).dblclick();
    await page.locator('td.editing .cell-input').fill(value);
    await page.locator('td.editing .cell-input').press('Enter');
    await status.filter({ hasText: saved }).waitFor(WAIT);
  };
  const waitStored = (sql, want) => until(() => stored(sql) === want, { what: `${sql} = ${want}` });
  const city = "SELECT city FROM depots WHERE id = 1";
  const name = "SELECT name FROM items WHERE id = 1";

  await open('object=depots');
  await edit(1, 2, 'Perth', 'Saved city.');
  await open('object=items');
  await edit(1, 2, 'renamed bolt', 'Saved name.');
  // Back in depots, Undo takes its own change, not the later one in items.
  await open('object=depots');
  await cell(1, 1).click();
  await page.keyboard.press('Control+z');
  await status.filter({ hasText: 'Undid the edit of city.' }).waitFor(WAIT);
  await waitStored(city, 'Sydney');
  assert.equal(stored(name), 'renamed bolt');

  // Nothing left to undo here: the change in items is named and waits for a yes.
  await cell(1, 1).click();
  await page.keyboard.press('Control+z');
  const ask = page.locator('dialog.modal', { hasText: 'Undo a change in items?' });
  await ask.waitFor(WAIT);
  assert.match(await ask.textContent(), /edit of name in items/);
  await shot('undo-elsewhere');
  await ask.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(stored(name), 'renamed bolt');
  await page.locator('.edit-bar button', { hasText: 'Undo' }).click();
  await ask.getByRole('button', { name: 'Undo it' }).click();
  await status.filter({ hasText: 'Undid the edit of name in items.' }).waitFor(WAIT);
  await waitStored(name, 'bolt');

  // Redo: Ctrl+Shift+Z here, and the window's Edit › Redo (plovex:redo, which the page takes).
  await cell(1, 1).click();
  await page.keyboard.press('Control+Shift+z');
  await status.filter({ hasText: 'Redid the edit of city.' }).waitFor(WAIT);
  await waitStored(city, 'Perth');
  await open('object=items');
  await page.locator('.edit-bar button[title="Redo edit of name (Ctrl+Shift+Z)"]').waitFor(WAIT);
  assert.equal(await page.evaluate(() => window.dispatchEvent(new CustomEvent('plovex:redo', { cancelable: true }))), false, 'the page took the Redo');
  await status.filter({ hasText: 'Redid the edit of name.' }).waitFor(WAIT);
  await waitStored(name, 'renamed bolt');
  // Undo after a redo takes it back again.
  await page.keyboard.press('Control+z');
  await waitStored(name, 'bolt');
});

test('each table keeps its sort and filters while the file is open, and the file opens again on the table shown last', async () => {
  await open('object=places');
  await page.locator('.panel th a.sort', { hasText: 'size' }).click();
  await page.locator('.panel th a.sort', { hasText: 'size' }).click();
  await page.waitForURL(/sort=size&dir=desc/, WAIT);
  await page.goto(page.url() + '&filter=country~eq~NZ');
  const firstId = page.locator('.panel table.grid tbody tr:nth-child(1) td.cell:nth-child(1)');
  await firstId.filter({ hasText: /^249$/ }).waitFor(WAIT);
  const side = (name) => page.locator('.sidebar a.side-item', { has: page.locator('.side-name', { hasText: new RegExp(`^${name}$`) }) });
  await side('warehouses').click();
  await page.locator('.object-name', { hasText: 'warehouses' }).waitFor(WAIT);
  await side('places').click();
  await page.locator('.object-name', { hasText: 'places' }).waitFor(WAIT);
  assert.match(decodeURIComponent(page.url()), /sort=size&dir=desc&filter=country~eq~NZ/);
  await firstId.filter({ hasText: /^249$/ }).waitFor(WAIT);
  await page.locator('.filter-bar .chip', { hasText: 'country = NZ' }).waitFor(WAIT);

  // Opening the file again (its address without a table) shows the table shown last.
  await side('depots').click();
  await page.locator('.object-name', { hasText: 'depots' }).waitFor(WAIT);
  const kept = async () => (await (await fetch(`${server.address}/api/connections/${encodeURIComponent(id)}/console`)).json()).object;
  await until(async () => (await kept()) === 'depots', { what: 'the table shown is kept' });
  await page.goto(`${server.address}/c/${encodeURIComponent(id)}`);
  await page.locator('.object-name', { hasText: 'depots' }).waitFor(WAIT);
});

test('the filter row under the names takes a condition per column, combined with AND, and matches % and _ literally', async () => {
  await open('object=places');
  const ids = () => page.locator('.panel table.grid tbody tr td.cell:nth-child(1)').allTextContents();
  const total = page.locator('.object-toolbar .total');
  const filter = (column) => page.getByLabel(`Filter ${column}`, { exact: true });
  // contains, typed as is: the _ and % in it are no wildcards.
  await filter('country').fill('a_b%');
  await filter('country').press('Enter');
  await total.filter({ hasText: /^(83|84) rows$/ }).waitFor(WAIT);
  assert.equal(stored("SELECT count(*) FROM places WHERE instr(country, 'a_b%') > 0"), (await total.textContent()).split(' ')[0]);
  // The focus stays in the field filtered from; a range on another column adds to it.
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Filter country');
  await page.getByLabel('Filter operator for size').selectOption('range');
  await filter('size').fill('100');
  await page.getByLabel('Filter size up to', { exact: true }).fill('200');
  await page.getByLabel('Filter size up to', { exact: true }).press('Enter');
  await total.filter({ hasText: /^4 rows$/ }).waitFor(WAIT);
  assert.deepEqual(await ids(), stored("SELECT id FROM places WHERE country = 'a_b%' AND size BETWEEN 100 AND 200 ORDER BY id").split('\n'));
  // The chips say what is set, and the fields keep it after a reload; starts with, then is null.
  const chips = page.locator('.filter-bar .chip');
  assert.deepEqual(await chips.allTextContents(), ['country contains a_b%×', 'size ≥ 100×', 'size ≤ 200×']);
  await page.reload();
  assert.equal(await filter('country').inputValue(), 'a_b%');
  assert.equal(await page.getByLabel('Filter operator for size').inputValue(), 'range');
  await shot('filter-row');
  await chips.nth(0).getByRole('button').click();
  await page.getByLabel('Filter operator for name').selectOption('starts');
  await filter('name').fill('place 1');
  await filter('name').press('Enter');
  const starting = stored("SELECT count(*) FROM places WHERE size BETWEEN 100 AND 200 AND name LIKE 'place 1%'");
  await total.filter({ hasText: new RegExp(`^${starting} rows$`) }).waitFor(WAIT);
  await page.getByLabel('Filter operator for country').selectOption('null');
  await page.locator('.panel table.grid tbody tr.empty').waitFor(WAIT);
  assert.match(decodeURIComponent(page.url()), /filter=size~ge~100&filter=size~le~200&filter=name~starts~place\+1&filter=country~null~/);
});
