// The watch command: polls variables until --count samples or Ctrl-C. On a
// terminal it redraws a table in place; otherwise (or with --json, or with
// --log sharing the terminal) it prints one line per sample. Ctrl-C ends it
// normally, after the sample being read.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "json.h"
#include "output.h"

namespace tlk {
namespace {

using Clock = std::chrono::steady_clock;

// Sleeps until `when` or a stop signal.
void sleepUntil(Clock::time_point when) {
  while (!stopRequested()) {
    const auto left = when - Clock::now();
    if (left <= Clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&ts, nullptr);  // EINTR: the loop checks the flag
  }
}

struct Sample {
  std::vector<ValueBytes> values;
};

class TableView final {
public:
  explicit TableView(const std::vector<VariableRef>& vars) : m_vars(vars) {
    m_nameWidth = 8;
    for (const auto& v : vars) m_nameWidth = std::max(m_nameWidth, v.label.size());
  }

  void draw(uint64_t sample, double t, const Sample& s) {
    if (m_drawn) std::printf("\x1b[%zuA", m_vars.size() + 2);
    std::printf("\r\x1b[2Ksample %llu  t=%.3f s  (Ctrl-C to stop)\n", static_cast<unsigned long long>(sample), t);
    std::printf("\r\x1b[2K%-*s  %-10s  %-4s  %s\n", static_cast<int>(m_nameWidth), "VARIABLE", "ADDRESS", "TYPE",
                "VALUE");
    for (size_t i = 0; i < m_vars.size(); ++i) {
      const auto& v = m_vars[i];
      const std::string type = v.spec.type == ValueType::Raw ? std::to_string(v.spec.size) + "B" : typeName(v.spec);
      std::printf("\r\x1b[2K%-*s  %-10s  %-4s  %s\n", static_cast<int>(m_nameWidth), v.label.c_str(),
                  formatAddress(v.address).c_str(), type.c_str(), formatValue(v.spec, s.values[i].data()).c_str());
    }
    m_drawn = true;
  }

private:
  const std::vector<VariableRef>& m_vars;
  size_t m_nameWidth;
  bool m_drawn = false;
};

}  // namespace

uint64_t parseInterval(const std::string& text) {
  std::string number = text;
  double scale = 1.0;  // milliseconds
  if (number.size() > 2 && number.compare(number.size() - 2, 2, "ms") == 0) {
    number.resize(number.size() - 2);
  } else if (number.size() > 1 && number.back() == 's') {
    number.pop_back();
    scale = 1000.0;
  }
  char* end = nullptr;
  errno = 0;
  const double v = number.empty() ? -1 : std::strtod(number.c_str(), &end);
  if (number.empty() || end != number.c_str() + number.size() || !std::isfinite(v) || v < 0 ||
      v * scale > 86400000.0 || number[0] == ' ')
    throw UsageError("bad interval '" + text + "': use milliseconds (250, 250ms) or seconds (0.5s)");
  return static_cast<uint64_t>(std::llround(v * scale));
}

void runWatch(CommandContext& ctx, const WatchArgs& args) {
  const bool table = !ctx.json && isTerminal(stdout) && !(ctx.log && isTerminal(stderr));
  TableView view(args.vars);
  StopSignals signals(false);
  Clock::time_point start;  // of the first sample, which is at t = 0
  auto next = Clock::now();
  uint64_t sample = 0;
  Sample s;
  s.values.resize(args.vars.size());

  while (!stopRequested() && (args.count == 0 || sample < args.count)) {
    const auto at = Clock::now();
    if (sample == 0) start = at;
    for (size_t i = 0; i < args.vars.size(); ++i) {
      const auto& v = args.vars[i];
      s.values[i] = ValueBytes{};
      check(TlkReadVar(ctx.connection.handle(), s.values[i].data(), v.address, v.spec.size),
            "reading " + (v.named ? v.label + " @ " + formatAddress(v.address) : formatAddress(v.address)));
    }
    ++sample;
    const double t = std::chrono::duration<double>(at - start).count();
    if (table) {
      view.draw(sample, t, s);
    } else if (ctx.json) {
      JsonWriter j;
      j.beginObject().member("sample", sample).member("t", t).key("values").beginObject();
      for (size_t i = 0; i < args.vars.size(); ++i)
        j.key(args.vars[i].label).raw(formatValueJson(args.vars[i].spec, s.values[i].data()));
      j.endObject().endObject();
      std::printf("%s\n", j.str().c_str());
    } else {
      std::printf("t=%.3f", t);
      for (size_t i = 0; i < args.vars.size(); ++i) {
        const auto& v = args.vars[i];
        // One word per value, so that each line splits on blanks.
        const std::string text = v.spec.type == ValueType::Raw ? formatValueHex(v.spec, s.values[i].data())
                                                               : formatValue(v.spec, s.values[i].data());
        std::printf(" %s=%s", v.label.c_str(), text.c_str());
      }
      std::printf("\n");
    }
    if (std::fflush(stdout) != 0) break;  // the reader went away
    if (ctx.log) ctx.log->drain();
    if (args.count != 0 && sample >= args.count) break;
    next += std::chrono::milliseconds(args.intervalMs);
    if (next < Clock::now()) next = Clock::now();  // fell behind: do not burst
    sleepUntil(next);
  }
}

}  // namespace tlk
