// One plot pane of a board: some of the board's sampled variables drawn
// with uPlot from the board's Series (each pixel's minimum and maximum),
// following the newest points or showing a fixed range, with zoom (drag a
// range, wheel), pan (Alt+drag or the middle button), two cursors (click,
// Shift+click) and their difference, and a Y mode: one axis for all its
// variables (where a manual Y range, kept until reset, applies) or one
// automatic scale per variable (a sine beside a counter in the thousands
// is not drawn flat), with axes for the first two, left and right, in
// their series' colours. A range older than the points the page holds
// comes from the server's decimated history.
import { el, numberOf } from './dom.js';
import { download } from './download.js';
import { historyPoints } from './series.js';
import { pointDrawn } from './stats.js';
import { formatValue, keyOf, nameOf, wire } from './variables.js';

export const COLOURS = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2', '#17becf'];

// A Y axis as wide as its longest tick label (uPlot's own width clips
// labels such as -10,000).
export function yAxis(extra = {}) {
  return {
    ...extra,
    size: (u, values) => {
      const longest = values ? Math.max(0, ...values.map((v) => String(v).length)) : 0;
      return Math.max(50, 12 + longest * 7.5);
    },
  };
}
const HEIGHT = 260;

// The Y modes of a pane.
export const Y_ONE = 'one';
export const Y_PER_VARIABLE = 'per';
const Y_MODES = { [Y_ONE]: 'one axis', [Y_PER_VARIABLE]: 'per variable' };

// A pane's Y mode from a layout: one axis unless it says otherwise (older
// layouts have none, and their Y ranges meant one axis).
export function yModeOf(layout) {
  return layout && layout.yMode === Y_PER_VARIABLE ? Y_PER_VARIABLE : Y_ONE;
}

// The automatic range of values lo..hi, with a margin.
export function autoRange(lo, hi) {
  if (lo === null || hi === null || !Number.isFinite(lo) || !Number.isFinite(hi)) return [0, 1];
  if (lo === hi) return [lo - 1, hi + 1];
  const pad = (hi - lo) * 0.05;
  return [lo - pad, hi + pad];
}

// uPlot's scales, Y axes and series scale names of a pane's `count`
// variables in Y mode `mode`; `range` gives the one axis its range.
export function yScales(mode, count, range) {
  if (mode !== Y_PER_VARIABLE) {
    return { scales: { y: { range } }, axes: [yAxis()], names: new Array(count).fill('y') };
  }
  const names = Array.from({ length: count }, (_, i) => 'y' + i);
  const scales = Object.fromEntries(names.map((n) => [n, { range: (u, lo, hi) => autoRange(lo, hi) }]));
  const axes = names.slice(0, 2).map((scale, i) => {
    const colour = COLOURS[i % COLOURS.length];
    return yAxis({ scale, side: i === 0 ? 3 : 1, stroke: colour, ticks: { stroke: colour }, grid: { show: i === 0 } });
  });
  return { scales, axes, names };
}
const HISTORY_EVERY_MS = 250;

