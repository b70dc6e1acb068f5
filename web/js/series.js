// The points of one board's sampling that the page holds: a ring of times
// and of each variable's values, with the minimum and maximum of every
// block of 64 points kept as they come, so that a view of a million points
// is decimated to its pixels without visiting each point.

const BLOCK = 64;
const BLOCK_SHIFT = 6;

function powerOfTwoAtLeast(n) {
  let p = BLOCK;
  while (p < n) p *= 2;
  return p;
}

export class Series {
  // variables: how many; capacity: points kept (rounded up to a power of two).
  constructor(variables, capacity) {
    this.capacity = powerOfTwoAtLeast(capacity);
    this.mask = this.capacity - 1;
    this.blocks = this.capacity / BLOCK;
    this.t = new Float64Array(this.capacity);
    this.v = [];
    this.blockMin = [];
    this.blockMax = [];
    for (let k = 0; k < variables; ++k) {
      this.v.push(new Float64Array(this.capacity));
      this.blockMin.push(new Float64Array(this.blocks));
      this.blockMax.push(new Float64Array(this.blocks));
    }
    this.n = 0;  // points ever added
    this.latest = -Infinity;  // the time of the newest point
    this.start = NaN;  // the time of the first point ever added
  }

  get variables() { return this.v.length; }
  get size() { return Math.min(this.n, this.capacity); }
  get oldest() { return this.n - this.size; }  // absolute index of the oldest point held

  firstTime() { return this.size ? this.t[this.oldest & this.mask] : NaN; }
  lastTime() { return this.size ? this.t[(this.n - 1) & this.mask] : NaN; }
  time(i) { return this.t[i & this.mask]; }
  value(k, i) { return this.v[k][i & this.mask]; }

  // times: seconds, ascending; columns: one array of values per variable.
  // A point older than the last one held is left out (the ring is kept in
  // time order for its searches). Returns how many were added.
  append(times, columns) {
    let added = 0;
    for (let j = 0; j < times.length; ++j) {
      const time = times[j];
      if (!(time >= this.latest)) continue;
      if (!this.n) this.start = time;
      this.latest = time;
      const slot = this.n & this.mask;
      const block = (this.n >> BLOCK_SHIFT) & (this.blocks - 1);
      const fresh = (this.n & (BLOCK - 1)) === 0;
      this.t[slot] = time;
      for (let k = 0; k < this.v.length; ++k) {
        const raw = columns[k] ? columns[k][j] : NaN;
        const value = typeof raw === 'number' ? raw : NaN;
        this.v[k][slot] = value;
        if (fresh) {
          this.blockMin[k][block] = value;
          this.blockMax[k][block] = value;
        } else {
          if (value < this.blockMin[k][block]) this.blockMin[k][block] = value;
          if (value > this.blockMax[k][block]) this.blockMax[k][block] = value;
        }
      }
      ++this.n;
      ++added;
    }
    return added;
  }

  // Absolute index of the first point at or after `time` (n when none);
  // with `after`, of the first point after it.
  indexAt(time, after = false) {
    let lo = this.oldest, hi = this.n;
    while (lo < hi) {
      const mid = Math.floor((lo + hi) / 2);
      const t = this.t[mid & this.mask];
      if (t < time || (after && t === time)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // The value of variable k nearest in time to `time`, or null outside the
  // points held.
  valueNear(k, time) {
    if (!this.size || time < this.firstTime() || time > this.lastTime()) return null;
    const i = this.indexAt(time);
    const before = Math.max(this.oldest, i - 1);
    const j = i >= this.n || Math.abs(this.time(before) - time) <= Math.abs(this.time(i) - time) ? before : i;
    return { t: this.time(j), v: this.value(k, j) };
  }

  // Minimum and maximum of variable k over the absolute indices [a, b).
  minMax(k, a, b, out) {
    let lo = Infinity, hi = -Infinity;
    const values = this.v[k], mask = this.mask;
    let i = a;
    const firstFull = Math.ceil(a / BLOCK) * BLOCK;
    for (; i < b && i < firstFull; ++i) {
      const x = values[i & mask];
      if (x < lo) lo = x;
      if (x > hi) hi = x;
    }
    const bmin = this.blockMin[k], bmax = this.blockMax[k], bmask = this.blocks - 1;
    for (; i + BLOCK <= b; i += BLOCK) {
      const block = (i >> BLOCK_SHIFT) & bmask;
      if (bmin[block] < lo) lo = bmin[block];
      if (bmax[block] > hi) hi = bmax[block];
    }
    for (; i < b; ++i) {
      const x = values[i & mask];
      if (x < lo) lo = x;
      if (x > hi) hi = x;
    }
    out[0] = lo;
    out[1] = hi;
  }

  // The points of the variables `which` between `from` and `to` seconds
  // for a plot `buckets` pixels wide: every point (with one beyond each
  // edge) when they are few, else each pixel's minimum and maximum as two
  // points; `end` (at least `to`) is the right edge of the plot, `to` the
  // newest time shown (the last point then is the last one at or before
  // it). Returns [times, values of which[0], ...] as plain arrays.
  view(which, from, to, buckets, end = to) {
    const out = [[]];
    for (let w = 0; w < which.length; ++w) out.push([]);
    if (!this.size || !(to > from) || buckets < 1) return out;
    const a = Math.max(this.oldest, this.indexAt(from) - 1);
    const b = to < end ? this.indexAt(to, true) : Math.min(this.n, this.indexAt(to) + 1);
    if (b - a <= 2 * buckets) {
      for (let i = a; i < b; ++i) {
        out[0].push(this.time(i));
        for (let w = 0; w < which.length; ++w) out[w + 1].push(this.value(which[w], i));
      }
      return out;
    }
    const width = (end - from) / buckets;
    const range = new Float64Array(2);
    let start = a;
    for (let p = 0; p < buckets && start < b; ++p) {
      const stop = p === buckets - 1 ? b : Math.min(b, Math.max(start, this.indexAt(from + (p + 1) * width)));
      if (stop > start) {
        const t0 = this.time(start), t1 = this.time(stop - 1);
        out[0].push(t0, t1 > t0 ? t1 : t0);
        for (let w = 0; w < which.length; ++w) {
          this.minMax(which[w], start, stop, range);
          out[w + 1].push(range[0], range[1]);
        }
      }
      start = stop;
    }
    return out;
  }
}

// The server's decimated history ({t, min, max}) as the same kind of
// points as Series.view: two per bucket, for the variables `which`.
export function historyPoints(history, which) {
  const out = [[]];
  for (let w = 0; w < which.length; ++w) out.push([]);
  const t = history.t || [];
  for (let i = 0; i < t.length; ++i) {
    const next = i + 1 < t.length ? t[i + 1] : history.to;
    const t1 = Math.max(t[i], Math.min(next, t[i] + (history.to - history.from) / Math.max(1, t.length) / 2));
    out[0].push(t[i], t1);
    which.forEach((k, w) => {
      out[w + 1].push((history.min[k] || [])[i] ?? null, (history.max[k] || [])[i] ?? null);
    });
  }
  return out;
}
