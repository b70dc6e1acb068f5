// Layouts: the page's own JSON of each board's panes, variables, rates,
// Y ranges and history length. Saved to the server (tlk serve --layout),
// downloaded as a file, loaded from one, and applied from the welcome.
import { download } from './download.js';

export const LAYOUT_VERSION = 1;

export function layoutOf(boards) {
  return { tlkLayout: LAYOUT_VERSION, boards: boards.map((b) => b.layout()) };
}

// Applies a layout to the boards it names; returns a text of what it did,
// or throws when it is not a layout.
export function applyLayout(layout, boards) {
  if (!layout || typeof layout !== 'object' || !Array.isArray(layout.boards)) {
    throw new Error('not a layout of this page (no "boards" list)');
  }
  let applied = 0;
  for (const entry of layout.boards) {
    const board = boards.find((b) => entry && b.com === entry.com);
    if (!board) continue;
    board.apply(entry);
    ++applied;
  }
  return `layout applied to ${applied} of ${layout.boards.length} boards`;
}

export function downloadLayout(boards) {
  const text = JSON.stringify(layoutOf(boards), null, 2) + '\n';
  download('tlk-layout.json', new Blob([text], { type: 'application/json' }));
}

export async function readLayoutFile(file) {
  const text = await file.text();
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(`${file.name} is not JSON`);
  }
}
