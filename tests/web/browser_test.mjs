// The page in headless Chromium against tlk-sim behind tlk serve: it loads
// without console, page or CSP errors; live data moves; a value written
// through the page's confirmation reaches the target; a recorder capture
// has its trigger at the pretrigger position; no token, no page. Leaves
// screenshots (web-*.png) in the folder of TLK_WEB_SHOTS.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { addVariable, launchBrowser, onSignal, simFirmware, startServe, startSim, stop, tlkRead, watchedPage } from './browser_support.mjs';

const shots = process.env.TLK_WEB_SHOTS || '.';
// The board the test works on: a tlk-sim board with its firmware file
// (COM1 is a device served without one).
const MAIN = 2;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(page, fn, arg, what, timeout = 20000) {
  try {
    return await page.waitForFunction(fn, { timeout, polling: 50 }, arg);
  } catch (e) {
    throw new Error('waiting for ' + what + ': ' + e.message);
  }
}

const total = (page) => page.$eval('.board:not([hidden]) .total', (e) => Number(e.textContent));
const canvas = (page, n) => page.$eval(`.board:not([hidden]) .pane[data-pane="${n}"] canvas`, (c) => c.toDataURL());
const events = (page) => page.$$eval('.board:not([hidden]) ol.events li', (l) => l.map((e) => e.className + ': ' + e.textContent));

async function liveDataMoves(page) {
  await addVariable(page, 'pane1', 'counter');
  await waitFor(page, () => Number(document.querySelector('.board:not([hidden]) .total').textContent) > 20, null, 'samples');
  const [count, before] = [await total(page), await canvas(page, 1)];
  await sleep(500);
  const [later, after] = [await total(page), await canvas(page, 1)];
  assert.ok(later > count, `the sample count grows (${count} -> ${later})`);
  assert.notEqual(after, before, 'the plot changes between two frames');
  // Paused, the view stands still while the count goes on growing.
  await page.click('.board:not([hidden]) button.pause');
  await sleep(300);
  const held = await canvas(page, 1);
  const pausedCount = await total(page);
  await sleep(600);
  assert.equal(await canvas(page, 1), held, 'a paused view stands still');
  assert.ok(await total(page) > pausedCount, 'sampling goes on while paused');
  await page.click('.board:not([hidden]) button.pause');
  await page.screenshot({ path: path.join(shots, 'web-live.png') });
}

const view = (page) => page.evaluate((com) => window.tlkPage.view(com, 1), MAIN);

