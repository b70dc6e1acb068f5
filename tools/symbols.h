// Names from the firmware's ELF file for every command that takes an
// address: --elf FILE (or TLK_ELF; with --sim the virtual board's own
// firmware). Expressions resolve through libtlksym: members, elements,
// pointers (read from the target once connected), with the type of the
// result. Values of enums, bit fields and booleans, and whole structs and
// arrays, are read, written and shown here. Used from the tool's one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "json.h"
#include "tlksym.h"
#include "values.h"

namespace tlk {

struct CommandContext;
struct VariableRef;

// One resolved expression.
struct ElfVariable {
  std::string expression;
  TlkSymNode node{};
  // A pointer on the way: resolved again once the target is connected.
  bool needsTarget = false;
  // A TYPE given on the command line: read and shown as that type.
  bool typed = false;
  // Bytes per target address unit, once resolved on the target.
  uint32_t unit = 1;

  bool isAggregate() const {
    return node.kind == TLKSYM_KIND_STRUCT || node.kind == TLKSYM_KIND_UNION || node.kind == TLKSYM_KIND_ARRAY;
  }
  // Enums, bit fields and booleans: shown and parsed here, not by values.h.
  bool isSpecial() const {
    return node.kind == TLKSYM_KIND_ENUM || node.bitWidth != 0 || node.valueType == TLKSYM_VALUE_BOOL;
  }
};

class ElfNames final {
public:
  // `options.elf` (--elf), else $TLK_ELF, else with --sim the firmware ELF
  // file of the board tlk-sim serves (when it has one).
  explicit ElfNames(const ConnectOptions& options);
  ~ElfNames();
  ElfNames(const ElfNames&) = delete;
  ElfNames& operator=(const ElfNames&) = delete;

  // True when an ELF file is named. Opens it on first use; throws ToolError
  // when it cannot be opened or holds no debug information.
  bool active();
  const std::string& path() const { return m_path; }
  TlkSymbols* symbols();

  // Resolves `expression` without a target (a pointer on the way is left
  // for resolveOnTarget). Throws UsageError for a name that is not found
  // (listing the nearest ones), a bad expression or an unsupported type.
  std::shared_ptr<ElfVariable> resolve(const std::string& expression);
  // After connecting: pointers read from the target, addresses in the
  // board's units (or --address-unit). Fills `var` (address, type, size).
  void resolveOnTarget(CommandContext& ctx, VariableRef& var);

  // Bytes per address unit without a target: --address-unit, else the
  // --sim board's, else 1.
  uint32_t offlineUnit();

private:
  void open();
  [[noreturn]] void fail(TlkResult code, const std::string& what);

  const ConnectOptions& m_options;
  std::string m_path;
  bool m_fromSim = false;
  TlkSymbols* m_symbols = nullptr;
  TlkHandle m_attached = nullptr;
  uint32_t m_simUnit = 0;
};

// The description of a scalar's storage (what TlkReadVar reads): its value type,
// the storage unit's unsigned type for a bit field, an unsigned type for
// enums and booleans. Throws UsageError for aggregates and unsupported types.
ValueSpec storageSpec(const ElfVariable& var);

// A value of `var` from the bytes TlkReadVar delivered (host order): enum
// names, bit fields shifted and masked, booleans.
std::string elfValueText(const ElfVariable& var, TlkSymbols* symbols, const uint8_t* bytes);
Json elfValueJson(const ElfVariable& var, TlkSymbols* symbols, const uint8_t* bytes);

// The text and JSON of a variable's value: through elfValueText for ELF
// enums, bit fields and booleans, formatValue otherwise.
std::string variableValueText(const VariableRef& var, const uint8_t* bytes);
// As variableValueText, in one word (an enum by its name alone).
std::string variableValueWord(const VariableRef& var, const uint8_t* bytes);
Json variableValueJson(const VariableRef& var, const uint8_t* bytes);

// read of a struct, union or array: one block, shown as a tree (JSON: an
// object or array of values).
void readElfAggregate(CommandContext& ctx, const VariableRef& var);
// read and write of an enum, bit field or boolean.
void readElfSpecial(CommandContext& ctx, const VariableRef& var);
void writeElfSpecial(CommandContext& ctx, const VariableRef& var, const std::string& value);

}  // namespace tlk
