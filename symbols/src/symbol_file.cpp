// Reading the ELF file and its DWARF with libdw: the variable index at open,
// types on first use.
#include "symbol_file.h"

#include <dwarf.h>
#include <fcntl.h>
#include <gelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tlksym.h"

namespace tlksym {

namespace {

// Bounds both the recursion of Convert and its loop over typedefs and qualifiers, so that damaged
// or circular debug information ends in an unsupported type.
constexpr int kMaxTypeDepth = 64;  // nesting of types and typedef chains

[[noreturn]] void Fail(int32_t code, const std::string& detail) { throw Failure{code, detail}; }

[[noreturn]] void BadDwarf(const char* what) {
  Fail(TLKSYM_E_BAD_DWARF, std::string("malformed debug information: ") + what + " (" + dwarf_errmsg(-1) + ")");
}

// Reads an unsigned constant attribute, also from the entry that this one refers to as its
// specification or abstract origin. On failure `out` is left alone, so callers can set a default
// beforehand, as they do for sizes and encodings.
bool Udata(Dwarf_Die* die, unsigned name, uint64_t* out) {
  Dwarf_Attribute a;
  Dwarf_Word w;
  if (!dwarf_attr_integrate(die, name, &a) || dwarf_formudata(&a, &w) != 0) return false;
  *out = w;
  return true;
}

bool Flag(Dwarf_Die* die, unsigned name) {
  Dwarf_Attribute a;
  bool f = false;
  // A missing attribute counts as false.
  return dwarf_attr_integrate(die, name, &a) && dwarf_formflag(&a, &f) == 0 && f;
}

// The DIE that attribute `name` refers to.
bool Ref(Dwarf_Die* die, unsigned name, Dwarf_Die* out) {
  Dwarf_Attribute a;
  return dwarf_attr_integrate(die, name, &a) && dwarf_formref_die(&a, out) != nullptr;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// None stands for a size without a matching integer type; the callers turn it into an unsupported
// type.
Value IntValue(uint64_t size, bool isSigned) {
  switch (size) {
    case 1: return isSigned ? Value::I8 : Value::U8;
    case 2: return isSigned ? Value::I16 : Value::U16;
    case 4: return isSigned ? Value::I32 : Value::U32;
    case 8: return isSigned ? Value::I64 : Value::U64;
    default: return Value::None;
  }
}

const char* ValueName(Value v) {
  // Indexed by the number of the enum value, so the order must follow the declaration of Value.
  static const char* const names[] = {"",    "u8",  "i8",  "u16", "i16", "u32",
                                      "i32", "u64", "i64", "f32", "f64", "bool"};
  return names[static_cast<uint32_t>(v)];
}

// A member's byte offset: a constant, or a DWARF 2 location expression.
uint64_t MemberOffset(Dwarf_Die* die) {
  Dwarf_Attribute a;
  // The attribute may be missing, as for union members or bit fields placed by
  // DW_AT_data_bit_offset; the offset is then 0, and for such bit fields ConvertAggregate replaces
  // it.
  if (!dwarf_attr_integrate(die, DW_AT_data_member_location, &a)) return 0;
  Dwarf_Word w;
  if (dwarf_formudata(&a, &w) == 0) return w;
  Dwarf_Op* ops = nullptr;
  size_t n = 0;
  // The one expression accepted adds a constant to the address of the struct. Others, such as
  // those for virtual bases, depend on run-time data.
  if (dwarf_getlocation(&a, &ops, &n) == 0 && n == 1 && ops[0].atom == DW_OP_plus_uconst) return ops[0].number;
  Fail(TLKSYM_E_UNSUPPORTED, "a member offset that is not a constant");
}

// True when the file has a .debug_info section (compressed or not).
bool HasDebugInfo(Elf* elf) {
  size_t names;
  if (elf_getshdrstrndx(elf, &names) != 0) return false;
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr header;
    // A NOBITS section has a header but no contents in the file, so its name alone does not prove
    // that there is debug information.
    if (!gelf_getshdr(scn, &header) || header.sh_type == SHT_NOBITS) continue;
    const char* name = elf_strptr(elf, names, header.sh_name);
    if (name && (std::strcmp(name, ".debug_info") == 0 || std::strcmp(name, ".zdebug_info") == 0)) return true;
  }
  return false;
}

}  // namespace

SymbolFile::SymbolFile(const std::string& path) {
  // libelf requires this call before its other functions; the static makes it happen once per
  // process.
  static const bool versionOk = elf_version(EV_CURRENT) != EV_NONE;
  if (!versionOk) Fail(TLKSYM_E_OPEN, "libelf is out of date");
  m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m_fd < 0) Fail(TLKSYM_E_OPEN, "cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  // Directories and devices can be opened too, so the kind is checked before libelf maps the file.
  if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(m_fd);
    m_fd = -1;
    Fail(TLKSYM_E_OPEN, path + " is not a regular file");
  }
  // The destructor does not run when a constructor throws, so the handler below must release
  // whatever has been opened so far.
  try {
    m_elf = elf_begin(m_fd, ELF_C_READ_MMAP, nullptr);
    // elf_begin also accepts archives and unknown files, which elf_kind sorts out.
    if (!m_elf || elf_kind(m_elf) != ELF_K_ELF) Fail(TLKSYM_E_NOT_ELF, path + " is not an ELF file");
    size_t identSize = 0;
    const char* ident = elf_getident(m_elf, &identSize);
    // EI_DATA lies after EI_CLASS, so this one length check covers both bytes read below.
    if (!ident || identSize <= EI_DATA) Fail(TLKSYM_E_NOT_ELF, path + " has no ELF identification");
    m_bigEndian = ident[EI_DATA] == ELFDATA2MSB;
    // Serves as the pointer size when a pointer type does not state its own.
    m_addressSize = ident[EI_CLASS] == ELFCLASS64 ? 8 : 4;
    // Checked separately so that a stripped file gets its own error code and not the one for
    // malformed DWARF.
    if (!HasDebugInfo(m_elf))
      Fail(TLKSYM_E_NO_DEBUG_INFO, path + " has no DWARF debug information (a stripped file?)");
    m_dwarf = dwarf_begin_elf(m_elf, DWARF_C_READ, nullptr);
    if (!m_dwarf) Fail(TLKSYM_E_BAD_DWARF, path + ": " + dwarf_errmsg(-1));
    Index();
  } catch (...) {
    if (m_dwarf) dwarf_end(m_dwarf);
    if (m_elf) elf_end(m_elf);
    close(m_fd);
    throw;
  }
}

