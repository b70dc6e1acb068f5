// The watch command: polls variables until --count samples or Ctrl-C. On a
// terminal it redraws a table in place; otherwise (or with --json, or with
// --log sharing the terminal) it prints one line per sample. Ctrl-C ends it
// normally, after the sample being read. A serial device that goes away
// (a USB adapter that re-enumerates) is waited for, unless --no-reconnect.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <set>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "json.h"
#include "output.h"
#include "symbols.h"

namespace tlk {
namespace {

using Clock = std::chrono::steady_clock;

// Sleeps until `when` or a stop signal.
void sleepUntil(Clock::time_point when) {
  // The time left is computed afresh in each pass, so a sleep cut short by an unrelated signal
  // just continues for the rest. The steady clock keeps the wait independent of changes to the
  // wall clock.
  while (!stopRequested()) {
    const auto left = when - Clock::now();
    if (left <= Clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // nanosleep() rejects a nanosecond field of 1000000000 or more, so the wait is split: 1.5 s
    // becomes 1 second and 500000000 nanoseconds.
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
    // The least width is that of the heading "VARIABLE", 8 characters; a longer label widens the
    // column.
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
                  formatAddress(v.address).c_str(), type.c_str(), variableValueText(v, s.values[i].data()).c_str());
    }
    m_drawn = true;
  }
  // The next draw starts below whatever was printed since.
  void restart() { m_drawn = false; }

private:
  const std::vector<VariableRef>& m_vars;
  size_t m_nameWidth;
  bool m_drawn = false;
};

}  // namespace

// Strips the unit and scales to milliseconds: "0.5s" is 0.5 * 1000 = 500, while "250ms" and "250"
// are both 250. The "ms" suffix has to be tested first, because it ends in 's' as well. Zero is
// accepted and means sampling without a pause.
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
  // strtod() must use up the whole text, which refuses "5x". It also accepts "inf" and "nan" and
  // skips leading blanks, hence the tests for a finite value and a first blank. The upper limit is
  // one day in milliseconds. The empty case comes first because end is still null then.
  if (number.empty() || end != number.c_str() + number.size() || !std::isfinite(v) || v < 0 ||
      v * scale > 86400000.0 || number[0] == ' ')
    throw UsageError("bad interval '" + text + "': use milliseconds (250, 250ms) or seconds (0.5s)");
  return static_cast<uint64_t>(std::llround(v * scale));
}

namespace {

struct WatchArgs {
  std::vector<VariableRef> vars;
  uint64_t intervalMs = 500;
  uint64_t count = 0;  // 0: until interrupted
  bool noReconnect = false;
};

class WatchCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("VAR", m_items, "ADDR[:TYPE], a name of the --elf file, or a tlk-sim variable name")
        ->required()
        ->expected(1, -1);
    cmd.add_option("--interval", m_interval, "Time between samples: 250, 250ms or 0.5s (default 500ms)")
        ->type_name("TIME");
    cmd.add_option("--count", m_count, "Stop after N samples (default: until Ctrl-C)")->type_name("N");
    cmd.add_flag("--no-reconnect", m_args.noReconnect,
                 "End when the device goes away, instead of waiting for it to return");
  }
  void check(CheckContext& ctx) override {
    std::set<std::string> seen;
    for (const auto& item : m_items) {
      const size_t colon = item.rfind(':');
      const std::string token = colon == std::string::npos ? item : item.substr(0, colon);
      const std::string typeText = colon == std::string::npos ? "" : item.substr(colon + 1);
      if (colon != std::string::npos && typeText.empty()) throw UsageError("missing type after ':' in '" + item + "'");
      VariableRef ref = resolveVariable(ctx, token, typeText);
      if (ref.elf && !ref.elf->typed && !ref.elf->needsTarget) storageSpec(*ref.elf);  // scalars only
      ref.label = item;  // shown as written, type and all
      if (!seen.insert(ref.label).second) throw UsageError("'" + ref.label + "' is listed twice");
      m_args.vars.push_back(ref);
    }
    m_args.intervalMs = parseInterval(m_interval);
    if (!m_count.empty()) {
      m_args.count = parseUnsigned(m_count, "count");
      if (m_args.count == 0) throw UsageError("--count must be at least 1");
    }
  }
  void run(CommandContext& ctx) override {
    for (VariableRef& v : m_args.vars)
      if (v.elf) ctx.elf->resolveOnTarget(ctx, v);
    runWatch(ctx, m_args);
  }
  bool endsOnInterrupt() const override { return true; }

private:
  static void runWatch(CommandContext& ctx, const WatchArgs& args);
  std::vector<std::string> m_items;
  std::string m_interval = "500ms";
  std::string m_count;
  WatchArgs m_args;
};

void WatchCommand::runWatch(CommandContext& ctx, const WatchArgs& args) {
  const bool table = !ctx.json && supportsEscapes(stdout) && !(ctx.log && isTerminal(stderr));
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
    try {
      for (size_t i = 0; i < args.vars.size(); ++i) {
        const auto& v = args.vars[i];
        s.values[i] = ValueBytes{};
        tlk::check(ctx.call([&] { return TlkReadVar(ctx.handle(), s.values[i].data(), v.address, v.spec.size); }),
                   "reading " + (v.named ? v.label + " @ " + formatAddress(v.address) : formatAddress(v.address)));
      }
    } catch (const LibraryError& e) {
      if (args.noReconnect || !ctx.connection->reconnect(e.code())) throw;
      view.restart();
      next = Clock::now();
      continue;  // the sample again, on the device that came back
    }
    ++sample;
    const double t = std::chrono::duration<double>(at - start).count();
    if (table) {
      view.draw(sample, t, s);
    } else if (ctx.json) {
      Json j = ctx.document();
      j["sample"] = sample;
      j["t"] = t;
      Json values = Json::object();
      for (size_t i = 0; i < args.vars.size(); ++i)
        values[args.vars[i].label] = variableValueJson(args.vars[i], s.values[i].data());
      j["values"] = std::move(values);
      printDocument(j);
    } else {
      std::printf("t=%.3f", t);
      for (size_t i = 0; i < args.vars.size(); ++i) {
        const auto& v = args.vars[i];
        // One word per value, so that each line splits on blanks.
        const std::string text = v.spec.type == ValueType::Raw ? formatValueHex(v.spec, s.values[i].data())
                                                               : variableValueWord(v, s.values[i].data());
        std::printf(" %s=%s", v.label.c_str(), text.c_str());
      }
      std::printf("\n");
    }
    if (std::fflush(stdout) != 0) throw OutputError("standard output", errno);
    if (ctx.log) ctx.log->drain();
    if (args.count != 0 && sample >= args.count) break;
    next += std::chrono::milliseconds(args.intervalMs);
    if (next < Clock::now()) next = Clock::now();  // fell behind: do not burst
    sleepUntil(next);
  }
}

}  // namespace

std::unique_ptr<Command> makeWatchCommand() { return std::make_unique<WatchCommand>(); }

}  // namespace tlk
