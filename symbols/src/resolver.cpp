// Expression evaluation, walks and nearest names.
#include "resolver.h"

#include <algorithm>
#include <cstring>

#include "expression.h"

namespace tlksym {

namespace {

[[noreturn]] void Fail(int32_t code, const std::string& detail) { throw Failure{code, detail}; }

// A postfix step on a name that begins with '*' needs parentheses.
std::string Wrap(const std::string& name) { return !name.empty() && name[0] == '*' ? "(" + name + ")" : name; }

// Accepts the whole path, the base name, or a tail of the path that starts after a slash:
// "src/a.c" matches "/work/src/a.c", but "rc/a.c" does not. The strict size comparison keeps the
// index of the character before the tail from wrapping.
bool FileMatches(const Variable& v, const std::string& file) {
  if (v.file == file || v.baseName == file) return true;
  return v.file.size() > file.size() && v.file.compare(v.file.size() - file.size(), file.size(), file) == 0 &&
         v.file[v.file.size() - file.size() - 1] == '/';
}

// Edit distance without regard to case: insertions, deletions and replacements cost 1 each. A
// single row is kept; before row[j] is overwritten it holds the value from above, and diag holds
// the one from above left. "Led" and "leds" are 1 apart.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      size_t cost = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                            std::tolower(static_cast<unsigned char>(b[j - 1]))
                        ? 0
                        : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[b.size()];
}

void Copy(char* dest, size_t size, const std::string& text) {
  // Cuts the text to leave room for the terminator, so size must be at least 1.
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(dest, text.data(), n);
  dest[n] = 0;
}

}  // namespace

std::vector<std::string> Resolver::Nearest(const std::string& name, size_t max) const {
  struct Candidate {
    size_t score;
    const std::string* name;
  };
  std::vector<Candidate> found;
  // Two edits are allowed for short names and a third of the length for longer ones: 2 for 5
  // characters, 4 for 12.
  size_t limit = std::max<size_t>(2, name.size() / 3);
  const std::string* last = nullptr;
  for (const Variable& v : m_file.variables()) {
    // The variables are sorted by name, so equal names are neighbours and comparing with the last
    // one is enough to offer each name once.
    if (last && *last == v.name) continue;
    last = &v.name;
    size_t d = Distance(name, v.name);
    bool contains = name.size() >= 3 && v.name.find(name) != std::string::npos;
    // A name that contains the text qualifies however long it is, with its score capped at the
    // limit. For "led", "status_led_count" is 13 edits away but scores 2, so it ranks with the
    // weakest close spellings and not behind them.
    if (d <= limit || contains) found.push_back({contains ? std::min(d, limit) : d, &v.name});
  }
  // Stable, so that names with equal scores stay in alphabetical order.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
  std::vector<std::string> out;
  for (size_t i = 0; i < found.size() && out.size() < max; ++i) out.push_back(*found[i].name);
  return out;
}

// Gives the name under which a variable can be written back as an expression. With "led" in
// src/a.c and lib/b.c the result is "a.c:led"; with src/a.c and lib/a.c the base name fits both,
// so it becomes "src/a.c:led".
std::string Resolver::Label(const Variable& v) const {
  const std::vector<uint32_t>* same = m_file.Find(v.name);
  if (!same || same->size() <= 1) return v.name;
  // Several files: the shortest file name that tells them apart.
  size_t withBase = 0;
  for (uint32_t i : *same) withBase += m_file.variables()[i].baseName == v.baseName;
  return (withBase > 1 ? v.file : v.baseName) + ":" + v.name;
}

