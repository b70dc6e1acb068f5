// What the scope and record commands share: their variable lists (ADDR:TYPE
// or a tlk-sim name, as watch takes them), values as numbers for CSV and
// plots, and the CSV writer. Used from the tool's one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"

namespace tlk {

// Resolves each item of the command line: ADDR[:TYPE], a name of the --elf
// file or a tlk-sim variable name (with --sim), a type of 1, 2, 4 or 8 bytes.
// Throws UsageError for an unknown name, a bad type, another size, a bit
// field (sample the word that holds it) or an item listed twice.
std::vector<VariableRef> resolveSampledVariables(CheckContext& ctx, const std::vector<std::string>& items);
// One variable as above (a trigger, which may be listed twice).
VariableRef resolveSampledVariable(CheckContext& ctx, const std::string& item);

// Resolves the --elf names among `vars` on the connected target (pointers
// are followed there) and checks their sizes again.
void resolveSampledOnTarget(CommandContext& ctx, std::vector<VariableRef>& vars);

// The host-order value as a number (integers exactly up to 2^53).
double valueAsNumber(const ValueSpec& spec, const uint8_t* bytes);

// Writes CSV rows: a header "t,NAME,..." and then one row per call, the
// time in seconds and the values as the tool formats them. Names with a
// comma or a quote are quoted.
class CsvWriter final {
public:
  CsvWriter(const std::string& file, const std::vector<VariableRef>& vars);
  // The time and one value per variable (host-order bytes).
  void row(double t, const std::vector<const uint8_t*>& values);
  void close() { m_out.close(); }
  const std::string& displayName() const { return m_out.displayName(); }
  bool isStdout() const { return m_out.isStdout(); }

private:
  void put(const std::string& text) { m_out.write(text.data(), text.size()); }
  OutputFile m_out;
  const std::vector<VariableRef>& m_vars;
};

}  // namespace tlk