SymbolFile::~SymbolFile() {
  // The DWARF handle is built on the ELF handle, which in turn uses the descriptor, so they are
  // released in the reverse order of opening.
  dwarf_end(m_dwarf);
  elf_end(m_elf);
  close(m_fd);
}

// Collects the variables of the compile and partial units, then sorts, removes duplicates and
// builds the name lookup, in that order: unique needs equal entries side by side, and m_byName
// stores positions that later sorting or erasing would invalidate.
void SymbolFile::Index() {
  Dwarf_CU* cu = nullptr;
  Dwarf_Die cuDie, subDie;
  Dwarf_Half version;
  uint8_t unitType;
  size_t units = 0;
  int rc;
  // Returns 0 for each unit, a positive value after the last and a negative one on error, which is
  // why rc is looked at again after the loop.
  while ((rc = dwarf_get_units(m_dwarf, cu, &cu, &version, &unitType, &cuDie, &subDie)) == 0) {
    ++units;
    if (unitType == DW_UT_compile || unitType == DW_UT_partial) IndexUnit(&cuDie);
  }
  if (rc < 0) BadDwarf("compile units");
  if (units == 0) Fail(TLKSYM_E_NO_DEBUG_INFO, "the file has no DWARF compile units (a stripped file?)");

  std::sort(m_variables.begin(), m_variables.end(), [](const Variable& a, const Variable& b) {
    // Resolver::Nearest relies on equal names being neighbours. File and address come next, so the
    // order does not depend on the order of the units.
    return a.name != b.name ? a.name < b.name : a.file != b.file ? a.file < b.file : a.address < b.address;
  });
  // A name and address met twice (one definition described by several
  // units) is one variable.
  m_variables.erase(std::unique(m_variables.begin(), m_variables.end(),
                                [](const Variable& a, const Variable& b) {
                                  return a.name == b.name && a.address == b.address && a.file == b.file;
                                }),
                    m_variables.end());
  m_byName.reserve(m_variables.size());
  // The positions for one name are added in rising order, that is, sorted by file.
  for (uint32_t i = 0; i < m_variables.size(); ++i) m_byName[m_variables[i].name].push_back(i);
}

