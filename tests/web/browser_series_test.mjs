// The page's ring of points: what a view decimates to is each pixel's true
// minimum and maximum, also across the blocks' edges and once the ring
// wrapped; old points go, out-of-order ones are left out.
import assert from 'node:assert/strict';
import test from 'node:test';
import { Series } from '../../web/js/series.js';

function filled(capacity, count, value) {
  const s = new Series(2, capacity);
  const t = [], a = [], b = [];
  for (let i = 0; i < count; ++i) {
    t.push(i * 0.001);
    a.push(value(i));
    b.push(-value(i));
  }
  // In uneven batches, as the server sends them.
  for (let i = 0; i < count; i += 37) s.append(t.slice(i, i + 37), [a.slice(i, i + 37), b.slice(i, i + 37)]);
  return { s, t, a, b };
}

// Each bucket's min and max over the held points, by visiting every one.
function bruteForce(s, k, from, to, buckets) {
  const width = (to - from) / buckets;
  const out = new Map();
  for (let i = s.oldest; i < s.n; ++i) {
    const t = s.time(i);
    if (t < from || t >= to) continue;
    const p = Math.min(buckets - 1, Math.floor((t - from) / width));
    const m = out.get(p) || [Infinity, -Infinity];
    out.set(p, [Math.min(m[0], s.value(k, i)), Math.max(m[1], s.value(k, i))]);
  }
  return out;
}

const noise = (i) => Math.sin(i * 12.9898) * 43758.5453 % 1;

test('a view holds each pixel\'s minimum and maximum', () => {
  for (const [capacity, count, from, to, buckets] of [
    [1 << 12, 3000, 0, 3, 50],          // not wrapped, buckets across block edges
    [1 << 10, 5000, 4.0, 4.999, 7],     // wrapped several times, the whole ring
    [1 << 10, 5000, 4.2133, 4.6, 13],   // wrapped, a range starting inside a block
  ]) {
    const { s } = filled(capacity, count, noise);
    const view = s.view([0, 1], from, to, buckets);
    for (const k of [0, 1]) {
      const expected = bruteForce(s, k, from, to, buckets);
      const seen = [];
      for (let j = 0; j < view[0].length; j += 2) seen.push([view[k + 1][j], view[k + 1][j + 1]]);
      // Every bucket's own extremes are among the drawn pairs; the first
      // and last pair also take the point beyond each edge.
      for (const [p, [lo, hi]] of expected) {
        if (p === 0 || p === buckets - 1) continue;
        assert.ok(seen.some(([l, h]) => l === lo && h === hi), `bucket ${p} of ${capacity}/${count}`);
      }
      assert.ok(view[0].length <= 2 * buckets);
    }
  }
});

test('few points are drawn as they are, with one beyond each edge', () => {
  const { s, t, a } = filled(1 << 10, 200, (i) => i);
  const view = s.view([0], 0.0505, 0.0605, 100);
  assert.deepEqual(view[0], t.slice(50, 62));
  assert.deepEqual(view[1], a.slice(50, 62));
  // A paused view ends at its last point, wherever the plot's edge is.
  assert.deepEqual(s.view([0], 0.05, 0.0605, 100, 1)[1].at(-1), 60);
});

test('the ring keeps the newest points and stays in time order', () => {
  const { s } = filled(256, 1000, (i) => i);
  assert.equal(s.size, 256);
  assert.equal(s.value(0, s.oldest), 744);
  assert.equal(s.firstTime(), 0.744);
  assert.equal(s.indexAt(0.8), 800);
  assert.equal(s.indexAt(0.8, true), 801);
  assert.deepEqual(s.valueNear(0, 0.8004), { t: 0.8, v: 800 });
  assert.equal(s.valueNear(0, 0.5), null);  // no longer held
  assert.equal(s.append([0.9, 1.5, 1.2, 1.6], [[1, 2, 3, 4], [0, 0, 0, 0]]), 2);
  assert.deepEqual(s.view([0], 1.4, 2, 100), [[0.999, 1.5, 1.6], [999, 2, 4]]);
});
