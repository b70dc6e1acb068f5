// The info command: detects the target and shows its board information and,
// on a V4 target, its configuration parameters. Single-threaded.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "errors.h"
#include "json.h"

#include <CLI/CLI.hpp>

namespace tlk {
namespace {

// The recorder time base: bits 15-14 the unit, bits 13-0 the count.
struct TimeBase {
  // From 0 to 16383, the range of 14 bits.
  unsigned count;
  const char* unit;
  // The whole interval in nanoseconds. The longest, 16383 s, is about 1.6e13 ns and needs more
  // than 32 bits.
  uint64_t ns;
};

// Example: 0x8064 has 2 in its top two bits, which selects "us", and 0x64 = 100 in the rest. The
// result is 100 us, or 100000 ns. Shifting a 16-bit value by 14 leaves 0 to 3, so the index fits
// both tables.
TimeBase decodeTimeBase(uint16_t raw) {
  static constexpr const char* kUnits[] = {"s", "ms", "us", "ns"};
  static constexpr uint64_t kNs[] = {1000000000, 1000000, 1000, 1};
  const unsigned unit = raw >> 14;
  const unsigned count = raw & 0x3FFFu;
  return {count, kUnits[unit], count * kNs[unit]};
}

// Target texts are not necessarily terminated nor printable.
std::string printable(const char* text, size_t most) {
  std::string out;
  // The length is tested before the character is read, so a text that fills its field without a
  // terminator is not read past its end.
  for (size_t i = 0; i < most && text[i] != '\0'; ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and fail the comparison below.
    // As unsigned it is kept, so UTF-8 text comes through; control characters and 0x7F become '?'.
    const auto c = static_cast<unsigned char>(text[i]);
    out += c >= 0x20 && c != 0x7F ? static_cast<char>(c) : '?';
  }
  return out;
}

// Decides which library function reads a parameter, which field of ParamValue holds it and how it
// is printed.
enum class ParamKind { Text, Byte, Integer };

struct ParamSpec {
  const char* name;
  ParamKind kind;
  const char* meaning;
};

// Parameters are read and shown in the order of this table. The first letter of a name matters to
// paramText(), which prints Byte values starting with F and Integer values starting with B in hex.
// A new row with such a name gets that format too.
constexpr ParamSpec kParams[] = {
    {"MTU", ParamKind::Integer, "largest packet"},
    {"F1", ParamKind::Byte, "flags (bit 0: big-endian)"},
    {"VS", ParamKind::Text, "driver version"},
    {"NM", ParamKind::Text, "board name"},
    {"DS", ParamKind::Text, "description"},
    {"BD", ParamKind::Text, "build"},
    {"BA", ParamKind::Integer, "base address"},
    {"RC", ParamKind::Byte, "recorders"},
    {"SC", ParamKind::Byte, "scopes"},
    {"PC", ParamKind::Byte, "pipes"},
};

struct ParamValue {
  // Points into kParams, which lives as long as the program, so copies of a ParamValue stay valid.
  const ParamSpec* spec;
  // To be tested before the value is used: after a failure, text and number hold nothing
  // meaningful.
  TlkResult result;
  std::string text;
  uint64_t number = 0;
};

// Stores the result instead of turning it into an error, so a parameter that the target does not
// provide leaves the rest of the report intact.
ParamValue readParam(CommandContext& ctx, TlkHandle h, const ParamSpec& spec) {
  ParamValue v{&spec, TLK_S_OK, {}, 0};
  switch (spec.kind) {
    case ParamKind::Text: {
      // Filled with zeros, so the text is empty rather than undefined if the call writes nothing.
      char buffer[256] = {};
      v.result = ctx.call([&] { return TlkGetConfigParameterString(h, spec.name, buffer, static_cast<int>(sizeof buffer)); });
      // A cut text is still shown, as far as it came.
      if (v.result == TLK_E_BUFFER_TOO_SMALL) v.result = TLK_S_OK;
      v.text = printable(buffer, sizeof buffer);
      break;
    }
    case ParamKind::Byte: {
      // The library writes one byte, so it goes through a local of that size and is then widened
      // into the 64-bit number.
      uint8_t b = 0;
      v.result = ctx.call([&] { return TlkGetConfigParameterU8(h, spec.name, &b); });
      v.number = b;
      break;
    }
    case ParamKind::Integer:
      v.result = ctx.call([&] { return TlkGetConfigParameterULEB(h, spec.name, &v.number); });
      break;
  }
  return v;
}

std::string paramText(const ParamValue& v) {
  // Large enough for any 64-bit value: at most 20 decimal digits, or "0x" and 16 hex digits.
  char buf[32];
  switch (v.spec->kind) {
    case ParamKind::Text:
      return "\"" + v.text + "\"";
    case ParamKind::Byte:
      // F1 with the value 5 prints as 0x05, while RC with the value 2 prints as 2.
      std::snprintf(buf, sizeof buf, v.spec->name[0] == 'F' ? "0x%02" PRIx64 : "%" PRIu64, v.number);
      return buf;
    case ParamKind::Integer:
      // BA prints in hex, MTU in decimal.
      std::snprintf(buf, sizeof buf, v.spec->name[0] == 'B' ? "0x%" PRIx64 : "%" PRIu64, v.number);
      return buf;
  }
  return {};
}

// Joins the names of the known bits that are set, for example "big-endian, 32-bit addresses".
// Other bits add nothing here; they show only in the raw hex value that run() prints beside this
// text.
std::string flagsText(uint8_t flags) {
  std::string out;
  auto add = [&](uint8_t bit, const char* name) {
    if (!(flags & bit)) return;
    if (!out.empty()) out += ", ";
    out += name;
  };
  add(TLK_CFG_BIGENDIAN, "big-endian");
  add(TLK_CFG_NO_SIZED_READ, "no sized reads");
  add(TLK_CFG_NO_SIZED_WRITE, "no sized writes");
  add(TLK_CFG_ADDR32, "32-bit addresses");
  return out;
}

}  // namespace

class InfoCommand final : public Command {
public:
  void define(CLI::App&) override {}
  void run(CommandContext& ctx) override;
};

void InfoCommand::run(CommandContext& ctx) {
  const TlkHandle h = ctx.handle();
  // The connection detected the target before the command.
  const TlkBoardInfo info = ctx.connection->boardInfo();
  const bool v4 = info.protocolVersion >= 4;
  const std::string board = printable(info.boardName, sizeof info.boardName);
  const bool bigEndian = (info.configFlags & TLK_CFG_BIGENDIAN) != 0;
  const TimeBase tb = decodeTimeBase(info.recorderTimeBase);

  std::vector<ParamValue> params;
  // Kept as an optional so that a target that does not report its MTU is not shown as having one
  // of 0.
  std::optional<uint64_t> mtu;
  if (v4) {
    for (const auto& spec : kParams) {
      params.push_back(readParam(ctx, h, spec));
      if (std::strcmp(spec.name, "MTU") == 0 && TLK_SUCCEEDED(params.back().result)) mtu = params.back().number;
    }
  }

  if (ctx.json) {
    Json j = ctx.document();
    j["protocol"] = v4 ? "V4" : "legacy";
    j["version"] = info.protocolVersion;
    j["byteOrder"] = bigEndian ? "big-endian" : "little-endian";
    j["busWidth"] = info.busWidth;
    j["commandBufferSize"] = info.commandBufferSize;
    // Null when the parameter could not be read. For a legacy target the key is left out
    // altogether.
    if (v4) j["mtu"] = mtu ? Json(*mtu) : Json(nullptr);
    j["recorderBufferSize"] = info.recorderBufferSize;
    // A raw value of 0 is shown as no time base; decoded, it would read as "0 s".
    if (info.recorderTimeBase == 0) {
      j["recorderTimeBase"] = nullptr;
    } else {
      j["recorderTimeBase"] = {{"raw", info.recorderTimeBase}, {"count", tb.count}, {"unit", tb.unit}, {"ns", tb.ns}};
    }
    j["boardName"] = board;
    j["configFlags"] = info.configFlags;
    if (v4) {
      Json config = Json::object();
      for (const auto& p : params) {
        // A parameter that could not be read keeps its key with a null value, so the set of keys
        // is the same for every V4 target.
        if (TLK_FAILED(p.result))
          config[p.spec->name] = nullptr;
        else if (p.spec->kind == ParamKind::Text)
          config[p.spec->name] = p.text;
        else
          config[p.spec->name] = p.number;
      }
      j["config"] = std::move(config);
    }
    printDocument(j);
    return;
  }

  std::printf("board            %s\n", board.empty() ? "(no name)" : board.c_str());
  std::printf("protocol         %s (version %u)\n", v4 ? "V4" : "legacy", info.protocolVersion);
  std::printf("byte order       %s\n", bigEndian ? "big-endian" : "little-endian");
  std::printf("bus width        %u %s per address unit\n", info.busWidth, info.busWidth == 1 ? "byte" : "bytes");
  if (v4) {
    if (mtu)
      std::printf("MTU              %" PRIu64 " bytes\n", *mtu);
    else
      std::printf("MTU              (not reported)\n");
  }
  std::printf("command buffer   %u bytes\n", info.commandBufferSize);
  std::printf("recorder buffer  %u bytes\n", info.recorderBufferSize);
  if (info.recorderTimeBase == 0)
    std::printf("recorder time    (none)\n");
  else
    std::printf("recorder time    %u %s per sample\n", tb.count, tb.unit);
  const std::string flags = flagsText(info.configFlags);
  // The brackets are printed only around a non-empty list of names, so a value of 0 gives just
  // "0x00".
  std::printf("config flags     0x%02x%s%s%s\n", info.configFlags, flags.empty() ? "" : " (", flags.c_str(),
              flags.empty() ? "" : ")");
  if (v4) {
    std::printf("configuration parameters:\n");
    for (const auto& p : params) {
      // The reason for the failure takes the place of the value, so every row of the table
      // appears.
      if (TLK_FAILED(p.result))
        std::printf("  %-3s  %-26s (not available: %s)\n", p.spec->name, p.spec->meaning,
                    messageText(p.result).c_str());
      else
        std::printf("  %-3s  %-26s %s\n", p.spec->name, p.spec->meaning, paramText(p).c_str());
    }
  }
}

std::unique_ptr<Command> makeInfoCommand() { return std::make_unique<InfoCommand>(); }

}  // namespace tlk
