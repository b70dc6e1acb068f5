// The page of tlk serve. The token comes in the URL's fragment (#token=...),
// which the browser never sends to a server; the page hands it over as the
// WebSocket's first message.
'use strict';

const page = {
  ws: null,
  boards: [],
  com: 0,
};

function tokenFromFragment() {
  const params = new URLSearchParams(window.location.hash.slice(1));
  return params.get('token') || '';
}

function setState(text) {
  document.getElementById('connection').textContent = text;
}

function showBoards() {
  const nav = document.getElementById('boards');
  nav.replaceChildren();
  for (const board of page.boards) {
    const button = document.createElement('button');
    button.textContent = 'COM' + board.com;
    button.title = board.line;
    button.disabled = !board.enabled;
    if (board.com === page.com) button.classList.add('active');
    button.addEventListener('click', () => { page.com = board.com; showBoards(); });
    nav.appendChild(button);
  }
}

function onMessage(message) {
  if (message.type === 'welcome') {
    page.boards = message.boards;
    const first = page.boards.find((b) => b.enabled);
    page.com = first ? first.com : 0;
    setState('connected');
    showBoards();
  } else if (message.type === 'error') {
    document.getElementById('message').textContent = message.error;
  }
}

function connect() {
  const ws = new WebSocket('ws://' + window.location.host + '/ws');
  page.ws = ws;
  ws.addEventListener('open', () => ws.send(JSON.stringify({ type: 'hello', token: tokenFromFragment() })));
  ws.addEventListener('message', (event) => onMessage(JSON.parse(event.data)));
  ws.addEventListener('close', (event) => setState('closed: ' + (event.reason || 'the server went away')));
}

window.addEventListener('DOMContentLoaded', connect);
