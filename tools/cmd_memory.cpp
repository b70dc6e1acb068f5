// The read, write, dump and load commands. dump and load stop between
// blocks on Ctrl-C. Single-threaded.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "json.h"
#include "output.h"
#include "symbols.h"

namespace tlk {
namespace {

// dump and load hold the whole block in memory; larger requests are refused
// rather than left to fail on allocation.
constexpr uint64_t kMaxBlock = 256u * 1024 * 1024;
// Transfers above this many bytes show a progress bar on a terminal, which
// then moves in steps of about this size.
constexpr uint16_t kProgressStep = 4096;

// Result lines and error texts share this form, so a variable is shown the same way in both. A
// plain numeric address has no label to add and stands alone.
std::string describe(const VariableRef& var) {
  if (var.named) return var.label + " @ " + formatAddress(var.address);
  return formatAddress(var.address);
}

// The value as read or written: decimal, with the hex form beside it for
// integers.
std::string valueText(const ValueSpec& spec, const uint8_t* bytes) {
  const std::string text = formatValue(spec, bytes);
  if (spec.type == ValueType::Raw) return text;  // already "N (0x..)"
  const std::string hex = formatValueHex(spec, bytes);
  return hex.empty() ? text : text + " (" + hex + ")";
}

// The block transfer plan shared by dump and load: blocks of whole address
// units, small ones when a progress bar is shown so that it moves.
struct BlockPlan {
  // Bytes per address unit. planBlocks turns a reported 0 into 1, so the transfer loops can divide
  // by it.
  unsigned busWidth;
  // Bytes per transfer, cut to whole address units so that each following block starts on a unit
  // boundary. It has to fit the 16-bit count of the memory calls.
  uint16_t blockSize;
  bool progress;
};

// Validates the range and picks the block size before anything is transferred. dump and load both
// call it first, and their loops rely on its limits: a length from 1 to kMaxBlock and addresses
// that do not wrap.
BlockPlan planBlocks(const CommandContext& ctx, uint64_t address, uint64_t length) {
  if (length == 0) throw UsageError("the length must be at least 1");
  if (length > kMaxBlock) throw UsageError("the length is limited to " + std::to_string(kMaxBlock) + " bytes");
  const unsigned busWidth = ctx.connection->boardInfo().busWidth;
  BlockPlan plan{busWidth == 0 ? 1 : busWidth, 0, false};
  // Rounds up, since a partly used unit still takes up an address: 5 bytes at a bus width of 2
  // give (5 + 1) / 2 = 3 units.
  const uint64_t units = (length + plan.busWidth - 1) / plan.busWidth;
  // Compares the last unit rather than the one after it, so a block may end exactly at the highest
  // address. One unit at the top adds 0 and passes; two units wrap to 0 and are refused.
  if (address + (units - 1) < address) throw UsageError("the block runs past the end of the address space");
  plan.progress = ctx.log == nullptr && supportsEscapes(stderr) && length > kProgressStep;
  const uint16_t most = maxTransferSize(plan.busWidth);
  // Rounds the step down to whole units: a width of 3 gives 4096 / 3 * 3 = 4095. A width above
  // 4096 gives 0, which the next line takes as no usable step.
  const uint16_t step = static_cast<uint16_t>(kProgressStep / plan.busWidth * plan.busWidth);
  plan.blockSize = plan.progress && step > 0 && step < most ? step : most;
  return plan;
}

std::string byteCount(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// " (after N bytes)" for a block after the first, so that a failure says how
// far the transfer got.
std::string progressNote(uint64_t done) { return done == 0 ? "" : " (after " + byteCount(done) + ")"; }

// check turns the words into m_var, and run works from that alone. A name from the ELF file may
// need the target before its address is known, so run completes it there first.
class ReadCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("ADDR", m_address, "Address in target units, a name of the --elf file (motor.speed, adc[3], p->x) or a tlk-sim variable name")->required();
    cmd.add_option("TYPE", m_type, "u8 i8 u16 i16 u32 i32 u64 i64 f32 f64, or a size of 1-8 bytes");
  }
  void check(CheckContext& ctx) override { m_var = resolveVariable(ctx, m_address, m_type); }
  void run(CommandContext& ctx) override {
    // The order matters: the address in m_var is used only after resolveOnTarget. Aggregates and
    // special entries not marked typed have their own readers and output; the rest continue below
    // as a single value of spec.size bytes.
    if (m_var.elf) {
      ctx.elf->resolveOnTarget(ctx, m_var);
      if (!m_var.elf->typed && m_var.elf->isAggregate()) return readElfAggregate(ctx, m_var);
      if (!m_var.elf->typed && m_var.elf->isSpecial()) return readElfSpecial(ctx, m_var);
    }
    ValueBytes bytes{};
    // The tlk:: prefix is needed: inside the class, a plain check would find the member function
    // of that name and not the one that tests library results.
    tlk::check(ctx.call([&] { return TlkReadVar(ctx.handle(), bytes.data(), m_var.address, m_var.spec.size); }),
          "reading " + describe(m_var));
    if (ctx.json) {
      Json j = ctx.document();
      addVariableJson(j, m_var);
      addValueJson(j, m_var.spec, bytes.data());
      printDocument(j);
    } else {
      std::printf("%s %s = %s\n", describe(m_var).c_str(), typeName(m_var.spec).c_str(),
                  valueText(m_var.spec, bytes.data()).c_str());
    }
  }

private:
  std::string m_address, m_type;
  VariableRef m_var;
};

// check encodes the value as early as it can, so that a bad one is refused before run. Names that
// depend on the target have to wait, and run encodes them after resolving.
class WriteCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("ADDR", m_address, "Address in target units, a name of the --elf file or a tlk-sim variable name")->required();
    cmd.add_option("VALUE", m_value, "The value (0x for hex; negative values need no quoting; an enumerator's name)")->required();
    cmd.add_option("TYPE", m_type, "u8 i8 u16 i16 u32 i32 u64 i64 f32 f64");
  }
  void check(CheckContext& ctx) override {
    m_var = resolveVariable(ctx, m_address, m_type);
    // Nothing can be encoded for these yet, so m_bytes stays zero. run either encodes after
    // resolving or passes the value's text on to writeElfSpecial.
    if (m_var.elf && !m_var.elf->typed && (m_var.elf->needsTarget || m_var.elf->isSpecial())) return;
    if (m_var.elf && !m_var.elf->typed) storageSpec(*m_var.elf);  // a struct or array: refused here
    m_bytes = encodeValue(m_var.spec, m_value);
  }
  void run(CommandContext& ctx) override {
    if (m_var.elf) {
      ctx.elf->resolveOnTarget(ctx, m_var);
      if (!m_var.elf->typed && m_var.elf->isSpecial()) return writeElfSpecial(ctx, m_var, m_value);
      // Encoded again for each ELF name that gets here, because check may have returned early and
      // the type in m_var counts only once resolved.
      m_bytes = encodeValue(m_var.spec, m_value);
    }
    tlk::check(ctx.call([&] { return TlkWriteVar(ctx.handle(), m_bytes.data(), m_var.address, m_var.spec.size); }),
          "writing " + describe(m_var));
    if (ctx.json) {
      Json j = ctx.document();
      addVariableJson(j, m_var);
      // Shows the bytes that were sent; nothing is read back from the target.
      addValueJson(j, m_var.spec, m_bytes.data());
      printDocument(j);
    } else {
      std::printf("wrote %s %s = %s\n", describe(m_var).c_str(), typeName(m_var.spec).c_str(),
                  valueText(m_var.spec, m_bytes.data()).c_str());
    }
  }

