// The record command: sets up recorder 0 to sample variables inside the
// target (--samples points every base time x --divisor, --pretrigger of them
// before the trigger), starts it, shows its progress on a terminal while it
// waits for the trigger and the end, reads the capture back and writes it as
// CSV (a time column from the recorder's base time, 0 at the trigger), a
// plot (--plot FILE.png|.svg) and, with --json, one document. Ctrl-C and
// --timeout stop the recorder.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "json.h"
#include "output.h"
#include "plot.h"
#include "sampling_common.h"

namespace tlk {
namespace {

using Clock = std::chrono::steady_clock;

// Comparison type 3 of a trigger variable: tlk-sim compares IEEE floating
// point values with it; the tool uses it for f32 and f64 variables.
constexpr uint8_t kCompareFloat = 3;
// The recorder states this tool tells apart: the legacy ones, and the
// triggered state of tlk-sim's V4 recorders.
constexpr uint8_t kStateTriggered = 3;
// The pause between two status requests, which also bounds how often the progress line, Ctrl-C and
// the timeout are looked at.
constexpr uint64_t kPollMs = 50;

// The parsed trigger condition. The other fields mean something only once setTrigger() has put set
// to true, and rising false stands for the falling edge.
struct Trigger {
  bool set = false;
  VariableRef var;
  bool rising = true;
  std::string valueText;
  // The value's bytes in the variable's own type, not a converted number. How the target reads
  // them depends on the comparison flags sent along.
  uint64_t threshold = 0;
  std::string text;  // as given, for messages and the plot
};

bool isSigned(ValueType t) { return t == ValueType::I8 || t == ValueType::I16 || t == ValueType::I32 || t == ValueType::I64; }
bool isFloat(ValueType t) { return t == ValueType::F32 || t == ValueType::F64; }

// The threshold travels as plain bytes, so the comparison must be named: the byte 0xFF is -1 when
// signed and 255 when unsigned. Types that are neither floating point nor signed compare as
// unsigned.
uint8_t compareFlags(const ValueSpec& spec) {
  if (isFloat(spec.type)) return kCompareFloat;
  return isSigned(spec.type) ? TLK_RECVAR_CMP_SIGNED : TLK_RECVAR_CMP_UNSIGNED;
}

// nanosleep wants the nanoseconds below one second, hence the split: 1250 ms becomes 1 s and
// 250000000 ns. A signal can end the sleep early, which only makes the caller poll sooner.
void sleepMs(uint64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  nanosleep(&ts, nullptr);
}

std::string periodText(double seconds) {
  char text[32];
  if (seconds >= 1) std::snprintf(text, sizeof text, "%.6g s", seconds);
  else if (seconds >= 1e-3) std::snprintf(text, sizeof text, "%.6g ms", seconds * 1e3);
  else if (seconds >= 1e-6) std::snprintf(text, sizeof text, "%.6g us", seconds * 1e6);
  else std::snprintf(text, sizeof text, "%.6g ns", seconds * 1e9);
  return text;
}

// --period in nanoseconds. Throws UsageError.
double parsePeriodNs(const std::string& text) {
  static const std::pair<const char*, double> kUnits[] = {{"ns", 1}, {"us", 1e3}, {"ms", 1e6}, {"s", 1e9}};
  for (const auto& [unit, scale] : kUnits) {
    const std::string u = unit;
    if (text.size() <= u.size() || text.compare(text.size() - u.size(), u.size(), u) != 0) continue;
    const std::string number = text.substr(0, text.size() - u.size());
    if (number.find_first_not_of("0123456789.") != std::string::npos) break;
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    if (end == number.c_str() || *end != '\0' || !(v > 0) || v * scale > 1e15) break;
    return v * scale;
  }
  throw UsageError("bad --period '" + text + "': a time such as 4ms, 250us, 100ns or 0.5s, above 0");
}

// The divisor that gives the period on the base time; throws ToolError
// naming the nearest periods when none does.
uint32_t divisorFor(double periodNs, const std::string& text, uint64_t baseTimeNs) {
  if (baseTimeNs == 0) throw ToolError("the target reports no recorder base time, so --period cannot be met: use --divisor");
  const double exact = periodNs / static_cast<double>(baseTimeNs);
  const double nearest = std::round(exact);
  if (nearest >= 1 && nearest <= 0xFFFFFFFFu && std::fabs(exact - nearest) <= 1e-9 * exact)
    return static_cast<uint32_t>(nearest);
  // The divisors on either side (at least 1).
  const double below = std::max(1.0, std::floor(exact));
  const double above = std::max(1.0, std::ceil(exact));
  std::string nearby = periodText(below * static_cast<double>(baseTimeNs) * 1e-9) + " (--divisor " +
                       std::to_string(static_cast<uint64_t>(below)) + ")";
  if (above != below && exact >= 1)
    nearby += " and " + periodText(above * static_cast<double>(baseTimeNs) * 1e-9) + " (--divisor " +
              std::to_string(static_cast<uint64_t>(above)) + ")";
  throw ToolError("no divisor gives a period of " + text + ": the recorder samples every " +
                      periodText(static_cast<double>(baseTimeNs) * 1e-9) + " x the divisor",
                  0, "the nearest periods are " + nearby);
}

class RecordCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("VAR", m_items, "Recorded variables: ADDR:TYPE, names of the --elf file or tlk-sim names (1, 2, 4 or 8 bytes)")
        ->required()
        ->expected(1, -1);
    cmd.add_option("--samples", m_samples, "Sample points in the capture")->required()->type_name("N");
    cmd.add_option("--pretrigger", m_pretrigger, "Points kept from before the trigger (default 0)")->type_name("M");
    cmd.add_option("--divisor", m_divisor, "Sampling period in recorder base times (default 1)")->type_name("D");
    cmd.add_option("--period", m_period,
                   "Sampling period in time (4ms, 250us, 0.5s): the divisor that gives it on the board's base time")
        ->type_name("T");
    cmd.add_option("--trigger", m_trigger, "VAR>VALUE (rises above) or VAR<VALUE (falls below)")->type_name("COND");
    cmd.add_option("--trigger-on", m_triggerOn, "rising|falling VAR=VALUE: the edge through VALUE")
        ->expected(2)
        ->type_name("EDGE VAR=VALUE");
    cmd.add_option("--timeout", m_timeout, "Give up after T (default 30s)")->type_name("TIME");
    cmd.add_option("--csv", m_csv, "Write CSV to FILE (- for standard output)")->type_name("FILE");
    cmd.add_option("--plot", m_plot, "Draw the capture into FILE.png or FILE.svg")->type_name("FILE");
  }