// Zoom, pan, cursors and a manual Y range while the samples keep coming.
async function viewGestures(page) {
  const over = await page.$('.board:not([hidden]) .pane[data-pane="1"] .u-over');
  const box = await over.boundingBox();
  const at = (share) => box.x + box.width * share;
  const mid = box.y + box.height / 2;
  // The wheel over a following view changes its span and it goes on following.
  await page.mouse.move(at(0.5), mid);
  await page.mouse.wheel({ deltaY: -100 });
  await sleep(100);
  let v = await view(page);
  assert.ok(v.follow && Math.abs(v.span - 4) < 1e-9, `the wheel zooms in a following view (${v.span})`);
  // A dragged range is shown and stays while the samples go on.
  await page.mouse.move(at(0.2), mid);
  await page.mouse.down();
  await page.mouse.move(at(0.4), mid, { steps: 5 });
  await page.mouse.up();
  await sleep(100);
  const zoomed = await view(page);
  assert.ok(!zoomed.follow && Math.abs((zoomed.to - zoomed.from) - 0.2 * 4) < 0.05, `the dragged range (${zoomed.from}..${zoomed.to})`);
  await sleep(300);
  v = await view(page);
  assert.ok(v.from === zoomed.from && v.last > zoomed.last, 'the zoomed range stays while samples come');
  // Alt+drag pans by what the pointer moved.
  await page.keyboard.down('Alt');
  await page.mouse.move(at(0.5), mid);
  await page.mouse.down();
  await page.mouse.move(at(0.25), mid, { steps: 5 });
  await page.mouse.up();
  await page.keyboard.up('Alt');
  v = await view(page);
  const width = zoomed.to - zoomed.from;
  assert.ok(Math.abs(v.from - (zoomed.from + width / 4)) < width / 20, `the pan (${zoomed.from} -> ${v.from})`);
  // Cursors A and B and their difference.
  await page.mouse.click(at(0.25), mid);
  await page.keyboard.down('Shift');
  await page.mouse.click(at(0.75), mid);
  await page.keyboard.up('Shift');
  await sleep(100);
  v = await view(page);
  const dt = v.cursors.b - v.cursors.a;
  assert.ok(Math.abs(dt - width / 2) < width / 20, `cursors half the range apart (${dt})`);
  const readout = await page.$eval('.board:not([hidden]) .pane[data-pane="1"] .readout', (e) => e.textContent);
  assert.ok(readout.includes('dt ' + dt.toPrecision(6) + ' s'), readout);
  assert.match(readout, /sine-?\d/, 'the cursors\' values of the sine');
  await page.screenshot({ path: path.join(shots, 'web-cursors.png') });
  // A manual Y range stays until reset, also back in the live view.
  const buttons = await page.$$('.board:not([hidden]) .pane[data-pane="1"] .toolbar button');
  const byText = async (text) => {
    for (const b of buttons) if ((await b.evaluate((e) => e.textContent)) === text) return b;
    throw new Error('no button ' + text);
  };
  await (await byText('live')).click();
  await page.type('.board:not([hidden]) .pane[data-pane="1"] input[placeholder="Y min"]', '-5000');
  await page.type('.board:not([hidden]) .pane[data-pane="1"] input[placeholder="Y max"]', '90000');
  await (await byText('set Y')).click();
  await sleep(500);
  v = await view(page);
  assert.ok(v.follow && v.yMin === -5000 && v.yMax === 90000, `the manual Y range (${v.yMin}..${v.yMax})`);
  await (await byText('auto Y')).click();
  await sleep(100);
  v = await view(page);
  assert.ok(v.yMax < 90000, 'auto Y again');
  await (await byText('clear cursors')).click();
}