// Looks at the direct children of the unit, so variables nested inside functions or namespaces are
// not entered. An entry is kept if it has a name and a location that is a single fixed address.
void SymbolFile::IndexUnit(Dwarf_Die* cu) {
  const char* cuName = dwarf_diename(cu);
  std::string file = cuName ? cuName : "";
  std::string base = BaseName(file);
  Dwarf_Die child;
  if (dwarf_child(cu, &child) != 0) return;
  do {
    if (dwarf_tag(&child) != DW_TAG_variable) continue;
    Dwarf_Attribute loc;
    if (!dwarf_attr(&child, DW_AT_location, &loc)) continue;  // a declaration
    Dwarf_Op* ops = nullptr;
    size_t n = 0;
    if (dwarf_getlocation(&loc, &ops, &n) != 0 || n != 1) continue;  // not at a fixed address
    uint64_t address;
    if (ops[0].atom == DW_OP_addr) {
      // The address is stored in the expression itself.
      address = ops[0].number;
    } else if (ops[0].atom == DW_OP_addrx || ops[0].atom == DW_OP_GNU_addr_index) {
      // Here the expression holds an index into the address table, which libdw resolves through an
      // attribute.
      Dwarf_Attribute a;
      Dwarf_Addr x;
      if (dwarf_getlocation_attr(&loc, &ops[0], &a) != 0 || dwarf_formaddr(&a, &x) != 0) continue;
      address = x;
    } else {
      continue;  // thread-local, or computed
    }
    const char* name = dwarf_diename(&child);
    if (!name || !*name) continue;
    Variable v;
    v.name = name;
    v.file = file;
    v.baseName = base;
    v.address = address;
    v.external = Flag(&child, DW_AT_external);
    // The offset is enough to find the entry again, so types need not be converted until TypeOf
    // asks for them.
    v.die = dwarf_dieoffset(&child);
    m_variables.push_back(std::move(v));
  } while (dwarf_siblingof(&child, &child) == 0);
}

// The pointer leads into m_byName, which is filled while the file is opened, and is null when the
// name is unknown.
const std::vector<uint32_t>* SymbolFile::Find(const std::string& name) const {
  auto it = m_byName.find(name);
  return it == m_byName.end() ? nullptr : &it->second;
}

// Converts the type on first use and remembers its id in the variable. An index beyond the list
// makes at() throw std::out_of_range. The reference v stays valid during Convert, which adds to
// m_types and not to m_variables.
uint32_t SymbolFile::TypeOf(uint32_t index) {
  Variable& v = m_variables.at(index);
  if (v.type != kNoType) return v.type;
  Dwarf_Die die, typeDie;
  if (!dwarf_offdie(m_dwarf, v.die, &die)) BadDwarf("variable entry");
  v.type = Ref(&die, DW_AT_type, &typeDie) ? Convert(&typeDie, 0) : Unsupported("void", "a variable without a type");
  return v.type;
}

// The id is the position in m_types. Converting a type can append others, so callers keep ids and
// look the entry up again instead of holding a reference across a conversion.
uint32_t SymbolFile::Add(Type t) {
  m_types.push_back(std::move(t));
  return static_cast<uint32_t>(m_types.size() - 1);
}

