// See board_symbols.h.
#include "board_symbols.h"

#include <filesystem>
#include <vector>

namespace tlk::serve::web {
namespace {

constexpr uint32_t kMaxDepth = 16;
constexpr size_t kListedElements = 64;

const char* kindName(const TlkSymNode& n) {
  if (n.bitWidth != 0) return "bitfield";
  switch (n.kind) {
    case TLKSYM_KIND_BASE: return "base";
    case TLKSYM_KIND_ENUM: return "enum";
    case TLKSYM_KIND_POINTER: return "pointer";
    case TLKSYM_KIND_STRUCT: return "struct";
    case TLKSYM_KIND_UNION: return "union";
    case TLKSYM_KIND_ARRAY: return "array";
    default: return nullptr;
  }
}

bool signedType(uint32_t t) {
  return t == TLKSYM_VALUE_I8 || t == TLKSYM_VALUE_I16 || t == TLKSYM_VALUE_I32 || t == TLKSYM_VALUE_I64;
}

Json enumeratorsOf(TlkSymbols* symbols, uint32_t typeId) {
  Json list = Json::array();
  char name[256];
  int64_t value = 0;
  for (uint32_t i = 0; TlkSymEnumGet(symbols, typeId, i, name, sizeof name, &value) == TLK_S_OK; ++i)
    list.push_back(Json{{"name", name}, {"value", value}});
  return list;
}

// Builds the nested nodes from the depth-first walk.
struct TreeBuilder {
  TlkSymbols* symbols;
  struct Open {
    Json node;
    std::string expression;
    uint32_t depth;
    size_t listed = 0;  // children kept
    uint32_t length = 0;
    bool isArray = false;
  };
  std::vector<Open> stack;
  Json roots = Json::array();
  uint32_t skipBelow = UINT32_MAX;  // the depth of a child left out: its subtree is skipped too

  void closeTo(uint32_t depth) {
    while (!stack.empty() && stack.back().depth >= depth) {
      Open top = std::move(stack.back());
      stack.pop_back();
      if (top.isArray && top.length > top.listed) {
        top.node["truncated"] = true;
        top.node["length"] = top.length;
      }
      if (stack.empty())
        roots.push_back(std::move(top.node));
      else
        stack.back().node["children"].push_back(std::move(top.node));
    }
  }