// A pane of a layout without a Y mode keeps the one axis its Y range
// meant; a new pane draws each variable on its own scale (a sine beside
// the counter in the thousands is not flat), with two axes in the
// variables' colours and the cursors' true values; a manual Y range
// takes it to the one axis, and auto Y keeps that.
async function yPerVariable(page) {
  assert.equal((await view(page)).yMode, 'one', 'a pane of an older layout has one axis');
  const board = '.board:not([hidden])';
  const buttons = await page.$$(`${board} .board-bar button`);
  for (const b of buttons) if ((await b.evaluate((e) => e.textContent)) === 'add pane') await b.click();
  const pane = `${board} .pane[data-pane="2"]`;
  await page.waitForSelector(pane);
  await addVariable(page, 'pane2', 'sine');
  await addVariable(page, 'pane2', 'counter');
  const view2 = () => page.evaluate((com) => window.tlkPage.view(com, 2), MAIN);
  await waitFor(page, (com) => {
    const v = window.tlkPage.view(com, 2);
    return v.yScales.length === 2 && v.yScales[1].max > 100;
  }, MAIN, 'the counter on its own scale');
  let v = await view2();
  assert.equal(v.yMode, 'per');
  assert.ok(v.yScales[0].min >= -1.2 && v.yScales[0].max <= 1.2 && v.yScales[1].min > 100,
    `the sine's scale and the counter's (${JSON.stringify(v.yScales)})`);
  // Two Y axes beside the X axis, the right one in the counter's colour.
  const axes = await page.$$eval(`${pane} .u-axis`, (a) => a.length);
  assert.equal(axes, 3, 'an X axis and two Y axes');
  const over = await (await page.$(`${pane} .u-over`)).boundingBox();
  // Cursor A a little before the newest point.
  v = await view2();
  await page.mouse.click(over.x + (over.width * (v.last - 0.05 - v.from)) / (v.to - v.from), over.y + over.height / 2);
  await sleep(100);
  const readout = await page.$eval(`${pane} .readout`, (e) => [...e.querySelectorAll('tr')].map((r) => [...r.children].map((c) => c.textContent)));
  assert.ok(Number(readout[2][1]) > 100, `the cursor shows the counter's own value (${JSON.stringify(readout)})`);
  assert.equal((await page.evaluate(() => window.tlkPage.layout())).boards.find((b) => b.com === MAIN).panes[1].yMode, 'per',
    'the mode is part of the layout');
  const byText = async (text) => {
    for (const b of await page.$$(`${pane} .toolbar button`)) if ((await b.evaluate((e) => e.textContent)) === text) return b;
    throw new Error('no button ' + text);
  };
  await page.type(`${pane} input[placeholder="Y min"]`, '-2');
  await page.type(`${pane} input[placeholder="Y max"]`, '2');
  await (await byText('set Y')).click();
  await sleep(300);
  v = await view2();
  assert.ok(v.yMode === 'one' && v.yScales.every((y) => y.min === -2 && y.max === 2), `set Y: one axis (${JSON.stringify(v)})`);
  assert.equal(await page.$eval(`${pane} select.y-mode`, (e) => e.value), 'one');
  await (await byText('auto Y')).click();
  await sleep(300);
  v = await view2();
  assert.ok(v.yMode === 'one' && v.yMax > 100, 'auto Y keeps the one axis');
  // Chosen again, scales per variable drop a manual range (saved with the
  // mode, it would take the pane back to one axis).
  await page.type(`${pane} input[placeholder="Y min"]`, '-3');
  await page.type(`${pane} input[placeholder="Y max"]`, '3');
  await (await byText('set Y')).click();
  assert.equal((await view2()).yMode, 'one');
  await page.select(`${pane} select.y-mode`, 'per');
  await sleep(300);
  v = await view2();
  assert.ok(v.yMode === 'per' && v.yScales[0].max <= 1.2 && v.yScales[1].min > 100, `per variable again (${JSON.stringify(v)})`);
  const saved = (await page.evaluate(() => window.tlkPage.layout())).boards.find((b) => b.com === MAIN).panes[1];
  assert.deepEqual([saved.yMode, saved.yRange, await page.$eval(`${pane} input[placeholder="Y min"]`, (e) => e.value)], ['per', null, '']);
  await page.screenshot({ path: path.join(shots, 'web-y-modes.png') });
  await (await byText('✕')).click();
  await page.waitForFunction((p) => !document.querySelector(p), {}, pane);
}

// Writes by name through the watch table and its confirmation: an enum
// from its list, a bit field by its value (its neighbours keep theirs);
// a value that does not fit is refused before anything is sent.
async function writeThroughThePage(page, serve, elf) {
  const dialog = '.board:not([hidden]) .write-dialog';
  for (const [name, value, expected] of [['signal.mode', 'WAVE_SQUARE', 1], ['status.errors', '77', 77]]) {
    await addVariable(page, 'watch', name);
    const row = `.board:not([hidden]) .watch tr[data-key="p:${name}"]`;
    await page.waitForSelector(row);
    await page.click(`${row} button`);
    if (await page.$(`${dialog} select.write-value`)) {
      await page.select(`${dialog} select.write-value`, value);
    } else {
      await page.type(`${dialog} .write-value`, '256');
      await page.click(`${dialog} .write-check`);
      const problem = await page.$eval(`${dialog} .problem`, (e) => e.textContent);
      assert.match(problem, /does not fit: 0 to 255/, 'an 8-bit field refuses 256');
      await page.$eval(`${dialog} .write-value`, (e) => { e.value = ''; });
      await page.type(`${dialog} .write-value`, value);
    }
    await page.click(`${dialog} .write-check`);
    await page.waitForSelector(`${dialog} .write-confirm`);
    await page.screenshot({ path: path.join(shots, `web-write-${name}.png`) });
    await page.click(`${dialog} .write-confirm`);
    await waitFor(page, (p) => [...document.querySelectorAll('.board:not([hidden]) ol.events li.ok')]
      .some((e) => e.textContent.includes('written ' + p)), name, `the write of ${name}`);
    assert.equal(tlkRead(serve, MAIN, name, elf).value, expected, `${name} on the target`);
  }
  assert.deepEqual([tlkRead(serve, MAIN, 'status.ready', elf).value, tlkRead(serve, MAIN, 'status.fault', elf).value], [1, 0],
    'the bit field\'s neighbours kept their values');
  // Enter asks for the confirmation; a second Enter cancels, writing nothing.
  await page.click('.board:not([hidden]) .watch tr[data-key="p:status.errors"] button');
  await page.type(`${dialog} .write-value`, '9');
  await page.keyboard.press('Enter');
  await page.waitForSelector(`${dialog} .write-confirm`);
  await page.keyboard.press('Enter');
  assert.ok(await page.$eval(dialog, (e) => e.hidden), 'the dialog is closed');
  await sleep(300);
  assert.equal(tlkRead(serve, MAIN, 'status.errors', elf).value, 77, 'nothing written without the confirmation');
}