export class Pane {
  constructor(board, number) {
    this.board = board;
    this.number = number;
    this.variables = [];
    this.follow = true;
    this.span = 10;  // seconds shown while following
    this.from = 0;
    this.to = 10;
    this.yRange = null;  // [lo, hi] or null (automatic); one axis only
    this.yMode = Y_PER_VARIABLE;
    this.frozenAt = null;  // paused: the newest time the view shows
    this.cursors = { a: null, b: null };
    this.plot = null;
    this.drawn = null;  // what the last frame drew: {version, from, to, width}
    this.history = null;  // the server's answer for the range before the page's points
    this.historyAsked = 0;
    this.historyInFlight = false;

    this.yLo = el('input', { type: 'number', step: 'any', placeholder: 'Y min', class: 'short' });
    this.yHi = el('input', { type: 'number', step: 'any', placeholder: 'Y max', class: 'short' });
    this.spanInput = el('input', { type: 'number', step: 'any', min: '0.01', value: '10', class: 'short',
      title: 'seconds shown while following', onchange: () => this.setSpan(numberOf(this.spanInput)) });
    this.yModeSelect = el('select', { class: 'y-mode', name: 'yMode', title: 'one Y axis, or a scale per variable',
      onchange: () => this.setYMode(this.yModeSelect.value) },
    Object.entries(Y_MODES).map(([value, text]) => el('option', { value }, text)));
    this.yModeSelect.value = this.yMode;
    this.liveButton = el('button', { onclick: () => this.goLive(), title: 'follow the newest points' }, 'live');
    this.chips = el('span', { class: 'chips' });
    this.readout = el('div', { class: 'readout' });
    this.hint = el('p', { class: 'hint' },
      'Drop variables here. Drag: zoom; wheel: zoom; Alt+drag: pan; click / Shift+click: cursors A / B.');
    this.plotBox = el('div', { class: 'plot' }, this.hint);
    this.root = el('section', { class: 'pane', dataset: { pane: String(number) } },
      el('div', { class: 'toolbar' },
        el('strong', {}, 'Pane ' + number), this.chips,
        el('span', { class: 'spacer' }),
        this.liveButton, el('label', {}, 'window s ', this.spanInput),
        el('label', {}, 'Y ', this.yModeSelect), this.yLo, this.yHi,
        el('button', { onclick: () => this.setYRange([numberOf(this.yLo), numberOf(this.yHi)]) }, 'set Y'),
        el('button', { onclick: () => this.setYRange(null) }, 'auto Y'),
        el('button', { onclick: () => this.clearCursors() }, 'clear cursors'),
        el('button', { onclick: () => this.exportCsv() }, 'CSV'),
        el('button', { onclick: () => this.exportPng() }, 'PNG'),
        el('button', { onclick: () => board.removePane(this), title: 'remove the pane' }, '✕')),
      this.plotBox, this.readout);
    board.dropTarget(this.root, (v) => board.addToPane(this, v));
    new ResizeObserver(() => this.resize()).observe(this.plotBox);
  }

  // The sampling indices of the pane's variables (-1: not sampled).
  indices() {
    return this.variables.map((v) => this.board.indexOf(keyOf(v)));
  }

  setVariables(variables) {
    this.variables = variables;
    this.chips.replaceChildren(...variables.map((v, i) => el('span', { class: 'chip' },
      el('i', { class: 'swatch', dataset: { colour: String(i) } }), nameOf(v),
      el('button', { title: 'remove', onclick: () => this.board.removeFromPane(this, v) }, '×'))));
    this.rebuild();
  }

  rebuild() {
    if (this.plot) this.plot.destroy();
    this.plot = null;
    this.drawn = null;
    this.history = null;
    this.plotBox.replaceChildren();
    if (!this.variables.length) {
      this.plotBox.append(this.hint);
      return;
    }
    const pane = this;
    const y = yScales(this.yMode, this.variables.length, (u, lo, hi) => pane.yScale(lo, hi));
    const opts = {
      width: Math.max(200, this.plotBox.clientWidth || 600),
      height: HEIGHT,
      scales: {
        x: { time: false, range: () => [pane.from, pane.to] },
        ...y.scales,
      },
      axes: [{ label: 's' }, ...y.axes],
      series: [{ label: 't', value: (u, v) => (v === null ? '—' : v.toFixed(4)) },
        ...this.variables.map((v, i) => ({
          label: nameOf(v), scale: y.names[i], stroke: COLOURS[i % COLOURS.length], width: 1, points: { show: false },
          value: (u, x) => formatValue(pane.board.resolved(pane.variables[i]), x),
        }))],
      cursor: { drag: { x: true, y: false, setScale: false } },
      hooks: {
        setSelect: [(u) => pane.selected(u)],
        draw: [(u) => pane.drawCursors(u)],
      },
    };
    this.plot = new window.uPlot(opts, [[], ...this.variables.map(() => [])], this.plotBox);
    this.bindGestures(this.plot);
  }

  yScale(lo, hi) {
    return this.yRange || autoRange(lo, hi);
  }

  // One axis or a scale per variable (a new plot: uPlot's scales are set
  // when it is made). Scales per variable are automatic: a manual range
  // goes.
  setYMode(mode) {
    const next = mode === Y_PER_VARIABLE ? Y_PER_VARIABLE : Y_ONE;
    this.yModeSelect.value = next;
    if (next === this.yMode) return;
    this.yMode = next;
    if (next === Y_PER_VARIABLE && this.yRange) this.setYRange(null);
    if (this.variables.length) this.rebuild();
  }

  // A manual Y range (which needs the one axis) or, with null, the
  // automatic range again in the same mode.
  setYRange(range) {
    if (range && (range[0] === null || range[1] === null || !(range[1] > range[0]))) {
      this.board.events.add('the Y range needs a minimum below its maximum', 'error');
      return;
    }
    if (range) this.setYMode(Y_ONE);
    this.yRange = range;
    if (range) {
      this.yLo.value = String(range[0]);
      this.yHi.value = String(range[1]);
    } else {
      this.yLo.value = '';
      this.yHi.value = '';
    }
    this.drawn = null;
  }

