// Writing a value from the page: the value asked for (an enumerator from a
// list, a bit field's or an integer's whole number, a float), checked, then
// confirmed before it goes to the board.
import { el } from './dom.js';
import { integerRange, nameOf, parseWrite } from './variables.js';

export class WriteDialog {
  // onWrite(variable, value, shown) sends the confirmed write.
  constructor(com, onWrite) {
    this.com = com;
    this.onWrite = onWrite;
    this.root = el('div', { class: 'write-dialog', hidden: true,
      onkeydown: (e) => { if (e.key === 'Escape') this.close(); } });
  }

  open(v) {
    this.variable = v;
    let input;
    if (v.enumerators && v.enumerators.length) {
      input = el('select', { class: 'write-value' },
        v.enumerators.map((e) => el('option', { value: e.name }, `${e.name} (${e.value})`)));
    } else {
      const [lo, hi] = v.float ? [null, null] : integerRange(v);
      input = el('input', { class: 'write-value', type: 'text', inputmode: 'decimal',
        placeholder: v.float ? 'a number' : `${lo} to ${hi}` });
    }
    const problem = el('span', { class: 'problem' });
    const kind = v.kind === 'bitfield' ? `bit field, ${v.bitWidth} bits at bit ${v.bitOffset}` : v.type || '';
    this.root.replaceChildren(
      el('strong', {}, 'Write ', nameOf(v)), ' ', el('span', { class: 'type' }, kind), ' ',
      input,
      el('button', { class: 'write-check', onclick: () => this.check(input, problem) }, 'write…'),
      el('button', { onclick: () => this.close() }, 'cancel'),
      problem);
    input.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();  // the same key presses no button of the confirmation
      this.check(input, problem);
    });
    this.root.hidden = false;
    input.focus();
  }

  check(input, problem) {
    const parsed = parseWrite(this.variable, input.value);
    if (parsed.error) {
      problem.textContent = parsed.error;
      return;
    }
    const v = this.variable;
    // The focus goes to "cancel": the key that asked for the confirmation
    // never gives it.
    const cancel = el('button', { onclick: () => this.close() }, 'cancel');
    this.root.replaceChildren(
      el('strong', {}, `Write ${parsed.shown} to ${nameOf(v)} on COM${this.com}?`), ' ',
      el('button', { class: 'write-confirm', onclick: () => {
        this.close();
        this.onWrite(v, parsed.value, parsed.shown);
      } }, 'confirm'),
      cancel);
    cancel.focus();
  }

  close() {
    this.root.hidden = true;
    this.root.replaceChildren();
  }
}