  void check(CheckContext& ctx) override {
    m_vars = resolveSampledVariables(ctx, m_items);
    if (m_vars.size() > 255) throw UsageError("at most 255 variables");
    m_total = parseCount(m_samples, "samples");
    if (m_total == 0) throw UsageError("--samples must be at least 1");
    m_pre = m_pretrigger.empty() ? 0 : parseCount(m_pretrigger, "pretrigger");
    if (m_pre >= m_total) throw UsageError("--pretrigger must be below --samples");
    m_div = m_divisor.empty() ? 1 : parseCount(m_divisor, "divisor");
    if (m_div == 0) throw UsageError("--divisor must be at least 1");
    if (!m_period.empty() && !m_divisor.empty()) throw UsageError("use --period or --divisor, not both");
    if (!m_period.empty()) m_periodNs = parsePeriodNs(m_period);
    m_timeoutMs = parseInterval(m_timeout);
    if (!m_trigger.empty() && !m_triggerOn.empty()) throw UsageError("use --trigger or --trigger-on, not both");
    if (!m_trigger.empty()) {
      const size_t at = m_trigger.find_first_of("<>");
      if (at == std::string::npos)
        throw UsageError("bad --trigger '" + m_trigger + "': use VAR>VALUE or VAR<VALUE, quoted ('" + m_trigger +
                         ">0'): unquoted, the shell takes the > or < and what follows as a redirection");
      if (at == 0 || at + 1 == m_trigger.size())
        throw UsageError("bad --trigger '" + m_trigger + "': use VAR>VALUE or VAR<VALUE");
      setTrigger(ctx, m_trigger.substr(0, at), m_trigger[at] == '>', m_trigger.substr(at + 1), m_trigger);
    } else if (!m_triggerOn.empty()) {
      const std::string& edge = m_triggerOn[0];
      if (edge != "rising" && edge != "falling") throw UsageError("--trigger-on takes rising or falling, not '" + edge + "'");
      const std::string& cond = m_triggerOn[1];
      const size_t eq = cond.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == cond.size())
        throw UsageError("bad --trigger-on condition '" + cond + "': use VAR=VALUE");
      setTrigger(ctx, cond.substr(0, eq), edge == "rising", cond.substr(eq + 1), edge + " " + cond);
    }
    if (!m_plot.empty() && !isPlotFileName(m_plot)) throw UsageError("--plot needs a file ending in .png or .svg");
  }

  void run(CommandContext& ctx) override;