  setSpan(span) {
    if (!(span > 0)) return;
    this.span = span;
    this.spanInput.value = String(span);
    this.drawn = null;
  }

  goLive() {
    this.follow = true;
    this.frozenAt = null;
    this.drawn = null;
  }

  showRange(from, to) {
    if (!(to > from)) return;
    this.follow = false;
    this.from = from;
    this.to = to;
    this.drawn = null;
  }

  // The view stands still: its range, and the points up to now only.
  pause() {
    if (this.follow) this.showRange(this.from, this.to);
    const series = this.board.sampling.series;
    this.frozenAt = series && series.size ? series.lastTime() : -Infinity;
  }

  clearCursors() {
    this.cursors = { a: null, b: null };
    this.drawn = null;
  }

  selected(u) {
    if (u.select.width > 2) {
      this.showRange(u.posToVal(u.select.left, 'x'), u.posToVal(u.select.left + u.select.width, 'x'));
    }
    u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
  }

  bindGestures(u) {
    let down = null;
    u.over.addEventListener('mousedown', (e) => { down = { x: e.clientX, y: e.clientY }; });
    u.over.addEventListener('mouseup', (e) => {
      if (!down || Math.abs(e.clientX - down.x) > 3 || Math.abs(e.clientY - down.y) > 3) return;
      const t = u.posToVal(e.offsetX, 'x');
      this.cursors[e.shiftKey ? 'b' : 'a'] = t;
      this.drawn = null;
    });
    u.over.addEventListener('wheel', (e) => {
      e.preventDefault();
      const factor = e.deltaY > 0 ? 1.25 : 0.8;
      if (this.follow) {
        this.setSpan(this.span * factor);
        return;
      }
      const pivot = u.posToVal(e.offsetX, 'x');
      this.showRange(pivot - (pivot - this.from) * factor, pivot + (this.to - pivot) * factor);
    }, { passive: false });
    // Pan: Alt+drag or the middle button, kept from uPlot's range selection.
    u.root.addEventListener('mousedown', (e) => {
      if (!(e.altKey || e.button === 1)) return;
      e.preventDefault();
      e.stopPropagation();
      const start = { x: e.clientX, from: this.from, to: this.to };
      const width = u.over.clientWidth || 1;
      const move = (m) => {
        const dt = ((m.clientX - start.x) * (start.to - start.from)) / width;
        this.showRange(start.from - dt, start.to - dt);
      };
      const up = () => {
        window.removeEventListener('mousemove', move);
        window.removeEventListener('mouseup', up);
      };
      window.addEventListener('mousemove', move);
      window.addEventListener('mouseup', up);
    }, true);
  }

  resize() {
    if (!this.plot) return;
    const width = Math.max(200, this.plotBox.clientWidth);
    if (width !== this.plot.width) {
      this.plot.setSize({ width, height: HEIGHT });
      this.drawn = null;
    }
  }

  // Draws the frame when something changed; returns whether it drew.
  draw() {
    const u = this.plot;
    const series = this.board.sampling.series;
    if (!u || !series) return false;
    if (this.follow) {
      // The newest `span` seconds; until there are that many, the first ones.
      const first = series.size ? series.start : 0;
      const last = series.size ? series.lastTime() : 0;
      this.to = Math.max(last, first + this.span);
      this.from = this.to - this.span;
    }
    const width = Math.max(1, Math.round(u.over.clientWidth || u.width));
    const version = this.frozenAt === null ? this.board.sampling.version : 'paused';
    const d = this.drawn;
    if (d && d.version === version && d.from === this.from && d.to === this.to && d.width === width &&
        d.history === this.history) return false;
    const which = this.indices();
    const known = which.map((k) => (k < 0 ? 0 : k));
    const data = series.view(known, this.from, this.frozenAt === null ? this.to : Math.min(this.to, this.frozenAt),
      width, this.to);
    const first = series.firstTime();
    this.wantHistory(first, width);
    if (this.history && series.size && this.from < first) {
      const older = historyPoints(this.history, known);
      const keep = older[0].findIndex((t) => t >= first);
      const n = keep < 0 ? older[0].length : keep;
      for (let c = 0; c < data.length; ++c) data[c] = older[c].slice(0, n).concat(data[c]);
    }
    which.forEach((k, i) => { if (k < 0) data[i + 1] = data[i + 1].map(() => null); });
    u.setData(data, true);
    this.drawn = { version, from: this.from, to: this.to, width, history: this.history };
    if (this.follow && series.size && this.board.sampling.t0 !== null) {
      pointDrawn(this.board.sampling.t0 + series.lastTime() * 1000);
    }
    this.updateReadout();
    return true;
  }

