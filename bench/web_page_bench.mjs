// The page's figures in headless Chromium, as a Google-Benchmark-style
// JSON document on stdout (scripts/bench prints it with the others):
// - samples per second reaching the page (as the page counts them) beside
//   `tlk scope` on the same line, with 1, 4 and 8 variables;
// - latency from a sample taken (t0 + t) to its point drawn, median;
// - frames per second of the page's own frame timer with 8 variables and
//   10^6 points of history on screen.
// Usage: node bench/web_page_bench.mjs (TLK_EXE, TLK_SIM_EXE and
// TLK_WEB_NODE_MODULES in the environment).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, onSignal, startServe, startSim, stop, tlkExe } from '../tests/web/browser_support.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The v4 board's eight 4-byte signals.
const VARIABLES = [
  [0x20000100, 'u32'], [0x20000104, 'f32'], [0x20000108, 'f32'], [0x2000010c, 'f32'],
  [0x20000110, 'f32'], [0x20000114, 'f32'], [0x20000118, 'f32'], [0x2000011c, 'f32'],
];
const SCOPE_SAMPLES = 20000;

// tlk scope's samples per second on the device, from its CSV's times.
function scopeRate(device, n) {
  const csv = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tlk-bench-')), 'scope.csv');
  const vars = VARIABLES.slice(0, n).map(([a, t]) => '0x' + a.toString(16) + ':' + t);
  const out = spawnSync(tlkExe(), ['scope', ...vars, '-d', device, '--interval', '0', '--count', String(SCOPE_SAMPLES),
    '--csv', csv], { encoding: 'utf8', timeout: 120000 });
  if (out.status !== 0) throw new Error('tlk scope failed: ' + out.stderr);
  const rows = fs.readFileSync(csv, 'utf8').trim().split('\n').slice(1).map((l) => Number(l.split(',')[0]));
  fs.rmSync(path.dirname(csv), { recursive: true });
  return (rows.length - 1) / (rows.at(-1) - rows[0]);
}

function layout(n, span, yMode = 'one') {
  const variables = VARIABLES.slice(0, n).map(([address, type]) => ({
    address, size: 4, signed: type !== 'u32', float: type === 'f32',
  }));
  return { tlkLayout: 1, boards: [{ com: 1, rate: 0, history: 1 << 20, panes: [{ variables, span, yRange: null, yMode }], watch: [] }] };
}

const pageStats = (page) => page.evaluate(() => ({
  received: window.tlkStats.boards[1] ? window.tlkStats.boards[1].received : 0,
  frames: window.tlkStats.frames, latencyMs: window.tlkStats.latencyMs,
  drawn: window.tlkStats.drawnFrames, drawMs: window.tlkStats.drawMsTotal,
  now: performance.now(),
}));

function entry(name, realTime, unit, counters) {
  return { name, run_type: 'iteration', iterations: 1, real_time: realTime, cpu_time: realTime, time_unit: unit, ...counters };
}

async function main() {
  const results = [];
  let sim, serve, browser;
  onSignal(() => stop(browser, serve, sim));
  try {
    sim = await startSim('v4');
    const scope = {};
    for (const n of [1, 4, 8]) scope[n] = scopeRate(sim.device, n);
    serve = await startServe(['-d', sim.device]);
    browser = await launchBrowser();
    const page = await browser.newPage();
    await page.goto(serve.url);
    await page.waitForFunction(() => document.getElementById('connection').dataset.state === 'connected');
    // A layout's sampling starts a moment after it is applied.
    const sampling = async (l) => {
      await page.evaluate((x) => window.tlkPage.applyLayout(x), l);
      await sleep(300);
      const start = (await pageStats(page)).received;
      await page.waitForFunction((s) => window.tlkStats.boards[1].received > s + 1000, {}, start);
    };
    for (const n of [1, 4, 8]) {
      await sampling(layout(n, 10));
      await sleep(1000);
      const a = await pageStats(page);
      await sleep(3000);
      const b = await pageStats(page);
      const rate = ((b.received - a.received) * 1000) / (b.now - a.now);
      results.push(entry(`WebPage/samples_per_second/${n}var`, 1000 / rate, 'ms', {
        page_per_s: rate, scope_per_s: scope[n], of_scope: rate / scope[n],
      }));
      results.push(entry(`WebPage/latency/${n}var`, b.latencyMs, 'ms', { median_ms: b.latencyMs }));
    }
    // 10^6 points of each of the 8 variables before the live ones, all on
    // screen while the live ones keep coming; on one Y axis and on a scale
    // per variable.
    for (const [yMode, suffix] of [['one', ''], ['per', '_per_variable']]) {
      await sampling(layout(8, 120, yMode));
      await page.evaluate((descriptors) => {
        const n = 1000000;
        const t = new Array(n), v = descriptors.map(() => new Array(n));
        for (let i = 0; i < n; ++i) {
          t[i] = -100 + i * 1e-4;
          for (let k = 0; k < v.length; ++k) v[k][i] = Math.sin(i * 1e-5 * (k + 1)) * 1000 * (k + 1);
        }
        window.tlkPage.receive({ type: 'sampling', com: 1, variables: descriptors });
        window.tlkPage.receive({ type: 'samples', com: 1, total: n, t, v, watch: [] });
      }, layout(8, 120).boards[0].panes[0].variables);
      await sleep(1000);
      const a = await pageStats(page);
      await sleep(3000);
      const b = await pageStats(page);
      const fps = ((b.frames - a.frames) * 1000) / (b.now - a.now);
      const drawn = b.drawn - a.drawn;
      results.push(entry('WebPage/frames_per_second/8var_1e6points' + suffix, 1000 / fps, 'ms', {
        fps, frames_drawn: drawn, draw_ms: drawn ? (b.drawMs - a.drawMs) / drawn : 0,
      }));
      await page.screenshot({ path: path.join(process.env.TLK_WEB_SHOTS || os.tmpdir(), `web-bench-1e6${suffix}.png`) });
    }
  } finally {
    await stop(browser, serve, sim);
  }
  process.stdout.write(JSON.stringify({ context: { executable: 'web_page_bench.mjs' }, benchmarks: results }, null, 1) + '\n');
}

main().catch((e) => {
  console.error(e.stack || e.message);
  process.exit(1);
});
