// The samples the page's sampler took, kept in a ring of `capacity` points
// per variable with their times (which only grow), the watch figures of
// each variable since the sampling started (last, min, max, mean), and the
// views of a time range the page asks for: min and max per pixel bucket, or
// the raw points.
//
// Threads: one History belongs to one sampler; its owner locks around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace tlk::serve::web {

struct Watch {
  double last = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double sum = 0;
  uint64_t count = 0;
  double mean() const { return count == 0 ? 0 : sum / static_cast<double>(count); }
};

// Min and max of each variable per bucket of equal time; buckets without a
// point are left out.
struct Decimated {
  std::vector<double> t;                 // each bucket's start
  std::vector<std::vector<double>> min;  // [variable][bucket]
  std::vector<std::vector<double>> max;
  uint64_t count = 0;  // points in the range
};

struct RawPoints {
  std::vector<double> t;
  std::vector<std::vector<double>> v;  // [variable][point]
};

class History final {
public:
  History(size_t variables, size_t capacity);
  void add(double seconds, const double* values);
  // Points taken so far (more than the ring holds once it wrapped).
  uint64_t total() const { return m_total; }
  size_t size() const { return m_total < m_capacity ? static_cast<size_t>(m_total) : m_capacity; }
  size_t capacity() const { return m_capacity; }
  size_t variables() const { return m_values.size(); }
  // The point `i` back from the newest (0: the newest).
  double time(size_t i) const { return m_times[slot(i)]; }
  double value(size_t variable, size_t i) const { return m_values[variable][slot(i)]; }
  const Watch& watch(size_t variable) const { return m_watch[variable]; }

  // The points with from <= t < to (the last bucket also takes t == to).
  uint64_t countIn(double from, double to) const;
  // `buckets` (at least 1) buckets of (to - from) / buckets seconds.
  Decimated decimate(double from, double to, size_t buckets) const;
  RawPoints raw(double from, double to) const;

private:
  size_t slot(size_t back) const { return (m_next + m_capacity - 1 - back) % m_capacity; }
  // The ring's slot of the point `i` from the oldest.
  size_t fromOldest(size_t i) const {
    const size_t slot = (m_total < m_capacity ? 0 : m_next) + i;  // the oldest is at m_next once full
    return slot >= m_capacity ? slot - m_capacity : slot;
  }
  // The min and max of variable `v` over ring slots [a, b), through the
  // blocks' figures where whole blocks lie inside.
  void minMax(size_t v, size_t a, size_t b, double& mn, double& mx) const;
  // The index from the oldest of the first point at or after `t`.
  size_t lowerBound(double t) const;
  // As lowerBound, the first point after `t`.
  size_t upperBound(double t) const;

  size_t m_capacity;
  size_t m_next = 0;
  uint64_t m_total = 0;
  // Allocated, not written: the pages of a large ring are taken as it fills.
  std::unique_ptr<double[]> m_times;
  std::vector<std::unique_ptr<double[]>> m_values;
  std::vector<Watch> m_watch;
  // The min and max of each block of kBlock slots, for decimation without
  // visiting every point: a block's figures are started anew when the ring
  // writes its first slot, so a block holds the figures of the points
  // written since (a block the newest point is in is read point by point).
  static constexpr size_t kBlock = 32;
  std::vector<std::vector<double>> m_blockMin, m_blockMax;
};

}  // namespace tlk::serve::web
