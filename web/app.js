// The page of tlk serve: one tab per board of the server, each with its
// variables, plots, watch table and recorder; layouts; the frame loop.
import { Board, describe, PAGE_POINTS } from './js/board.js';
import { Connection, pointsFromFragment, tokenFromFragment } from './js/connection.js';
import { el } from './js/dom.js';
import { EventList } from './js/events.js';
import { applyLayout, downloadLayout, layoutOf, readLayoutFile } from './js/layout.js';
import { frameDone, stats } from './js/stats.js';

const page = {
  connection: null,
  boards: [],
  active: null,
  layoutWritable: false,
  events: new EventList(),
  points: pointsFromFragment(window.location.hash, PAGE_POINTS),
};

function setState(text, kind) {
  const state = document.getElementById('connection');
  state.textContent = text;
  state.dataset.state = kind;
}

function select(board) {
  page.active = board;
  for (const b of page.boards) b.show(b === board);
  for (const tab of document.querySelectorAll('#boards button')) {
    tab.classList.toggle('active', Number(tab.dataset.com) === board.com);
  }
}

function showBoards(boards) {
  const nav = document.getElementById('boards');
  const main = document.getElementById('main');
  nav.replaceChildren();
  main.replaceChildren();
  page.boards = [];
  for (const info of boards) {
    const board = new Board(page, info);
    page.boards.push(board);
    main.append(board.root);
    nav.append(el('button', {
      dataset: { com: String(info.com) }, disabled: !info.enabled,
      title: describe(info),
      onclick: () => select(board),
    }, 'COM' + info.com));
  }
  const first = page.boards.find((b) => b.info.enabled);
  if (first) select(first);
  else main.append(el('p', {}, 'The server serves no enabled board.'));
}

function layoutMessage(text, kind = 'info') {
  page.events.add(text, kind);
  document.getElementById('layout-state').textContent = text;
}

// Whether a welcome names the boards the page shows (a server started
// again the same way): then they go on as they are.
function sameBoards(boards) {
  return page.boards.length > 0 && boards.length === page.boards.length &&
    boards.every((info, i) => info.com === page.boards[i].com && !!info.enabled === !!page.boards[i].info.enabled);
}

function onWelcome(message) {
  page.layoutWritable = !!message.layoutWritable;
  setState('connected', 'connected');
  const boards = message.boards || [];
  if (sameBoards(boards)) {
    // Again after a reconnection: each board takes up its own sampling,
    // panes and watch, keeping its points.
    page.boards.forEach((board, i) => board.reconnected(boards[i]));
    page.events.add('connected again', 'ok');
    return;
  }
  showBoards(boards);
  document.getElementById('layout-save').disabled = !page.layoutWritable;
  document.getElementById('layout-save').title = page.layoutWritable ? 'save to the server’s layout file'
    : 'tlk serve was started without --layout';
  if (message.layout && Object.keys(message.layout).length) {
    try {
      layoutMessage(applyLayout(message.layout, page.boards));
    } catch (e) {
      layoutMessage('the server’s layout: ' + e.message, 'error');
    }
  }
}

function byCom(message, fn) {
  const board = page.boards.find((b) => b.com === message.com);
  if (board) fn(board);
}

function wire(connection) {
  connection.on('welcome', onWelcome);
  connection.on('sampling', (m) => byCom(m, (b) => b.sampling.started(m)));
  connection.on('samples', (m) => byCom(m, (b) => b.onSamples(m)));
  connection.on('recorder', (m) => byCom(m, (b) => b.recorder.setState(m)));
  connection.on('capture', (m) => byCom(m, (b) => b.recorder.show(m)));
  connection.on('csv', (m) => byCom(m, (b) => b.onCsv(m)));
  connection.on('error', (m) => {
    const board = page.boards.find((b) => b.com === m.com);
    (board ? board.events : page.events).add(m.error, 'error');
  });
  connection.on('closed', (e) => {
    for (const board of page.boards) board.disconnected();
    if (e.retry) setState('reconnecting', 'reconnecting');
    else setState('closed: ' + (e.reason || 'the server refused the token'), 'closed');
  });
}

function bindLayoutControls() {
  document.getElementById('layout-save').addEventListener('click', () => {
    page.connection.request({ type: 'saveLayout', layout: layoutOf(page.boards) }, 'layoutSaved')
      .then((m) => layoutMessage('layout saved to ' + m.file, 'ok'))
      .catch((e) => layoutMessage('saving the layout: ' + e.message, 'error'));
  });
  document.getElementById('layout-download').addEventListener('click', () => downloadLayout(page.boards));
  const picker = document.getElementById('layout-file');
  document.getElementById('layout-load').addEventListener('click', () => picker.click());
  picker.addEventListener('change', async () => {
    const file = picker.files[0];
    picker.value = '';
    if (!file) return;
    try {
      layoutMessage(applyLayout(await readLayoutFile(file), page.boards), 'ok');
    } catch (e) {
      layoutMessage('loading the layout: ' + e.message, 'error');
    }
  });
}

// One frame: the active board's panes drawn where something changed.
function frame(now) {
  const start = performance.now();
  const drew = page.active ? page.active.draw() : false;
  frameDone(now, performance.now() - start, drew);
  const fps = document.getElementById('fps');
  if (stats.frames % 30 === 0) fps.textContent = `${Math.round(stats.fps)} fps`;
  requestAnimationFrame(frame);
}

function start() {
  document.getElementById('page-events').append(page.events.root);
  bindLayoutControls();
  const scheme = window.location.protocol === 'https:' ? 'wss://' : 'ws://';
  page.connection = new Connection(scheme + window.location.host + '/ws', tokenFromFragment(window.location.hash));
  wire(page.connection);
  page.connection.open();
  requestAnimationFrame(frame);
  // For the page's benchmarks and tests: its figures, its layouts, and the
  // way messages come in.
  window.tlkStats = stats;
  window.tlkPage = {
    receive: (message) => page.connection.receive(message),
    applyLayout: (layout) => applyLayout(layout, page.boards),
    layout: () => layoutOf(page.boards),
    // What a pane shows: its range, whether it follows, its Y scale.
    view: (com, number) => {
      const board = page.boards.find((b) => b.com === com);
      const pane = board && board.panes.find((p) => p.number === number);
      if (!pane) return null;
      const scales = pane.plot ? pane.plot.scales : {};
      const y = scales.y || {};
      // Each variable's Y scale as drawn.
      const ys = pane.plot ? pane.plot.series.slice(1).map((s) => ({ min: scales[s.scale].min, max: scales[s.scale].max })) : [];
      return { from: pane.from, to: pane.to, follow: pane.follow, span: pane.span, yMin: y.min, yMax: y.max,
        yMode: pane.yMode, yScales: ys,
        cursors: { ...pane.cursors }, last: board.sampling.series ? board.sampling.series.lastTime() : null,
        points: board.sampling.series ? board.sampling.series.n : 0 };
    },
  };
}

window.addEventListener('DOMContentLoaded', start);