private:
  // Parses in 64 bits and then checks the range, because the cast alone would turn 4294967296 into
  // 0. The name in what also forms the option name in the message.
  static uint32_t parseCount(const std::string& text, const char* what) {
    const uint64_t v = parseUnsigned(text, what);
    if (v > 0xFFFFFFFFull) throw UsageError(std::string("--") + what + " is above 4294967295");
    return static_cast<uint32_t>(v);
  }

  void setTrigger(CheckContext& ctx, const std::string& item, bool rising, const std::string& value,
                  const std::string& text) {
    // The last colon separates the type, so "0x20000000:i16" gives the address and "i16". Without
    // a colon the type is empty and resolveVariable() gets only the name.
    const size_t colon = item.rfind(':');
    const std::string token = colon == std::string::npos ? item : item.substr(0, colon);
    const std::string type = colon == std::string::npos ? "" : item.substr(colon + 1);
    m_trig.var = resolveVariable(ctx, token, type);
    m_trig.var.label = item;
    const unsigned size = m_trig.var.spec.size;
    if (size != 1 && size != 2 && size != 4 && size != 8)
      throw UsageError("the trigger variable has 1, 2, 4 or 8 bytes");
    // The size check above keeps the copy within the eight bytes of threshold. Bytes it does not
    // cover stay zero, so a negative value of a narrow type is not sign-extended.
    const ValueBytes bytes = encodeValue(m_trig.var.spec, value);
    std::memcpy(&m_trig.threshold, bytes.data(), size);
    m_trig.rising = rising;
    m_trig.valueText = value;
    m_trig.text = text;
    m_trig.set = true;
  }

  // The recorder's variables: the recorded ones, with the trigger's flags on
  // the one that is also the trigger, or a trigger-only variable after them.
  std::vector<TlkRecorderVar> recorderVars() const {
    std::vector<TlkRecorderVar> out;
    for (const VariableRef& v : m_vars) out.push_back(TlkRecorderVar{v.address, 0, static_cast<uint8_t>(v.spec.size), 0});
    if (!m_trig.set) return out;
    // One condition bit selects the edge: the first for rising, the second for falling. It is
    // combined with the comparison type.
    const uint8_t flags = static_cast<uint8_t>(compareFlags(m_trig.var.spec) |
                                               (m_trig.rising ? TLK_RECVAR_TRIG_COND1 : TLK_RECVAR_TRIG_COND2));
    // Address and size decide whether a recorded variable is also the trigger; the type does not.
    // The comparison follows the trigger's type even if the variable is recorded under another
    // one. The first match takes the flags.
    for (TlkRecorderVar& v : out) {
      if (v.address == m_trig.var.address && v.size == m_trig.var.spec.size) {
        v.flags = flags;
        v.threshold = m_trig.threshold;
        return out;
      }
    }
    // The extra variable goes last and is marked trigger-only. The capture's layout is computed
    // from m_vars alone, so this variable must not add bytes to a sample point.
    out.push_back(TlkRecorderVar{m_trig.var.address, m_trig.threshold, static_cast<uint8_t>(m_trig.var.spec.size),
                                 static_cast<uint8_t>(flags | TLK_RECVAR_TRIGGER_ONLY)});
    return out;
  }

  void waitForCapture(CommandContext& ctx);
  void output(CommandContext& ctx, const std::vector<uint8_t>& data, uint64_t baseTimeNs);

  std::vector<std::string> m_items, m_triggerOn;
  std::string m_samples, m_pretrigger, m_divisor, m_period, m_trigger, m_timeout = "30s", m_csv, m_plot;
  double m_periodNs = 0;  // --period, 0 when not given
  std::vector<VariableRef> m_vars;
  Trigger m_trig;
  uint32_t m_total = 0, m_pre = 0, m_div = 1;
  uint32_t m_points = 0;  // what the target recorded and was read back: m_total or fewer
  uint64_t m_timeoutMs = 30000;
};

