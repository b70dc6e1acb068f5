// The exported C functions: argument checks, the exception-to-code frame and
// one call into the SymbolFile or its Resolver.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "resolver.h"
#include "symbol_file.h"
#include "tlksym.h"

// Wraps a SymbolFile and the Resolver built on it in one handle for C callers. Opening creates
// both, and calls that resolve expressions or look up types run inside Guard, which turns
// exceptions into result codes and keeps their detail in lastError. The address unit has two
// sources, a caller's override and the attached board, and a change to either must end in
// ApplyUnit to reach the resolver. The resolver was built from a reference to the file, so it is
// declared after it and destroyed first.
struct TlkSymbols {
  std::unique_ptr<tlksym::SymbolFile> file;
  std::unique_ptr<tlksym::Resolver> resolver;
  std::string lastError;
  uint32_t unitOverride = 0;  // 0: the board's
  uint32_t boardUnit = 1;
  TlkHandle session = nullptr;
};

namespace {

// A failed open leaves no handle to hold its detail, so the text is kept per thread and read
// through TlkSymGetLastError with a null handle.
thread_local std::string t_openError;

TlkResult CopyText(const std::string& text, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return TLK_E_BUFFER_TOO_SMALL;
  // One byte is kept for the terminator. With size 4, "abcde" is cut to "abc" and reported as too
  // small; a five-character text needs size 6.
  size_t n = text.size() < size ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return n < text.size() ? TLK_E_BUFFER_TOO_SMALL : TLK_S_OK;
}

// Runs `body`, turning failures into codes and keeping their detail.
template <typename F>
TlkResult Guard(TlkSymbols* s, F&& body) {
  try {
    TlkResult hr = body();
    // A failing code that is returned, not thrown, has its general message stored as lastError.
    // Success leaves lastError as it was, so it may still describe an earlier failure.
    if (s && TLK_FAILED(hr)) {
      char text[256];
      TlkSymGetErrorMessage(hr, text, sizeof text);
      s->lastError = text;
    }
    return hr;
  } catch (const tlksym::Failure& f) {
    // Failure does not derive from std::exception, so it needs its own handler; without it the
    // exception would escape into the C caller.
    if (s) s->lastError = f.detail;
    return f.code;
  } catch (const std::bad_alloc&) {
    // This handler must stand before the one for std::exception, the base of bad_alloc, or running
    // out of memory would be reported as TLK_E_UNEXPECTED.
    if (s) s->lastError = "out of memory";
    return TLK_E_OUTOFMEMORY;
  } catch (const std::exception& e) {
    if (s) s->lastError = e.what();
    return TLK_E_UNEXPECTED;
  }
}

TlkResult SessionRead(void* context, void* dest, uint64_t address, uint16_t size) {
  // Here the reader's context is the session handle itself, as TlkSymAttach passes it.
  return TlkReadVar(static_cast<TlkHandle>(context), dest, address, size);
}

// An override of 0 gives way to the board: override 0 with board unit 2 sets 2, while override 1
// sets 1.
void ApplyUnit(TlkSymbols* s) { s->resolver->SetUnit(s->unitOverride ? s->unitOverride : s->boardUnit); }

}  // namespace

TLK_API TlkResult TlkSymOpen(const char* path, TlkSymbols** out) {
  if (!out) return TLK_E_POINTER;
  *out = nullptr;
  // By now *out is null, so a failure from here on leaves the caller with a null handle, not an
  // old pointer.
  if (!path) return TLK_E_POINTER;
  try {
    // The unique_ptr owns the half-built object until release, so a throw from either constructor
    // below frees it.
    auto s = std::make_unique<TlkSymbols>();
    s->file = std::make_unique<tlksym::SymbolFile>(path);
    s->resolver = std::make_unique<tlksym::Resolver>(*s->file);
    *out = s.release();
    t_openError.clear();
    return TLK_S_OK;
  } catch (const tlksym::Failure& f) {
    t_openError = f.detail;
    return f.code;
  } catch (const std::bad_alloc&) {
    t_openError = "out of memory";
    return TLK_E_OUTOFMEMORY;
  } catch (const std::exception& e) {
    t_openError = e.what();
    return TLK_E_UNEXPECTED;
  }
}

// A null handle is fine, since deleting null does nothing. The attached session is not closed
// here; it stays the caller's.
TLK_API void TlkSymClose(TlkSymbols* symbols) { delete symbols; }

// The result tells whether the text fitted, not what the stored failure was.
TLK_API TlkResult TlkSymGetLastError(const TlkSymbols* symbols, char* buffer, uint32_t size) {
  return CopyText(symbols ? symbols->lastError : t_openError, buffer, size);
}

