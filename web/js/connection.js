// The page's one WebSocket to tlk serve. The token comes in the URL's
// fragment (#token=...), which the browser never sends to a server; it goes
// over as the socket's first message. Requests carry an "id" that their
// answer or error echoes; everything else goes to the listeners of its type.
// A socket that closes for any reason but a refused token (close code 1008)
// is opened again, after 1 s and then backing off to 5 s, with the same
// token; a welcome ends the backing off.

const REFUSED = 1008;
const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 5000;

// The wait before the attempt-th reopening (0: the first).
function retryDelay(attempt) {
  return Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** Math.min(attempt, 8));
}

export function tokenFromFragment(hash) {
  return new URLSearchParams(hash.replace(/^#/, '')).get('token') || '';
}

// The points per variable the page holds itself: #points=N in the fragment
// (64 to 2^24; less memory on a small machine), else `fallback`. A view
// older than those comes from the server's history.
export function pointsFromFragment(hash, fallback) {
  const n = Number(new URLSearchParams(hash.replace(/^#/, '')).get('points'));
  return Number.isInteger(n) && n >= 64 && n <= 1 << 24 ? n : fallback;
}

export class Connection {
  constructor(url, token) {
    this.url = url;
    this.token = token;
    this.nextId = 1;
    this.pending = new Map();  // id -> {resolve, reject, expect, timer}
    this.listeners = new Map();  // type -> [fn]
    this.ws = null;
    this.attempt = 0;  // reopenings since the last welcome
  }

  on(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }

  emit(type, message) {
    for (const fn of this.listeners.get(type) || []) fn(message);
  }

  open() {
    const ws = new WebSocket(this.url);
    this.ws = ws;
    ws.addEventListener('open', () => ws.send(JSON.stringify({ type: 'hello', token: this.token })));
    ws.addEventListener('message', (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        this.emit('protocol', { error: 'the server sent a message that is not JSON' });
        return;
      }
      this.receive(message);
    });
    ws.addEventListener('close', (event) => {
      for (const { reject, timer } of this.pending.values()) {
        clearTimeout(timer);
        reject(new Error('the connection closed'));
      }
      this.pending.clear();
      const retry = event.code !== REFUSED;
      this.emit('closed', { code: event.code, reason: event.reason, retry });
      if (retry) setTimeout(() => this.open(), retryDelay(this.attempt++));
    });
  }

  // One message from the server (also the way in for the page's benchmarks).
  receive(message) {
    if (message === null || typeof message !== 'object') return;
    if (message.type === 'welcome') this.attempt = 0;
    const id = this.answered(message);
    if (id !== undefined) {
      const { resolve, reject, timer } = this.pending.get(id);
      this.pending.delete(id);
      clearTimeout(timer);
      if (message.type === 'error') {
        const error = new Error(message.error || 'the server refused the request');
        error.result = message.result;
        reject(error);
      } else {
        resolve(message);
      }
      if (message.type !== 'error') this.emit(message.type, message);
      return;
    }
    this.emit(message.type, message);
  }

  // The id of the request a message answers: its own, or for a request
  // that the server answers with a message it pushes (a record request with
  // the recorder's first state) the oldest that waits for that type. An
  // error without an id is nobody's answer.
  answered(message) {
    if (message.id !== undefined) return this.pending.has(message.id) ? message.id : undefined;
    if (message.type === 'error') return undefined;
    for (const [id, p] of this.pending) {
      if (p.expect === message.type) return id;
    }
    return undefined;
  }

  send(message) {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(message));
  }

  // Sends a request and resolves with its answer, a message of type
  // `expect` (rejects with its error, or after `timeoutMs`).
  request(message, expect, timeoutMs = 30000) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      if (!this.ws || this.ws.readyState !== WebSocket.OPEN) {
        reject(new Error('not connected'));
        return;
      }
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error('no answer from the server'));
      }, timeoutMs);
      this.pending.set(id, { resolve, reject, expect, timer });
      this.ws.send(JSON.stringify({ ...message, id }));
    });
  }
}
