// The board's variables by the firmware's names: a searchable tree of the
// symbols message (structs, unions, arrays, enums, bit fields). A samplable
// leaf goes to the chosen place (a pane, the watch table, the recorder) by
// a click, or anywhere by drag and drop. A struct's members become elements
// only once it is opened (or a search shows them), so that a firmware of
// many thousand variables loads at once.
import { el } from './dom.js';
import { fromNode, samplable } from './variables.js';

export const DRAG_TYPE = 'application/x-tlk-variable';

export class Tree {
  // onPick(variable): a leaf was clicked.
  constructor(onPick) {
    this.onPick = onPick;
    this.entries = [];  // {node, parent index, children indices, element, list}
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
    this.entries = [];
    const top = (message.variables || []).map((node) => this.entry(node, -1));
    this.list.replaceChildren(...top.map((i) => this.element(i)));
  }

  entry(node, parent) {
    const index = this.entries.length;
    const entry = { node, parent, children: [], element: null, list: null };
    this.entries.push(entry);
    for (const child of node.children || []) entry.children.push(this.entry(child, index));
    return index;
  }

  element(index) {
    const entry = this.entries[index];
    if (entry.element) return entry.element;
    const node = entry.node;
    const type = el('span', { class: 'type' }, node.type || node.kind);
    if (entry.children.length) {
      const more = node.truncated ? el('span', { class: 'type' }, ` (first ${entry.children.length} of ${node.length})`) : null;
      entry.list = el('ul');
      const details = el('details', { ontoggle: () => { if (details.open) this.fill(index); } },
        el('summary', {}, node.name, ' ', type, more), entry.list);
      entry.details = details;
      entry.element = el('li', {}, details);
    } else if (!samplable(node)) {
      entry.element = el('li', { class: 'unsampled' }, node.name, ' ', type);
    } else {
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
    }
    return entry.element;
  }

  // The members of a struct, union or array as elements.
  fill(index) {
    const entry = this.entries[index];
    if (entry.list.childElementCount || !entry.children.length) return;
    entry.list.replaceChildren(...entry.children.map((i) => this.element(i)));
  }

  // Shows the nodes whose path holds the text, with their ancestors opened.
  filter(text) {
    const q = text.trim().toLowerCase();
    const shown = new Array(this.entries.length).fill(q === '');
    if (q) {
      this.entries.forEach((entry, i) => {
        if (!(entry.node.path || entry.node.name || '').toLowerCase().includes(q)) return;
        for (let j = i; j >= 0 && !shown[j]; j = this.entries[j].parent) shown[j] = true;
      });
    }
    this.entries.forEach((entry, i) => {
      if (q && shown[i] && entry.details) {
        this.fill(i);
        entry.details.open = true;
      } else if (q && entry.details) {
        entry.details.open = false;
      }
      if (entry.element) entry.element.hidden = !shown[i];
    });
  }
}
