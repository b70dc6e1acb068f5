// The symbols command: the variables of a firmware ELF file with address,
// size and type, filtered by a pattern; with --members (always in JSON)
// their members and elements, each named by its full expression. Talks to no
// target. Single-threaded.
#include <fnmatch.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "errors.h"
#include "symbols.h"

namespace tlk {
namespace {

// Decides whether a variable is listed. An empty pattern accepts it; a pattern without glob
// characters is a case-sensitive substring search in the full name, so "ca" finds "motor.c:scale";
// anything else goes through fnmatch.
bool matches(const std::string& pattern, const TlkSymNode& n) {
  if (pattern.empty()) return true;
  const std::string name = n.name;
  // Drops everything up to and including the first ':', so "motor.c:scale" becomes "scale". A name
  // without a colon is kept whole.
  const std::string bare = name.substr(name.find(':') == std::string::npos ? 0 : name.find(':') + 1);
  if (pattern.find_first_of("*?[") == std::string::npos)
    return name.find(pattern) != std::string::npos;  // a plain word: any name that holds it
  // A glob has to cover the whole string, hence the two attempts: "sca*" fits "motor.c:scale" only
  // through its bare part, "*.c:scale" only through the full name.
  return fnmatch(pattern.c_str(), name.c_str(), 0) == 0 || fnmatch(pattern.c_str(), bare.c_str(), 0) == 0;
}

Json nodeJson(const TlkSymNode& n, uint32_t unit) {
  Json j = Json::object();
  j["name"] = n.name;
  // Converts the byte address of the node to the target's address units: byte 0x100 with a unit of
  // 2 gives 0x80. The size beside it is passed on undivided.
  j["address"] = n.byteAddress / unit;
  j["size"] = n.size;
  j["type"] = n.typeName;
  // A width of 0 means the node is no bit field, and then both bit keys are left out rather than
  // written as 0.
  if (n.bitWidth) {
    j["bitOffset"] = n.bitOffset;
    j["bitWidth"] = n.bitWidth;
  }
  if (n.flags & TLKSYM_NODE_STATIC) j["file"] = n.file;
  return j;
}

class SymbolsCommand final : public Command {
public:
  void define(CLI::App& cmd) override {
    cmd.add_option("PATTERN", m_pattern, "Only names holding this word, or matching this glob (motor*, *.c:scale)");
    cmd.add_flag("--members", m_members, "Also list the members and elements of structs and arrays");
    cmd.add_flag("--sim", m_sim, "The firmware of the virtual target tlk-sim (no target is started)");
    cmd.add_option("--board", m_board, "Board preset of --sim: legacy16, legacy32 (default), v4 or v4-be")
        ->type_name("NAME");
  }
  bool needsTarget() const override { return false; }
  void check(CheckContext& ctx) override {
    // Keeps a copy for run(), which gets no connection options of its own. The command's own --sim
    // can only switch the virtual target on, and an empty --board leaves the preset as it was.
    m_options = ctx.connection;
    m_options.sim = m_options.sim || m_sim;
    if (!m_board.empty()) m_options.board = m_board;
  }
  void run(CommandContext& ctx) override {
    ElfNames names(m_options);
    if (!names.active()) throw UsageError("name the ELF file: --elf FILE, TLK_ELF, or --sim for the virtual target's");
    TlkSymbols* s = names.symbols();
    const uint32_t unit = names.offlineUnit();
    uint32_t count = 0;
    TlkSymGetVariableCount(s, &count);
    std::vector<TlkSymNode> roots;
    for (uint32_t i = 0; i < count; ++i) {
      TlkSymNode n;
      if (TLK_SUCCEEDED(TlkSymGetVariable(s, i, &n)) && matches(m_pattern, n)) roots.push_back(n);
    }
    // This branch comes before the test for an empty result, so a pattern that matches nothing
    // still yields a document, with an empty "variables" array. In text mode the same case writes
    // to stderr and leaves stdout empty.
    if (ctx.json) {
      Json j = ctx.document();
      j["file"] = names.path();
      Json list = Json::array();
      for (const TlkSymNode& r : roots) list.push_back(withMembers(s, r, unit));
      j["variables"] = std::move(list);
      printDocument(j);
      return;
    }
    if (roots.empty()) {
      std::fprintf(stderr, "no variable in %s matches '%s'\n", names.path().c_str(), m_pattern.c_str());
      // The nearest names, as a read of the word would list them.
      TlkSymNode n;
      char detail[1024];
      // The lookup is made for its error text: only when the word is not found is the part from
      // "nearest: " on printed, and any other outcome adds nothing.
      if (TlkSymResolve(s, m_pattern.c_str(), &n) == TLKSYM_E_NOT_FOUND &&
          TLK_SUCCEEDED(TlkSymGetLastError(s, detail, sizeof detail))) {
        const char* near = std::strstr(detail, "nearest: ");
        if (near) std::fprintf(stderr, "%s\n", near);
      }
      return;
    }
    std::printf("%-10s  %6s  %-24s  %s\n", "ADDRESS", "SIZE", "TYPE", "NAME");
    for (const TlkSymNode& r : roots) {
      if (!m_members) {
        line(r, unit, 0);
        continue;
      }
      walk(s, r, [&](const TlkSymNode& n) { line(n, unit, n.depth); });
    }
  }

private:
  static void line(const TlkSymNode& n, uint32_t unit, uint32_t depth) {
    std::string type = n.typeName;
    // Appends width and offset to the type of a bit field: 3 bits at offset 5 print as the type
    // name followed by ":3@5".
    if (n.bitWidth)
      type += ":" + std::to_string(n.bitWidth) + "@" + std::to_string(n.bitOffset);
    std::printf("%-10s  %6llu  %-24s  %s%s\n", formatAddress(n.byteAddress / unit).c_str(),
                static_cast<unsigned long long>(n.size), type.c_str(), std::string(2 * depth, ' ').c_str(), n.name);
  }