void RecordCommand::run(CommandContext& ctx) {
  resolveSampledOnTarget(ctx, m_vars);
  if (m_trig.var.elf) {
    std::vector<VariableRef> trigger{m_trig.var};
    resolveSampledOnTarget(ctx, trigger);
    m_trig.var = trigger.front();
  }
  const TlkHandle h = ctx.handle();
  TlkRecorderLimits limits{};
  tlk::check(ctx.call([&] { return TlkGetRecorderLimits(h, 0, &limits); }), "asking for the recorder's limits");
  uint64_t pointSize = 0;
  for (const VariableRef& v : m_vars) pointSize += v.spec.size;
  const uint64_t overhead = uint64_t{limits.overheadBytes} + 8ull * limits.overheadItems;
  const uint64_t room = limits.bufferSize > overhead ? limits.bufferSize - overhead : 0;
  if (pointSize * m_total > room) {
    throw ToolError(std::to_string(m_total) + " samples of " + std::to_string(pointSize) + " bytes need " +
                        std::to_string(pointSize * m_total) + " bytes; the recorder holds " + std::to_string(room),
                    0, "at most " + std::to_string(room / pointSize) + " samples of these variables");
  }

  if (m_periodNs > 0) m_div = divisorFor(m_periodNs, m_period, limits.baseTimeNs);
  std::vector<TlkRecorderVar> vars = recorderVars();
  TlkRecorderSetup setup{m_total, m_pre, m_div, static_cast<uint8_t>(vars.size())};
  tlk::check(ctx.call([&] { return TlkSetupRecorder(h, 0, &setup, vars.data()); }), "setting up recorder 0");
  tlk::check(ctx.call([&] { return TlkControlRecorder(h, 0, TLK_RECCTL_START); }), "starting recorder 0");
  waitForCapture(ctx);

  // Room for the points set up; the target says how many it holds, and only
  // those are read and written. A target that reports more does not fit
  // (TLK_E_SIZE) and nothing is written.
  std::vector<uint8_t> data(pointSize * m_total);
  TlkRecorderInfo info{};
  const TlkResult read = ctx.call([&] {
    return TlkReadRecorderData(h, 0, &info, data.data(), static_cast<uint32_t>(data.size()), 1);
  });
  if (read == TLK_E_SIZE)
    throw LibraryError(read, "reading the capture of recorder 0",
                       "the target reports more points than the " + std::to_string(m_total) +
                           " set up; nothing was written");
  tlk::check(read, "reading the capture of recorder 0");
  if (info.pointSize != pointSize || info.pointCount == 0 || info.pointCount > m_total)
    throw ToolError("recorder 0 describes " + std::to_string(info.pointCount) + " points of " +
                    std::to_string(info.pointSize) + " bytes, not up to " + std::to_string(m_total) + " of " +
                    std::to_string(pointSize));
  m_points = info.pointCount;
  data.resize(pointSize * m_points);
  output(ctx, data, limits.baseTimeNs);
}