  // Asks the server for the part of the view older than the page's points
  // when the page let some go (at most a few times a second).
  wantHistory(first, width) {
    const series = this.board.sampling.series;
    const missing = series.n > series.size && this.from < first;
    if (!missing) {
      this.history = null;
      return;
    }
    if (this.historyInFlight) return;
    const h = this.history;
    if (h && Math.abs(h.from - this.from) < (this.to - this.from) / width && h.want === width) return;
    const now = performance.now();
    if (now - this.historyAsked < HISTORY_EVERY_MS) return;
    this.historyAsked = now;
    this.historyInFlight = true;
    const to = Math.min(this.to, first);
    const points = Math.max(1, Math.min(10000, Math.round((width * (to - this.from)) / (this.to - this.from))));
    const sampling = this.board.sampling.requestId;
    this.board.history({ from: this.from, to, points }).then((answer) => {
      // Of the sampling it was asked of only (its variables, its times).
      if (sampling === this.board.sampling.requestId) this.history = { ...answer, want: width };
    }).catch((e) => this.board.events.add('history: ' + e.message, 'error'))
      .finally(() => { this.historyInFlight = false; });
  }

  drawCursors(u) {
    const ctx = u.ctx;
    ctx.save();
    for (const [name, t] of Object.entries(this.cursors)) {
      if (t === null || t < u.scales.x.min || t > u.scales.x.max) continue;
      const x = Math.round(u.valToPos(t, 'x', true)) + 0.5;
      ctx.strokeStyle = name === 'a' ? '#000' : '#666';
      ctx.setLineDash(name === 'a' ? [] : [4, 3]);
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(x, u.bbox.top);
      ctx.lineTo(x, u.bbox.top + u.bbox.height);
      ctx.stroke();
      ctx.fillStyle = ctx.strokeStyle;
      ctx.font = `${12 * window.devicePixelRatio}px sans-serif`;
      ctx.fillText(name.toUpperCase(), x + 3, u.bbox.top + 12 * window.devicePixelRatio);
    }
    ctx.restore();
  }

  // The cursors' times and values and their differences (dt, dy).
  updateReadout() {
    const { a, b } = this.cursors;
    if (a === null && b === null) {
      this.readout.textContent = '';
      return;
    }
    const series = this.board.sampling.series;
    const at = (t) => this.indices().map((k) => (t === null || k < 0 ? null : series.valueNear(k, t)));
    const va = at(a), vb = at(b);
    const rows = this.variables.map((variable, i) => {
      const v = this.board.resolved(variable);
      const x = va[i] ? va[i].v : null, y = vb[i] ? vb[i].v : null;
      const dy = x !== null && y !== null ? formatValue({ float: true }, y - x) : '—';
      return el('tr', {}, el('td', {}, el('i', { class: 'swatch', dataset: { colour: String(i) } }), nameOf(v)),
        el('td', {}, formatValue(v, x)), el('td', {}, formatValue(v, y)), el('td', {}, dy));
    });
    const dt = a !== null && b !== null ? (b - a).toPrecision(6) + ' s' : '—';
    this.readout.replaceChildren(el('table', {},
      el('tr', {}, el('th', {}, ''), el('th', {}, 'A ' + (a === null ? '—' : a.toFixed(6) + ' s')),
        el('th', {}, 'B ' + (b === null ? '—' : b.toFixed(6) + ' s')), el('th', {}, 'dy (B − A), dt ' + dt)),
      rows));
  }

  exportCsv() {
    this.board.exportCsv(this.variables, this.from, this.to, `tlk-com${this.board.com}-pane${this.number}.csv`);
  }

  exportPng() {
    if (!this.plot) return;
    this.plot.ctx.canvas.toBlob((blob) => {
      if (blob) download(`tlk-com${this.board.com}-pane${this.number}.png`, blob);
    }, 'image/png');
  }

  layout() {
    return { variables: this.variables.map(wire), span: this.span, yRange: this.yRange, yMode: this.yMode };
  }

  destroy() {
    if (this.plot) this.plot.destroy();
    this.root.remove();
  }
}
