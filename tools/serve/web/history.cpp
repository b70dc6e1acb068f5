// See history.h.
#include "history.h"

#include <algorithm>

namespace tlk::serve::web {

History::History(size_t variables, size_t capacity)
    : m_capacity(std::max<size_t>(capacity, 1)),
      m_times(m_capacity),
      m_values(variables, std::vector<double>(m_capacity)),
      m_watch(variables) {}

void History::add(double seconds, const std::vector<double>& values) {
  m_times[m_next] = seconds;
  for (size_t v = 0; v < m_values.size() && v < values.size(); ++v) {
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

}  // namespace tlk::serve::web