void RecordCommand::waitForCapture(CommandContext& ctx) {
  const TlkHandle h = ctx.handle();
  const bool progress = !ctx.json && supportsEscapes(stderr) && !(ctx.log && isTerminal(stderr));
  const auto start = Clock::now();
  StopSignals signals(false);
  auto stopRecorder = [&] { TlkControlRecorder(h, 0, TLK_RECCTL_STOP); };
  bool triggered = false;  // seen in the triggered state (V4 targets report it)
  int failedPolls = 0;  // in a row
  for (;;) {
    uint8_t state = 0;
    const TlkResult r = ctx.call([&] { return TlkGetRecorderStatus(h, 0, &state); });
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    const bool timeLeft = waited * 1000 < static_cast<double>(m_timeoutMs);
    // An answer lost or garbled now and then is asked for again while the
    // time lasts; a line that stays silent for three polls in a row is its
    // own failure.
    const bool passing = (r == TLK_E_RESPONSE_TIMEOUT || r == TLK_E_RESPONSE_CHECKSUM) && ++failedPolls < 3;
    if (TLK_SUCCEEDED(r)) failedPolls = 0;
    if (TLK_FAILED(r) && (!passing || !timeLeft)) {
      if (progress) std::fprintf(stderr, "\r\x1b[2K");
      stopRecorder();  // a line that went silent may still take it
      tlk::check(r, "asking for the state of recorder 0");
    }
    if (TLK_FAILED(r) && !stopRequested()) {
      sleepMs(kPollMs);
      continue;
    }
    triggered = triggered || state == kStateTriggered;
    if (state == TLK_RECSTATE_PREPARED) break;
    if (progress) {
      const char* what = state == kStateTriggered ? "triggered, recording the rest"
                         : m_trig.set            ? "waiting for the trigger " : "recording";
      std::fprintf(stderr, "\r\x1b[2Krecorder 0: %s%s (%.1f s)", what, m_trig.set && state != kStateTriggered ? m_trig.text.c_str() : "", waited);
      std::fflush(stderr);
    }
    if (ctx.log) ctx.log->drain();
    if (stopRequested()) {
      stopRecorder();
      if (progress) std::fprintf(stderr, "\r\x1b[2K");
      throw Interrupted("interrupted; recorder 0 stopped");
    }
    if (waited * 1000 >= static_cast<double>(m_timeoutMs)) {
      stopRecorder();
      if (progress) std::fprintf(stderr, "\r\x1b[2K");
      if (m_trig.set && !triggered)
        throw ToolError("trigger not reached within " + m_timeout + ": " + m_trig.var.label + " did not " +
                            (m_trig.rising ? "rise above " : "fall below ") + m_trig.valueText,
                        0, "recorder 0 is stopped; try another threshold or a longer --timeout");
      throw ToolError("the capture did not end within " + m_timeout, 0,
                      "recorder 0 is stopped; try a longer --timeout or fewer --samples");
    }
    sleepMs(kPollMs);
  }
  if (progress) std::fprintf(stderr, "\r\x1b[2K");
}

