// The firmware symbols of one board (libtlksym on the board's ELF file):
// the tree of its variables as the page shows it, and the resolution of a
// "path" (the expression the tree hands out, or any other the library
// takes) into a PageVariable. A pointer on the way is read from the board
// through `LineAccess`, in the board's address units.
//
// Threads: any; one lock guards the library's object (which belongs to one
// thread at a time). The tree is built once and kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "../../json.h"
#include "page_variable.h"
#include "tlksym.h"

namespace tlk::serve::web {

// How the symbols reach the board: reads of pointers, and the bytes per
// address unit (asked once, on first use).
struct LineAccess {
  std::function<TlkResult(void* dest, uint64_t address, uint16_t size)> read;
  std::function<uint32_t()> unit;
};

class BoardSymbols final {
public:
  // Opens `path`; null with `why` when it is no ELF file with debug
  // information.
  static std::unique_ptr<BoardSymbols> open(const std::string& path, LineAccess line, std::string* why);
  ~BoardSymbols();
  BoardSymbols(const BoardSymbols&) = delete;
  BoardSymbols& operator=(const BoardSymbols&) = delete;

  // The ELF file's name without its folder.
  std::string file() const;
  // [NODE...]: the variables, their members and elements (arrays past 64
  // elements list the first 64, marked "truncated" with their "length").
  Json tree();
  // A scalar named by `path`, or nullopt with `why`.
  std::optional<PageVariable> resolve(const std::string& path, std::string* why);
  // The value of enumerator `name` of the enum type `typeId`.
  bool enumValue(uint32_t typeId, const std::string& name, int64_t* value, std::string* why);

private:
  BoardSymbols(std::string path, TlkSymbols* symbols, LineAccess line);
  // Under m_mutex: the unit asked of the board, once.
  void applyUnit();
  std::string lastError() const;

  const std::string m_path;
  LineAccess m_line;
  std::mutex m_mutex;
  TlkSymbols* m_symbols;  // guarded by m_mutex
  bool m_unitKnown = false;  // guarded by m_mutex
  Json m_tree;            // guarded by m_mutex; null until built
};

// The PageVariable of a resolved scalar node (kind base, enum, pointer or a
// bit field); nullopt for aggregates and types the page cannot show.
std::optional<PageVariable> variableOf(TlkSymbols* symbols, const TlkSymNode& node);

}  // namespace tlk::serve::web