// Makes a placeholder type instead of throwing, so one type that cannot be handled does not spoil
// the struct or variable around it. The reason is kept in `why` for the error given on use.
uint32_t SymbolFile::Unsupported(const std::string& name, const std::string& why) {
  Type t;
  t.kind = Kind::Unsupported;
  t.name = name;
  t.why = why;
  return Add(std::move(t));
}

// Strips typedefs and qualifiers, then converts the entry below them once and caches its id by DIE
// offset. Conversion is recursive through pointees, members and elements, each one level deeper.
uint32_t SymbolFile::Convert(Dwarf_Die* start, int depth) {
  if (depth > kMaxTypeDepth) return Unsupported("?", "types nested too deeply");
  Dwarf_Die die = *start;
  std::string typedefName;
  for (int hops = 0;; ++hops) {
    int tag = dwarf_tag(&die);
    if (tag != DW_TAG_typedef && tag != DW_TAG_const_type && tag != DW_TAG_volatile_type &&
        tag != DW_TAG_restrict_type && tag != DW_TAG_atomic_type)
      break;
    if (hops > kMaxTypeDepth) return Unsupported("?", "a typedef chain without end");
    // Keeps the first name met, the outermost typedef: if Bar is a typedef of Foo and Foo one of
    // an anonymous struct, a variable of type Bar leads to the name "Bar".
    if (tag == DW_TAG_typedef && typedefName.empty() && dwarf_diename(&die)) typedefName = dwarf_diename(&die);
    Dwarf_Die next;
    // DWARF expresses void by leaving the type out, so "const void" ends here. One shared entry
    // serves for void.
    if (!Ref(&die, DW_AT_type, &next)) {
      if (m_voidType == kNoType) m_voidType = Unsupported("void", "void has no value");
      return m_voidType;
    }
    die = next;
  }
  Dwarf_Off off = dwarf_dieoffset(&die);
  auto cached = m_typeOfDie.find(off);
  // May return a struct whose members are still being converted. This is what ends the recursion
  // for a list node that points to its own type.
  if (cached != m_typeOfDie.end()) return cached->second;

  uint32_t id;
  int tag = dwarf_tag(&die);
  switch (tag) {
    case DW_TAG_base_type: {
      // Zero remains when an attribute is missing, and a size of 0 leads to the unsupported case
      // below.
      uint64_t encoding = 0, size = 0;
      Udata(&die, DW_AT_encoding, &encoding);
      Udata(&die, DW_AT_byte_size, &size);
      const char* cname = dwarf_diename(&die);
      std::string what = cname ? cname : "base type";
      Type t;
      t.kind = Kind::Base;
      t.size = size;
      switch (encoding) {
        case DW_ATE_boolean: t.value = size >= 1 && size <= 8 ? Value::Bool : Value::None; break;
        case DW_ATE_signed:
        case DW_ATE_signed_char: t.value = IntValue(size, true); break;
        case DW_ATE_unsigned:
        case DW_ATE_unsigned_char:
        case DW_ATE_UTF: t.value = IntValue(size, false); break;
        case DW_ATE_float: t.value = size == 4 ? Value::F32 : size == 8 ? Value::F64 : Value::None; break;
        default: break;
      }
      if (t.value == Value::None) {
        id = Unsupported(what, what + " (" + std::to_string(size) + " bytes) is not supported");
        // The size is kept although the value cannot be read, so that arrays of this type still
        // get the right element distance and total size.
        m_types[id].size = size;
        break;
      }
      // The name comes from the size and sign, not from the source: a signed "int" of 4 bytes is
      // shown as "i32".
      t.name = ValueName(t.value);
      id = Add(std::move(t));
      break;
    }
    case DW_TAG_enumeration_type: id = ConvertEnum(&die); break;
    case DW_TAG_pointer_type:
    case DW_TAG_reference_type:
    case DW_TAG_rvalue_reference_type: {
      uint64_t size = 0;
      // The size is optional for pointers; the address size of the ELF class is the fallback.
      if (!Udata(&die, DW_AT_byte_size, &size)) size = m_addressSize;
      Dwarf_Die pointee;
      uint32_t target;
      if (Ref(&die, DW_AT_type, &pointee)) {
        target = Convert(&pointee, depth + 1);
      } else {
        if (m_voidType == kNoType) m_voidType = Unsupported("void", "void has no value");
        target = m_voidType;
      }
      Type t;
      t.kind = Kind::Pointer;
      t.size = size;
      t.value = IntValue(size, false);
      t.target = target;
      // The target has been converted or at least entered by now, so its name exists: "struct
      // node" gives "struct node*".
      t.name = m_types[target].name + "*";
      if (t.value == Value::None) {
        id = Unsupported(t.name, "a pointer of " + std::to_string(size) + " bytes is not supported");
        break;
      }
      id = Add(std::move(t));
      break;
    }
    case DW_TAG_structure_type:
    case DW_TAG_class_type: id = ConvertAggregate(&die, Kind::Struct, depth); break;
    case DW_TAG_union_type: id = ConvertAggregate(&die, Kind::Union, depth); break;
    case DW_TAG_array_type: id = ConvertArray(&die, depth); break;
    case DW_TAG_subroutine_type: id = Unsupported("function", "a function has no value"); break;
    default: id = Unsupported("?", "DWARF type tag " + std::to_string(tag) + " is not supported"); break;
  }
  // Unsupported results are cached as well, so repeated uses share one entry. For a complete
  // struct or union this stores the same id that ConvertAggregate already entered.
  m_typeOfDie[off] = id;
  Type& t = m_types[id];
  // An anonymous struct, union or enum known by its typedef.
  if (!typedefName.empty() && (t.name == "struct" || t.name == "union" || t.name == "enum")) t.name = typedefName;
  return id;
}

