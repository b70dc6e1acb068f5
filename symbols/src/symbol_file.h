// One opened ELF file: the index of its variables and the types they use,
// read from the DWARF debug information with libdw. Types are converted on
// first use into the small model below and kept. Not thread-safe.
#pragma once

#include <elfutils/libdw.h>
#include <libelf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tlksym {

constexpr uint32_t kNoType = UINT32_MAX;

enum class Kind : uint32_t { Base = 1, Enum, Pointer, Struct, Union, Array, Unsupported };

// TLKSYM_VALUE_* of the header.
enum class Value : uint32_t { None = 0, U8, I8, U16, I16, U32, I32, U64, I64, F32, F64, Bool };

struct Member {
  std::string name;       // empty for an anonymous struct or union member
  uint64_t offset = 0;    // bytes from the start; a bit field's storage unit
  uint32_t type = kNoType;
  uint32_t bitOffset = 0; // bit fields: lowest bit in the storage unit's value
  uint32_t bitWidth = 0;
  uint32_t storageSize = 0;  // bit fields: bytes of the storage unit
};

struct Enumerator {
  std::string name;
  int64_t value = 0;
};

struct Type {
  Kind kind = Kind::Unsupported;
  Value value = Value::None;
  uint64_t size = 0;
  std::string name;             // "u16", "struct motor_state", "f32[8]", ...
  uint32_t target = kNoType;    // pointer: pointee; array: element
  uint64_t count = 0;           // array elements
  bool countKnown = false;
  std::vector<Member> members;
  std::vector<Enumerator> enumerators;
  std::string why;              // unsupported: the reason
};

struct Variable {
  std::string name;
  std::string file;      // the compile unit's file name as the compiler recorded it
  std::string baseName;  // its last path component
  uint64_t address = 0;  // byte address
  bool external = false;
  Dwarf_Off die = 0;     // for the type, converted on first use
  uint32_t type = kNoType;
};

// A failure with its result code and detail text.
struct Failure {
  int32_t code;
  std::string detail;
};

class SymbolFile final {
 public:
  // Opens and indexes; throws Failure.
  explicit SymbolFile(const std::string& path);
  ~SymbolFile();
  SymbolFile(const SymbolFile&) = delete;
  SymbolFile& operator=(const SymbolFile&) = delete;

  bool bigEndian() const { return m_bigEndian; }
  // Sorted by name, then file.
  const std::vector<Variable>& variables() const { return m_variables; }
  // Indices into variables() of every variable called `name`.
  const std::vector<uint32_t>* Find(const std::string& name) const;
  // The type of variables()[index]; throws Failure on malformed DWARF.
  uint32_t TypeOf(uint32_t index);
  const Type& type(uint32_t id) const { return m_types.at(id); }
  size_t typeCount() const { return m_types.size(); }

 private:
  void Index();
  void IndexUnit(Dwarf_Die* cu);
  uint32_t Convert(Dwarf_Die* die, int depth);
  uint32_t ConvertAggregate(Dwarf_Die* die, Kind kind, int depth);
  uint32_t ConvertArray(Dwarf_Die* die, int depth);
  uint32_t ConvertEnum(Dwarf_Die* die);
  uint32_t Add(Type t);
  uint32_t Unsupported(const std::string& name, const std::string& why);

  int m_fd = -1;
  Elf* m_elf = nullptr;
  Dwarf* m_dwarf = nullptr;
  bool m_bigEndian = false;
  uint32_t m_addressSize = 4;  // of the ELF class, for pointers without a size
  std::vector<Variable> m_variables;
  std::unordered_map<std::string, std::vector<uint32_t>> m_byName;
  std::vector<Type> m_types;
  std::unordered_map<Dwarf_Off, uint32_t> m_typeOfDie;
  uint32_t m_voidType = kNoType;
};

}  // namespace tlksym
