// The samples the page's sampler took, kept in a ring of `capacity` points
// per variable with their times, and the watch figures of each variable
// since the sampling started (last, min, max, mean).
//
// Threads: one History belongs to one sampler; its owner locks around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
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

class History final {
public:
  History(size_t variables, size_t capacity);
  void add(double seconds, const std::vector<double>& values);
  // Points taken so far (more than the ring holds once it wrapped).
  uint64_t total() const { return m_total; }
  size_t size() const { return m_total < m_capacity ? static_cast<size_t>(m_total) : m_capacity; }
  // The point `i` back from the newest (0: the newest).
  double time(size_t i) const { return m_times[slot(i)]; }
  double value(size_t variable, size_t i) const { return m_values[variable][slot(i)]; }
  const Watch& watch(size_t variable) const { return m_watch[variable]; }

private:
  size_t slot(size_t back) const { return (m_next + m_capacity - 1 - back) % m_capacity; }

  size_t m_capacity;
  size_t m_next = 0;
  uint64_t m_total = 0;
  std::vector<double> m_times;
  std::vector<std::vector<double>> m_values;
  std::vector<Watch> m_watch;
};

}  // namespace tlk::serve::web