// A capture triggered on the rising sine through 0.5: the trigger is at
// the pretrigger position of what the page got, and the page marks it.
async function recorderCapture(page, frames) {
  await addVariable(page, 'recorder', 'sine');
  const form = '.board:not([hidden]) .recorder';
  const set = async (name, value) => page.$eval(`${form} [name="${name}"]`, (e, v) => {
    e.value = v;
    e.dispatchEvent(new Event('change'));
  }, value);
  await set('samples', '400');
  await set('pretrigger', '100');
  await set('timing', 'divisor');
  await set('timingValue', '4000');
  await set('trigger', '0');
  await set('edge', 'rising');
  await set('threshold', '0.5');
  await page.click(`${form} button.record-start`);
  await waitFor(page, () => /trigger at sample/.test(document.querySelector('.board:not([hidden]) .recorder .hint').textContent),
    null, 'the capture', 40000);
  const capture = frames.find((m) => m.type === 'capture');
  assert.ok(capture, 'the page got a capture');
  assert.equal(capture.triggerIndex, 100, 'the trigger at the pretrigger position');
  const v = capture.v[0];
  assert.ok(v[99] < 0.5 && v[100] >= 0.5, `the sine rises through 0.5 at the trigger (${v[99]}, ${v[100]})`);
  assert.match(await page.$eval(`${form} .hint`, (e) => e.textContent), /trigger at sample 100/);
  await page.$eval(form, (e) => e.scrollIntoView());
  await page.screenshot({ path: path.join(shots, 'web-recorder.png') });
}

const downloaded = async (dir, name) => {
  const file = path.join(dir, name);
  for (let i = 0; i < 200 && !fs.existsSync(file); ++i) await sleep(50);
  return fs.readFileSync(file);
};