void RecordCommand::output(CommandContext& ctx, const std::vector<uint8_t>& data, uint64_t baseTimeNs) {
  const double period = static_cast<double>(baseTimeNs) * m_div * 1e-9;
  size_t pointSize = 0;
  std::vector<size_t> offsets;
  for (const VariableRef& v : m_vars) {
    offsets.push_back(pointSize);
    pointSize += v.spec.size;
  }
  // Times count from the first point as set up, --pretrigger points before
  // the trigger; a short capture may end before the trigger point.
  auto timeOf = [&](uint32_t k) { return (static_cast<double>(k) - m_pre) * period; };
  const bool hasTrigger = m_pre < m_points;
  std::string shortNote;
  if (m_points < m_total)
    shortNote = "the target recorded " + std::to_string(m_points) + " of the " + std::to_string(m_total) +
                " samples asked for; only those are written";
  if (!shortNote.empty()) std::fprintf(stderr, "tlk: %s\n", shortNote.c_str());

  std::unique_ptr<CsvWriter> csv;
  if (!m_csv.empty()) csv = std::make_unique<CsvWriter>(m_csv, m_vars);
  else if (!ctx.json && !isTerminal(stdout)) csv = std::make_unique<CsvWriter>("-", m_vars);
  std::vector<const uint8_t*> values(m_vars.size());
  if (csv) {
    for (uint32_t k = 0; k < m_points; ++k) {
      for (size_t i = 0; i < m_vars.size(); ++i) values[i] = &data[k * pointSize + offsets[i]];
      csv->row(timeOf(k), values);
    }
  }

  PlotData plot;
  plot.title = std::to_string(m_points) + " samples every " + periodText(period) +
               (m_trig.set ? ", trigger " + m_trig.text : ", no trigger");
  for (uint32_t k = 0; k < m_points; ++k) plot.t.push_back(timeOf(k));
  plot.triggerIndex = m_pre;
  for (size_t i = 0; i < m_vars.size() && m_trig.set; ++i) {
    if (m_vars[i].address == m_trig.var.address && m_vars[i].spec.size == m_trig.var.spec.size)
      plot.triggerTrace = static_cast<int>(i);
  }
  for (size_t i = 0; i < m_vars.size(); ++i) {
    PlotTrace trace;
    trace.name = m_vars[i].label;
    trace.unit = m_vars[i].label + " (" + typeName(m_vars[i].spec) + (isFloat(m_vars[i].spec.type) ? ")" : " counts)");
    for (uint32_t k = 0; k < m_points; ++k)
      trace.values.push_back(valueAsNumber(m_vars[i].spec, &data[k * pointSize + offsets[i]]));
    plot.traces.push_back(std::move(trace));
  }
  // Both files are complete before either replaces the file of its name.
  std::unique_ptr<ReplacingFile> plotFile;
  if (!m_plot.empty()) plotFile = std::make_unique<ReplacingFile>(drawPlot(m_plot, plot));
  if (csv) csv->close();
  if (plotFile) plotFile->commit();

  if (ctx.json) {
    Json j = ctx.document();
    j["samples"] = m_points;
    j["samplesRequested"] = m_total;
    if (!shortNote.empty()) j["warning"] = shortNote;
    j["pretrigger"] = m_pre;
    j["divisor"] = m_div;
    j["baseTimeNs"] = baseTimeNs;
    j["periodNs"] = static_cast<double>(baseTimeNs) * m_div;
    j["trigger"] = m_trig.set ? Json(m_trig.text) : Json(nullptr);
    Json vars = Json::array();
    for (const VariableRef& v : m_vars) {
      Json one = Json::object();
      addVariableJson(one, v);
      vars.push_back(std::move(one));
    }
    j["variables"] = std::move(vars);
    j["t"] = plot.t;
    Json series = Json::object();
    for (size_t i = 0; i < m_vars.size(); ++i) {
      Json column = Json::array();
      for (uint32_t k = 0; k < m_points; ++k)
        column.push_back(parseJson(formatValueJson(m_vars[i].spec, &data[k * pointSize + offsets[i]])));
      series[m_vars[i].label] = std::move(column);
    }
    j["values"] = std::move(series);
    if (csv && !csv->isStdout()) j["csv"] = csv->displayName();
    if (!m_plot.empty()) j["plot"] = m_plot;
    printDocument(j);
    return;
  }
  if (csv && csv->isStdout()) return;
  std::printf("recorded %u samples every %s (base %llu ns x %u), %u before the trigger%s\n", m_points,
              periodText(period).c_str(), static_cast<unsigned long long>(baseTimeNs), m_div, m_pre,
              m_trig.set ? (" " + m_trig.text).c_str() : "");
  for (size_t i = 0; i < m_vars.size(); ++i) {
    const std::vector<double>& v = plot.traces[i].values;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::printf("  %-12s min %-12.6g max %-12.6g", m_vars[i].label.c_str(), *lo, *hi);
    if (hasTrigger) std::printf(" at trigger %.6g", v[m_pre]);
    std::printf("\n");
  }
  if (csv) std::printf("CSV written to %s\n", csv->displayName().c_str());
  if (!m_plot.empty()) std::printf("plot written to %s\n", m_plot.c_str());
}

}  // namespace

std::unique_ptr<Command> makeRecordCommand() { return std::make_unique<RecordCommand>(); }

}  // namespace tlk