Object Resolver::Root(const Expression& e) {
  const std::vector<uint32_t>* all = m_file.Find(e.name);
  std::vector<uint32_t> hits;
  if (all)
    for (uint32_t i : *all)
      if (e.file.empty() || FileMatches(m_file.variables()[i], e.file)) hits.push_back(i);
  if (hits.empty()) {
    std::string detail;
    if (all && !e.file.empty()) {
      detail = "no variable called '" + e.name + "' in " + e.file + "; it is in";
      for (uint32_t i : *all) detail += " " + m_file.variables()[i].baseName;
    } else {
      detail = "no variable called '" + e.name + "'";
      std::vector<std::string> near = Nearest(e.name, 5);
      if (!near.empty()) {
        detail += "; nearest:";
        for (size_t i = 0; i < near.size(); ++i) detail += (i ? ", " : " ") + near[i];
      }
    }
    Fail(TLKSYM_E_NOT_FOUND, detail);
  }
  if (hits.size() > 1) {
    std::vector<uint32_t> external;
    for (uint32_t i : hits)
      if (m_file.variables()[i].external) external.push_back(i);
    if (external.size() == 1) {
      hits = external;
    } else {
      std::string detail = e.name + " is defined in";
      for (size_t k = 0; k < hits.size(); ++k) {
        const std::string label = Label(m_file.variables()[hits[k]]);
        detail += (k ? " and " : " ") + label.substr(0, label.rfind(':'));
      }
      // The way to name one of them, as it is typed.
      detail += "; name one by its file, as FILE:NAME (" + Label(m_file.variables()[hits[0]]);
      for (size_t k = 1; k < hits.size(); ++k) detail += ", " + Label(m_file.variables()[hits[k]]);
      detail += ")";
      Fail(TLKSYM_E_AMBIGUOUS, detail);
    }
  }
  return VariableAt(hits[0]);
}

Object Resolver::VariableAt(uint32_t index) {
  Object o;
  // TypeOf comes first because it checks the index with at() and throws before the list is
  // subscripted below. It may also convert the type now, on its first use.
  o.type = m_file.TypeOf(index);
  const Variable& v = m_file.variables()[index];
  o.byteAddress = v.address;
  // Points into the file's variable list, so the Object must not outlive the SymbolFile.
  o.variable = &v;
  o.name = Label(v);
  return o;
}

// Applies the steps from left to right, each turning one Object into the next. Since the name
// grows with each step, an error in "*a.b[2]" can say that "a.b[2]" is not a pointer.
Object Resolver::Resolve(const std::string& text) {
  Expression e = ParseExpression(text);
  Object o = Root(e);
  for (const Step& s : e.steps) {
    switch (s.kind) {
      case Step::Member: o = Member(o, s.member, false); break;
      case Step::Arrow: o = Member(o, s.member, true); break;
      case Step::Index: o = Index(o, s.index); break;
      case Step::Deref: o = Deref(o, 0, "*"); break;
    }
  }
  return o;
}

void Resolver::NamedMembers(uint32_t type, uint64_t base, std::vector<Flat>* out, int depth) const {
  const Type& t = m_file.type(type);
  // Qualified because inside Resolver the plain name Member means the method.
  for (const tlksym::Member& m : t.members) {
    const Type& mt = m_file.type(m.type);
    if (m.name.empty()) {
      // Members of an anonymous aggregate are listed as if they belonged to the outer one, with
      // the offsets added: an anonymous union at 8 with a member at 4 gives 12. Unnamed members of
      // other kinds, such as padding bit fields, are left out.
      if ((mt.kind == Kind::Struct || mt.kind == Kind::Union) && depth < 16)
        NamedMembers(m.type, base + m.offset, out, depth + 1);
      continue;
    }
    out->push_back({&m, base + m.offset});
  }
}

// The number of direct children Walk would produce, except that arrays are capped at 32 bits. An
// array of unknown size and a scalar give 0.
uint32_t Resolver::Count(uint32_t type) const {
  const Type& t = m_file.type(type);
  if (t.kind == Kind::Array) return static_cast<uint32_t>(std::min<uint64_t>(t.count, UINT32_MAX));
  if (t.kind == Kind::Struct || t.kind == Kind::Union) {
    std::vector<Flat> flat;
    NamedMembers(type, 0, &flat);
    return static_cast<uint32_t>(flat.size());
  }
  return 0;
}

Object Resolver::Member(const Object& o, const std::string& member, bool arrow) {
  Object base = o;
  if (arrow) {
    if (m_file.type(o.type).kind != Kind::Pointer)
      Fail(TLKSYM_E_TYPE, o.name + " is not a pointer (" + m_file.type(o.type).name + "): use '.'");
    // Reads the pointer from the target. From here on, base is the object pointed to, while o
    // still supplies the name as written.
    base = Deref(o, 0, "->");
  }
  const Type& t = m_file.type(base.type);
  if (t.kind != Kind::Struct && t.kind != Kind::Union) {
    if (!arrow && t.kind == Kind::Pointer)
      Fail(TLKSYM_E_TYPE, o.name + " is a pointer (" + t.name + "): use '->'");
    Fail(TLKSYM_E_TYPE, o.name + " is not a struct or union (" + t.name + ")");
  }
  std::vector<Flat> flat;
  NamedMembers(base.type, 0, &flat);
  for (const Flat& f : flat) {
    if (f.member->name != member) continue;
    Object r;
    r.type = f.member->type;
    r.byteAddress = base.byteAddress + f.offset;
    // The bit position is relative to the storage unit at byteAddress, so it is copied and not
    // added up along the path.
    r.bitOffset = f.member->bitOffset;
    r.bitWidth = f.member->bitWidth;
    r.storageSize = f.member->storageSize;
    r.variable = base.variable;
    r.name = arrow ? Wrap(o.name) + "->" + member : Wrap(o.name) + "." + member;
    return r;
  }
  std::string detail = t.name + " has no member " + member + "; members:";
  for (size_t i = 0; i < flat.size(); ++i) detail += (i ? ", " : " ") + flat[i].member->name;
  Fail(TLKSYM_E_NO_MEMBER, detail);
}

