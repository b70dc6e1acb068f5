// See history.h.
#include "history.h"

#include <algorithm>

namespace tlk::serve::web {

History::History(size_t variables, size_t capacity)
    : m_capacity(std::max<size_t>(capacity, 1)), m_times(new double[m_capacity]), m_watch(variables) {
  for (size_t v = 0; v < variables; ++v) m_values.emplace_back(new double[m_capacity]);
}

void History::add(double seconds, const double* values) {
  m_times[m_next] = seconds;
  for (size_t v = 0; v < m_values.size(); ++v) {
    m_values[v][m_next] = values[v];
    Watch& w = m_watch[v];
    w.last = values[v];
    w.min = std::min(w.min, values[v]);
    w.max = std::max(w.max, values[v]);
    w.sum += values[v];
    ++w.count;
  }
  m_next = (m_next + 1) % m_capacity;
  ++m_total;
}

size_t History::lowerBound(double t) const {
  size_t lo = 0, hi = size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (m_times[fromOldest(mid)] < t) lo = mid + 1; else hi = mid;
  }
  return lo;
}

size_t History::upperBound(double t) const {
  size_t lo = 0, hi = size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (m_times[fromOldest(mid)] <= t) lo = mid + 1; else hi = mid;
  }
  return lo;
}

uint64_t History::countIn(double from, double to) const {
  if (!(to >= from)) return 0;
  return upperBound(to) - lowerBound(from);
}

Decimated History::decimate(double from, double to, size_t buckets) const {
  Decimated out;
  out.min.resize(m_values.size());
  out.max.resize(m_values.size());
  if (!(to > from) || buckets == 0) return out;
  const double width = (to - from) / static_cast<double>(buckets);
  size_t begin = lowerBound(from);
  const size_t end = upperBound(to);
  out.count = end - begin;
  for (size_t b = 0; b < buckets && begin < end; ++b) {
    const double start = from + width * static_cast<double>(b);
    const size_t stop = b + 1 == buckets ? end : std::min(end, lowerBound(from + width * static_cast<double>(b + 1)));
    if (stop <= begin) continue;
    out.t.push_back(start);
    // The bucket's points in the ring: one run, or two when it wraps.
    const size_t first = fromOldest(begin);
    const size_t n = stop - begin;
    const size_t run1 = std::min(n, m_capacity - first);
    for (size_t v = 0; v < m_values.size(); ++v) {
      const double* values = m_values[v].get();
      auto [lo, hi] = std::minmax_element(values + first, values + first + run1);
      double mn = *lo, mx = *hi;
      if (run1 < n) {
        auto [lo2, hi2] = std::minmax_element(values, values + (n - run1));
        mn = std::min(mn, *lo2);
        mx = std::max(mx, *hi2);
      }
      out.min[v].push_back(mn);
      out.max[v].push_back(mx);
    }
    begin = stop;
  }
  return out;
}

RawPoints History::raw(double from, double to) const {
  RawPoints out;
  out.v.resize(m_values.size());
  if (!(to >= from)) return out;
  const size_t begin = lowerBound(from), end = upperBound(to);
  out.t.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) out.t.push_back(m_times[fromOldest(i)]);
  for (size_t v = 0; v < m_values.size(); ++v) {
    out.v[v].reserve(end - begin);
    for (size_t i = begin; i < end; ++i) out.v[v].push_back(m_values[v][fromOldest(i)]);
  }
  return out;
}

}  // namespace tlk::serve::web