uint32_t SymbolFile::ConvertEnum(Dwarf_Die* die) {
  Type t;
  t.kind = Kind::Enum;
  Udata(die, DW_AT_byte_size, &t.size);
  const char* name = dwarf_diename(die);
  t.name = name ? std::string("enum ") + name : "enum";
  // The sign: of the underlying type when given, else of the values.
  bool isSigned = false;
  Dwarf_Die underlying;
  uint64_t encoding = 0;
  // The sign counts as known only if the underlying type also states its encoding; otherwise a
  // negative enumerator decides.
  bool signKnown = Ref(die, DW_AT_type, &underlying) && Udata(&underlying, DW_AT_encoding, &encoding);
  if (signKnown) isSigned = encoding == DW_ATE_signed || encoding == DW_ATE_signed_char;
  Dwarf_Die child;
  if (dwarf_child(die, &child) == 0) {
    do {
      if (dwarf_tag(&child) != DW_TAG_enumerator) continue;
      Dwarf_Attribute a;
      if (!dwarf_attr(&child, DW_AT_const_value, &a)) continue;
      Enumerator e;
      const char* en = dwarf_diename(&child);
      e.name = en ? en : "";
      Dwarf_Sword s;
      Dwarf_Word u;
      // DW_FORM_sdata carries its sign. Other constant forms are read as unsigned, so -1 in one
      // byte arrives as 255 and is corrected after the loop, once the sign of the enum is settled.
      if (dwarf_whatform(&a) == DW_FORM_sdata && dwarf_formsdata(&a, &s) == 0) {
        e.value = s;
        if (s < 0 && !signKnown) isSigned = true;
      } else if (dwarf_formudata(&a, &u) == 0) {
        e.value = static_cast<int64_t>(u);
      } else {
        continue;
      }
      t.enumerators.push_back(std::move(e));
    } while (dwarf_siblingof(&child, &child) == 0);
  }
  // Fixed-size forms carry the enum's bits: sign-extend them.
  if (isSigned && t.size > 0 && t.size < 8) {
    unsigned bits = static_cast<unsigned>(t.size * 8);
    for (Enumerator& e : t.enumerators) {
      // For a 1-byte enum and the value 255, the mask 0xFF leaves 255, bit 7 is set, and filling
      // the bits above gives -1. A value of 5 has bit 7 clear and stays 5.
      uint64_t u = static_cast<uint64_t>(e.value) & ((uint64_t{1} << bits) - 1);
      if (u & (uint64_t{1} << (bits - 1))) u |= ~((uint64_t{1} << bits) - 1);
      e.value = static_cast<int64_t>(u);
    }
  }
  t.value = IntValue(t.size, isSigned);
  if (t.value == Value::None)
    return Unsupported(t.name, t.name + " of " + std::to_string(t.size) + " bytes is not supported");
  return Add(std::move(t));
}