  // Collects the nodes of a variable first and visits them afterwards. The library takes a plain
  // function pointer, so the callback can capture nothing and gets the vector through its context
  // argument.
  template <typename F>
  static void walk(TlkSymbols* s, const TlkSymNode& root, F&& visit) {
    std::vector<TlkSymNode> nodes;
    TlkSymWalk(s, root.name, 64,
               [](void* c, const TlkSymNode* n) {
                 static_cast<std::vector<TlkSymNode>*>(c)->push_back(*n);
                 return 0;
               },
               &nodes);
    // A walk that delivers no node falls back to the variable itself. withMembers() relies on
    // this, since it reads the first node without testing for an empty list.
    if (nodes.empty()) nodes.push_back(root);
    for (const TlkSymNode& n : nodes) visit(n);
  }

  // The variable with its members under "members", nested.
  static Json withMembers(TlkSymbols* s, const TlkSymNode& root, uint32_t unit) {
    std::vector<TlkSymNode> nodes;
    walk(s, root, [&](const TlkSymNode& n) { nodes.push_back(n); });
    size_t i = 0;
    // Rebuilds the tree from the flat list, in which members follow their parent at a greater
    // depth. The calls share the index i. With depths 0, 1, 2, 1 the first node opens the root,
    // the second takes the third as its member and stops at the fourth, because 1 is not greater
    // than 1, and the fourth becomes the root's second member. It is a std::function because the
    // lambda has to call itself.
    std::function<Json()> build = [&]() {
      const TlkSymNode& n = nodes[i++];
      Json j = nodeJson(n, unit);
      // An aggregate gets the "members" key even when the array stays empty; other kinds do not
      // have the key.
      if (n.kind == TLKSYM_KIND_STRUCT || n.kind == TLKSYM_KIND_UNION || n.kind == TLKSYM_KIND_ARRAY) {
        Json members = Json::array();
        while (i < nodes.size() && nodes[i].depth > n.depth) members.push_back(build());
        j["members"] = std::move(members);
      }
      return j;
    };
    return build();
  }

  std::string m_pattern, m_board;
  bool m_members = false, m_sim = false;
  ConnectOptions m_options;
};

}  // namespace

std::unique_ptr<Command> makeSymbolsCommand() { return std::make_unique<SymbolsCommand>(); }

}  // namespace tlk