// The paused view as CSV (every point of the server's history of the
// visible range) and PNG; the layout as a file, and one loaded back from
// the file picker.
async function exportsAndLayoutFiles(page, dir) {
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: dir });
  const pane = '.board:not([hidden]) .pane[data-pane="1"]';
  await page.click('.board:not([hidden]) button.pause');
  const [csvButton, pngButton] = await page.$$(`${pane} .toolbar button`).then((b) => b.slice(-3, -1));
  await csvButton.click();
  const lines = (await downloaded(dir, `tlk-com${MAIN}-pane1.csv`)).toString().trim().split('\n');
  assert.equal(lines[0], 't,sine,counter');
  const rows = lines.slice(1).map((l) => l.split(',').map(Number));
  assert.ok(rows.length > 100, `the view's points (${rows.length})`);
  for (let i = 1; i < rows.length; ++i) {
    assert.ok(rows[i][0] > rows[i - 1][0] && rows[i][2] >= rows[i - 1][2], `row ${i} in time order, the counter rising`);
  }
  const said = await events(page);
  assert.ok(said.some((e) => e.includes(`CSV: ${rows.length} points`)), 'the event list tells the points saved');
  await pngButton.click();
  assert.deepEqual([...(await downloaded(dir, `tlk-com${MAIN}-pane1.png`)).subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
  await page.click('.board:not([hidden]) button.pause');

  await page.click('#layout-download');
  const layout = JSON.parse(await downloaded(dir, 'tlk-layout.json'));
  const main = layout.boards.find((b) => b.com === MAIN);
  assert.deepEqual(main.panes[0].variables, [{ path: 'sine' }, { path: 'counter' }]);
  assert.equal(main.panes[0].yMode, 'one');
  // A pane with a Y mode gets it; one without (an older layout) one axis.
  main.panes[0].yMode = 'per';
  main.panes.push({ variables: [{ path: 'cosine' }], span: 2, yRange: [-2, 2] });
  const file = path.join(dir, 'two-panes.json');
  fs.writeFileSync(file, JSON.stringify(layout));
  const picker = await page.$('#layout-file');
  await picker.uploadFile(file);
  await waitFor(page, () => document.querySelectorAll('.board:not([hidden]) .pane').length === 2, null, 'the loaded layout');
  // What is not a layout leaves the page as it is and says why.
  for (const [text, why] of [['{"boards": [', 'is not JSON'], ['{"panes": []}', 'not a layout of this page']]) {
    const bad = path.join(dir, 'bad.json');
    fs.writeFileSync(bad, text);
    await picker.uploadFile(bad);
    await waitFor(page, (w) => document.getElementById('layout-state').textContent.includes(w), why, why);
    assert.equal(await page.$$eval('.board:not([hidden]) .pane', (p) => p.length), 2);
  }
  assert.deepEqual(await page.$eval('.board:not([hidden]) .pane[data-pane="2"]', (p) => [p.querySelector('.chip').textContent.replace('×', ''),
    p.querySelector('input[placeholder="Y min"]').value, p.querySelector('input[placeholder="Y max"]').value]), ['cosine', '-2', '2']);
  assert.deepEqual(await page.$$eval('.board:not([hidden]) .pane select.y-mode', (s) => s.map((e) => e.value)), ['per', 'one']);
}

// Every sample to a file of the server's CSV folder while it is on.
async function csvToDisk(page, dir) {
  await page.click('.board:not([hidden]) button.csv-toggle');
  await waitFor(page, () => /rows\)/.test(document.querySelector('.board:not([hidden]) .csv-file').textContent), null, 'the CSV stream');
  const name = await page.$eval('.board:not([hidden]) .csv-file', (e) => e.textContent.replace(/ \(.*$/, ''));
  assert.equal(path.dirname(name), dir, 'the file is in the server\'s CSV folder');
  await waitFor(page, () => Number(document.querySelector('.board:not([hidden]) .csv-file').textContent
    .match(/\((\d+) rows\)/)[1]) > 500, null, 'rows in the file');
  await page.click('.board:not([hidden]) button.csv-toggle');
  await waitFor(page, () => /CSV to disk: off/.test(document.querySelector('.board:not([hidden]) .csv-toggle').textContent), null, 'the stream\'s end');
  const rows = Number(await page.$eval('.board:not([hidden]) .csv-file', (e) => e.textContent.match(/\((\d+) rows\)/)[1]));
  const lines = fs.readFileSync(name, 'utf8').trim().split('\n');
  assert.ok(rows > 500, `rows written (${rows})`);
  assert.equal(lines.length - 1, rows, 'the file holds the rows the server counted');
}

// A leaf dragged from the tree onto a pane and onto the recorder.
async function dragAndDrop(page) {
  const board = '.board:not([hidden])';
  await page.setDragInterception(true);
  await page.type(`${board} input.search`, 'square');
  const leaf = await page.$(`${board} li.leaf[data-path="square"]`);
  await leaf.dragAndDrop(await page.$(`${board} .pane[data-pane="2"] .plot`));
  await leaf.dragAndDrop(await page.$(`${board} .recorder`));
  const chips = (selector) => page.$$eval(`${board} ${selector} .chip`, (c) => c.map((e) => e.textContent.replace('×', '')));
  assert.deepEqual(await chips('.pane[data-pane="2"]'), ['cosine', 'square']);
  assert.deepEqual(await chips('.recorder'), ['sine', 'square']);
}

// Shows the tab of board `com` (the page starts with the first).
async function showBoard(page, com) {
  await page.click(`nav#boards button[data-com="${com}"]`);
  await waitFor(page, (c) => !document.querySelector(`.board[data-com="${c}"]`).hidden, com, 'board ' + com);
}

// One tab per board, each with its own variables; a board without a
// firmware file (COM1, by its device) samples by address.
async function boardTabs(page) {
  assert.deepEqual(await page.$$eval('nav#boards button', (b) => b.map((e) => e.textContent)), ['COM1', 'COM2', 'COM3']);
  await showBoard(page, 3);
  await waitFor(page, () => document.querySelector('.board[data-com="3"]:not([hidden]) li.leaf'), null, 'the third board\'s tree');
  assert.equal(await page.$$eval('.board:not([hidden])', (b) => b.length), 1, 'one board shown at a time');
  await showBoard(page, 1);
  const board = '.board[data-com="1"]';
  await waitFor(page, () => /no firmware file/.test(document.querySelector('.board[data-com="1"] .tree-box').textContent),
    null, 'the board without names');
  await page.type(`${board} input[name="rawAddress"]`, '0x20000100');
  await page.select(`${board} select[name="rawType"]`, 'u32');
  await page.click(`${board} button.raw-add`);
  await waitFor(page, () => Number(document.querySelector('.board[data-com="1"] .total').textContent) > 20, null, 'samples by address');
  assert.deepEqual(await page.$$eval(`${board} .pane .chip`, (c) => c.map((e) => e.textContent.replace('×', ''))), ['0x20000100:u32']);
  await showBoard(page, MAIN);
}

// An 8-byte integer beyond 2^53 written from the page's dialog reaches
// the target exactly (board `com`, a word of RAM the board leaves alone).
async function write64(page, serve, com) {
  await showBoard(page, com);
  const board = `.board[data-com="${com}"]`;
  await page.select(`${board} select.target`, 'watch');
  await page.$eval(`${board} input[name="rawAddress"]`, (e) => { e.value = ''; });
  await page.type(`${board} input[name="rawAddress"]`, '0x20000a00');
  await page.select(`${board} select[name="rawType"]`, 'u64');
  await page.click(`${board} button.raw-add`);
  const row = `${board} .watch tr[data-key="a:${0x20000a00}:8:false:false"]`;
  await page.waitForSelector(row);
  const dialog = `${board} .write-dialog`;
  await page.click(`${row} button`);
  assert.equal(await page.$eval(`${dialog} .write-value`, (e) => e.placeholder), '0 to 18446744073709551615');
  await page.type(`${dialog} .write-value`, '18446744073709551613');
  await page.click(`${dialog} .write-check`);
  await page.waitForSelector(`${dialog} .write-confirm`);
  await page.click(`${dialog} .write-confirm`);
  await waitFor(page, (b) => [...document.querySelectorAll(`${b} ol.events li.ok`)]
    .some((e) => e.textContent.includes('= 18446744073709551613 (result')), board, 'the 64-bit write');
  assert.equal(BigInt(tlkRead(serve, com, ['0x20000a00', 'u64']).hex), 18446744073709551613n, 'the word on the target');
  await page.click(`${row} button[title="remove"]`);
  await showBoard(page, MAIN);
}

// Pixels of a pane's canvas in the colour of its first variable, per
// tenth of its width.
const tracePixels = (page) => page.$eval('.board:not([hidden]) .pane[data-pane="1"] canvas', (c) => {
  const { data, width, height } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
  const tenths = new Array(10).fill(0);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const i = (y * width + x) * 4;
      if (Math.abs(data[i] - 0x1f) < 40 && Math.abs(data[i + 1] - 0x77) < 40 && Math.abs(data[i + 2] - 0xb4) < 40) {
        ++tenths[Math.floor((x * 10) / width)];
      }
    }
  }
  return tenths;
});