TLK_API uint32_t TlkSymGetErrorMessage(TlkResult code, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  const char* text = nullptr;
  switch (code) {
    case TLKSYM_E_OPEN: text = "Can't open the ELF file."; break;
    case TLKSYM_E_NOT_ELF: text = "Not an ELF file."; break;
    case TLKSYM_E_NO_DEBUG_INFO: text = "The ELF file has no debug information."; break;
    case TLKSYM_E_BAD_DWARF: text = "Malformed ELF or debug information."; break;
    case TLKSYM_E_SYNTAX: text = "Bad expression."; break;
    case TLKSYM_E_NOT_FOUND: text = "Name not found."; break;
    case TLKSYM_E_AMBIGUOUS: text = "Ambiguous name: several files define it."; break;
    case TLKSYM_E_NO_MEMBER: text = "No such member."; break;
    case TLKSYM_E_INDEX: text = "Array index out of range."; break;
    case TLKSYM_E_TYPE: text = "The expression does not fit the type."; break;
    case TLKSYM_E_UNSUPPORTED: text = "Unsupported type."; break;
    case TLKSYM_E_NO_TARGET: text = "A pointer must be read from the target, and there is none."; break;
    case TLKSYM_E_NULL_POINTER: text = "Null pointer."; break;
    case TLKSYM_E_UNALIGNED: text = "The object does not start at a whole address unit."; break;
    default: break;
  }
  if (text) {
    // A message that doesn't fit is cut, and the length returned is that of the part in the
    // buffer.
    CopyText(text, buffer, size);
    return static_cast<uint32_t>(std::strlen(buffer));
  }
  // Codes outside the list above are left to TlkGetErrorMessage. Trailing line breaks are stripped
  // so both sources read alike: "Failed.\r\n" goes from 9 characters to 7.
  uint32_t n = TlkGetErrorMessage(static_cast<uint32_t>(code), buffer, size);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) buffer[--n] = 0;
  return n;
}

TLK_API TlkResult TlkSymSetAddressUnit(TlkSymbols* symbols, uint32_t bytesPerUnit) {
  if (!symbols) return TLK_E_POINTER;
  // 0 passes this check on purpose of the rule in ApplyUnit: it removes the override and brings
  // back the board's unit.
  if (bytesPerUnit > 8) return TLK_E_INVALIDARG;
  symbols->unitOverride = bytesPerUnit;
  ApplyUnit(symbols);
  return TLK_S_OK;
}

TLK_API TlkResult TlkSymSetReader(TlkSymbols* symbols, TlkSymReadFn read, void* context) {
  if (!symbols) return TLK_E_POINTER;
  // A caller's own reader replaces an attached session, so the handle is forgotten too.
  symbols->session = nullptr;
  symbols->resolver->SetReader(tlksym::Reader{read, context});
  return TLK_S_OK;
}

TLK_API TlkResult TlkSymAttach(TlkSymbols* symbols, TlkHandle session) {
  if (!symbols) return TLK_E_POINTER;
  // A null session detaches: the reader is emptied and the board unit returns to 1, though an
  // override still wins.
  if (!session) {
    symbols->session = nullptr;
    symbols->boardUnit = 1;
    symbols->resolver->SetReader({});
    ApplyUnit(symbols);
    return TLK_S_OK;
  }
  TlkBoardInfo info;
  // The board is asked before anything changes, so a failed attach keeps the previous session,
  // unit and reader.
  TlkResult hr = TlkGetInfo(session, &info);
  if (TLK_FAILED(hr)) {
    symbols->lastError = "the target's board information is not available";
    return hr;
  }
  symbols->session = session;
  // The bus width counts only below protocol version 4 and when it is not 0. Version 3 with width
  // 2 gives 2; version 4 with width 2 gives 1.
  symbols->boardUnit = info.protocolVersion >= 4 || info.busWidth == 0 ? 1 : info.busWidth;
  // The reader keeps using this handle, so the session must stay open until it is detached or
  // replaced.
  symbols->resolver->SetReader(tlksym::Reader{SessionRead, session});
  ApplyUnit(symbols);
  return TLK_S_OK;
}

TLK_API TlkResult TlkSymResolve(TlkSymbols* symbols, const char* expression, TlkSymNode* node) {
  if (!symbols) return TLK_E_POINTER;
  return Guard(symbols, [&]() -> TlkResult {
    // Checked inside Guard, so that null arguments also leave a message in lastError.
    if (!expression || !node) return TLK_E_POINTER;
    tlksym::Object o = symbols->resolver->Resolve(expression);
    symbols->resolver->Fill(o, 0, node);
    return TLK_S_OK;
  });
}

