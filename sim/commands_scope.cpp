// Scope commands: the legacy scope (setup 0x08 with 16-bit and 0x0A with
// 32-bit addresses, read 0xC5) and the V4 oscilloscope instances (setup
// 0x26 over one or more packets, read 0x27). A read returns the present
// values of the set-up variables back to back in setup order, as they lie
// in memory. A refused setup leaves the previous one in place. Handlers run
// under the Target's lock.
#include <algorithm>

#include "board.h"

namespace tlksim {
namespace {

constexpr size_t kMaxLegacyScopeVars = 8;

// Largest sample a V4 read may answer with.
size_t V4SampleLimit(const BoardConfig& c) { return c.v4ReadsWithLength ? std::min<size_t>(c.mtu, 255) : c.mtu; }

bool ValidV4Size(uint64_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

std::vector<uint8_t> Sample(Board& board, const ScopeSetup& setup) {
  std::vector<uint8_t> out;
  for (const SampledVar& v : setup.vars) out.insert(out.end(), board.At(v.byteAddress), board.At(v.byteAddress) + v.size);
  return out;
}

// 0x08 / 0x0A: N, then N times size (u8) and address (2 or 4 bytes, target
// order, address units).
Reply SetupLegacyScope(Board& board, const Request& r, size_t addressBytes) {
  const std::vector<uint8_t>& p = r.payload;
  if (p.empty()) return Reply::Error(status::kInvalidSize);
  const size_t n = p[0];
  if (n == 0 || n > kMaxLegacyScopeVars || p.size() != 1 + n * (1 + addressBytes))
    return Reply::Error(status::kInvalidSize);
  ScopeSetup setup;
  setup.configured = true;
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* item = &p[1 + i * (1 + addressBytes)];
    SampledVar v;
    v.size = item[0];
    v.set = true;
    if (v.size == 0 || v.size > 8) return Reply::Error(status::kInvalidSize);
    total += v.size;
    if (!board.UnitToByte(board.Load(item + 1, addressBytes), &v.byteAddress) || !board.Contains(v.byteAddress, v.size))
      return Reply::Error(status::kInvalidBuffer);
    setup.vars.push_back(v);
  }
  if (total > board.config().commandBufferSize) return Reply::Error(status::kInvalidSize);
  board.sampling().legacyScope = setup;
  return Reply::Fixed();
}

Reply ReadLegacyScope(Board& board, const Request&) {
  const ScopeSetup& setup = board.sampling().legacyScope;
  if (!setup.configured) return Reply::Error(status::kNotInitialised);
  return Reply::Fixed(Sample(board, setup));
}

// 0x26: instance, then items of tag, length L and L bytes:
//   0x01, 1: variable count (starts a new setup of the instance);
//   0x02, L: variable index, address (V4 unsigned), size (1, 2, 4 or 8).
// The whole packet is checked before any of it takes effect.
Reply SetupOscilloscope(Board& board, const Request& r) {
  const std::vector<uint8_t>& p = r.payload;
  if (p.size() < 3) return Reply::Error(status::kInvalidSize);
  std::vector<ScopeSetup>& scopes = board.sampling().oscilloscopes;
  if (p[0] >= scopes.size()) return Reply::Error(status::kNoInstance);
  ScopeSetup setup = scopes[p[0]];
  const uint8_t* at = p.data() + 1;
  const uint8_t* end = p.data() + p.size();
  while (at < end) {
    SetupItem next;
    if (!NextSetupItem(&at, end, &next)) return Reply::Error(status::kInvalidSize);
    const uint8_t tag = next.tag;
    const uint8_t* value = next.value;
    const uint8_t* valueEnd = next.end;
    if (tag == 0x01) {
      if (valueEnd - value != 1) return Reply::Error(status::kInvalidSize);
      setup = ScopeSetup{};
      setup.configured = true;
      setup.vars.resize(value[0]);
    } else if (tag == 0x02) {
      if (!setup.configured) return Reply::Error(status::kNotInitialised);
      if (value == valueEnd) return Reply::Error(status::kInvalidSize);
      const uint8_t index = *value++;
      uint64_t address = 0;
      if (!ReadUleb(value, valueEnd, &address) || valueEnd - value != 1) return Reply::Error(status::kInvalidSize);
      const uint8_t size = *value;
      if (index >= setup.vars.size() || !ValidV4Size(size)) return Reply::Error(status::kInvalidSize);
      if (!board.Contains(address, size)) return Reply::Error(status::kInvalidBuffer);
      setup.vars[index] = SampledVar{address, size, true};
    } else {
      return Reply::Error(status::kInvalidOperation);
    }
  }
  if (setup.PointSize() > V4SampleLimit(board.config())) return Reply::Error(status::kInvalidSize);
  scopes[p[0]] = setup;
  return Reply::Fixed();
}

// 0x27: instance. Every variable of the setup must have arrived.
Reply ReadOscilloscope(Board& board, const Request& r) {
  const std::vector<uint8_t>& p = r.payload;
  if (p.size() != 1) return Reply::Error(status::kInvalidSize);
  std::vector<ScopeSetup>& scopes = board.sampling().oscilloscopes;
  if (p[0] >= scopes.size()) return Reply::Error(status::kNoInstance);
  const ScopeSetup& setup = scopes[p[0]];
  if (!setup.Complete()) return Reply::Error(status::kNotInitialised);
  std::vector<uint8_t> sample = Sample(board, setup);
  return board.config().v4ReadsWithLength ? Reply::Variable(std::move(sample)) : Reply::Fixed(std::move(sample));
}

}  // namespace

void AddScopeCommands(CommandTable& t) {
  using G = Generation;
  t.Add(G::Legacy, 0x08, [](Board& b, const Request& r) { return SetupLegacyScope(b, r, 2); });
  t.Add(G::Legacy, 0x0A, [](Board& b, const Request& r) { return SetupLegacyScope(b, r, 4); },
        [](const BoardConfig& c) { return c.protocolVersion >= 3; });
  t.Add(G::Legacy, 0xC5, ReadLegacyScope);
  t.Add(G::V4, 0x26, SetupOscilloscope);
  t.Add(G::V4, 0x27, ReadOscilloscope);
}

}  // namespace tlksim