// A page that holds 256 points per variable (#points=) draws a paused
// two seconds of the sine across the whole plot: the part older than its
// own points from the server's min/max history.
async function historyBeyondThePage(browser, serve, problems) {
  const page = await watchedPage(browser, problems);
  const asked = [];
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  cdp.on('Network.webSocketFrameSent', ({ response }) => {
    if (response.payloadData.includes('"history"')) asked.push(JSON.parse(response.payloadData));
  });
  await page.goto(serve.url + '&points=256');
  await waitFor(page, () => document.getElementById('connection').dataset.state === 'connected', null, 'the welcome');
  await showBoard(page, MAIN);
  await page.evaluate((com) => window.tlkPage.applyLayout({ tlkLayout: 1, boards: [{ com, history: 1000000,
    panes: [{ variables: [{ path: 'sine' }], span: 2 }], watch: [] }] }), MAIN);
  await waitFor(page, (com) => window.tlkStats.boards[com].lastTime > 2.5, MAIN, 'a few seconds of samples', 30000);
  await page.click('.board:not([hidden]) button.pause');
  await waitFor(page, () => true, null, 'a frame');
  await sleep(800);
  const tenths = await tracePixels(page);
  await page.screenshot({ path: path.join(shots, 'web-history.png') });
  assert.ok(asked.some((m) => m.com === MAIN && m.points > 0 && m.to > m.from), 'the page asked for decimated history');
  assert.ok(tenths.slice(1, 9).every((n) => n > 0), `the sine drawn across the plot (${tenths})`);
  await page.close();
}

