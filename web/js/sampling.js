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
    this.rate = 0;
    this.version = 0;  // grows with every change of the points
    this.t0 = null;  // Unix ms of the sampling's t = 0
    this.waiting = false;  // for the answer to the latest request
    this.requestId = null;
    this.rateWindow = null;
    // After a reconnection the server's times count from its new t0: the
    // seconds added to them (page times go on from the first t0), and the
    // samples counted before.
    this.offset = 0;
    this.totalBase = 0;
    this.resuming = false;
  }

  // Asks for a sampling of `variables` (none: stop); resolves with the
  // server's answer, rejects with its error.
  start(variables, { rate, history }) {
    this.variables = variables;
    this.history = history;
    this.rate = rate;
    this.series = new Series(variables.length, Math.min(history, this.pagePoints));
    this.t0 = Date.now();
    this.offset = 0;
    this.totalBase = 0;
    this.resuming = false;
    ++this.version;
    return this.ask({ rate, history });
  }

  // Whether the server samples just `variables` at these settings for the
  // page already (the answer to the latest request came).
  serves(variables, { rate, history }) {
    if (this.waiting || !this.series || rate !== this.rate || history !== this.history) return false;
    const keys = new Set(this.variables.map(keyOf));
    return variables.length === keys.size && variables.every((v) => keys.has(keyOf(v)));
  }

  // The same sampling again from a server that lost it (a new connection):
  // the points held stay, the new ones follow them.
  resume({ rate, history }) {
    if (!this.series || !this.variables.length) return Promise.resolve(null);
    this.resuming = true;
    return this.ask({ rate, history });
  }

  ask({ rate, history }) {
    // Batches count from the answer to this request on (an earlier
    // sampling's may still come before it).
    this.waiting = true;
    this.requestId = this.connection.nextId;
    const request = { type: 'sample', com: this.com, history, variables: this.variables.map(wire) };
    if (rate > 0) request.rate = rate;
    return this.connection.request(request, 'sampling');
  }

  // The server's "sampling": what it resolved, and its t0.
  started(message) {
    if (message.id !== undefined && message.id !== this.requestId) return;  // an earlier request's
    this.waiting = false;
    const resolved = message.variables || [];
    this.variables = this.variables.map((v, i) => resolve(v, resolved[i]));
    if (this.resuming && this.series && typeof message.t0 === 'number' && this.t0 !== null) {
      this.resuming = false;
      this.offset = (message.t0 - this.t0) / 1000;
      this.totalBase = this.stats.total;
      ++this.version;
      return;
    }
    this.resuming = false;
    this.series = new Series(this.variables.length, Math.min(this.history, this.pagePoints));
    if (typeof message.t0 === 'number') this.t0 = message.t0;
    ++this.version;
  }

  // A time of the page from one of the server (and back).
  pageTime(t) { return t + this.offset; }
  serverTime(t) { return t - this.offset; }

  // A "samples" batch; returns whether it belongs to this sampling.
  add(message) {
    const columns = message.v || [];
    if (!this.series || this.waiting || columns.length !== this.variables.length) return false;
    const t = this.offset ? (message.t || []).map((x) => x + this.offset) : message.t || [];
    this.series.append(t, columns);
    ++this.version;
    this.stats.total = this.totalBase + (message.total ?? this.series.n);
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
