// One board of the server, shown as a tab: its variable tree, plot panes,
// watch table, recorder, CSV streaming and event list, and its sampling
// (the union of the panes' and the watch table's variables, at most 8, one
// "sample" request for all of them).
import { el, numberOf } from './dom.js';
import { downloadCsv } from './download.js';
import { EventList } from './events.js';
import { Pane, yModeOf } from './pane.js';
import { Recorder } from './recorder.js';
import { Sampling } from './sampling.js';
import { boardStats } from './stats.js';
import { DRAG_TYPE, Tree } from './tree.js';
import { fromAddress, fromWire, keyOf, nameOf, RAW_TYPES, wire } from './variables.js';
import { WatchTable } from './watch.js';
import { WriteDialog } from './write_dialog.js';

export const MAX_VARIABLES = 8;
export const DEFAULT_HISTORY = 1 << 20;
const MAX_HISTORY = 1 << 24;
export const PAGE_POINTS = 1 << 20;  // points per variable the page itself holds, unless told

// The board as a line of text: its COM number, line and what it told of
// itself.
export function describe(info) {
  const b = info.board || {};
  const parts = [`COM${info.com}`, info.line];
  if (b.name) parts.push(b.name);
  if (b.protocol) parts.push('protocol ' + b.protocol);
  if (!info.enabled) parts.push('disabled');
  return parts.filter(Boolean).join(' · ');
}

export class Board {
  constructor(page, info) {
    this.page = page;
    this.com = info.com;
    this.info = info;
    this.events = new EventList();
    this.stats = boardStats(this.com);
    this.panes = [];
    this.watch = [];
    this.sampling = new Sampling(page.connection, this.com, page.points, this.stats);
    this.paused = false;
    this.csvOn = false;  // the server streams this board's samples to a CSV file
    this.csvName = '';
    this.csvRows = 0;
    this.symbols = null;
    this.lastWatch = 0;  // when the watch table last changed
    this.applied = { rate: 0, history: DEFAULT_HISTORY };  // the settings of the latest sampling
    this.resampleTimer = null;

    this.writer = new WriteDialog(this.com, (v, value, shown) => this.write(v, value, shown));
    this.tree = new Tree((v) => this.pick(v));
    this.target = el('select', { class: 'target', title: 'where a clicked variable goes' });
    this.watchTable = new WatchTable(this);
    this.recorder = new Recorder(this);
    this.paneBox = el('div', { class: 'panes' });

    this.rateInput = el('input', { type: 'number', min: '0', step: 'any', value: '0', class: 'short', name: 'rate',
      title: 'samples per second (0: as fast as the line allows)', onchange: () => this.settingChanged() });
    this.historyInput = el('input', { type: 'number', min: '1', max: String(MAX_HISTORY), value: String(DEFAULT_HISTORY),
      class: 'mid', name: 'history', title: 'points the server keeps per variable', onchange: () => this.settingChanged() });
    this.pauseButton = el('button', { class: 'pause', onclick: () => this.setPaused(!this.paused) }, 'pause');
    this.total = el('span', { class: 'total' }, '0');
    this.rate = el('span', { class: 'rate' }, '—');
    this.csvButton = el('button', { class: 'csv-toggle', onclick: () => this.toggleCsv() }, 'CSV to disk: off');
    this.csvFile = el('span', { class: 'csv-file' });
    this.lineState = el('span', { class: 'line-state' });
    this.rawAddress = el('input', { type: 'text', placeholder: '0x20000100', class: 'mid', name: 'rawAddress' });
    this.rawType = el('select', { name: 'rawType' }, Object.keys(RAW_TYPES).map((t) => el('option', { value: t }, t)));

    this.root = el('div', { class: 'board', dataset: { com: String(this.com) }, hidden: true },
      el('aside', {},
        el('label', {}, 'click adds to ', this.target),
        this.tree.root,
        el('div', { class: 'raw' }, 'by address: ', this.rawAddress, this.rawType,
          el('button', { class: 'raw-add', onclick: () => this.pickRaw() }, 'add'))),
      el('div', { class: 'work' },
        el('div', { class: 'board-line' }, describe(info)),
        el('div', { class: 'toolbar board-bar' },
          this.pauseButton,
          el('span', {}, 'samples: ', this.total),
          el('span', {}, 'rate: ', this.rate),
          el('label', {}, 'rate Hz ', this.rateInput),
          el('label', {}, 'history ', this.historyInput),
          el('button', { onclick: () => this.addPane() }, 'add pane'),
          this.csvButton, this.csvFile, this.lineState),
        this.writer.root,
        this.paneBox,
        el('div', { class: 'lower' }, this.watchTable.root, el('section', { class: 'event-box' },
          el('h3', {}, 'Events'), this.events.root)),
        this.recorder.root));
    this.addPane();
  }

