// See history.h.
#include "history.h"

#include <algorithm>
#include <limits>

namespace tlk::serve::web {

History::History(size_t variables, size_t capacity)
    : m_capacity(std::max<size_t>(capacity, 1)), m_times(new double[m_capacity]), m_watch(variables) {
  for (size_t v = 0; v < variables; ++v) m_values.emplace_back(new double[m_capacity]);
  const size_t blocks = (m_capacity + kBlock - 1) / kBlock;
  m_blockMin.assign(variables, std::vector<double>(blocks));
  m_blockMax.assign(variables, std::vector<double>(blocks));
}

void History::add(double seconds, const double* values) {
  m_times[m_next] = seconds;
  for (size_t v = 0; v < m_values.size(); ++v) {
    m_values[v][m_next] = values[v];
    const size_t block = m_next / kBlock;
    if (m_next % kBlock == 0) {
      m_blockMin[v][block] = m_blockMax[v][block] = values[v];
    } else {
      m_blockMin[v][block] = std::min(m_blockMin[v][block], values[v]);
      m_blockMax[v][block] = std::max(m_blockMax[v][block], values[v]);
    }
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

void History::minMax(size_t v, size_t a, size_t b, double& mn, double& mx) const {
  const double* values = m_values[v].get();
  auto scan = [&](size_t from, size_t to) {
    // Four chains at once: the comparisons do not wait for each other.
    double lo[4] = {mn, mn, mn, mn}, hi[4] = {mx, mx, mx, mx};
    size_t i = from;
    for (; i + 4 <= to; i += 4) {
      for (size_t k = 0; k < 4; ++k) {
        lo[k] = std::min(lo[k], values[i + k]);
        hi[k] = std::max(hi[k], values[i + k]);
      }
    }
    for (; i < to; ++i) {
      lo[0] = std::min(lo[0], values[i]);
      hi[0] = std::max(hi[0], values[i]);
    }
    mn = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
    mx = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
  };
  // Whole blocks inside [a, b) that the newest point is not in. Within one
  // run of slots in time order, a block wholly inside was written wholly
  // since its figures started.
  const size_t firstBlock = (a + kBlock - 1) / kBlock, endBlock = b / kBlock;
  if (firstBlock >= endBlock) return scan(a, b);
  scan(a, firstBlock * kBlock);
  const double* blockMin = m_blockMin[v].data();
  const double* blockMax = m_blockMax[v].data();
  for (size_t k = firstBlock; k < endBlock; ++k) {
    mn = std::min(mn, blockMin[k]);
    mx = std::max(mx, blockMax[k]);
  }
  scan(endBlock * kBlock, b);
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
  // The buckets that hold points, as ranges of points from the oldest.
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t b = 0; b < buckets && begin < end; ++b) {
    const size_t stop = b + 1 == buckets ? end : std::min(end, lowerBound(from + width * static_cast<double>(b + 1)));
    if (stop <= begin) continue;
    out.t.push_back(from + width * static_cast<double>(b));
    ranges.emplace_back(begin, stop);
    begin = stop;
  }
  // One variable after the other, so that each runs through its own memory.
  for (size_t v = 0; v < m_values.size(); ++v) {
    out.min[v].resize(ranges.size());
    out.max[v].resize(ranges.size());
    for (size_t k = 0; k < ranges.size(); ++k) {
      // The bucket's points in the ring: one run of slots, or two when it wraps.
      const size_t first = fromOldest(ranges[k].first);
      const size_t n = ranges[k].second - ranges[k].first;
      const size_t run1 = std::min(n, m_capacity - first);
      double mn = std::numeric_limits<double>::infinity(), mx = -mn;
      minMax(v, first, first + run1, mn, mx);
      if (run1 < n) minMax(v, 0, n - run1, mn, mx);
      out.min[v][k] = mn;
      out.max[v][k] = mx;
    }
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
