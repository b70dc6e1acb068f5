// Helpers of the scope and recorder tests: a session on a virtual target
// whose clock the test holds, and the board's variables by name.
//
// Threads: the clock is read by the board's serving thread; the test moves
// it between calls.
#ifndef TLK_TESTS_SAMPLING_SAMPLING_SUPPORT_H
#define TLK_TESTS_SAMPLING_SAMPLING_SUPPORT_H

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "memory/memory_support.h"

namespace tlk::test {

// A SimSession whose board time starts at 0 and moves only when the test
// says so.
class ClockedSim {
 public:
  explicit ClockedSim(const tlksim::BoardConfig& config, const tlksim::Faults& faults = {})
      : m_config(config), m_session(config, faults) {
    m_session.target().SetClock([this] { return m_now.load(); });
    m_session.target().ReadMemory(config.memoryBase, 1);  // the board's time starts at 0
  }

  TlkHandle handle() const { return m_session.handle(); }
  TlkResult openResult() const { return m_session.openResult(); }
  tlksim::Target& target() { return m_session.target(); }
  const tlksim::BoardConfig& config() const { return m_config; }
  bool v4() const { return m_config.protocolVersion >= 4; }

  uint64_t now() const { return m_now.load(); }
  void SetNow(uint64_t ns) { m_now = ns; }
  void Advance(uint64_t ns) { m_now += ns; }

  const tlksim::VariableInfo& Var(const std::string& name) {
    for (const tlksim::VariableInfo& v : target().Variables())
      if (v.name == name) return v;
    throw std::invalid_argument(name);
  }
  uint8_t Size(const std::string& name) { return static_cast<uint8_t>(tlksim::VarTypeSize(Var(name).type)); }

 private:
  std::atomic<uint64_t> m_now{0};
  tlksim::BoardConfig m_config;
  SimSession m_session;
};

}  // namespace tlk::test

#endif  // TLK_TESTS_SAMPLING_SAMPLING_SUPPORT_H