private:
  std::string m_address, m_value, m_type;
  VariableRef m_var;
  ValueBytes m_bytes{};
};

class DumpCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("ADDR", m_addressText, "Start address in target units, or a name of the --elf file")->required();
    cmd.add_option("LEN", m_lengthText, "Length in bytes (default with a name: its size)");
    cmd.add_option("--out", m_outFile, "Write the raw bytes to FILE (- for standard output)")->type_name("FILE");
    cmd.add_flag("-v,--all", m_all, "Show every line; without it repeated lines are folded into one '*'");
    cmd.add_flag("--force", m_force, "Write --out - to standard output even when it is a terminal");
  }
  void check(CheckContext& ctx) override {
    refuseBinaryToTerminal(m_outFile, m_force);
    uint64_t number = 0;
    if (!tryParseUnsigned(m_addressText, number) && ctx.elf && ctx.elf->active()) {
      m_var = resolveVariable(ctx, m_addressText, "");
      if (m_var.elf->needsTarget) return;  // checked once the pointer is read
      if (m_lengthText.empty()) m_lengthText = std::to_string(m_var.elf->node.size);
    } else {
      if (m_lengthText.empty()) throw UsageError("LEN is required with an address");
      m_address = parseUnsigned(m_addressText, "address");
    }
    m_length = parseUnsigned(m_lengthText, "length");
    if (m_length == 0) throw UsageError("the length must be at least 1");
    if (m_length > kMaxBlock) throw UsageError("the length is limited to " + std::to_string(kMaxBlock) + " bytes");
  }
  void run(CommandContext& ctx) override;