Object Resolver::Index(const Object& o, uint64_t index) {
  const Type& t = m_file.type(o.type);
  // A pointer carries no element count, so its index gets no range check here; Deref checks that
  // the address does not overflow.
  if (t.kind == Kind::Pointer) return Deref(o, index, "[]");
  if (t.kind != Kind::Array) Fail(TLKSYM_E_TYPE, o.name + " is not an array (" + t.name + ")");
  if (!t.countKnown) Fail(TLKSYM_E_UNSUPPORTED, o.name + " is an array of unknown size");
  if (index >= t.count)
    Fail(TLKSYM_E_INDEX, "index " + std::to_string(index) + " is out of range for " + o.name + " (" + t.name +
                             ": 0 to " + std::to_string(t.count - 1) + ")");
  Object r;
  r.type = t.target;
  // The product cannot overflow: the index is below the count, and ConvertArray refuses arrays
  // whose count times element size exceeds 64 bits. Element 3 of an array of 4-byte values at
  // 0x1000 is at 0x100C.
  r.byteAddress = o.byteAddress + index * m_file.type(t.target).size;
  r.variable = o.variable;
  r.name = Wrap(o.name) + "[" + std::to_string(index) + "]";
  return r;
}

uint64_t Resolver::ReadPointer(const Object& o) {
  const Type& t = m_file.type(o.type);
  if (!m_reader.read)
    Fail(TLKSYM_E_NO_TARGET, "the value of the pointer " + o.name + " must be read from the target");
  // The reader takes addresses in units, not bytes. With 2-byte units, byte address 0x200 is
  // passed as 0x100, and 0x201 cannot be expressed at all.
  if (o.byteAddress % m_unit != 0)
    Fail(TLKSYM_E_UNALIGNED, o.name + " does not start at a whole address unit of " + std::to_string(m_unit) + " bytes");
  uint64_t value = 0;
  uint8_t raw[8] = {0};
  int32_t hr = m_reader.read(m_reader.context, raw, o.byteAddress / m_unit, static_cast<uint16_t>(t.size));
  // The reader's own negative code becomes the failure code unchanged.
  if (hr < 0) Fail(hr, "reading the pointer " + o.name + " failed");
  // Pointer types of sizes other than 1, 2, 4 and 8 are refused during conversion, so the default
  // case means 8 bytes. The bytes are taken in the host's order.
  switch (t.size) {
    case 1: value = raw[0]; break;
    case 2: { uint16_t v; std::memcpy(&v, raw, 2); value = v; break; }
    case 4: { uint32_t v; std::memcpy(&v, raw, 4); value = v; break; }
    default: std::memcpy(&value, raw, 8); break;
  }
  return value;
}