TLK_API TlkResult TlkSymWalk(TlkSymbols* symbols, const char* expression, uint32_t maxDepth, TlkSymWalkFn fn,
                             void* context) {
  if (!symbols) return TLK_E_POINTER;
  return Guard(symbols, [&]() -> TlkResult {
    if (!expression || !fn) return TLK_E_POINTER;
    tlksym::Object root = symbols->resolver->Resolve(expression);
    // One node serves the whole walk and is refilled for each visit, so a callback must copy what
    // it wants to keep.
    TlkSymNode node;
    symbols->resolver->Walk(root, maxDepth, [&](const tlksym::Object& o, uint32_t depth) {
      symbols->resolver->Fill(o, depth, &node);
      // Callbacks return 0 to go on, which becomes true for Walk; another value becomes false. The
      // function's own result stays TLK_S_OK either way.
      return fn(context, &node) == 0;
    });
    return TLK_S_OK;
  });
}

TLK_API TlkResult TlkSymGetVariableCount(TlkSymbols* symbols, uint32_t* count) {
  if (!symbols || !count) return TLK_E_POINTER;
  *count = static_cast<uint32_t>(symbols->file->variables().size());
  return TLK_S_OK;
}

TLK_API TlkResult TlkSymGetVariable(TlkSymbols* symbols, uint32_t index, TlkSymNode* node) {
  if (!symbols) return TLK_E_POINTER;
  return Guard(symbols, [&]() -> TlkResult {
    if (!node) return TLK_E_POINTER;
    if (index >= symbols->file->variables().size()) {
      symbols->lastError = "variable index out of range";
      return TLK_E_INVALIDARG;
    }
    symbols->resolver->Fill(symbols->resolver->VariableAt(index), 0, node);
    return TLK_S_OK;
  });
}

namespace {

const tlksym::Type* EnumType(TlkSymbols* s, uint32_t typeId) {
  // Types are converted on first use, so the range of valid ids grows over time. Checking here
  // yields TLKSYM_E_TYPE; the at() behind type() would throw out_of_range, which Guard reports as
  // TLK_E_UNEXPECTED.
  if (typeId >= s->file->typeCount()) throw tlksym::Failure{TLKSYM_E_TYPE, "no such type"};
  const tlksym::Type& t = s->file->type(typeId);
  if (t.kind != tlksym::Kind::Enum) throw tlksym::Failure{TLKSYM_E_TYPE, t.name + " is not an enum"};
  // The pointer leads into the file's vector of types, so use it before another type is converted,
  // which may move the elements.
  return &t;
}

}  // namespace

TLK_API TlkResult TlkSymEnumName(TlkSymbols* symbols, uint32_t typeId, int64_t value, char* buffer, uint32_t size) {
  if (!symbols) return TLK_E_POINTER;
  return Guard(symbols, [&]() -> TlkResult {
    const tlksym::Type* t = EnumType(symbols, typeId);
    // When enumerators share a value, the first one in the list gives the name.
    for (const tlksym::Enumerator& e : t->enumerators)
      if (e.value == value) return CopyText(e.name, buffer, size);
    throw tlksym::Failure{TLKSYM_E_NOT_FOUND, t->name + " has no name for " + std::to_string(value)};
  });
}

TLK_API TlkResult TlkSymEnumValue(TlkSymbols* symbols, uint32_t typeId, const char* name, int64_t* value) {
  if (!symbols) return TLK_E_POINTER;
  return Guard(symbols, [&]() -> TlkResult {
    if (!name || !value) return TLK_E_POINTER;
    const tlksym::Type* t = EnumType(symbols, typeId);
    for (const tlksym::Enumerator& e : t->enumerators) {
      if (e.name == name) {
        *value = e.value;
        return TLK_S_OK;
      }
    }
    std::string detail = t->name + " has no enumerator " + name + "; it has";
    // Lists the valid names for the caller, for example "enum mode has no enumerator Of; it has
    // Off, On".
    for (size_t i = 0; i < t->enumerators.size(); ++i) detail += (i ? ", " : " ") + t->enumerators[i].name;
    throw tlksym::Failure{TLKSYM_E_NOT_FOUND, detail};
  });
}

TLK_API TlkResult TlkSymEnumGet(TlkSymbols* symbols, uint32_t typeId, uint32_t index, char* buffer, uint32_t size,
                                int64_t* value) {
  if (!symbols) return TLK_E_POINTER;
  return Guard(symbols, [&]() -> TlkResult {
    if (!value) return TLK_E_POINTER;
    const tlksym::Type* t = EnumType(symbols, typeId);
    if (index >= t->enumerators.size()) {
      symbols->lastError = t->name + " has " + std::to_string(t->enumerators.size()) + " enumerators";
      return TLK_E_INVALIDARG;
    }
    const tlksym::Enumerator& e = t->enumerators[index];
    *value = e.value;
    return CopyText(e.name, buffer, size);
  });
}
