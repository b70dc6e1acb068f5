// The board's watch table: last, min, max and mean of each watched
// variable as the server counts them, and the way to write a value.
import { el } from './dom.js';
import { formatValue, keyOf, nameOf } from './variables.js';

export class WatchTable {
  constructor(board) {
    this.board = board;
    this.rows = new Map();  // key -> {cells}
    this.body = el('tbody');
    this.root = el('section', { class: 'watch' },
      el('h3', {}, 'Watch'),
      el('table', {}, el('thead', {}, el('tr', {},
        ['variable', 'last', 'min', 'max', 'mean', 'count', ''].map((h) => el('th', {}, h)))), this.body),
      el('p', { class: 'hint' }, 'Drop variables here, or pick “watch” above the tree and click them.'));
    board.dropTarget(this.root, (v) => board.addToWatch(v));
  }

  setVariables(variables) {
    this.rows.clear();
    this.body.replaceChildren(...variables.map((v) => {
      const cells = ['last', 'min', 'max', 'mean', 'count'].map((name) => el('td', { class: 'number', dataset: { cell: name } }, '—'));
      const row = el('tr', { dataset: { key: keyOf(v) } }, el('td', {}, nameOf(v)), cells,
        el('td', {},
          el('button', { onclick: () => this.board.writer.open(this.board.resolved(v)) }, 'write…'),
          el('button', { title: 'remove', onclick: () => this.board.removeFromWatch(v) }, '×')));
      this.rows.set(keyOf(v), { v, cells });
      return row;
    }));
  }

  // watch: the samples message's figures, in the sampling's order.
  update(watch) {
    for (const [key, row] of this.rows) {
      const k = this.board.indexOf(key);
      const w = k >= 0 ? watch[k] : null;
      const v = this.board.resolved(row.v);
      const figures = w ? [w.last, w.min, w.max, w.mean, w.count] : [null, null, null, null, null];
      row.cells.forEach((cell, i) => {
        const text = i === 4 ? (figures[i] ?? '—') : i === 3 ? formatValue({ float: true }, figures[i]) : formatValue(v, figures[i]);
        if (cell.textContent !== String(text)) cell.textContent = text;
      });
    }
  }
}
