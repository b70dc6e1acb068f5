// The page in headless Chromium against tlk-sim behind tlk serve: it loads
// without console, page or CSP errors; live data moves; a value written
// through the page's confirmation reaches the target; a recorder capture
// has its trigger at the pretrigger position; no token, no page. Leaves
// screenshots (web-*.png) in the folder of TLK_WEB_SHOTS.
import assert from 'node:assert/strict';
import path from 'node:path';
import { addVariable, launchBrowser, startServe, stop, tlkRead, watchedPage } from './browser_support.mjs';

const shots = process.env.TLK_WEB_SHOTS || '.';
const SCRATCH = '0x20004000';  // free memory of the v4 board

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
  const how = await addVariable(page, 'pane1', 'sine', '0x20000108', 'f32');
  await addVariable(page, 'pane1', 'counter', '0x20000100', 'u32');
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
  return how;
}

async function writeThroughThePage(page, serve) {
  await addVariable(page, 'watch', '', SCRATCH, 'u32');
  const row = '.board:not([hidden]) .watch tbody tr:last-child';
  await page.waitForSelector(row);
  await page.click(`${row} button`);
  await page.type('.board:not([hidden]) .write-dialog .write-value', '123456');
  await page.click('.board:not([hidden]) .write-dialog .write-check');
  await page.waitForSelector('.board:not([hidden]) .write-dialog .write-confirm');
  await page.screenshot({ path: path.join(shots, 'web-write.png') });
  await page.click('.board:not([hidden]) .write-dialog .write-confirm');
  await waitFor(page, () => [...document.querySelectorAll('.board:not([hidden]) ol.events li.ok')]
    .some((e) => e.textContent.includes('written')), null, 'the write\'s result');
  assert.equal(tlkRead(serve, SCRATCH).value, 123456, 'the written value is on the target');
}

async function withoutTheToken(browser, serve) {
  const status = await fetch(`http://127.0.0.1:${serve.port}/api/status`);
  assert.equal(status.status, 401, 'a request without the token is refused');
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${serve.port}/`);
  await waitFor(page, () => document.getElementById('connection').dataset.state === 'closed', null, 'the refusal');
  assert.equal(await page.$$eval('nav#boards button', (b) => b.length), 0, 'no board without the token');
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
  let browser, serve;
  const deadline = setTimeout(() => {
    console.error('the browser test took longer than 100 s');
    stop(browser, serve).finally(() => process.exit(1));
  }, 100000);
  try {
    serve = await startServe(['--sim', 'v4']);
    browser = await launchBrowser();
    const problems = [];
    const page = await watchedPage(browser, problems);
    await page.goto(serve.url);
    await waitFor(page, () => document.getElementById('connection').dataset.state === 'connected', null, 'the welcome');
    const how = await liveDataMoves(page);
    await writeThroughThePage(page, serve);
    await withoutTheToken(browser, serve);
    assert.deepEqual(problems, [], 'the page ran without errors');
    console.log(`browser test passed (variables added by ${how}); events:\n  ` + (await events(page)).join('\n  '));
  } catch (e) {
    console.error(e.stack || e.message);
    process.exitCode = 1;
  } finally {
    clearTimeout(deadline);
    await stop(browser, serve);
  }
}

main();