// The WebSockets a page opens, counted through the browser's protocol.
async function countSockets(page) {
  const counted = { opened: 0 };
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  cdp.on('Network.webSocketCreated', () => { ++counted.opened; });
  return counted;
}

const state = (page) => page.$eval('#connection', (e) => e.dataset.state);

// tlk serve killed while the page samples, and a new one started on the
// same port with the same token file: the page says it reconnects, then
// that it is connected again, takes up its sampling and keeps its points.
async function reconnection(browser, dir, problems) {
  const token = path.join(dir, 'token');
  fs.writeFileSync(token, crypto.randomBytes(16).toString('hex') + '\n');
  let sim, serve;
  try {
    sim = await startSim('v4');
    const args = ['-d', sim.device, '--token-file', token];
    serve = await startServe(args);
    // The browser reports each attempt that finds no server; nothing else.
    const own = [];
    const page = await watchedPage(browser, own);
    const sockets = await countSockets(page);
    await page.goto(serve.url);
    await waitFor(page, () => document.getElementById('connection').dataset.state === 'connected', null, 'the welcome');
    await page.evaluate(() => window.tlkPage.applyLayout({ tlkLayout: 1, boards: [{ com: 1,
      panes: [{ variables: [{ address: 0x20000100, size: 4, signed: false, float: false }], span: 30 }], watch: [] }] }));
    await waitFor(page, () => Number(document.querySelector('.board:not([hidden]) .total').textContent) > 50, null, 'samples');
    serve.proc.kill('SIGKILL');
    await new Promise((resolve) => (serve.proc.exitCode !== null ? resolve() : serve.proc.once('exit', resolve)));
    await waitFor(page, () => document.getElementById('connection').dataset.state === 'reconnecting', null, 'reconnecting');
    const before = await page.evaluate(() => window.tlkPage.view(1, 1));
    const counted = await total(page);
    // Past the first attempt, which finds no server.
    await sleep(1500);
    assert.equal(await state(page), 'reconnecting');
    serve = await startServe(args, serve.port);
    await waitFor(page, () => document.getElementById('connection').dataset.state === 'connected', null, 'connected again', 30000);
    await waitFor(page, (n) => Number(document.querySelector('.board:not([hidden]) .total').textContent) > n + 50, counted,
      'the sample count growing again');
    const after = await page.evaluate(() => window.tlkPage.view(1, 1));
    assert.ok(after.points > before.points && after.last > before.last + 1.5, `the points kept and new ones after the gap (${before.points} -> ${after.points})`);
    assert.ok(sockets.opened >= 3, `the page tried again until the server was back (${sockets.opened} sockets)`);
    await page.screenshot({ path: path.join(shots, 'web-reconnected.png') });
    await page.close();
    problems.push(...own.filter((p) => !p.startsWith(`console: WebSocket connection to 'ws://127.0.0.1:${serve.port}/ws' failed`) ||
      !p.endsWith('net::ERR_CONNECTION_REFUSED')));
  } finally {
    await stop(null, serve, sim);
  }
}

