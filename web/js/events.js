// The small list of what the page did and what came of it: writes and
// their results, recorder runs, refusals.
import { el } from './dom.js';

const KEEP = 50;

export class EventList {
  constructor() {
    this.root = el('ol', { class: 'events', reversed: true });
  }

  // kind: 'info', 'ok' or 'error'.
  add(text, kind = 'info') {
    const time = new Date().toLocaleTimeString();
    const item = el('li', { class: kind }, el('time', {}, time), ' ', text);
    this.root.prepend(item);
    while (this.root.children.length > KEEP) this.root.lastChild.remove();
    return item;
  }
}