  show(visible) {
    this.root.hidden = !visible;
    if (visible && !this.symbols && this.info.symbols === false) {
      this.symbols = { error: 'no firmware file' };
      this.tree.showError('the board has no firmware file (tlk serve --elf): add variables by address below');
    }
    if (visible && !this.symbols) this.loadSymbols();
    if (visible) for (const pane of this.panes) pane.resize();
  }

  loadSymbols() {
    this.symbols = 'loading';
    this.page.connection.request({ type: 'symbols', com: this.com }, 'symbols').then((message) => {
      this.symbols = message;
      this.tree.show(message);
    }).catch((e) => {
      this.symbols = { error: e.message };
      this.tree.showError('no variable names: ' + e.message + ' (add variables by address below)');
    });
  }

  // Drop of a tree leaf on `element` calls take(variable).
  dropTarget(element, take) {
    element.addEventListener('dragover', (e) => {
      if (e.dataTransfer.types.includes(DRAG_TYPE)) {
        e.preventDefault();
        element.classList.add('drop');
      }
    });
    element.addEventListener('dragleave', () => element.classList.remove('drop'));
    element.addEventListener('drop', (e) => {
      element.classList.remove('drop');
      const text = e.dataTransfer.getData(DRAG_TYPE);
      if (!text) return;
      e.preventDefault();
      e.stopPropagation();
      take(JSON.parse(text));
    });
  }

  updateTargets() {
    const before = this.target.value;
    this.target.replaceChildren(...this.panes.map((p) => el('option', { value: 'pane' + p.number }, 'pane ' + p.number)),
      el('option', { value: 'watch' }, 'watch'), el('option', { value: 'recorder' }, 'recorder'));
    if ([...this.target.options].some((o) => o.value === before)) this.target.value = before;
  }

  pick(v) {
    const target = this.target.value;
    if (target === 'watch') this.addToWatch(v);
    else if (target === 'recorder') this.recorder.add(v);
    else {
      const pane = this.panes.find((p) => 'pane' + p.number === target) || this.panes[0] || this.addPane();
      this.addToPane(pane, v);
    }
  }

  pickRaw() {
    const v = fromAddress(this.rawAddress.value, this.rawType.value);
    if (!v) {
      this.events.add('an address is a number below 2^32, such as 0x20000100', 'error');
      return;
    }
    this.pick(v);
  }

  addPane(layout) {
    const number = this.panes.length ? Math.max(...this.panes.map((p) => p.number)) + 1 : 1;
    const pane = new Pane(this, number);
    this.panes.push(pane);
    this.paneBox.append(pane.root);
    this.updateTargets();
    if (layout) {
      pane.setYMode(yModeOf(layout));
      if (layout.span) pane.setSpan(layout.span);
      if (Array.isArray(layout.yRange)) pane.setYRange(layout.yRange);
      pane.setVariables(layout.variables);
    }
    if (this.paused) pane.pause();
    return pane;
  }

  removePane(pane) {
    this.panes = this.panes.filter((p) => p !== pane);
    pane.destroy();
    this.updateTargets();
    this.resample();
  }

  // Whether one more variable fits in the sampling.
  fits(v) {
    const keys = new Set(this.wanted().map(keyOf));
    if (keys.has(keyOf(v)) || keys.size < MAX_VARIABLES) return true;
    this.events.add(`at most ${MAX_VARIABLES} variables are sampled at once; ${nameOf(v)} was not added`, 'error');
    return false;
  }

  addToPane(pane, v) {
    if (pane.variables.some((x) => keyOf(x) === keyOf(v)) || !this.fits(v)) return;
    pane.setVariables([...pane.variables, v]);
    this.resample();
  }

  removeFromPane(pane, v) {
    pane.setVariables(pane.variables.filter((x) => x !== v));
    this.resample();
  }

  addToWatch(v) {
    if (this.watch.some((x) => keyOf(x) === keyOf(v)) || !this.fits(v)) return;
    this.watch = [...this.watch, v];
    this.watchTable.setVariables(this.watch);
    this.resample();
  }

  removeFromWatch(v) {
    this.watch = this.watch.filter((x) => x !== v);
    this.watchTable.setVariables(this.watch);
    this.resample();
  }