private:
  // The hex dump of what did arrive before a dump stopped; the error follows
  // on stderr.
  void showPartial(const CommandContext& ctx, const BlockPlan& plan, std::vector<uint8_t>& data, uint64_t done) {
    if (!m_outFile.empty() || ctx.json || done == 0) return;
    data.resize(static_cast<size_t>(done));
    printHexDump(stdout, m_address, plan.busWidth, data, m_all);
  }
  // Where the bytes of a dump that stopped part way went: the file named
  // keeps its old bytes, those read are kept beside it in FILE.partial.
  std::string partialNote(OutputFile* out, uint64_t done) const {
    if (out == nullptr || done == 0 || out->isStdout()) return "";
    const std::string kept = out->keepPartial(m_outFile + ".partial");
    if (kept.empty()) return "";
    if (kept == m_outFile) return "; the first " + byteCount(done) + " are in " + kept;
    return "; the first " + byteCount(done) + " are in " + kept + ", " + m_outFile + " is unchanged";
  }

  std::string m_addressText, m_lengthText, m_outFile;
  bool m_all = false;
  bool m_force = false;
  uint64_t m_address = 0, m_length = 0;
  VariableRef m_var;  // a name of the --elf file
};

void DumpCommand::run(CommandContext& ctx) {
  if (m_var.elf) {
    ctx.elf->resolveOnTarget(ctx, m_var);
    m_address = m_var.address;
    if (m_lengthText.empty()) m_lengthText = std::to_string(m_var.elf->node.size);
    m_length = parseUnsigned(m_lengthText, "length");
    if (m_length == 0) throw UsageError(m_addressText + " has no bytes to dump");
  }
  // Planned before the output is opened and the buffer allocated, so a refused length reaches
  // neither.
  const BlockPlan plan = planBlocks(ctx, m_address, m_length);
  std::unique_ptr<OutputFile> out;
  if (!m_outFile.empty()) out = std::make_unique<OutputFile>(m_outFile);
  std::vector<uint8_t> data(static_cast<size_t>(m_length));
  uint64_t done = 0;
  uint64_t address = m_address;
  try {
    // The signal handling and the bar live inside the try block, so both are destroyed before a
    // handler below prints the partial dump.
    StopSignals signals(true);
    ProgressBar bar("reading", m_length, plan.progress);
    while (done < m_length) {
      if (stopRequested())
        throw Interrupted("interrupted after reading " + std::to_string(done) + " of " + byteCount(m_length));
      // The last block may be shorter: 5000 bytes in steps of 4096 go as 4096 and then 904. The
      // cast loses nothing, as blockSize is itself 16 bits wide.
      const uint16_t n = static_cast<uint16_t>(std::min<uint64_t>(plan.blockSize, m_length - done));
      tlk::check(ctx.call([&] { return TlkReadDataMem(ctx.handle(), data.data() + done, address, n); }),
            "reading " + byteCount(n) + " at " + formatAddress(address) + progressNote(done));
      // Written before done grows, so the count in a later message covers only bytes that were
      // also passed to the output.
      if (out) out->write(data.data() + done, n);
      done += n;
      // Addresses count units, not bytes: 4096 bytes at a bus width of 2 advance by 2048. Only the
      // last block can leave a remainder, and the address is not used after it.
      address += n / plan.busWidth;
      bar.update(done);
      if (ctx.log) ctx.log->drain();
    }
  } catch (const LibraryError& e) {
    showPartial(ctx, plan, data, done);
    // Thrown anew with the same type and code, so callers can still tell a library failure from an
    // interruption; only the text gains the note.
    throw LibraryError(e.code(), e.what() + partialNote(out.get(), done));
  } catch (const Interrupted& e) {
    showPartial(ctx, plan, data, done);
    throw Interrupted(e.what() + partialNote(out.get(), done));
  }
  // Closed here rather than left to the destructor, so that success is reported only after the
  // file is finished.
  if (out) out->close();

  if (ctx.json) {
    Json j = ctx.document();
    j["address"] = m_address;
    j["size"] = m_length;
    j["busWidth"] = plan.busWidth;
    if (out) {
      j["file"] = m_outFile;
    } else {
      static const char* kHex = "0123456789abcdef";
      std::string hex;
      hex.reserve(data.size() * 2);
      // Two digits per byte, high half first: 0x3F becomes "3f".
      for (uint8_t b : data) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
      }
      j["data"] = hex;
    }
    // Raw bytes on stdout leave no room for a document there.
    if (out && out->isStdout()) {
      std::fprintf(stderr, "%s\n", jsonText(j).c_str());
      return;
    }
    printDocument(j);
  } else if (out) {
    std::fprintf(stderr, "dumped %s from %s to %s\n", byteCount(m_length).c_str(), formatAddress(m_address).c_str(),
                 out->displayName().c_str());
  } else {
    printHexDump(stdout, m_address, plan.busWidth, data, m_all);
  }
}

