// The board's recorder, set up from the page: the target samples the
// variables itself at its own period (or a divisor of its base rate),
// keeps `pretrigger` samples before the trigger and hands the capture
// over when it is done; the capture is plotted with the trigger marked and
// can be saved as CSV.
import { el, numberOf } from './dom.js';
import { downloadCsv } from './download.js';
import { COLOURS, yAxis } from './pane.js';
import { keyOf, nameOf, wire } from './variables.js';

export class Recorder {
  constructor(board) {
    this.board = board;
    this.variables = [];
    this.capture = null;
    this.plot = null;
    this.chips = el('span', { class: 'chips' });
    this.samples = el('input', { type: 'number', min: '1', value: '1000', class: 'short', name: 'samples' });
    this.timing = el('select', { name: 'timing' }, el('option', { value: 'period' }, 'period s'),
      el('option', { value: 'divisor' }, 'divisor'));
    this.timingValue = el('input', { type: 'number', step: 'any', min: '0', value: '0.001', class: 'short', name: 'timingValue' });
    this.pretrigger = el('input', { type: 'number', min: '0', value: '100', class: 'short', name: 'pretrigger' });
    this.trigger = el('select', { name: 'trigger' });
    this.edge = el('select', { name: 'edge' }, el('option', { value: 'rising' }, 'rising'),
      el('option', { value: 'falling' }, 'falling'));
    this.threshold = el('input', { type: 'number', step: 'any', value: '0', class: 'short', name: 'threshold' });
    this.state = el('span', { class: 'recorder-state' }, 'idle');
    this.progress = el('progress', { max: '1', value: '0' });
    this.plotBox = el('div', { class: 'plot capture' });
    this.caption = el('p', { class: 'hint' });
    this.root = el('section', { class: 'recorder' },
      el('h3', {}, 'Recorder'),
      el('div', { class: 'form' },
        el('span', {}, 'variables: ', this.chips),
        el('label', {}, 'samples ', this.samples),
        el('label', {}, this.timing, ' ', this.timingValue),
        el('label', {}, 'pretrigger ', this.pretrigger),
        el('label', {}, 'trigger ', this.trigger),
        el('label', {}, 'edge ', this.edge),
        el('label', {}, 'threshold ', this.threshold),
        el('button', { class: 'record-start', onclick: () => this.start() }, 'record'),
        el('button', { onclick: () => this.stop() }, 'stop'),
        this.state, this.progress,
        el('button', { onclick: () => this.exportCsv() }, 'capture CSV')),
      this.caption, this.plotBox);
    board.dropTarget(this.root, (v) => this.add(v));
    this.setVariables([]);
  }

  add(v) {
    if (this.variables.some((x) => keyOf(x) === keyOf(v))) return;
    if (v.kind === 'bitfield') {
      this.board.events.add('the recorder records whole variables: record the word of a bit field', 'error');
      return;
    }
    if (this.variables.length >= 8) {
      this.board.events.add('the recorder takes at most 8 variables', 'error');
      return;
    }
    this.setVariables([...this.variables, v]);
  }

  setVariables(variables) {
    this.variables = variables;
    this.chips.replaceChildren(...variables.map((v) => el('span', { class: 'chip' }, nameOf(v),
      el('button', { title: 'remove', onclick: () => this.setVariables(this.variables.filter((x) => x !== v)) }, '×'))));
    const before = this.trigger.value;
    this.trigger.replaceChildren(el('option', { value: '' }, 'none: start at once'),
      ...variables.map((v, i) => el('option', { value: String(i) }, nameOf(v))));
    if ([...this.trigger.options].some((o) => o.value === before)) this.trigger.value = before;
  }

  // The record request from the form, or a text saying what is missing.
  request() {
    const samples = numberOf(this.samples), pretrigger = numberOf(this.pretrigger);
    const timing = numberOf(this.timingValue), threshold = numberOf(this.threshold);
    if (!this.variables.length) return 'add 1 to 8 variables to the recorder';
    if (!Number.isInteger(samples) || samples < 1) return 'samples is a whole number from 1';
    if (!Number.isInteger(pretrigger) || pretrigger < 0 || pretrigger >= samples) return 'pretrigger is 0 to samples − 1';
    const r = { type: 'record', com: this.board.com, variables: this.variables.map(wire), samples, pretrigger };
    if (this.timing.value === 'period') {
      if (!(timing > 0)) return 'the period is a number of seconds above 0';
      r.period = timing;
    } else {
      if (!Number.isInteger(timing) || timing < 1) return 'the divisor is a whole number from 1';
      r.divisor = timing;
    }
    if (this.trigger.value !== '') {
      if (threshold === null) return 'the trigger needs a threshold';
      r.trigger = { ...wire(this.variables[Number(this.trigger.value)]), edge: this.edge.value, threshold };
    }
    return r;
  }