uint32_t SymbolFile::ConvertAggregate(Dwarf_Die* die, Kind kind, int depth) {
  const char* cname = dwarf_diename(die);
  std::string name = std::string(kind == Kind::Union ? "union" : "struct") + (cname ? std::string(" ") + cname : "");
  // Only the name was declared here, so neither size nor members are available.
  if (Flag(die, DW_AT_declaration)) return Unsupported(name, name + " is incomplete in this file");
  Type t;
  t.kind = kind;
  t.name = name;
  Udata(die, DW_AT_byte_size, &t.size);
  uint32_t id = Add(std::move(t));
  m_typeOfDie[dwarf_dieoffset(die)] = id;  // before the members: they may point back here

  Dwarf_Die child;
  if (dwarf_child(die, &child) != 0) return id;
  do {
    if (dwarf_tag(&child) != DW_TAG_member) continue;
    // Static members have an address of their own and take no room in the object.
    if (Flag(&child, DW_AT_external) || Flag(&child, DW_AT_declaration)) continue;  // a static member
    Member m;
    const char* mn = dwarf_diename(&child);
    m.name = mn ? mn : "";
    Dwarf_Die typeDie;
    if (!Ref(&child, DW_AT_type, &typeDie)) continue;
    // This may append to m_types, which is why the member is built in a local and m_types[id] is
    // looked up anew for each push.
    m.type = Convert(&typeDie, depth + 1);
    m.offset = MemberOffset(&child);
    uint64_t width = 0;
    if (Udata(&child, DW_AT_bit_size, &width)) {
      uint64_t unit = m_types[m.type].size;
      // Refused first, because the code below divides by the unit and assumes that it fits in 8
      // bytes.
      if (width == 0 || unit == 0 || unit > 8 || width > unit * 8) {
        m.type = Unsupported(m_types[m.type].name, "bit field " + m.name + " does not fit its type");
      } else {
        uint64_t bits = 0;
        if (Udata(&child, DW_AT_data_bit_offset, &bits)) {
          // Bits from the start of the struct: the storage unit is the
          // naturally aligned one of the field's type that holds it.
          uint64_t start = bits / 8 / unit * unit;
          // The field crosses the end of the aligned unit, as in packed structs. With a 4-byte
          // type, bit 30 and width 4, bits 30 to 33 leave the unit at 0; the start moves to byte
          // 3, 2 bytes are needed, and the field begins at bit 6 of them.
          if (bits + width > (start + unit) * 8) {
            start = bits / 8;
            uint64_t need = (bits % 8 + width + 7) / 8;
            unit = need <= 1 ? 1 : need <= 2 ? 2 : need <= 4 ? 4 : 8;
          }
          uint64_t rel = bits - start * 8;
          // Starting at a byte boundary can still be too little: a 64-bit field at bit 7 of its
          // byte would need 9 bytes.
          if (rel + width > unit * 8) {
            m.type = Unsupported(m_types[m.type].name, "bit field " + m.name + " spans more than 8 bytes");
          } else {
            m.offset = start;
            // The result counts from the lowest bit of the loaded unit. DWARF counts from the
            // highest bit on big-endian targets, so the distance is turned round: in 4 bytes, rel
            // 5 and width 5 give 5 on little-endian and 32 - 5 - 5 = 22 on big-endian.
            m.bitOffset = static_cast<uint32_t>(m_bigEndian ? unit * 8 - rel - width : rel);
          }
        } else {
          // DWARF 2 and 3: the storage unit and the distance of the field's
          // highest bit from the unit's highest bit.
          uint64_t byteSize = unit, msbOffset = 0;
          // The type's size remains as the default when the storage size is not given.
          Udata(&child, DW_AT_byte_size, &byteSize);
          Udata(&child, DW_AT_bit_offset, &msbOffset);
          // Also keeps the subtraction below from wrapping.
          if (byteSize == 0 || byteSize > 8 || msbOffset + width > byteSize * 8) {
            m.type = Unsupported(m_types[m.type].name, "bit field " + m.name + " does not fit its unit");
          } else {
            unit = byteSize;
            // Converts the distance from the top into one from the lowest bit: a 3-bit field 24
            // bits below the top of 4 bytes starts at bit 32 - 24 - 3 = 5. The byte offset stays
            // as MemberOffset read it.
            m.bitOffset = static_cast<uint32_t>(byteSize * 8 - msbOffset - width);
          }
        }
        m.bitWidth = static_cast<uint32_t>(width);
        m.storageSize = static_cast<uint32_t>(unit);
      }
    }
    m_types[id].members.push_back(std::move(m));
  } while (dwarf_siblingof(&child, &child) == 0);
  return id;
}

