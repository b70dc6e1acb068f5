// The scope command: samples variables with one exchange per sample (the
// oscilloscope interface, instance 0, on a V4 target; the legacy scope on a
// legacy target) until --count samples or Ctrl-C. On a terminal it redraws
// a table; piped, or with --csv FILE, it writes CSV (time, then one column
// per variable); --json prints one document per sample. A serial device
// that goes away is waited for and the scope set up again when it returns,
// unless --no-reconnect.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "json.h"
#include "output.h"
#include "sampling_common.h"

namespace tlk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLegacyScopeVars = 8;
// The setup structure takes the number of variables as one byte, so a larger count would be cut
// off.
constexpr size_t kMaxScopeVars = 255;

// nanosleep returns early when a signal handler runs. The loop then looks at the stop request
// first and otherwise sleeps for what is left, so other signals do not shorten the interval.
void sleepUntil(Clock::time_point when) {
  while (!stopRequested()) {
    const auto left = when - Clock::now();
    if (left <= Clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&ts, nullptr);
  }
}

// The scope as the target offers it: set up once, then one read per sample
// into `sample` (the values back to back, host order).
class Sampler final {
public:
  Sampler(CommandContext& ctx, const std::vector<VariableRef>& vars) : m_ctx(ctx), m_vars(vars) {
    size_t total = 0;
    for (const VariableRef& v : vars) {
      m_offsets.push_back(total);
      total += v.spec.size;
    }
    m_sample.resize(total);
    setUp();
  }

  // Sets the scope up on the target (again, after a reconnection).
  void setUp() {
    CommandContext& ctx = m_ctx;
    const std::vector<VariableRef>& vars = m_vars;
    m_v4 = ctx.connection->boardInfo().protocolVersion >= 4;
    if (!m_v4 && vars.size() > kMaxLegacyScopeVars)
      throw ToolError("the legacy scope samples at most 8 variables", 0, "record fewer variables at a time");
    if (m_v4) {
      std::vector<TlkOscVar> osc(vars.size());
      for (size_t i = 0; i < vars.size(); ++i) osc[i] = TlkOscVar{vars[i].address, static_cast<uint8_t>(vars[i].spec.size)};
      TlkOscSetup setup{static_cast<uint8_t>(vars.size())};
      check(ctx.call([&] { return TlkSetupOscilloscope(ctx.handle(), 0, &setup, osc.data()); }),
            "setting up oscilloscope 0");
    } else {
      std::vector<TlkScopeVar> scope(vars.size());
      for (size_t i = 0; i < vars.size(); ++i) {
        if (vars[i].address > 0xFFFFFFFFull) throw ToolError("address " + formatAddress(vars[i].address) + " is beyond 32 bits");
        scope[i] = TlkScopeVar{static_cast<uint8_t>(vars[i].spec.size), static_cast<uint32_t>(vars[i].address),
                               m_sample.data() + m_offsets[i], vars[i].spec.size};
      }
      check(ctx.call([&] { return TlkSetupScope(ctx.handle(), static_cast<int>(scope.size()), scope.data()); }),
            "setting up the scope");
    }
  }

  // Overwrites the previous sample in both cases. Pointers from value() stay valid across reads
  // but then show the new values.
  void read() {
    if (m_v4) {
      check(m_ctx.call([&] {
              return TlkReadOscilloscopeData(m_ctx.handle(), 0, m_sample.data(), static_cast<uint32_t>(m_sample.size()), 1);
            }),
            "reading oscilloscope 0");
    } else {
      check(m_ctx.call([&] { return TlkReadScope(m_ctx.handle()); }), "reading the scope");
    }
  }

  const uint8_t* value(size_t i) const { return m_sample.data() + m_offsets[i]; }

private:
  CommandContext& m_ctx;
  const std::vector<VariableRef> m_vars;  // set up again after a reconnection
  bool m_v4 = false;
  std::vector<size_t> m_offsets;
  std::vector<uint8_t> m_sample;
};

class ScopeTable final {
public:
  explicit ScopeTable(const std::vector<VariableRef>& vars) : m_vars(vars) {
    for (const auto& v : vars) m_width = std::max(m_width, v.label.size());
  }
  void draw(uint64_t sample, double t, const Sampler& s) {
    if (m_drawn) std::printf("\x1b[%zuA", m_vars.size() + 1);
    std::printf("\r\x1b[2Kscope sample %llu  t=%.3f s  (Ctrl-C to stop)\n", static_cast<unsigned long long>(sample), t);
    for (size_t i = 0; i < m_vars.size(); ++i)
      std::printf("\r\x1b[2K%-*s  %s\n", static_cast<int>(m_width), m_vars[i].label.c_str(),
                  formatValue(m_vars[i].spec, s.value(i)).c_str());
    m_drawn = true;
  }
  // The next draw starts below whatever was printed since.
  void restart() { m_drawn = false; }

private:
  const std::vector<VariableRef>& m_vars;
  size_t m_width = 8;
  bool m_drawn = false;
};

class ScopeCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("VAR", m_items, "ADDR:TYPE, a name of the --elf file, or a tlk-sim variable name (1, 2, 4 or 8 bytes)")
        ->required()
        ->expected(1, -1);
    cmd.add_option("--interval", m_interval, "Time between samples: 100, 100ms or 0.1s (default 100ms; 0: at once)")
        ->type_name("TIME");
    cmd.add_option("--count", m_count, "Stop after N samples (default: until Ctrl-C)")->type_name("N");
    cmd.add_option("--csv", m_csv, "Write CSV to FILE (- for standard output)")->type_name("FILE");
    cmd.add_flag("--no-reconnect", m_noReconnect, "End when the device goes away, instead of waiting for it to return");
  }
  void check(CheckContext& ctx) override {
    m_vars = resolveSampledVariables(ctx, m_items);
    if (m_vars.size() > kMaxScopeVars) throw UsageError("at most 255 variables");
    m_intervalMs = parseInterval(m_interval);
    if (!m_count.empty()) {
      m_maxSamples = parseUnsigned(m_count, "count");
      if (m_maxSamples == 0) throw UsageError("--count must be at least 1");
    }
  }
  void run(CommandContext& ctx) override;
  bool endsOnInterrupt() const override { return true; }

private:
  std::vector<std::string> m_items;
  std::string m_interval = "100ms", m_count, m_csv;
  std::vector<VariableRef> m_vars;
  uint64_t m_intervalMs = 100, m_maxSamples = 0;
  bool m_noReconnect = false;
};

void ScopeCommand::run(CommandContext& ctx) {
  resolveSampledOnTarget(ctx, m_vars);
  Sampler sampler(ctx, m_vars);
  // CSV goes to the named file, or to stdout when that is no terminal.
  std::unique_ptr<CsvWriter> csv;
  if (!m_csv.empty()) {
    csv = std::make_unique<CsvWriter>(m_csv, m_vars);
  } else if (!ctx.json && !isTerminal(stdout)) {
    csv = std::make_unique<CsvWriter>("-", m_vars);
  }
  const bool table = !ctx.json && !(csv && csv->isStdout()) && supportsEscapes(stdout) && !(ctx.log && isTerminal(stderr));
  ScopeTable view(m_vars);
  StopSignals signals(false);
  std::vector<const uint8_t*> values(m_vars.size());
  Clock::time_point start;
  auto next = Clock::now();
  uint64_t sample = 0;
  while (!stopRequested() && (m_maxSamples == 0 || sample < m_maxSamples)) {
    const auto at = Clock::now();
    if (sample == 0) start = at;
    try {
      sampler.read();
    } catch (const LibraryError& e) {
      if (!m_noReconnect && ctx.connection->reconnect(e.code())) {
        sampler.setUp();
        view.restart();
        next = Clock::now();
        continue;  // the sample again, on the device that came back
      }
      // The rows sampled before the target failed are a capture of their
      // own: the CSV file keeps them, as a log would.
      if (csv && sample > 0) csv->close();
      throw;
    }
    ++sample;
    const double t = std::chrono::duration<double>(at - start).count();
    for (size_t i = 0; i < m_vars.size(); ++i) values[i] = sampler.value(i);
    if (csv) csv->row(t, values);
    if (ctx.json) {
      Json j = ctx.document();
      j["sample"] = sample;
      j["t"] = t;
      Json vals = Json::object();
      for (size_t i = 0; i < m_vars.size(); ++i) vals[m_vars[i].label] = parseJson(formatValueJson(m_vars[i].spec, values[i]));
      j["values"] = std::move(vals);
      printDocument(j);
    } else if (table) {
      view.draw(sample, t, sampler);
    }
    if (std::fflush(stdout) != 0) throw OutputError("standard output", errno);
    if (ctx.log) ctx.log->drain();
    if (m_maxSamples != 0 && sample >= m_maxSamples) break;
    if (m_intervalMs > 0) {
      next += std::chrono::milliseconds(m_intervalMs);
      if (next < Clock::now()) next = Clock::now();
      sleepUntil(next);
    }
  }
  if (csv) {
    csv->close();
    if (!csv->isStdout() && !ctx.json)
      std::fprintf(stderr, "%llu samples written to %s\n", static_cast<unsigned long long>(sample),
                   csv->displayName().c_str());
  }
}

}  // namespace

std::unique_ptr<Command> makeScopeCommand() { return std::make_unique<ScopeCommand>(); }

}  // namespace tlk
