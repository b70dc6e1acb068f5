// The read, write, dump and load commands. dump and load stop between
// blocks on Ctrl-C. Single-threaded.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "json.h"
#include "output.h"

namespace tlk {
namespace {

// dump and load hold the whole block in memory; larger requests are refused
// rather than left to fail on allocation.
constexpr uint64_t kMaxBlock = 256u * 1024 * 1024;
// Transfers above this many bytes show a progress bar on a terminal, which
// then moves in steps of about this size.
constexpr uint16_t kProgressStep = 4096;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

unsigned busWidthOf(TlkHandle h) {
  TlkBoardInfo info{};
  check(TlkGetInfo(h, &info), "reading the board information");
  return info.busWidth == 0 ? 1 : info.busWidth;
}

std::string describe(const VariableRef& var) {
  if (var.named) return var.label + " @ " + formatAddress(var.address);
  return formatAddress(var.address);
}

void writeJsonVariable(JsonWriter& j, const VariableRef& var) {
  if (var.named) j.member("name", var.label);
  j.member("address", var.address);
  j.member("type", var.spec.type == ValueType::Raw ? std::string("raw") : typeName(var.spec));
  j.member("size", static_cast<unsigned>(var.spec.size));
}

// The block transfer plan shared by dump and load: blocks of whole address
// units, small ones when a progress bar is shown so that it moves.
struct BlockPlan {
  unsigned busWidth;
  uint16_t blockSize;
  bool progress;
};

BlockPlan planBlocks(const CommandContext& ctx, uint64_t address, uint64_t length) {
  if (length == 0) throw UsageError("the length must be at least 1");
  if (length > kMaxBlock) throw UsageError("the length is limited to " + std::to_string(kMaxBlock) + " bytes");
  BlockPlan plan{busWidthOf(ctx.connection.handle()), 0, false};
  const uint64_t units = (length + plan.busWidth - 1) / plan.busWidth;
  if (address + (units - 1) < address) throw UsageError("the block runs past the end of the address space");
  plan.progress = ctx.log == nullptr && isTerminal(stderr) && length > kProgressStep;
  const uint16_t most = maxTransferSize(plan.busWidth);
  const uint16_t step = static_cast<uint16_t>(kProgressStep / plan.busWidth * plan.busWidth);
  plan.blockSize = plan.progress && step > 0 && step < most ? step : most;
  return plan;
}

std::string byteCount(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// " (after N bytes)" for a block after the first, so that a failure says how
// far the transfer got.
std::string progressNote(uint64_t done) { return done == 0 ? "" : " (after " + byteCount(done) + ")"; }

// Where the bytes of a dump that stopped part way went: a raw file keeps
// them, and the message says so.
std::string partialFileNote(const std::string& outFile, uint64_t done) {
  if (outFile.empty() || done == 0) return "";
  return "; the first " + byteCount(done) + " are in " + outFile;
}

// The hex dump of what did arrive before a dump stopped; the error follows
// on stderr.
void showPartialDump(const CommandContext& ctx, const DumpArgs& args, const BlockPlan& plan,
                     std::vector<uint8_t>& data, uint64_t done) {
  if (!args.outFile.empty() || ctx.json || done == 0) return;
  data.resize(static_cast<size_t>(done));
  printHexDump(stdout, args.address, plan.busWidth, data);
}

}  // namespace

uint16_t maxTransferSize(unsigned busWidth) {
  if (busWidth == 0) busWidth = 1;
  const unsigned most = 0xFFFFu / busWidth * busWidth;
  return static_cast<uint16_t>(most == 0 ? busWidth : most);
}

VariableRef resolveVariable(SimVariables& vars, const std::string& token, const std::string& typeText) {
  VariableRef ref;
  ref.label = token;
  if (token.empty()) throw UsageError("empty address");
  if (!tryParseUnsigned(token, ref.address)) {
    const bool numeric = (token[0] >= '0' && token[0] <= '9') || token[0] == '-' || token[0] == '+';
    if (numeric) parseUnsigned(token, "address");  // throws
    const SimVariable* v = vars.find(token);
    if (!v) throw UsageError("tlk-sim has no variable called '" + token + "'");
    ref.address = v->address;
    ref.spec = v->type;
    ref.named = true;
  }
  if (!typeText.empty()) ref.spec = parseTypeOrSize(typeText);
  return ref;
}

void runRead(CommandContext& ctx, const VariableRef& var) {
  ValueBytes bytes{};
  check(TlkReadVar(ctx.connection.handle(), bytes.data(), var.address, var.spec.size),
        "reading " + describe(var));
  if (ctx.json) {
    JsonWriter j;
    j.beginObject();
    writeJsonVariable(j, var);
    j.key("value").raw(formatValueJson(var.spec, bytes.data()));
    const std::string hex = formatValueHex(var.spec, bytes.data());
    if (!hex.empty()) j.member("hex", hex);
    j.endObject();
    std::printf("%s\n", j.str().c_str());
  } else {
    std::printf("%s %s = %s\n", describe(var).c_str(), typeName(var.spec).c_str(),
                formatValue(var.spec, bytes.data()).c_str());
  }
}

void runWrite(CommandContext& ctx, const VariableRef& var, const std::string& value) {
  const ValueBytes bytes = encodeValue(var.spec, value);
  check(TlkWriteVar(ctx.connection.handle(), bytes.data(), var.address, var.spec.size),
        "writing " + describe(var));
  if (ctx.json) {
    JsonWriter j;
    j.beginObject();
    writeJsonVariable(j, var);
    j.key("value").raw(formatValueJson(var.spec, bytes.data()));
    j.endObject();
    std::printf("%s\n", j.str().c_str());
  } else {
    std::printf("wrote %s %s = %s\n", describe(var).c_str(), typeName(var.spec).c_str(),
                formatValue(var.spec, bytes.data()).c_str());
  }
}

void runDump(CommandContext& ctx, const DumpArgs& args) {
  const BlockPlan plan = planBlocks(ctx, args.address, args.length);
  UniqueFile out;
  if (!args.outFile.empty()) {
    out.reset(std::fopen(args.outFile.c_str(), "wb"));
    if (!out) throw ToolError("cannot write " + args.outFile + ": " + std::strerror(errno));
  }
  std::vector<uint8_t> data(static_cast<size_t>(args.length));
  uint64_t done = 0;
  uint64_t address = args.address;
  try {
    StopSignals signals(true);
    ProgressBar bar("reading", args.length, plan.progress);
    while (done < args.length) {
      if (stopRequested())
        throw Interrupted("interrupted after reading " + std::to_string(done) + " of " + byteCount(args.length));
      const uint16_t n = static_cast<uint16_t>(std::min<uint64_t>(plan.blockSize, args.length - done));
      check(TlkReadDataMem(ctx.connection.handle(), data.data() + done, address, n),
            "reading " + byteCount(n) + " at " + formatAddress(address) + progressNote(done));
      if (out && std::fwrite(data.data() + done, 1, n, out.get()) != n)
        throw ToolError("cannot write " + args.outFile + ": " + std::strerror(errno));
      done += n;
      address += n / plan.busWidth;
      bar.update(done);
      if (ctx.log) ctx.log->drain();
    }
  } catch (const LibraryError& e) {
    showPartialDump(ctx, args, plan, data, done);
    throw LibraryError(e.code(), e.what() + partialFileNote(args.outFile, done));
  } catch (const Interrupted& e) {
    showPartialDump(ctx, args, plan, data, done);
    throw Interrupted(e.what() + partialFileNote(args.outFile, done));
  }
  if (out && std::fclose(out.release()) != 0)
    throw ToolError("cannot write " + args.outFile + ": " + std::strerror(errno));

  if (ctx.json) {
    JsonWriter j;
    j.beginObject().member("address", args.address).member("length", args.length);
    j.member("busWidth", plan.busWidth);
    if (!args.outFile.empty()) {
      j.member("file", args.outFile);
    } else {
      static const char* kHex = "0123456789abcdef";
      std::string hex;
      hex.reserve(data.size() * 2);
      for (uint8_t b : data) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
      }
      j.member("data", hex);
    }
    j.endObject();
    std::printf("%s\n", j.str().c_str());
  } else if (!args.outFile.empty()) {
    std::printf("dumped %s from %s to %s\n", byteCount(args.length).c_str(), formatAddress(args.address).c_str(),
                args.outFile.c_str());
  } else {
    printHexDump(stdout, args.address, plan.busWidth, data);
  }
}

void runLoad(CommandContext& ctx, const LoadArgs& args) {
  UniqueFile in(std::fopen(args.file.c_str(), "rb"));
  if (!in) throw ToolError("cannot read " + args.file + ": " + std::strerror(errno));
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, in.get())) > 0) {
    data.insert(data.end(), chunk, chunk + got);
    if (data.size() > kMaxBlock) throw UsageError(args.file + " is larger than " + byteCount(kMaxBlock));
  }
  if (std::ferror(in.get())) throw ToolError("cannot read " + args.file + ": " + std::strerror(errno));
  if (data.empty()) throw ToolError(args.file + " is empty");

  const BlockPlan plan = planBlocks(ctx, args.address, data.size());
  uint64_t done = 0;
  uint64_t address = args.address;
  {
    StopSignals signals(true);
    ProgressBar bar("writing", data.size(), plan.progress);
    while (done < data.size()) {
      if (stopRequested())
        throw Interrupted("interrupted after writing " + std::to_string(done) + " of " + byteCount(data.size()));
      const uint16_t n = static_cast<uint16_t>(std::min<uint64_t>(plan.blockSize, data.size() - done));
      check(TlkWriteDataMem(ctx.connection.handle(), data.data() + done, address, n),
            "writing " + byteCount(n) + " at " + formatAddress(address) + progressNote(done));
      done += n;
      address += n / plan.busWidth;
      bar.update(done);
      if (ctx.log) ctx.log->drain();
    }
  }
  if (ctx.json) {
    JsonWriter j;
    j.beginObject().member("address", args.address).member("length", static_cast<uint64_t>(data.size()));
    j.member("busWidth", plan.busWidth).member("file", args.file).endObject();
    std::printf("%s\n", j.str().c_str());
  } else {
    std::printf("loaded %s from %s to %s\n", byteCount(data.size()).c_str(), args.file.c_str(),
                formatAddress(args.address).c_str());
  }
}

}  // namespace tlk
