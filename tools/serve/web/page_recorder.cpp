// See page_recorder.h.
#include "page_recorder.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "../board.h"
#include "page_context.h"

namespace tlk::serve::web {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPollMs = 100;
// Comparison type 3 of a trigger variable: the target compares IEEE
// floating point values with it.
constexpr uint8_t kCompareFloat = 3;
// The recorder states told apart: the legacy "prepared" (the capture can
// be read) and the triggered state of V4 recorders.
constexpr uint8_t kStateTriggered = 3;

}  // namespace

bool thresholdBits(const PageVariable& var, double threshold, uint64_t* bits, std::string* why) {
  if (!std::isfinite(threshold)) {
    *why = "the threshold is a finite number";
    return false;
  }
  if (var.bitWidth != 0) {
    *why = "a bit field cannot trigger the recorder; trigger on the word that holds it";
    return false;
  }
  *bits = 0;
  if (var.isFloat) {
    if (var.size == 4) {
      const float f = static_cast<float>(threshold);
      uint32_t b;
      std::memcpy(&b, &f, 4);
      *bits = b;
    } else {
      std::memcpy(bits, &threshold, 8);
    }
    return true;
  }
  Json value = std::trunc(threshold) == threshold && std::fabs(threshold) < 9.2e18
                   ? (threshold < 0 ? Json(static_cast<int64_t>(threshold)) : Json(static_cast<uint64_t>(threshold)))
                   : Json(threshold);
  PageVariable named = var;
  if (named.path.empty()) named.path = "the trigger";
  WriteBytes encoded;
  if (!encodeWrite(named, value, nullptr, &encoded, why)) return false;
  std::memcpy(bits, encoded.bytes, 8);
  if (var.size < 8) *bits &= (uint64_t{1} << (var.size * 8)) - 1;
  return true;
}

PageRecorder::PageRecorder(Board& board, ClientId client, int com, RecordSetup setup, Deliver deliver)
    : m_board(board), m_client(client), m_com(com), m_setup(std::move(setup)), m_deliver(std::move(deliver)) {
  m_thread = std::thread([this] { run(); });
}

PageRecorder::~PageRecorder() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

bool PageRecorder::pause(int ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop; });
}

void PageRecorder::push(const char* state, double progress, TlkResult result, const std::string& error) {
  Json j;
  j["type"] = "recorder";
  j["com"] = m_com;
  j["state"] = state;
  j["progress"] = progress;
  if (TLK_FAILED(result)) j["result"] = result;
  if (!error.empty()) j["error"] = error;
  m_deliver(std::move(j));
}

