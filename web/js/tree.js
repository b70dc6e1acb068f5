// The board's variables by the firmware's names: a searchable tree of the
// symbols message (structs, unions, arrays, enums, bit fields). A samplable
// leaf goes to the chosen place (a pane, the watch table, the recorder) by
// a click, or anywhere by drag and drop.
import { el } from './dom.js';
import { fromNode, samplable } from './variables.js';

export const DRAG_TYPE = 'application/x-tlk-variable';

export class Tree {
  // onPick(variable): a leaf was clicked.
  constructor(onPick) {
    this.onPick = onPick;
    this.items = [];  // {node, element, parent index}
    this.search = el('input', { type: 'search', placeholder: 'search variables', class: 'search',
      oninput: () => this.filter(this.search.value) });
    this.list = el('ul', { class: 'tree' });
    this.status = el('p', { class: 'hint' }, 'loading the firmware’s variables…');
    this.root = el('div', { class: 'tree-box' }, this.search, this.status, this.list);
  }

  showError(text) {
    this.status.textContent = text;
  }

  show(message) {
    this.status.textContent = message.file ? 'from ' + message.file : '';
    this.items = [];
    this.list.replaceChildren(...(message.variables || []).map((node) => this.item(node, -1)));
  }

  item(node, parent) {
    const index = this.items.length;
    const entry = { node, parent, element: null, details: null };
    this.items.push(entry);
    const type = el('span', { class: 'type' }, node.type || node.kind);
    if (node.children && node.children.length) {
      const more = node.truncated ? el('span', { class: 'type' }, ` (first ${node.children.length} of ${node.length})`) : null;
      const details = el('details', {}, el('summary', {}, node.name, ' ', type, more),
        el('ul', {}, node.children.map((child) => this.item(child, index))));
      entry.details = details;
      entry.element = el('li', {}, details);
      return entry.element;
    }
    if (!samplable(node)) {
      entry.element = el('li', { class: 'unsampled' }, node.name, ' ', type);
      return entry.element;
    }
    const variable = fromNode(node);
    entry.element = el('li', {
      class: 'leaf', draggable: 'true', title: node.path + ' — click to add, or drag',
      dataset: { path: node.path },
      onclick: () => this.onPick(variable),
      ondragstart: (e) => {
        e.dataTransfer.setData(DRAG_TYPE, JSON.stringify(variable));
        e.dataTransfer.effectAllowed = 'copy';
      },
    }, node.name, ' ', type);
    return entry.element;
  }

  // Shows the nodes whose path holds the text (and their ancestors, opened).
  filter(text) {
    const q = text.trim().toLowerCase();
    const shown = new Array(this.items.length).fill(q === '');
    if (q) {
      this.items.forEach((entry, i) => {
        if (!(entry.node.path || entry.node.name || '').toLowerCase().includes(q)) return;
        for (let j = i; j >= 0 && !shown[j]; j = this.items[j].parent) shown[j] = true;
      });
    }
    this.items.forEach((entry, i) => {
      entry.element.hidden = !shown[i];
      if (entry.details && q) entry.details.open = shown[i];
    });
  }
}