  void add(const TlkSymNode& n) {
    if (n.depth > skipBelow) return;
    skipBelow = UINT32_MAX;
    closeTo(n.depth);
    const char* kind = kindName(n);
    if (kind == nullptr || (!stack.empty() && stack.back().isArray && stack.back().listed >= kListedElements)) {
      skipBelow = n.depth;
      return;
    }
    if (!stack.empty()) ++stack.back().listed;
    std::string name = n.name;
    if (!stack.empty() && name.compare(0, stack.back().expression.size(), stack.back().expression) == 0) {
      name = name.substr(stack.back().expression.size());
      if (name.rfind('.', 0) == 0) name.erase(0, 1);
    }
    Json j;
    j["name"] = name;
    j["path"] = n.name;
    j["kind"] = kind;
    j["type"] = n.typeName;
    j["address"] = n.address;
    j["size"] = n.size;
    j["signed"] = signedType(n.valueType);
    j["float"] = n.valueType == TLKSYM_VALUE_F32 || n.valueType == TLKSYM_VALUE_F64;
    if (n.bitWidth != 0) {
      j["bitOffset"] = n.bitOffset;
      j["bitWidth"] = n.bitWidth;
    }
    if (n.kind == TLKSYM_KIND_ENUM) j["enumerators"] = enumeratorsOf(symbols, n.typeId);
    const bool aggregate = n.kind == TLKSYM_KIND_STRUCT || n.kind == TLKSYM_KIND_UNION || n.kind == TLKSYM_KIND_ARRAY;
    if (aggregate) j["children"] = Json::array();
    stack.push_back(Open{std::move(j), n.name, n.depth, 0, n.count, n.kind == TLKSYM_KIND_ARRAY});
  }
};

}  // namespace

std::optional<PageVariable> variableOf(TlkSymbols* symbols, const TlkSymNode& n) {
  if (n.kind != TLKSYM_KIND_BASE && n.kind != TLKSYM_KIND_ENUM && n.kind != TLKSYM_KIND_POINTER) return std::nullopt;
  if (n.size != 1 && n.size != 2 && n.size != 4 && n.size != 8) return std::nullopt;
  PageVariable v;
  v.path = n.name;
  v.address = n.address;
  v.size = static_cast<uint8_t>(n.size);
  v.isSigned = signedType(n.valueType);
  v.isFloat = n.valueType == TLKSYM_VALUE_F32 || n.valueType == TLKSYM_VALUE_F64;
  v.isBool = n.valueType == TLKSYM_VALUE_BOOL;
  v.isEnum = n.kind == TLKSYM_KIND_ENUM;
  v.bitOffset = n.bitOffset;
  v.bitWidth = n.bitWidth;
  v.type = n.typeName;
  v.typeId = n.typeId;
  if (v.isEnum) v.enumerators = enumeratorsOf(symbols, n.typeId);
  return v;
}

std::unique_ptr<BoardSymbols> BoardSymbols::open(const std::string& path, LineAccess line, std::string* why) {
  TlkSymbols* symbols = nullptr;
  const TlkResult hr = TlkSymOpen(path.c_str(), &symbols);
  if (TLK_FAILED(hr)) {
    char text[256], detail[512];
    TlkSymGetErrorMessage(hr, text, sizeof text);
    TlkSymGetLastError(nullptr, detail, sizeof detail);
    *why = path + ": " + text + (detail[0] != '\0' ? std::string(" ") + detail : "");
    return nullptr;
  }
  return std::unique_ptr<BoardSymbols>(new BoardSymbols(path, symbols, std::move(line)));
}

BoardSymbols::BoardSymbols(std::string path, TlkSymbols* symbols, LineAccess line)
    : m_path(std::move(path)), m_line(std::move(line)), m_symbols(symbols) {
  TlkSymSetReader(
      m_symbols,
      [](void* context, void* dest, uint64_t address, uint16_t size) {
        const LineAccess& l = static_cast<BoardSymbols*>(context)->m_line;
        return l.read ? l.read(dest, address, size) : TLKSYM_E_NO_TARGET;
      },
      this);
}

BoardSymbols::~BoardSymbols() { TlkSymClose(m_symbols); }

std::string BoardSymbols::file() const { return std::filesystem::path(m_path).filename().string(); }

std::string BoardSymbols::lastError() const {
  char detail[512];
  TlkSymGetLastError(m_symbols, detail, sizeof detail);
  return detail;
}

void BoardSymbols::applyUnit() {
  if (m_unitKnown || !m_line.unit) return;
  const uint32_t unit = m_line.unit();
  if (unit == 0) return;  // the board did not answer: asked again next time
  TlkSymSetAddressUnit(m_symbols, unit);
  m_unitKnown = true;
}

Json BoardSymbols::tree() {
  std::lock_guard<std::mutex> guard(m_mutex);
  applyUnit();
  if (!m_tree.is_null()) return m_tree;
  uint32_t count = 0;
  TlkSymGetVariableCount(m_symbols, &count);
  TreeBuilder builder{m_symbols, {}, Json::array()};
  for (uint32_t i = 0; i < count; ++i) {
    TlkSymNode root{};
    if (TlkSymGetVariable(m_symbols, i, &root) != TLK_S_OK) continue;
    TlkSymWalk(m_symbols, root.name, kMaxDepth,
               [](void* context, const TlkSymNode* node) {
                 static_cast<TreeBuilder*>(context)->add(*node);
                 return 0;
               },
               &builder);
    builder.closeTo(0);
    builder.skipBelow = UINT32_MAX;
  }
  // A tree built before the unit was known would carry byte addresses.
  if (m_unitKnown || !m_line.unit) m_tree = builder.roots;
  return builder.roots;
}

std::optional<PageVariable> BoardSymbols::resolve(const std::string& path, std::string* why) {
  std::lock_guard<std::mutex> guard(m_mutex);
  applyUnit();
  TlkSymNode node{};
  const TlkResult hr = TlkSymResolve(m_symbols, path.c_str(), &node);
  if (TLK_FAILED(hr)) {
    const std::string detail = lastError();
    *why = detail.empty() ? "cannot resolve \"" + path + "\"" : detail;
    return std::nullopt;
  }
  std::optional<PageVariable> v = variableOf(m_symbols, node);
  if (!v) *why = "\"" + path + "\" is a " + node.typeName + ", not a value of 1, 2, 4 or 8 bytes";
  return v;
}

bool BoardSymbols::enumValue(uint32_t typeId, const std::string& name, int64_t* value, std::string* why) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (TlkSymEnumValue(m_symbols, typeId, name.c_str(), value) == TLK_S_OK) return true;
  *why = lastError();
  if (why->empty()) *why = "no enumerator \"" + name + "\"";
  return false;
}

}  // namespace tlk::serve::web
