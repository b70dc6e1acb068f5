// See page_context.h.
#include "page_context.h"

#include <cstring>
#include <future>

#include "../../errors.h"
#include "../board.h"

namespace tlk::serve::web {

TlkResult onLineAndWait(Board& board, const std::function<TlkResult(TlkHandle line)>& job) {
  if (!board.enabled()) return TLK_E_SERVER_PORT_DISABLED;
  auto done = std::make_shared<std::promise<TlkResult>>();
  std::future<TlkResult> result = done->get_future();
  board.onLine([done, &job](TlkHandle line) { done->set_value(line == nullptr ? TLK_E_PORT_NOT_OPENED : job(line)); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return TLK_E_PORT_NOT_OPENED;  // the board stopped before the job ran
  }
}

PageContext::PageContext(std::string csvDir, std::unique_ptr<LayoutStore> layout)
    : m_csvDir(std::move(csvDir)), m_layout(layout ? std::move(layout) : std::make_unique<LayoutStore>()) {}

void PageContext::addSymbols(Board& board, const std::string& path) {
  LineAccess line;
  line.read = [&board](void* dest, uint64_t address, uint16_t size) {
    return onLineAndWait(board, [&](TlkHandle h) { return TlkReadVar(h, dest, address, size); });
  };
  line.unit = [&board]() -> uint32_t {
    TlkBoardInfo info{};
    if (TLK_FAILED(onLineAndWait(board, [&](TlkHandle h) { return TlkGetInfo(h, &info); }))) return 0;
    return info.protocolVersion >= 4 || info.busWidth == 0 ? 1 : info.busWidth;
  };
  std::string why;
  std::unique_ptr<BoardSymbols> symbols = BoardSymbols::open(path, std::move(line), &why);
  if (!symbols) throw ToolError("COM" + std::to_string(board.com()) + ": " + why);
  m_symbols[board.com()] = std::move(symbols);
}

void PageContext::learnBoard(Board& board) {
  if (!board.enabled()) return;
  board.onLine([infos = m_infos, com = board.com()](TlkHandle line) {
    TlkBoardInfo info{};
    if (line == nullptr || TLK_FAILED(TlkGetInfo(line, &info))) return;
    Json j;
    j["protocol"] = "v" + std::to_string(info.protocolVersion);
    j["name"] = std::string(info.boardName, strnlen(info.boardName, sizeof info.boardName));
    j["busWidth"] = info.busWidth;
    std::lock_guard<std::mutex> guard(infos->mutex);
    infos->byCom[com] = std::move(j);
  });
}

Json PageContext::boardInfo(int com) const {
  std::lock_guard<std::mutex> guard(m_infos->mutex);
  const auto it = m_infos->byCom.find(com);
  return it == m_infos->byCom.end() ? Json() : it->second;
}

BoardSymbols* PageContext::symbols(int com) const {
  const auto it = m_symbols.find(com);
  return it == m_symbols.end() ? nullptr : it->second.get();
}

}  // namespace tlk::serve::web