void PageRecorder::run() {
  const RecordSetup& s = m_setup;
  const TlkResult locked = m_board.lockFeature(m_client, TLK_FEATURE_RECORDER, true);
  if (TLK_FAILED(locked)) {
    push("failed", 0, locked, "another client holds the board's recorder");
    m_finished = true;
    return;
  }
  auto fail = [&](TlkResult hr, const std::string& what) {
    push("failed", 0, hr, what);
    m_board.lockFeature(m_client, TLK_FEATURE_RECORDER, false);
    m_finished = true;
  };

  TlkRecorderLimits limits{};
  TlkResult hr = onLineAndWait(m_board, [&](TlkHandle line) { return TlkGetRecorderLimits(line, 0, &limits); });
  if (TLK_FAILED(hr)) return fail(hr, "the board tells no recorder limits");
  uint32_t divisor = s.divisor;
  if (s.period > 0) {
    if (limits.baseTimeNs == 0) return fail(TLK_S_OK, "the board reports no recorder base time: give a \"divisor\"");
    const double exact = s.period * 1e9 / static_cast<double>(limits.baseTimeNs);
    if (exact < 0.5 || exact > 4294967295.0)
      return fail(TLK_S_OK, "no divisor gives that period: the recorder samples every " +
                                std::to_string(limits.baseTimeNs) + " ns x the divisor");
    divisor = static_cast<uint32_t>(std::llround(exact));
  }
  const double period = static_cast<double>(limits.baseTimeNs) * divisor * 1e-9;
  uint64_t pointSize = 0;
  for (const PageVariable& v : s.variables) pointSize += v.size;
  const uint64_t overhead = uint64_t{limits.overheadBytes} + 8ull * limits.overheadItems;
  const uint64_t room = limits.bufferSize > overhead ? limits.bufferSize - overhead : 0;
  if (pointSize * s.samples > room)
    return fail(TLK_S_OK, std::to_string(s.samples) + " samples of " + std::to_string(pointSize) + " bytes need " +
                              std::to_string(pointSize * s.samples) + " bytes; the recorder holds " +
                              std::to_string(room));

  std::vector<TlkRecorderVar> vars;
  for (const PageVariable& v : s.variables) vars.push_back(TlkRecorderVar{v.address, 0, v.size, 0});
  if (s.trigger) {
    uint64_t threshold = 0;
    std::string why;
    if (!thresholdBits(*s.trigger, s.threshold, &threshold, &why)) return fail(TLK_S_OK, why);
    const uint8_t compare = s.trigger->isFloat ? kCompareFloat
                            : s.trigger->isSigned ? TLK_RECVAR_CMP_SIGNED
                                                  : TLK_RECVAR_CMP_UNSIGNED;
    const uint8_t flags = static_cast<uint8_t>(compare | (s.rising ? TLK_RECVAR_TRIG_COND1 : TLK_RECVAR_TRIG_COND2));
    bool shared = false;
    for (TlkRecorderVar& v : vars) {
      if (v.address == s.trigger->address && v.size == s.trigger->size) {
        v.flags = flags;
        v.threshold = threshold;
        shared = true;
        break;
      }
    }
    if (!shared)
      vars.push_back(TlkRecorderVar{s.trigger->address, threshold, s.trigger->size,
                                    static_cast<uint8_t>(flags | TLK_RECVAR_TRIGGER_ONLY)});
  }
  const TlkRecorderSetup setup{s.samples, s.pretrigger, divisor, static_cast<uint8_t>(vars.size())};
  hr = onLineAndWait(m_board, [&](TlkHandle line) {
    TlkResult r = TlkSetupRecorder(line, 0, &setup, vars.data());
    if (TLK_SUCCEEDED(r)) r = TlkControlRecorder(line, 0, TLK_RECCTL_START);
    return r;
  });
  if (TLK_FAILED(hr)) return fail(hr, "the board refused the recorder's setup");

  // Progress: the share of the capture's points taken, from the time gone
  // by (the target tells the state, not the points).
  const auto start = Clock::now();
  Clock::time_point triggeredAt{};
  bool triggered = !s.trigger;  // without a trigger the capture runs at once
  if (triggered) triggeredAt = start;
  const double total = s.samples;
  int failedPolls = 0;
  for (;;) {
    if (!pause(kPollMs)) {
      onLineAndWait(m_board, [](TlkHandle line) { return TlkControlRecorder(line, 0, TLK_RECCTL_STOP); });
      return fail(TLK_S_OK, "the capture was stopped");
    }
    uint8_t state = 0;
    hr = onLineAndWait(m_board, [&](TlkHandle line) { return TlkGetRecorderStatus(line, 0, &state); });
    if (TLK_FAILED(hr)) {
      // An answer lost now and then is asked for again; three in a row end it.
      if (++failedPolls < 3) continue;
      onLineAndWait(m_board, [](TlkHandle line) { return TlkControlRecorder(line, 0, TLK_RECCTL_STOP); });
      return fail(hr, "the board does not tell the recorder's state");
    }
    failedPolls = 0;
    const auto now = Clock::now();
    if (state == TLK_RECSTATE_PREPARED) break;
    if (state == kStateTriggered && !triggered) {
      triggered = true;
      triggeredAt = now;
    }
    if (triggered) {
      const double after = period > 0 ? std::chrono::duration<double>(now - triggeredAt).count() / period : 0;
      const double pre = s.trigger ? s.pretrigger : 0;
      push("triggered", std::min(0.99, (pre + after) / total));
    } else {
      const double before = period > 0 ? std::chrono::duration<double>(now - start).count() / period : 0;
      push("armed", std::min<double>(s.pretrigger, before) / total);
    }
  }

  std::vector<uint8_t> data(pointSize * s.samples);
  TlkRecorderInfo info{};
  hr = onLineAndWait(m_board, [&](TlkHandle line) {
    return TlkReadRecorderData(line, 0, &info, data.data(), static_cast<uint32_t>(data.size()), 1);
  });
  if (TLK_FAILED(hr)) return fail(hr, "reading the capture back failed");
  if (info.pointSize != pointSize || info.pointCount == 0 || info.pointCount > s.samples)
    return fail(TLK_S_OK, "the recorder describes " + std::to_string(info.pointCount) + " points of " +
                              std::to_string(info.pointSize) + " bytes, not up to " + std::to_string(s.samples) +
                              " of " + std::to_string(pointSize));
  push("done", 1);
  Json capture;
  capture["type"] = "capture";
  capture["com"] = m_com;
  Json t = Json::array(), v = Json::array();
  for (uint32_t k = 0; k < info.pointCount; ++k) t.push_back((static_cast<double>(k) - s.pretrigger) * period);
  size_t offset = 0;
  for (const PageVariable& var : s.variables) {
    Json column = Json::array();
    for (uint32_t k = 0; k < info.pointCount; ++k) column.push_back(var.value(data.data() + k * pointSize + offset));
    v.push_back(std::move(column));
    offset += var.size;
  }
  capture["t"] = std::move(t);
  capture["v"] = std::move(v);
  capture["triggerIndex"] = s.pretrigger;
  capture["period"] = period;
  capture["divisor"] = divisor;
  Json described = Json::array();
  for (const PageVariable& var : s.variables) described.push_back(var.json());
  capture["variables"] = described;
  if (s.trigger) capture["trigger"] = s.trigger->json();
  m_board.lockFeature(m_client, TLK_FEATURE_RECORDER, false);
  m_deliver(std::move(capture));
  m_finished = true;
}

}  // namespace tlk::serve::web