  // The variables the panes and the watch table show, each once.
  wanted() {
    const seen = new Map();
    for (const v of [...this.panes.flatMap((p) => p.variables), ...this.watch]) {
      if (!seen.has(keyOf(v))) seen.set(keyOf(v), v);
    }
    return [...seen.values()];
  }

  indexOf(key) {
    return this.sampling.indexOf(key);
  }

  resolved(v) {
    return this.sampling.resolved(v);
  }

  settings() {
    const rate = numberOf(this.rateInput);
    const history = numberOf(this.historyInput);
    return {
      rate: rate !== null && rate > 0 ? rate : 0,
      history: Number.isInteger(history) && history >= 1 && history <= MAX_HISTORY ? history : DEFAULT_HISTORY,
    };
  }

  // The rate or the history length changed: a new sampling when they are
  // ones, else they go back to what they were, saying why.
  settingChanged() {
    const rate = numberOf(this.rateInput), history = numberOf(this.historyInput);
    if (rate === null || rate < 0 || rate > 1e6) {
      this.events.add('the rate is 0 (as fast as the line allows) to 1000000 Hz', 'error');
      this.rateInput.value = String(this.applied.rate);
    } else if (!Number.isInteger(history) || history < 1 || history > MAX_HISTORY) {
      this.events.add(`the history is 1 to ${MAX_HISTORY} points per variable`, 'error');
      this.historyInput.value = String(this.applied.history);
    } else {
      this.resample();
    }
  }

  // A new sampling of the wanted variables, soon (changes come in bursts).
  resample() {
    clearTimeout(this.resampleTimer);
    this.resampleTimer = setTimeout(() => this.sendSample(), 30);
  }

  sendSample() {
    // The variables it samples already, at the same settings: it goes on,
    // with its points and its CSV stream.
    if (this.sampling.serves(this.wanted(), this.settings())) return;
    // A new sampling ends the server's CSV stream of the old one.
    if (this.csvOn) this.onCsv({ on: false, file: this.csvName, rows: this.csvRows });
    // Its times start again at 0: a paused view follows them again.
    if (this.paused) this.setPaused(false);
    this.applied = this.settings();
    this.sampling.start(this.wanted(), this.applied).catch((e) => this.events.add('sampling: ' + e.message, 'error'));
    for (const pane of this.panes) {
      pane.drawn = null;
      pane.history = null;
    }
  }

  onSamples(message) {
    if (!this.sampling.add(message)) return;
    this.lineState.textContent = message.lineResult !== undefined ? `line: result ${message.lineResult}` : '';
    if (message.dropped) this.lineState.textContent += ` (${message.dropped} batches left out: the page reads too slowly)`;
    if (message.csvRows !== undefined && this.csvOn) this.csvRows = message.csvRows;
    const now = performance.now();
    if (message.watch && now - this.lastWatch > 200) {
      this.lastWatch = now;
      this.watchTable.update(message.watch);
      this.total.textContent = String(this.stats.total);
      if (this.csvOn) this.csvFile.textContent = `${this.csvName} (${this.csvRows} rows)`;
      this.rate.textContent = `${Math.round(this.stats.serverRate)}/s (page ${Math.round(this.stats.pageRate)}/s)`;
    }
  }

  setPaused(paused) {
    this.paused = paused;
    this.pauseButton.textContent = paused ? 'resume' : 'pause';
    this.pauseButton.classList.toggle('active', paused);
    for (const pane of this.panes) {
      if (paused) pane.pause();
      else pane.goLive();
    }
  }

  draw() {
    let drew = false;
    for (const pane of this.panes) drew = pane.draw() || drew;
    return drew;
  }

  // The server's history of a range of the page's times (which run on
  // from before a reconnection; the server's start again at its t0).
  history(range) {
    const s = this.sampling;
    const asked = { ...range, from: s.serverTime(range.from), to: s.serverTime(range.to) };
    return this.page.connection.request({ type: 'history', com: this.com, ...asked }, 'history').then((answer) => (
      s.offset ? { ...answer, from: s.pageTime(answer.from), to: s.pageTime(answer.to), t: answer.t.map((t) => s.pageTime(t)) }
        : answer));
  }

  // The connection closed: what the server held for this board is gone
  // (its CSV stream, a running capture); the page keeps its own state.
  disconnected() {
    if (this.csvOn) this.onCsv({ on: false, file: this.csvName, rows: this.csvRows });
    this.recorder.disconnected();
  }