// Accepts numeric addresses only, not names. Blocks written before a failure or Ctrl-C stay in
// target memory; nothing is rolled back.
class LoadCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("ADDR", m_addressText, "Start address in target units")->required();
    cmd.add_option("FILE", m_file, "File to write (- for standard input)")->required();
  }
  void check(CheckContext&) override { m_address = parseUnsigned(m_addressText, "address"); }
  void run(CommandContext& ctx) override;

private:
  std::string m_addressText, m_file;
  uint64_t m_address = 0;
};

void LoadCommand::run(CommandContext& ctx) {
  // The whole input is read before the first write, so an unreadable or empty file leaves the
  // target untouched.
  const std::vector<uint8_t> data = readInputFile(m_file, kMaxBlock);
  const std::string shown = m_file == "-" ? "standard input" : m_file;
  if (data.empty()) throw ToolError(shown + " is empty");

  const BlockPlan plan = planBlocks(ctx, m_address, data.size());
  uint64_t done = 0;
  uint64_t address = m_address;
  {
    // The enclosing braces end the signal handling and the bar before the result is printed.
    StopSignals signals(true);
    ProgressBar bar("writing", data.size(), plan.progress);
    while (done < data.size()) {
      if (stopRequested())
        throw Interrupted("interrupted after writing " + std::to_string(done) + " of " + byteCount(data.size()));
      const uint16_t n = static_cast<uint16_t>(std::min<uint64_t>(plan.blockSize, data.size() - done));
      tlk::check(ctx.call([&] { return TlkWriteDataMem(ctx.handle(), data.data() + done, address, n); }),
            "writing " + byteCount(n) + " at " + formatAddress(address) + progressNote(done));
      done += n;
      address += n / plan.busWidth;
      bar.update(done);
      if (ctx.log) ctx.log->drain();
    }
  }
  if (ctx.json) {
    Json j = ctx.document();
    j["address"] = m_address;
    j["size"] = data.size();
    j["busWidth"] = plan.busWidth;
    j["file"] = m_file;
    printDocument(j);
  } else {
    std::fprintf(stderr, "loaded %s from %s to %s\n", byteCount(data.size()).c_str(), shown.c_str(),
                 formatAddress(m_address).c_str());
  }
}

}  // namespace

// The largest count of whole units that fits in 16 bits: 65535 for a width of 1, 65534 for 2 and
// 65532 for 4. A width of 0 counts as 1.
uint16_t maxTransferSize(unsigned busWidth) {
  if (busWidth == 0) busWidth = 1;
  const unsigned most = 0xFFFFu / busWidth * busWidth;
  return static_cast<uint16_t>(most == 0 ? busWidth : most);
}

// Tries the token as a number first and then as a tlk-sim variable. A numeric address without a
// type keeps the default spec of VariableRef.
VariableRef resolveVariable(SimVariables& vars, const std::string& token, const std::string& typeText) {
  VariableRef ref;
  ref.label = token;
  if (token.empty()) throw UsageError("empty address");
  if (!tryParseUnsigned(token, ref.address)) {
    // Text that starts like a number but failed to parse, such as "12zz", gets the number parser's
    // error instead of a message about an unknown variable.
    const bool numeric = (token[0] >= '0' && token[0] <= '9') || token[0] == '-' || token[0] == '+';
    if (numeric) parseUnsigned(token, "address");  // throws
    const SimVariable* v = vars.find(token);
    if (!v) throw UsageError("tlk-sim has no variable called '" + token + "'");
    ref.address = v->address;
    ref.spec = v->type;
    ref.named = true;
  }
  // Comes last so that a type given by the user overrides the variable's own.
  if (!typeText.empty()) ref.spec = parseTypeOrSize(typeText);
  return ref;
}

void addVariableJson(Json& doc, const VariableRef& var) {
  if (var.named) doc["name"] = var.label;
  doc["address"] = var.address;
  // Raw values get the fixed word "raw", and the size field carries their length.
  doc["type"] = var.spec.type == ValueType::Raw ? std::string("raw") : typeName(var.spec);
  doc["size"] = var.spec.size;
}

void addValueJson(Json& doc, const ValueSpec& spec, const uint8_t* bytes) {
  // The formatted text is parsed again so that the value enters the document as JSON of its own
  // kind and not as a quoted string.
  doc["value"] = parseJson(formatValueJson(spec, bytes));
  const std::string hex = formatValueHex(spec, bytes);
  if (!hex.empty()) doc["hex"] = hex;
}

// The command classes are local to this file, so other code creates them through these functions.
std::unique_ptr<Command> makeReadCommand() { return std::make_unique<ReadCommand>(); }
std::unique_ptr<Command> makeWriteCommand() { return std::make_unique<WriteCommand>(); }
std::unique_ptr<Command> makeDumpCommand() { return std::make_unique<DumpCommand>(); }
std::unique_ptr<Command> makeLoadCommand() { return std::make_unique<LoadCommand>(); }

}  // namespace tlk