async function withoutTheToken(browser, serve) {
  const status = await fetch(`http://127.0.0.1:${serve.port}/api/status`);
  assert.equal(status.status, 401, 'a request without the token is refused');
  const page = await browser.newPage();
  const sockets = await countSockets(page);
  await page.goto(`http://127.0.0.1:${serve.port}/`);
  await waitFor(page, () => document.getElementById('connection').dataset.state === 'closed', null, 'the refusal');
  assert.equal(await page.$$eval('nav#boards button', (b) => b.length), 0, 'no board without the token');
  // A refused token is not tried again.
  await sleep(1500);
  assert.deepEqual([sockets.opened, await state(page)], [1, 'closed'], 'no second attempt after a refusal');
  const code = await page.evaluate(() => new Promise((resolve) => {
    const ws = new WebSocket('ws://' + location.host + '/ws');
    ws.onopen = () => ws.send(JSON.stringify({ type: 'hello', token: '0'.repeat(32) }));
    ws.onclose = (e) => resolve(e.code);
  }));
  assert.equal(code, 1008, 'a WebSocket with a wrong token is closed as a policy violation');
  await page.screenshot({ path: path.join(shots, 'web-no-token.png') });
  await page.close();
}

async function main() {
  let browser, serve, sim;
  const deadline = setTimeout(() => {
    console.error('the browser test took longer than 100 s');
    stop(browser, serve, sim).finally(() => process.exit(1));
  }, 100000);
  onSignal(() => stop(browser, serve, sim));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tlk-page-'));
  try {
    // The page starts with the server's layout: a pane showing the sine.
    const layoutFile = path.join(dir, 'layout.json');
    fs.writeFileSync(layoutFile, JSON.stringify({ tlkLayout: 1, boards: [{ com: MAIN, rate: 0, history: 100000,
      panes: [{ variables: [{ path: 'sine' }], span: 5, yRange: null }], watch: [] }] }));
    const elf = simFirmware('v4');
    sim = await startSim('v4');
    serve = await startServe(['--sim', 'v4', '--sim', 'v4', '-d', sim.device, '--layout', layoutFile, '--csv-dir', dir]);
    browser = await launchBrowser();
    const problems = [];
    const page = await watchedPage(browser, problems);
    const frames = [];
    const cdp = await page.createCDPSession();
    await cdp.send('Network.enable');
    cdp.on('Network.webSocketFrameReceived', ({ response }) => {
      if (response.payloadData.includes('"capture"')) frames.push(JSON.parse(response.payloadData));
    });
    await page.goto(serve.url);
    await waitFor(page, () => document.getElementById('connection').dataset.state === 'connected', null, 'the welcome');
    await showBoard(page, MAIN);
    await waitFor(page, () => document.querySelector('.board:not([hidden]) li.leaf'), null, 'the variable tree');
    assert.deepEqual(await page.$$eval('.board:not([hidden]) .pane .chip', (c) => c.map((e) => e.textContent.replace('×', ''))), ['sine'],
      'the server\'s layout is applied');
    await liveDataMoves(page);
    await boardTabs(page);
    await write64(page, serve, 1);
    await viewGestures(page);
    await yPerVariable(page);
    await writeThroughThePage(page, serve, elf);
    await recorderCapture(page, frames);
    await csvToDisk(page, dir);
    // The layout saved to the server holds what the page shows now.
    await page.click('#layout-save');
    await waitFor(page, () => /layout saved/.test(document.getElementById('layout-state').textContent), null, 'the save');
    const saved = JSON.parse(fs.readFileSync(layoutFile, 'utf8'));
    const main = saved.boards.find((b) => b.com === MAIN);
    assert.deepEqual(main.panes[0].variables, [{ path: 'sine' }, { path: 'counter' }]);
    assert.deepEqual(main.watch, [{ path: 'signal.mode' }, { path: 'status.errors' }]);
    await exportsAndLayoutFiles(page, dir);
    await dragAndDrop(page);
    await page.close();
    await historyBeyondThePage(browser, serve, problems);
    await withoutTheToken(browser, serve);
    await reconnection(browser, dir, problems);
    assert.deepEqual(problems, [], 'the pages ran without errors');
    console.log('browser test passed');
  } catch (e) {
    console.error(e.stack || e.message);
    process.exitCode = 1;
  } finally {
    clearTimeout(deadline);
    await stop(browser, serve, sim);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
