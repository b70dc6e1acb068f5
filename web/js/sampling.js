// One board's sampling as the page holds it: the variables in the order of
// the server's sampling (with what it resolved for them), their points in
// a Series from the server's answer on, the sampling's t0, and the counts
// of what reached the page.
import { Series } from './series.js';
import { keyOf, resolve, wire } from './variables.js';

export class Sampling {
  constructor(connection, com, pagePoints, stats) {
    this.connection = connection;
    this.com = com;
    this.pagePoints = pagePoints;
    this.stats = stats;
    this.variables = [];
    this.series = null;
    this.history = 0;
    this.version = 0;  // grows with every change of the points
    this.t0 = null;  // Unix ms of the sampling's t = 0
    this.waiting = false;  // for the answer to the latest request
    this.requestId = null;
    this.rateWindow = null;
  }

  // Asks for a sampling of `variables` (none: stop); resolves with the
  // server's answer, rejects with its error.
  start(variables, { rate, history }) {
    this.variables = variables;
    this.history = history;
    this.series = new Series(variables.length, Math.min(history, this.pagePoints));
    this.t0 = Date.now();
    ++this.version;
    // Batches count from the answer to this request on (an earlier
    // sampling's may still come before it).
    this.waiting = true;
    this.requestId = this.connection.nextId;
    const request = { type: 'sample', com: this.com, history, variables: variables.map(wire) };
    if (rate > 0) request.rate = rate;
    return this.connection.request(request, 'sampling');
  }

  // The server's "sampling": what it resolved, and its t0.
  started(message) {
    if (message.id !== undefined && message.id !== this.requestId) return;  // an earlier request's
    this.waiting = false;
    const resolved = message.variables || [];
    this.variables = this.variables.map((v, i) => resolve(v, resolved[i]));
    this.series = new Series(this.variables.length, Math.min(this.history, this.pagePoints));
    if (typeof message.t0 === 'number') this.t0 = message.t0;
    ++this.version;
  }

  // A "samples" batch; returns whether it belongs to this sampling.
  add(message) {
    const columns = message.v || [];
    if (!this.series || this.waiting || columns.length !== this.variables.length) return false;
    const t = message.t || [];
    this.series.append(t, columns);
    ++this.version;
    this.stats.total = message.total ?? this.series.n;
    this.stats.lastTime = this.series.lastTime();
    this.stats.received += t.length;
    this.stats.serverRate = message.rate ?? 0;
    this.countRate(t.length);
    return true;
  }

  // Points reaching the page per second, over about a second.
  countRate(points) {
    const now = performance.now();
    if (!this.rateWindow) this.rateWindow = { start: now, points: 0 };
    this.rateWindow.points += points;
    const elapsed = now - this.rateWindow.start;
    if (elapsed >= 1000) {
      this.stats.pageRate = (this.rateWindow.points * 1000) / elapsed;
      this.rateWindow = { start: now, points: 0 };
    }
  }

  indexOf(key) {
    return this.variables.findIndex((v) => keyOf(v) === key);
  }

  // A variable with what the server resolved for it (its type, enumerators).
  resolved(v) {
    const k = this.indexOf(keyOf(v));
    return k >= 0 ? this.variables[k] : v;
  }
}
