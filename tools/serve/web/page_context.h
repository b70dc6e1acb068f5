// What the page's sessions share on one server: the firmware symbols of
// each board (from `--elf`, or tlk-sim's own firmware for a --sim board),
// the layout file and the folder CSV streams go to.
//
// Threads: set up before the server starts; then read from any thread (the
// symbols and the layout lock themselves).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "board_symbols.h"
#include "layout_store.h"

namespace tlk::serve {
class Board;
}

namespace tlk::serve::web {

class PageContext final {
public:
  PageContext(std::string csvDir, std::unique_ptr<LayoutStore> layout);

  // The symbols of `board` from the ELF file `path`: reads of pointers and
  // the address unit go through the board's line. Throws ToolError when the
  // file is no ELF file with debug information.
  void addSymbols(Board& board, const std::string& path);
  // Null when the board has no firmware file.
  BoardSymbols* symbols(int com) const;

  // Asks the board what it is (TlkGetInfo, on its worker, without waiting);
  // boardInfo() tells it once it answered: {"protocol":"v4","name","busWidth"},
  // null before or when it did not answer.
  void learnBoard(Board& board);
  Json boardInfo(int com) const;

  const std::string& csvDir() const { return m_csvDir; }
  LayoutStore& layout() { return *m_layout; }

private:
  const std::string m_csvDir;
  std::unique_ptr<LayoutStore> m_layout;
  std::map<int, std::unique_ptr<BoardSymbols>> m_symbols;
  // What the boards told; shared with the jobs on their workers, which may
  // run after this context is gone.
  struct Infos {
    std::mutex mutex;
    std::map<int, Json> byCom;  // guarded by mutex
  };
  std::shared_ptr<Infos> m_infos = std::make_shared<Infos>();
};

// Runs `job` on the board's worker and waits for its result (never from the
// worker itself).
TlkResult onLineAndWait(Board& board, const std::function<TlkResult(TlkHandle line)>& job);

}  // namespace tlk::serve::web
