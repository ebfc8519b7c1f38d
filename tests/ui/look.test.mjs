// How the page looks and holds still, in Chromium against the real plovex-server: dialogs that
// grow without moving their buttons, the sidebar hidden, resized and kept in a small window,
// tooltips, the BLOB viewer, SQLite's internal tables, and what cannot be undone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { writeFileSync } from 'node:fs';
import { startWithFile, closeAll, keepScreenshot, hostShim, WAIT } from './harness.mjs';

// A 1x1 PNG.
const PNG = '89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201a5d0c8a40000000049454e44ae426082';
const LONG = 'a_table_whose_name_is_far_too_long_for_the_sidebar';

let dir;
let server;
let browser;
let page;
let id;

before(async () => {
  ({ dir, server, id, browser, page } = await startWithFile({
    file: 'look.db',
    sql: `CREATE TABLE items(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, qty INTEGER, note TEXT, pic BLOB);
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
     INSERT INTO items(name, qty, note, pic) SELECT 'item ' || i, i, 'note ' || i, CASE WHEN i = 1 THEN x'${PNG}' END FROM n;
     CREATE TABLE "${LONG}"(a);
     CREATE VIRTUAL TABLE docs USING fts5(body);
     INSERT INTO docs VALUES ('some words');
     CREATE TABLE x_data(a);
     ANALYZE;`,
  }));
});

after(() => closeAll({ browser, server, dir }));

const shot = (name) => keepScreenshot(page, `ui-look-${name}`);

async function open(query = 'object=items') {
  await page.goto(`${server.address}/c/${encodeURIComponent(id)}?${query}`);
  await page.locator('.sidebar .side-item').first().waitFor(WAIT);
}

async function openItems() {
  await open();
  await page.locator('.panel table.grid tbody tr td.cell').first().waitFor(WAIT);
}

const box = async (locator) => {
  const b = await locator.boundingBox();
  assert.ok(b, 'the element is shown');
  return b;
};

test('a dialog keeps its top edge and its buttons in place while it grows', async () => {
  const csv = path.join(dir, 'grow.csv');
  writeFileSync(csv, 'a,b\n' + Array.from({ length: 30 }, (_, i) => `${i},x${i}`).join('\n') + '\n');
  const cases = [
    // [what opens it, the dialog, what makes it grow]
    ['New table…', 'dialog.structure-modal', async (dialog) => {
      for (let i = 0; i < 4; i++) await dialog.getByRole('button', { name: '+ Column' }).click();
    }],
    ['Import CSV…', 'dialog.import-modal', async (dialog) => {
      await dialog.locator('input[type=file]').setInputFiles(csv);
      await dialog.locator('.import-preview table').waitFor(WAIT);
    }],
  ];
  for (const [opener, selector, grow] of cases) {
    await open(opener === 'New table…' ? 'object=items&view=schema' : 'object=items');
    await page.getByRole('button', { name: opener }).click();
    const dialog = page.locator(selector);
    await dialog.waitFor(WAIT);
    const cancel = dialog.getByRole('button', { name: 'Cancel' });
    const before = { dialog: await box(dialog), cancel: await box(cancel) };
    await grow(dialog);
    await shot(`dialog-grown-${selector.slice('dialog.'.length)}`);
    const grown = { dialog: await box(dialog), cancel: await box(cancel) };
    assert.ok(grown.dialog.height > before.dialog.height + 60, `${opener}: the dialog grew (${before.dialog.height} → ${grown.dialog.height})`);
    assert.equal(grown.dialog.y, before.dialog.y, `${opener}: the top edge stays`);
    assert.deepEqual(grown.cancel, before.cancel, `${opener}: Cancel stays under the pointer`);
    await cancel.click();
    await dialog.waitFor({ state: 'detached', ...WAIT });
  }
});

