// tlk serve in front of tlk-sim and headless Chromium driven by
// puppeteer-core, for the page's browser test and benchmarks. Everything
// started here ends with stop(), also when a test fails or times out.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

function env(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

export const tlkExe = () => env('TLK_EXE');

// The firmware ELF file of a tlk-sim board preset.
export function simFirmware(board) {
  const out = spawnSync(env('TLK_SIM_EXE'), ['--board', board, '--firmware'], { encoding: 'utf8' });
  if (out.status !== 0) throw new Error('tlk-sim --firmware failed: ' + out.stderr);
  return out.stdout.trim();
}

// Starts tlk serve with the given arguments (on `port`, 0: a free one);
// resolves with its port, token and process once it printed where it
// listens.
export function startServe(args, port = 0) {
  const proc = spawn(tlkExe(), ['serve', '--json', '--port', String(port), ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: proc.stdout });
    const fail = (why) => reject(new Error(`tlk serve did not start: ${why}\n${stderr}`));
    proc.on('exit', (code) => fail('it ended with ' + code));
    lines.once('line', (line) => {
      try {
        const listening = JSON.parse(line);
        const token = fs.readFileSync(listening.tokenFile, 'utf8').split('\n')[0].trim();
        resolve({ proc, port: listening.port, token, url: `http://127.0.0.1:${listening.port}/#token=${token}` });
      } catch (e) {
        fail(e.message);
      }
    });
  });
}

// A tlk-sim board of the preset on a pseudo-terminal of its own; resolves
// with its process and device.
export function startSim(board) {
  const proc = spawn(env('TLK_SIM_EXE'), ['--board', board], { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve, reject) => {
    proc.on('exit', (code) => reject(new Error('tlk-sim ended with ' + code)));
    readline.createInterface({ input: proc.stdout }).once('line', (device) => resolve({ proc, device: device.trim() }));
  });
}

export async function launchBrowser() {
  const require = createRequire(path.resolve(env('TLK_WEB_NODE_MODULES'), 'index.js'));
  const puppeteer = require('puppeteer-core');
  const args = ['--disable-gpu', '--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return puppeteer.launch({
    executablePath: process.env.TLK_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // A signal ends the browser and the server together (onSignal).
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
    args,
    defaultViewport: { width: 1400, height: 1000 },
  });
}

// A page of the browser that records console errors, page errors and
// Content-Security-Policy violations in `problems`.
export async function watchedPage(browser, problems) {
  const page = await browser.newPage();
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('requestfailed', (r) => problems.push('request failed: ' + r.url()));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return page;
}

// What `tlk read` gets through the server from its board `com` (names
// from the firmware file `elf`); `what` a name, or an address and a type.
export function tlkRead(serve, com, what, elf) {
  const out = spawnSync(tlkExe(), ['read', ...[].concat(what), ...(elf ? ['--elf', elf] : []), '-c', `SERVER;127.0.0.1:${serve.port};COM${com}`, '--json'],
    { encoding: 'utf8', timeout: 60000, env: { ...process.env, TLK_SERVER_TOKEN: serve.token } });
  if (out.status !== 0) throw new Error('tlk read failed: ' + out.stderr);
  return JSON.parse(out.stdout);
}

// On SIGINT, SIGTERM or SIGHUP (ctest's timeout, Ctrl-C): `cleanUp`, then
// the exit status 1.
export function onSignal(cleanUp) {
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.once(signal, () => {
      console.error('stopped by ' + signal);
      Promise.resolve(cleanUp()).finally(() => process.exit(1));
    });
  }
}

// Ends what was started, whatever state it is in.
export async function stop(browser, serve, sim) {
  if (browser) await browser.close().catch(() => {});
  if (serve && serve.proc.exitCode === null) {
    serve.proc.kill('SIGTERM');
    await new Promise((resolve) => {
      const timer = setTimeout(() => { serve.proc.kill('SIGKILL'); resolve(); }, 20000);
      serve.proc.once('exit', () => { clearTimeout(timer); resolve(); });
    });
  }
  if (sim && sim.proc.exitCode === null) sim.proc.kill('SIGTERM');
}

// Adds a variable through the page's UI: its name typed into the tree's
// search (which opens the structs that hold it), then a click on its leaf
// with `target` (pane1, watch, recorder) chosen for clicks.
export async function addVariable(page, target, name) {
  const board = '.board:not([hidden])';
  await page.select(`${board} select.target`, target);
  await page.$eval(`${board} input.search`, (e) => { e.value = ''; });
  await page.type(`${board} input.search`, name);
  await page.click(`${board} li.leaf[data-path="${name}"]`);
  await page.$eval(`${board} input.search`, (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });
}