  start() {
    const r = this.request();
    if (typeof r === 'string') {
      this.board.events.add(r, 'error');
      return;
    }
    this.board.events.add(`recorder: ${r.samples} samples of ${this.variables.map(nameOf).join(', ')}` +
      (r.trigger ? `, trigger ${r.trigger.edge} through ${r.trigger.threshold}` : ', at once'));
    this.setState({ state: 'starting', progress: 0 });
    this.board.page.connection.request(r, 'recorder').catch((e) => {
      this.setState({ state: 'failed', progress: 0 });
      this.board.events.add('recorder: ' + e.message, 'error');
    });
  }

  stop() {
    this.board.page.connection.send({ type: 'recordStop', com: this.board.com });
  }

  // The connection closed: a capture under way is lost with the server's
  // recorder lock.
  disconnected() {
    if (['starting', 'armed', 'triggered'].includes(this.state.dataset.state)) {
      this.setState({ state: 'failed', progress: 0, error: 'the connection closed' });
    }
  }

  setState(message) {
    this.state.textContent = message.state + (message.error ? ': ' + message.error : '');
    this.state.dataset.state = message.state;
    if (typeof message.progress === 'number') this.progress.value = message.progress;
    if (message.state === 'failed' && message.error) this.board.events.add('recorder: ' + message.error, 'error');
  }

  show(capture) {
    this.capture = capture;
    if (this.plot) this.plot.destroy();
    const names = (capture.variables || this.variables).map((v, i) => (v ? nameOf(v) : 'var ' + i));
    const trigger = capture.t[capture.triggerIndex];
    this.caption.textContent = `capture: ${capture.t.length} samples, ${capture.period} s apart, ` +
      `trigger at sample ${capture.triggerIndex}` + (trigger !== undefined ? ` (t = ${trigger} s)` : '');
    this.board.events.add(`recorder: capture of ${capture.t.length} samples, trigger at sample ${capture.triggerIndex}`, 'ok');
    this.plotBox.replaceChildren();
    const mark = (u) => {
      if (trigger === undefined) return;
      const x = Math.round(u.valToPos(trigger, 'x', true)) + 0.5;
      u.ctx.save();
      u.ctx.strokeStyle = '#000';
      u.ctx.setLineDash([6, 4]);
      u.ctx.beginPath();
      u.ctx.moveTo(x, u.bbox.top);
      u.ctx.lineTo(x, u.bbox.top + u.bbox.height);
      u.ctx.stroke();
      u.ctx.fillStyle = '#000';
      u.ctx.font = `${12 * window.devicePixelRatio}px sans-serif`;
      u.ctx.fillText('trigger', x + 3, u.bbox.top + 12 * window.devicePixelRatio);
      u.ctx.restore();
    };
    this.plot = new window.uPlot({
      width: Math.max(200, this.plotBox.clientWidth || 600), height: 220,
      scales: { x: { time: false } },
      axes: [{ label: 's from the trigger' }, yAxis()],
      series: [{ label: 't' }, ...names.map((label, i) => ({ label, stroke: COLOURS[i % COLOURS.length], width: 1 }))],
      hooks: { draw: [mark] },
    }, [capture.t, ...capture.v], this.plotBox);
  }

  exportCsv() {
    if (!this.capture) {
      this.board.events.add('no capture yet', 'error');
      return;
    }
    const names = (this.capture.variables || this.variables).map((v) => nameOf(v));
    downloadCsv(`tlk-com${this.board.com}-capture.csv`, ['t', ...names], [this.capture.t, ...this.capture.v]);
  }

  layout() {
    return {
      variables: this.variables.map(wire), samples: numberOf(this.samples), timing: this.timing.value,
      timingValue: numberOf(this.timingValue), pretrigger: numberOf(this.pretrigger),
      trigger: this.trigger.value, edge: this.edge.value, threshold: numberOf(this.threshold),
    };
  }

  apply(layout, variables) {
    this.setVariables(variables);
    const set = (input, value) => { if (value !== undefined && value !== null) input.value = String(value); };
    set(this.samples, layout.samples);
    set(this.timing, layout.timing);
    set(this.timingValue, layout.timingValue);
    set(this.pretrigger, layout.pretrigger);
    set(this.trigger, layout.trigger);
    set(this.edge, layout.edge);
    set(this.threshold, layout.threshold);
  }
}