test('in a 640x480 window the sidebar hides with its button and Ctrl+B, is dragged wider and stays so, and the rows and the filter fit', async () => {
  await page.setViewportSize({ width: 640, height: 480 });
  try {
    await openItems();
    const sidebar = page.locator('.sidebar');
    const content = page.locator('main.content');
    const widthOf = async (locator) => (await box(locator)).width;
    const shown = await widthOf(content);
    await page.getByRole('button', { name: /Hide the sidebar/ }).click();
    await sidebar.waitFor({ state: 'hidden', ...WAIT });
    assert.equal(await widthOf(content), 640, 'the content takes the whole width');
    await shot('sidebar-hidden');
    await page.locator('.panel table.grid tbody td.cell').first().click();
    await page.keyboard.press('Control+b');
    await sidebar.waitFor({ state: 'visible', ...WAIT });
    assert.equal(await widthOf(content), shown);

    // Dragged 60 px wider; kept over a reload.
    const start = await widthOf(sidebar);
    const bar = await box(page.locator('.sidebar-resizer'));
    await page.mouse.move(bar.x + bar.width / 2, bar.y + 100);
    await page.mouse.down();
    await page.mouse.move(bar.x + bar.width / 2 + 30, bar.y + 100);
    await page.mouse.move(bar.x + bar.width / 2 + 60, bar.y + 100);
    await page.mouse.up();
    assert.equal(await widthOf(sidebar), start + 60);
    await openItems();
    assert.equal(await widthOf(sidebar), start + 60, 'the width is kept');
    // The server keeps it for a page with storage of its own (as after a restart, on a new port).
    const fresh = await browser.newContext({ viewport: { width: 640, height: 480 } });
    try {
      await fresh.addInitScript(hostShim);
      const other = await fresh.newPage();
      await other.goto(`${server.address}/c/${encodeURIComponent(id)}?object=items`);
      await other.waitForFunction((w) => document.querySelector('.sidebar')?.getBoundingClientRect().width === w, start + 60, WAIT);
    } finally {
      await fresh.close();
    }
    await page.locator('.sidebar-resizer').focus();
    await page.keyboard.press('Home');
    assert.equal(await widthOf(sidebar), start, 'Home gives the usual width back');

    // Every control above the rows inside the window, so are the first columns' filter fields,
    // and rows below them.
    const controls = await page.$$eval('.panel :is(.toolbar, .filter-bar, .edit-bar) :is(button, a.btn, input, select)', (els) =>
      els.map((el) => {
        const r = el.getBoundingClientRect();
        return { what: el.getAttribute('aria-label') || el.textContent.trim(), left: r.left, right: r.right, bottom: r.bottom };
      }));
    assert.ok(controls.length >= 8, 'the toolbar and the edit bar are there');
    for (const c of controls) assert.ok(c.left >= 0 && c.right <= 640 && c.bottom <= 480, `${c.what} is inside the window: ${JSON.stringify(c)}`);
    const wrapped = await page.$$eval('.topbar > *', (els) => els.filter((el) => el.getBoundingClientRect().height > 28).map((el) => el.textContent));
    assert.deepEqual(wrapped, [], 'nothing in the top bar wraps');
    for (const name of ['Filter operator for id', 'Filter id', 'Filter name']) {
      const b = await box(page.getByLabel(name, { exact: true }));
      assert.ok(b.x >= 0 && b.x + b.width <= 640 && b.y + b.height <= 480, `${name} is inside the window: ${JSON.stringify(b)}`);
    }
    const rows = await page.$$eval('.panel table.grid tbody tr', (trs) => trs.filter((tr) => {
      const r = tr.getBoundingClientRect();
      return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight;
    }).length);
    assert.ok(rows >= 3, `${rows} rows are in view`);
    await shot('small-window');
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});

test('a sidebar entry has a tooltip only when its name is cut, and none right after a click', async () => {
  await open();
  const item = (name) => page.locator('.sidebar .side-item', { has: page.locator('.side-name', { hasText: new RegExp(`^${name}$`) }) });
  await item('items').hover();
  assert.equal(await item('items').getAttribute('title'), null, 'a name shown whole has no tooltip');
  await item(LONG).hover();
  assert.equal(await item(LONG).getAttribute('title'), LONG);
  await item(LONG).click();
  await page.locator('.sidebar .side-item.current', { hasText: LONG.slice(0, 10) }).waitFor(WAIT);
  // The pointer is still over the entry, drawn anew for the table it opened.
  await page.mouse.move(...(await (async () => {
    const b = await box(item(LONG));
    return [b.x + b.width / 2 + 1, b.y + b.height / 2];
  })()));
  assert.equal(await item(LONG).getAttribute('title'), null, 'no tooltip over the entries below after the click');
  await item('items').hover();
  await item(LONG).hover();
  assert.equal(await item(LONG).getAttribute('title'), LONG, 'back once the pointer left');
});

test('the BLOB viewer says the size once, fits and zooms the image, saves as .png and names the file chosen', async () => {
  await openItems();
  await page.locator('.panel table.grid tbody tr:nth-child(1) td.cell:nth-child(5)').dblclick();
  const dialog = page.locator('dialog.blob-modal');
  await dialog.waitFor(WAIT);
  const img = dialog.locator('.blob-image img');
  await page.waitForFunction(() => document.querySelector('dialog.blob-modal img')?.naturalWidth === 1, null, WAIT);
  assert.equal(await dialog.locator('p.muted').first().textContent(), '70 bytes · image/png');

  const width = () => img.evaluate((el) => el.getBoundingClientRect().width);
  assert.ok((await width()) > 100, 'fitted to its box, the 1x1 image is large');
  await dialog.getByRole('button', { name: 'Actual size' }).click();
  assert.equal(await width(), 1);
  await dialog.getByRole('button', { name: 'Zoom in' }).click();
  await dialog.getByRole('button', { name: 'Zoom in' }).click();
  assert.equal(await width(), 4);
  assert.equal(await dialog.locator('.blob-zoom').textContent(), '400 %');
  await shot('blob-zoom');

  const [download] = await Promise.all([page.waitForEvent('download', WAIT), dialog.getByRole('link', { name: 'Save to file…' }).click()]);
  assert.equal(download.suggestedFilename(), 'pic.png');
  await download.cancel();

  const file = path.join(dir, 'chosen.bin');
  writeFileSync(file, Buffer.from([1, 2, 3]));
  const input = dialog.locator('input[type=file]');
  await input.setInputFiles(file);
  assert.equal(await input.getAttribute('title'), 'chosen.bin', 'the tooltip names the file chosen');
  await dialog.getByRole('button', { name: 'Close' }).click();
});

test('SQLite\'s own tables and the FTS index\'s are listed apart, folded, in the sidebar and in Relations', async () => {
  await open('view=relations');
  const internal = page.locator('.sidebar details.side-internal');
  await internal.waitFor(WAIT);
  assert.equal(await internal.evaluate((d) => d.open), false, 'folded');
  const names = (locator) => locator.locator('.side-name').allTextContents();
  assert.deepEqual((await internal.locator('.side-name').evaluateAll((els) => els.map((e) => e.textContent))).sort(),
    ['docs_config', 'docs_content', 'docs_data', 'docs_docsize', 'docs_idx', 'sqlite_sequence', 'sqlite_stat1']);
  const tables = page.locator('.sidebar section.side-group').first();
  assert.deepEqual((await names(tables)).sort(), [LONG, 'docs', 'items', 'x_data'], 'x_data beside no FTS table x is a table of the user');
  // The filter finds them folded; clearing it folds them again.
  await page.fill('.sidebar-search', 'docs_d');
  await internal.locator('.side-item', { hasText: 'docs_data' }).waitFor(WAIT);
  await page.fill('.sidebar-search', '');
  await page.waitForFunction(() => !document.querySelector('.sidebar details.side-internal').open, null, WAIT);
  await internal.locator('summary').click();
  await internal.locator('.side-item', { hasText: 'docs_data' }).waitFor(WAIT);

  // Its rows and structure are left to SQLite.
  await internal.locator('.side-item', { hasText: 'docs_data' }).click();
  await page.locator('.edit-bar', { hasText: 'SQLite keeps this table for docs' }).waitFor(WAIT);
  assert.equal(await page.locator('.edit-bar button', { hasText: '+ Row' }).count(), 0);
  await page.locator('.toolbar .seg', { hasText: 'Schema' }).click();
  await page.getByRole('button', { name: 'New table…' }).waitFor(WAIT);
  assert.equal(await page.getByRole('button', { name: 'Drop table…' }).count(), 0);
  await open('view=relations');

  const drawn = await page.$$eval('.relations-svg .rel-table', (els) => els.map((e) => e.dataset.table));
  assert.deepEqual(drawn.sort(), [LONG, 'docs', 'items', 'x_data']);
  const listed = page.locator('details.relations-internal');
  assert.equal(await listed.evaluate((d) => d.open), false);
  assert.match(await listed.locator('summary').textContent(), /^7 internal tables$/);
  await shot('internal');
});

test('structure changes say that they cannot be undone', async () => {
  const cases = [
    ['Drop table…', /This deletes items and all its rows for good: it cannot be undone\./],
    ['Add column…', /cannot be undone/],
    ['Create index…', /cannot be undone/],
  ];
  for (const [button, text] of cases) {
    await open('object=items&view=schema');
    await page.getByRole('button', { name: button }).click();
    const dialog = page.locator('dialog.structure-modal');
    await dialog.waitFor(WAIT);
    assert.match(await dialog.textContent(), text, button);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached', ...WAIT });
  }
});