// Shared by '*', '->' and indexing of pointers; `how` selects the resulting name and whether an
// array is accepted. The index counts whole pointees and is 0 for the first two.
Object Resolver::Deref(const Object& o, uint64_t index, const char* how) {
  const Type& t = m_file.type(o.type);
  // As in C, '*' on an array means its first element. This needs no read from the target.
  if (t.kind == Kind::Array && std::strcmp(how, "*") == 0) {
    Object r = Index(o, 0);
    r.name = "*" + o.name;
    return r;
  }
  if (t.kind != Kind::Pointer) Fail(TLKSYM_E_TYPE, o.name + " is not a pointer (" + t.name + ")");
  const Type& pointee = m_file.type(t.target);
  // Refused before the read, so that a void or function pointer causes no target access.
  if (pointee.kind == Kind::Unsupported) Fail(TLKSYM_E_UNSUPPORTED, o.name + " points to " + pointee.why);
  uint64_t value = ReadPointer(o);
  if (value == 0) Fail(TLKSYM_E_NULL_POINTER, o.name + " is a null pointer");
  Object r;
  r.type = t.target;
  // A pointee of size 0 would divide by zero here; its offset is 0 for any index.
  if (pointee.size != 0 && index > (UINT64_MAX - value) / pointee.size)
    Fail(TLKSYM_E_INDEX, "index " + std::to_string(index) + " leaves the address space");
  r.byteAddress = value + index * pointee.size;
  // What the pointer leads to is not tied to a known variable, so Fill later reports neither a
  // file nor the static flag for it.
  r.variable = nullptr;
  if (std::strcmp(how, "[]") == 0)
    r.name = Wrap(o.name) + "[" + std::to_string(index) + "]";
  else if (std::strcmp(how, "->") == 0)
    r.name = o.name;  // the caller appends "->member"
  else
    r.name = "*" + o.name;
  return r;
}

// Visits a parent before its children and the children in declaration order, using a stack of its
// own instead of recursion. Pointers are leaves, so the walk never reads the target and cannot run
// in circles. A maxDepth of 0 visits just the root, and false from visit ends the whole walk.
void Resolver::Walk(const Object& root, uint32_t maxDepth, const std::function<bool(const Object&, uint32_t)>& visit) {
  struct Frame {
    Object object;
    uint32_t depth;
  };
  std::vector<Frame> stack{{root, 0}};
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    if (!visit(f.object, f.depth)) return;
    if (f.depth >= maxDepth) continue;
    const Type& t = m_file.type(f.object.type);
    std::vector<Frame> children;
    if (t.kind == Kind::Struct || t.kind == Kind::Union) {
      std::vector<Flat> flat;
      NamedMembers(f.object.type, 0, &flat);
      for (const Flat& m : flat) {
        Object c;
        c.type = m.member->type;
        c.byteAddress = f.object.byteAddress + m.offset;
        c.bitOffset = m.member->bitOffset;
        c.bitWidth = m.member->bitWidth;
        c.storageSize = m.member->storageSize;
        c.variable = f.object.variable;
        c.name = Wrap(f.object.name) + "." + m.member->name;
        children.push_back({std::move(c), f.depth + 1});
      }
    } else if (t.kind == Kind::Array && t.countKnown) {
      uint64_t elemSize = m_file.type(t.target).size;
      for (uint64_t i = 0; i < t.count; ++i) {
        Object c;
        c.type = t.target;
        c.byteAddress = f.object.byteAddress + i * elemSize;
        c.variable = f.object.variable;
        c.name = Wrap(f.object.name) + "[" + std::to_string(i) + "]";
        children.push_back({std::move(c), f.depth + 1});
      }
    }
    // Pushed in reverse because the last one pushed is popped first: for members a and b, b goes
    // in before a, and a with all its children is visited before b.
    for (size_t i = children.size(); i-- > 0;) stack.push_back(std::move(children[i]));
  }
}

void Resolver::Fill(const Object& o, uint32_t depth, TlkSymNode* node) const {
  const Type& t = m_file.type(o.type);
  // Clears the fields and text buffers that are not set below, such as the file of an object
  // reached through a pointer.
  std::memset(node, 0, sizeof *node);
  node->byteAddress = o.byteAddress;
  // Rounds down when the object starts inside a unit; the unaligned flag below tells the caller
  // so.
  node->address = o.byteAddress / m_unit;
  // For a bit field this is the size of the storage unit to read, which may differ from the size
  // of its declared type.
  node->size = o.bitWidth ? o.storageSize : t.size;
  node->kind = static_cast<uint32_t>(t.kind);
  node->valueType = static_cast<uint32_t>(t.value);
  node->bitOffset = o.bitOffset;
  node->bitWidth = o.bitWidth;
  node->count = Count(o.type);
  node->depth = depth;
  node->typeId = o.type;
  if (o.variable && !o.variable->external) node->flags |= TLKSYM_NODE_STATIC;
  if (o.byteAddress % m_unit != 0) node->flags |= TLKSYM_NODE_UNALIGNED;
  Copy(node->name, sizeof node->name, o.name);
  Copy(node->typeName, sizeof node->typeName, t.name);
  if (o.variable) Copy(node->file, sizeof node->file, o.variable->baseName);
}

}  // namespace tlksym