// Collects the dimensions from the child entries, then builds one array type per dimension and
// returns the outermost.
uint32_t SymbolFile::ConvertArray(Dwarf_Die* die, int depth) {
  Dwarf_Die elemDie;
  if (!Ref(die, DW_AT_type, &elemDie)) return Unsupported("?[]", "an array without an element type");
  uint32_t elem = Convert(&elemDie, depth + 1);
  struct Dim {
    uint64_t count;
    bool known;
  };
  std::vector<Dim> dims;
  Dwarf_Die child;
  if (dwarf_child(die, &child) == 0) {
    do {
      int tag = dwarf_tag(&child);
      // A dimension may also be given by an enumeration type, for languages that index arrays by
      // enum.
      if (tag != DW_TAG_subrange_type && tag != DW_TAG_enumeration_type) continue;
      uint64_t count = 0, upper = 0, lower = 0;
      bool known = false;
      if (Udata(&child, DW_AT_count, &count)) {
        known = true;
      } else if (Udata(&child, DW_AT_upper_bound, &upper)) {
        Udata(&child, DW_AT_lower_bound, &lower);
        // An upper bound of 9 with lower bound 0 gives 10 elements. A range over all 64-bit values
        // would wrap to 0 when 1 is added, so it stays unknown, as does a bound that is not a
        // constant.
        if (upper >= lower && upper - lower < UINT64_MAX) {
          count = upper - lower + 1;
          known = true;
        }
      }
      dims.push_back({count, known});
      if (dims.size() > 32) return Unsupported("?[]", "an array of too many dimensions");
    } while (dwarf_siblingof(&child, &child) == 0);
  }
  // Without any dimension entry the array is treated as having one of unknown length.
  if (dims.empty()) dims.push_back({0, false});
  std::string elemName = m_types[elem].name;
  uint32_t inner = elem;
  std::string suffix;
  // Goes from the last dimension to the first, since the last is the innermost. For a[2][3] of i32
  // this makes "i32[3]" of 12 bytes, then "i32[2][3]" of 24 bytes with the first as its element
  // type.
  for (size_t i = dims.size(); i-- > 0;) {
    suffix = (dims[i].known ? "[" + std::to_string(dims[i].count) + "]" : std::string("[]")) + suffix;
    Type t;
    t.kind = Kind::Array;
    t.target = inner;
    t.count = dims[i].count;
    t.countKnown = dims[i].known;
    t.name = elemName + suffix;
    uint64_t elemSize = m_types[inner].size;
    // Resolver::Index depends on this check when it multiplies an index by the element size. The
    // test for 0 avoids a division by zero.
    if (elemSize != 0 && t.count > UINT64_MAX / elemSize)
      return Unsupported(t.name, t.name + " is larger than the address space");
    // An array of unknown length has count 0 and therefore size 0; countKnown tells it apart from
    // a real empty array.
    t.size = elemSize * t.count;
    inner = Add(std::move(t));
  }
  return inner;
}

}  // namespace tlksym