  // Connected again to a server that serves this board: its sampling from
  // the page's panes and watch table, keeping the points the page holds.
  reconnected(info) {
    this.info = info;
    if (this.symbols && this.symbols.error && this.info.symbols !== false) this.symbols = null;
    if (!this.root.hidden) this.show(true);
    this.sampling.resume(this.applied).catch((e) => this.events.add('sampling: ' + e.message, 'error'));
    for (const pane of this.panes) {
      pane.drawn = null;
      pane.history = null;
    }
  }

  // The view's variables between from and to as CSV: every point of the
  // server's history of the range.
  exportCsv(variables, from, to, name) {
    const which = variables.map((v) => this.indexOf(keyOf(v)));
    if (!variables.length || which.some((k) => k < 0)) {
      this.events.add('CSV: the pane has no sampled variables', 'error');
      return;
    }
    const header = ['t', ...variables.map(nameOf)];
    this.history({ from, to, raw: true }).then((answer) => {
      downloadCsv(name, header, [answer.t, ...which.map((k) => answer.v[k])]);
      this.events.add(`CSV: ${answer.t.length} points of ${from.toFixed(3)} s to ${to.toFixed(3)} s saved`, 'ok');
    }).catch((e) => this.events.add('CSV: ' + e.message, 'error'));
  }

  write(v, value, shown) {
    const target = v.path !== undefined ? { path: v.path }
      : { address: v.address, size: v.size, signed: v.signed, float: v.float };
    this.events.add(`write ${nameOf(v)} = ${shown}`);
    this.page.connection.request({ type: 'write', com: this.com, ...target, value }, 'written').then((answer) => {
      const ok = typeof answer.result !== 'number' || answer.result >= 0;
      this.events.add(`written ${nameOf(v)} = ${answer.value ?? shown} (result ${answer.result})`, ok ? 'ok' : 'error');
    }).catch((e) => this.events.add(`write ${nameOf(v)}: ${e.message}`, 'error'));
  }

  toggleCsv() {
    const on = !this.csvOn;
    this.page.connection.request({ type: 'csv', com: this.com, on }, 'csv').then((m) => this.onCsv(m))
      .catch((e) => this.events.add('CSV to disk: ' + e.message, 'error'));
  }

  // The server's word on the CSV stream: its file, on or off (it stops one
  // on its own when a write fails, or with a new sampling).
  onCsv(message) {
    const was = this.csvOn;
    this.csvOn = !!message.on;
    this.csvName = message.file || '';
    this.csvRows = message.rows ?? 0;
    this.csvButton.textContent = 'CSV to disk: ' + (this.csvOn ? 'on' : 'off');
    this.csvButton.classList.toggle('active', this.csvOn);
    this.csvFile.textContent = this.csvName ? `${this.csvName} (${this.csvRows} rows)` : '';
    if (this.csvOn && !was) this.events.add('CSV to disk: ' + this.csvName, 'ok');
    if (!this.csvOn && was) this.events.add(`CSV to disk stopped: ${this.csvName}, ${this.csvRows} rows`);
  }

  layout() {
    const { rate, history } = this.settings();
    return {
      com: this.com, rate, history,
      panes: this.panes.map((p) => p.layout()),
      watch: this.watch.map(wire),
      recorder: this.recorder.layout(),
    };
  }

  apply(layout) {
    const variables = (list) => (Array.isArray(list) ? list.map(fromWire).filter(Boolean) : []);
    if (typeof layout.rate === 'number') this.rateInput.value = String(layout.rate);
    if (typeof layout.history === 'number') this.historyInput.value = String(layout.history);
    for (const pane of this.panes) pane.destroy();
    this.panes = [];
    const panes = Array.isArray(layout.panes) ? layout.panes : [];
    let kept = new Set();
    for (const p of panes) {
      const vars = variables(p.variables).filter((v) => {
        if (!kept.has(keyOf(v)) && kept.size >= MAX_VARIABLES) return false;
        kept.add(keyOf(v));
        return true;
      });
      this.addPane({ ...p, variables: vars });
    }
    if (!this.panes.length) this.addPane();
    this.watch = variables(layout.watch).filter((v) => {
      if (!kept.has(keyOf(v)) && kept.size >= MAX_VARIABLES) return false;
      kept.add(keyOf(v));
      return true;
    });
    this.watchTable.setVariables(this.watch);
    if (layout.recorder) this.recorder.apply(layout.recorder, variables(layout.recorder.variables));
    this.resample();
  }
}
