// Evaluates expressions on one SymbolFile: finds the root variable, applies
// member, index and dereference steps, reads pointers through the reader,
// and walks aggregates. Throws Failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "expression.h"
#include "symbol_file.h"
#include "tlksym.h"

namespace tlksym {

struct Object {
  uint32_t type = kNoType;
  uint64_t byteAddress = 0;
  uint32_t bitOffset = 0;
  uint32_t bitWidth = 0;
  uint32_t storageSize = 0;  // bit fields
  std::string name;          // the expression that names it
  const Variable* variable = nullptr;
};

struct Reader {
  TlkSymReadFn read = nullptr;
  void* context = nullptr;
};

class Resolver final {
 public:
  explicit Resolver(SymbolFile& file) : m_file(file) {}

  void SetUnit(uint32_t bytesPerUnit) { m_unit = bytesPerUnit ? bytesPerUnit : 1; }
  uint32_t unit() const { return m_unit; }
  void SetReader(Reader reader) { m_reader = reader; }

  Object Resolve(const std::string& text);
  // The variable at `index` of the sorted list, named so that it resolves.
  Object VariableAt(uint32_t index);
  // Depth first; `visit` returns false to stop.
  void Walk(const Object& root, uint32_t maxDepth, const std::function<bool(const Object&, uint32_t)>& visit);
  void Fill(const Object& o, uint32_t depth, TlkSymNode* node) const;

  // The nearest names to `name` (at most `max`), closest first.
  std::vector<std::string> Nearest(const std::string& name, size_t max) const;

 private:
  struct Flat {
    const Member* member;
    uint64_t offset;
  };
  // Named members, with the members of anonymous structs and unions in place.
  void NamedMembers(uint32_t type, uint64_t base, std::vector<Flat>* out, int depth = 0) const;
  uint32_t Count(uint32_t type) const;
  Object Root(const Expression& e);
  Object Member(const Object& o, const std::string& member, bool arrow);
  Object Index(const Object& o, uint64_t index);
  Object Deref(const Object& o, uint64_t index, const char* how);
  uint64_t ReadPointer(const Object& o);
  std::string Label(const Variable& v) const;

  SymbolFile& m_file;
  uint32_t m_unit = 1;
  Reader m_reader;
};

}  // namespace tlksym
