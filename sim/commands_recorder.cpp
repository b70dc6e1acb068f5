// Recorder commands: the legacy recorder (setup 0x09 with 16-bit and 0x0B
// with 32-bit addresses, start 0xC1, stop 0xC2, state 0xC3, buffer query
// 0xC4 and 0xC9) and the V4 recorder instances (setup and control 0x24,
// query 0x25 with its sub-codes: 0x81 name, 0x82 limits, 0x83 information,
// 0x84 state). A refused request leaves the recorder as it was. The sampling
// itself is in sampling.cpp. Handlers run under the Target's lock.
#include <algorithm>
#include <string>

#include "board.h"

namespace tlksim {
namespace {

constexpr size_t kMaxLegacyRecorderVars = 8;

bool ValidV4Size(uint64_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// Legacy state of 0xC3: 0 idle or stopped, 1 running, 2 data prepared.
uint8_t LegacyState(const Recorder& r) {
  if (r.state == recstate::kPrepared) return 2;
  if (r.state == recstate::kRunning || r.state == recstate::kTriggered) return 1;
  return 0;
}

// A setup's buffer must hold all its points.
bool Fits(const Recorder& r) {
  return static_cast<uint64_t>(r.totalSamples) * r.PointSize() <= r.bufferBytes && r.bufferBytes > 0;
}

// Legacy setup. 0x09 (A = 2) and 0x0B (A = 4), target order:
//   mode (0 none, 1 rising, 2 falling), total (u16), points after the
//   trigger (u16, total - pretrigger - 1), divisor (u16), trigger address
//   (A bytes), trigger size (1, 2, 4), comparison (0 unsigned, 1 signed,
//   3 floating point), threshold (4 bytes, the first `trigger size` of them
//   a value in target order), N (1..8), N times size (u8) and address
//   (A bytes, address units).
Reply SetupLegacyRecorder(Board& board, const Request& r, size_t addressBytes) {
  const std::vector<uint8_t>& p = r.payload;
  const size_t head = 13 + addressBytes;  // N sits here
  if (p.size() <= head) return Reply::Error(status::kInvalidSize);
  const size_t n = p[head];
  if (n == 0 || n > kMaxLegacyRecorderVars || p.size() != head + 1 + n * (1 + addressBytes))
    return Reply::Error(status::kInvalidSize);

  Recorder& live = board.sampling().recorders.at(0);
  Recorder rec = live;
  rec.recorded.clear();
  rec.triggers.clear();
  rec.items.clear();
  rec.state = recstate::kIdle;
  const uint8_t mode = p[0];
  rec.totalSamples = static_cast<uint32_t>(board.Load(&p[1], 2));
  const uint32_t after = static_cast<uint32_t>(board.Load(&p[3], 2));
  rec.timeDivisor = static_cast<uint32_t>(board.Load(&p[5], 2));
  if (rec.totalSamples == 0 || after >= rec.totalSamples) return Reply::Error(status::kInvalidSize);
  rec.pretriggerSamples = rec.totalSamples - after - 1;

  const uint8_t width = board.config().busWidth;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* item = &p[head + 1 + i * (1 + addressBytes)];
    SampledVar v;
    v.size = item[0];
    v.set = true;
    if (v.size == 0 || v.size > 8 || v.size % width != 0) return Reply::Error(status::kInvalidSize);
    if (!board.UnitToByte(board.Load(item + 1, addressBytes), &v.byteAddress) || !board.Contains(v.byteAddress, v.size))
      return Reply::Error(status::kInvalidBuffer);
    rec.recorded.push_back(v);
  }
  if (mode > 2) return Reply::Error(status::kInvalidOperation);
  if (mode != 0) {
    TriggerSource t;
    t.size = p[7 + addressBytes];
    const uint8_t compare = p[8 + addressBytes];
    if (t.size != 1 && t.size != 2 && t.size != 4) return Reply::Error(status::kInvalidSize);
    if (compare != 0 && compare != 1 && compare != 3) return Reply::Error(status::kInvalidOperation);
    t.compare = compare == 1 ? Compare::Signed : compare == 3 ? Compare::Float : Compare::Unsigned;
    t.rising = mode == 1;
    t.threshold = board.Load(&p[9 + addressBytes], t.size);
    if (!board.UnitToByte(board.Load(&p[7], addressBytes), &t.byteAddress) || !board.Contains(t.byteAddress, t.size))
      return Reply::Error(status::kInvalidBuffer);
    rec.triggers.push_back(t);
  }
  if (!Fits(rec)) return Reply::Error(status::kInvalidSize);
  rec.configured = true;
  live = rec;
  return Reply::Fixed();
}

Reply StartLegacyRecorder(Board& board, const Request&) {
  Recorder& rec = board.sampling().recorders.at(0);
  if (!rec.configured) return Reply::Error(status::kNotInitialised);
  StartRecorder(board, rec);
  return Reply::Fixed();
}

Reply StopLegacyRecorder(Board& board, const Request&) {
  StopRecorder(board.sampling().recorders.at(0));
  return Reply::Fixed();
}

// The state travels as the reply's status byte.
Reply LegacyRecorderState(Board& board, const Request&) {
  return Reply{LegacyState(board.sampling().recorders.at(0)), {}, false};
}

uint32_t ReportedStartIndex(Board& board, const Recorder& rec) {
  const int64_t forced = board.sampling().infoFault.startIndex;
  return forced >= 0 ? static_cast<uint32_t>(forced) : rec.StartIndex();
}

// 0xC4: buffer address (u16), start index (u16); 0xC9: buffer address
// (u32), start index (u16). Addresses in units, target order.
Reply LegacyRecorderBuffer(Board& board, size_t addressBytes) {
  const Recorder& rec = board.sampling().recorders.at(0);
  const uint64_t unit = rec.bufferByteAddress / board.config().busWidth;
  if (unit >> (8 * addressBytes) != 0) return Reply::Error(status::kInvalidOperation);
  std::vector<uint8_t> out(addressBytes + 2);
  board.Store(out.data(), unit, addressBytes);
  board.Store(out.data() + addressBytes, ReportedStartIndex(board, rec) & 0xFFFF, 2);
  return Reply::Fixed(std::move(out));
}

// V4 setup and control, 0x24: instance, then items of tag, length L and L
// bytes:
//   0x01: variable count (u8), total, pretrigger, divisor (V4 unsigned);
//         starts a new setup and stops the recorder;
//   0x02: variable index (u8), address (V4 unsigned), size (u8), flags
//         (u8), threshold (V4 signed for comparison type 2 without the raw
//         bit 0x80, else V4 unsigned);
//   0x03, 0x04 (L = 0): start, stop.
// Flags: bits 0-1 comparison (0 or 1 unsigned, 2 signed, 3 floating point),
// 0x04 trigger only (not recorded), 0x10 rising, 0x20 falling.
Reply SetupV4Recorder(Board& board, const Request& r) {
  const std::vector<uint8_t>& p = r.payload;
  if (p.size() < 3) return Reply::Error(status::kInvalidSize);
  std::vector<Recorder>& recorders = board.sampling().recorders;
  if (p[0] >= recorders.size()) return Reply::Error(status::kNoInstance);
  Recorder rec = recorders[p[0]];
  const uint8_t* at = p.data() + 1;
  const uint8_t* end = p.data() + p.size();
  while (at < end) {
    SetupItem next;
    if (!NextSetupItem(&at, end, &next)) return Reply::Error(status::kInvalidSize);
    const uint8_t tag = next.tag;
    const uint8_t* value = next.value;
    const uint8_t* valueEnd = next.end;
    if (tag == 0x01) {
      uint64_t total = 0, pre = 0, divisor = 0;
      if (value == valueEnd) return Reply::Error(status::kInvalidSize);
      const uint8_t count = *value++;
      if (!ReadUleb(value, valueEnd, &total) || !ReadUleb(value, valueEnd, &pre) ||
          !ReadUleb(value, valueEnd, &divisor) || value != valueEnd)
        return Reply::Error(status::kInvalidSize);
      if (count == 0 || total == 0 || pre >= total || total > UINT32_MAX || divisor > UINT32_MAX)
        return Reply::Error(status::kInvalidSize);
      StopRecorder(rec);
      rec.configured = false;
      rec.state = recstate::kIdle;
      rec.totalSamples = static_cast<uint32_t>(total);
      rec.pretriggerSamples = static_cast<uint32_t>(pre);
      rec.timeDivisor = static_cast<uint32_t>(divisor);
      rec.items.assign(count, Recorder::Item{});
      rec.recorded.clear();
      rec.triggers.clear();
    } else if (tag == 0x02) {
      if (rec.items.empty()) return Reply::Error(status::kNotInitialised);
      if (valueEnd - value < 1) return Reply::Error(status::kInvalidSize);
      const uint8_t index = *value++;
      uint64_t address = 0;
      if (!ReadUleb(value, valueEnd, &address) || valueEnd - value < 3) return Reply::Error(status::kInvalidSize);
      const uint8_t size = *value++;
      const uint8_t flags = *value++;
      const uint8_t cmp = flags & 0x03;
      uint64_t threshold = 0;
      if (cmp == 2 && !(flags & 0x80)) {
        int64_t s = 0;
        if (!ReadSleb(value, valueEnd, &s)) return Reply::Error(status::kInvalidSize);
        threshold = static_cast<uint64_t>(s);
      } else if (!ReadUleb(value, valueEnd, &threshold)) {
        return Reply::Error(status::kInvalidSize);
      }
      if (value != valueEnd || index >= rec.items.size() || !ValidV4Size(size)) return Reply::Error(status::kInvalidSize);
      if ((flags & 0x30) == 0x30) return Reply::Error(status::kInvalidOperation);
      if (!board.Contains(address, size)) return Reply::Error(status::kInvalidBuffer);
      Recorder::Item& item = rec.items[index];
      item = Recorder::Item{};
      item.set = true;
      item.recorded = !(flags & 0x04);
      item.var = SampledVar{address, size, true};
      item.isTrigger = (flags & 0x30) != 0;
      item.trigger.byteAddress = address;
      item.trigger.size = size;
      item.trigger.compare = cmp == 2 ? Compare::Signed : cmp == 3 ? Compare::Float : Compare::Unsigned;
      item.trigger.rising = (flags & 0x10) != 0;
      item.trigger.threshold = threshold;
      if (std::all_of(rec.items.begin(), rec.items.end(), [](const Recorder::Item& i) { return i.set; })) {
        rec.recorded.clear();
        rec.triggers.clear();
        for (const Recorder::Item& i : rec.items) {
          if (i.recorded) rec.recorded.push_back(i.var);
          if (i.isTrigger) rec.triggers.push_back(i.trigger);
        }
        if (rec.recorded.empty() || !Fits(rec)) return Reply::Error(status::kInvalidSize);
        rec.configured = true;
      }
    } else if (tag == 0x03 || tag == 0x04) {
      if (value != valueEnd) return Reply::Error(status::kInvalidSize);
      if (tag == 0x04) {
        StopRecorder(rec);
      } else {
        if (!rec.configured) return Reply::Error(status::kNotInitialised);
        StartRecorder(board, rec);
      }
    } else {
      return Reply::Error(status::kInvalidOperation);
    }
  }
  recorders[p[0]] = rec;
  return Reply::Fixed();
}

// 0x25: instance, sub-code. Every answer carries a length byte.
//   0x81 name (text); 0x82 limits: buffer size, base time in ns, overhead
//   bytes, overhead items (V4 unsigned each); 0x83 information: state (u8),
//   recorded variables (u8), then buffer address, point size, point count,
//   start index (V4 unsigned each); 0x84 state (u8).
Reply QueryV4Recorder(Board& board, const Request& request) {
  const std::vector<uint8_t>& p = request.payload;
  if (p.size() != 2) return Reply::Error(status::kInvalidSize);
  SamplingState& s = board.sampling();
  if (p[0] >= s.recorders.size()) return Reply::Error(status::kNoInstance);
  const Recorder& rec = s.recorders[p[0]];
  const RecorderLimits& limits = board.config().recorderLimits;
  std::vector<uint8_t> out;
  switch (p[1]) {
    case 0x81: {
      const std::string name = "tlk-sim recorder " + std::to_string(p[0]);
      out.assign(name.begin(), name.end());
      break;
    }
    case 0x82:
      AppendUleb(out, limits.bufferSize);
      AppendUleb(out, limits.baseTimeNs);
      AppendUleb(out, limits.overheadBytes);
      AppendUleb(out, limits.overheadItems);
      break;
    case 0x83: {
      const RecorderInfoFault& f = s.infoFault;
      const bool configured = rec.configured;
      out.push_back(rec.state);
      out.push_back(static_cast<uint8_t>((configured ? rec.recorded.size() : 0) + f.varCountDelta));
      AppendUleb(out, rec.bufferByteAddress);
      AppendUleb(out, f.pointSize >= 0 ? static_cast<uint64_t>(f.pointSize) : configured ? rec.PointSize() : 0);
      AppendUleb(out, f.pointCount >= 0 ? static_cast<uint64_t>(f.pointCount) : configured ? rec.totalSamples : 0);
      AppendUleb(out, ReportedStartIndex(board, rec));
      break;
    }
    case 0x84:
      out.push_back(rec.state);
      break;
    default:
      return Reply::Error(status::kInvalidOperation);
  }
  return Reply::Variable(std::move(out));
}

}  // namespace

void AddRecorderCommands(CommandTable& t) {
  using G = Generation;
  auto legacy32 = [](const BoardConfig& c) { return c.protocolVersion >= 3; };
  t.Add(G::Legacy, 0x09, [](Board& b, const Request& r) { return SetupLegacyRecorder(b, r, 2); });
  t.Add(G::Legacy, 0x0B, [](Board& b, const Request& r) { return SetupLegacyRecorder(b, r, 4); }, legacy32);
  t.Add(G::Legacy, 0xC1, StartLegacyRecorder);
  t.Add(G::Legacy, 0xC2, StopLegacyRecorder);
  t.Add(G::Legacy, 0xC3, LegacyRecorderState);
  t.Add(G::Legacy, 0xC4, [](Board& b, const Request&) { return LegacyRecorderBuffer(b, 2); });
  t.Add(G::Legacy, 0xC9, [](Board& b, const Request&) { return LegacyRecorderBuffer(b, 4); }, legacy32);
  t.Add(G::V4, 0x24, SetupV4Recorder);
  t.Add(G::V4, 0x25, QueryV4Recorder);
}

}  // namespace tlksim
