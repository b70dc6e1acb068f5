// The symtab and strlen commands: where the target keeps its symbol table N
// (flags, size, address), and the length of a string in target memory.
// Single-threaded.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "errors.h"
#include "json.h"

namespace tlk {
namespace {

// The index is held as text until check() turns it into m_index, so a bad number is reported
// before run() sends anything to the target.
class SymtabCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("INDEX", m_indexText, "Table number (default 0)");
  }
  void check(CheckContext&) override {
    // Parsed into 64 bits and compared before the cast: 65536 is refused here, where narrowing it
    // to 16 bits would silently give table 0.
    const uint64_t index = parseUnsigned(m_indexText, "index");
    if (index > 0xFFFF) throw UsageError("the index must be 0 to 65535");
    m_index = static_cast<uint16_t>(index);
  }
  void run(CommandContext& ctx) override {
    TlkSymbolTableInfo info{};
    // The tlk:: prefix is required, because the member function check() hides the free function of
    // that name inside the class. The string is the context of the error message.
    tlk::check(ctx.call([&] { return TlkGetTargetSideSymbolInfo(ctx.handle(), m_index, &info); }),
          "asking for symbol table " + std::to_string(m_index));
    if (ctx.json) {
      Json j = ctx.document();
      j["index"] = m_index;
      j["flags"] = info.flags;
      j["size"] = info.size;
      j["address"] = info.address;
      printDocument(j);
    } else {
      std::printf("symbol table %u: flags 0x%04x, size %u, address %s\n", m_index, info.flags, info.size,
                  formatAddress(info.address).c_str());
    }
  }

private:
  std::string m_indexText = "0";
  uint16_t m_index = 0;
};

class StrlenCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("ADDR", m_addressText, "Address of the string in target units")->required();
  }
  // The address is a required argument, so the 0 in m_address is replaced before run() reads it.
  void check(CheckContext&) override { m_address = parseUnsigned(m_addressText, "address"); }
  void run(CommandContext& ctx) override {
    uint32_t length = 0;
    // The lambda may run more than once when --retries is in use. It repeats the same request and
    // writes to the same variable, so an answer that succeeds replaces whatever came before.
    tlk::check(ctx.call([&] { return TlkGetStringLength(ctx.handle(), m_address, &length); }),
          "asking for the string length at " + formatAddress(m_address));
    if (ctx.json) {
      Json j = ctx.document();
      j["address"] = m_address;
      j["length"] = length;
      printDocument(j);
    } else {
      std::printf("%s: %u\n", formatAddress(m_address).c_str(), length);
    }
  }

private:
  std::string m_addressText;
  uint64_t m_address = 0;
};

}  // namespace

std::unique_ptr<Command> makeSymtabCommand() { return std::make_unique<SymtabCommand>(); }
std::unique_ptr<Command> makeStrlenCommand() { return std::make_unique<StrlenCommand>(); }

}  // namespace tlk
