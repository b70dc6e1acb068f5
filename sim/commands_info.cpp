// Detection commands: the legacy board information (0xC0 full, 0xC8 brief)
// and the V4 configuration parameter query (0x20); the recorder query (0x25)
// that detection also uses is with the recorder commands. Handlers run
// under the Target's lock.
#include <algorithm>
#include <cstring>
#include <string>

#include "board.h"

namespace tlksim {
namespace {

// The 35-byte board information record: version, flags, bus width, two
// bytes passed through, command buffer size, recorder buffer size and time
// base (target byte order), 25 bytes of board name.
std::vector<uint8_t> BoardInformation(const Board& board) {
  const BoardConfig& c = board.config();
  std::vector<uint8_t> info(35, 0);
  info[0] = c.protocolVersion;
  info[1] = static_cast<uint8_t>(c.configFlags | (c.bigEndian ? kCfgBigEndian : 0));
  info[2] = c.busWidth;
  info[3] = c.infoByte3;
  info[4] = c.infoByte4;
  info[5] = c.commandBufferSize;
  board.Store(&info[6], c.recorderBufferSize, 2);
  board.Store(&info[8], c.recorderTimeBase, 2);
  std::memcpy(&info[10], c.boardName.data(), std::min<size_t>(c.boardName.size(), 25));
  return info;
}

Reply FullInformation(Board& board, const Request&) { return Reply::Fixed(BoardInformation(board)); }

Reply BriefInformation(Board& board, const Request&) {
  std::vector<uint8_t> info = BoardInformation(board);
  info.resize(6);
  return Reply::Fixed(std::move(info));
}

// 0x20 request: 0x00, name (1..126 characters), 0x00.
// Reply: name, 0x00, value (text with its 0x00, one byte, or a V4 integer).
Reply ConfigParameter(Board& board, const Request& request) {
  const std::vector<uint8_t>& p = request.payload;
  if (p.size() < 3 || p.back() != 0 || p.size() > 128) return Reply::Error(status::kInvalidSize);
  if (p[0] != 0) return Reply::Error(status::kInvalidOperation);
  std::string name(p.begin() + 1, p.end() - 1);
  if (name.find('\0') != std::string::npos) return Reply::Error(status::kInvalidSize);

  const BoardConfig& c = board.config();
  std::vector<uint8_t> out(name.begin(), name.end());
  out.push_back(0);
  auto text = [&](const std::string& value) {
    // The whole reply must fit one length byte.
    size_t room = 255 - out.size() - 1;
    out.insert(out.end(), value.begin(), value.begin() + std::min(value.size(), room));
    out.push_back(0);
  };
  if (name == "MTU") AppendUleb(out, c.mtu);
  else if (name == "F1") out.push_back(static_cast<uint8_t>((c.bigEndian ? 1 : 0) | (c.f1Extra & 0xFE)));
  else if (name == "VS") text(c.versionString);
  else if (name == "NM") text(c.boardName);
  else if (name == "DS") text(c.description);
  else if (name == "BD") text(c.buildDate);
  else if (name == "BA") AppendUleb(out, c.baseAddress);
  else if (name == "RC") out.push_back(c.recorderCount);
  else if (name == "SC") out.push_back(c.scopeCount);
  else if (name == "PC") out.push_back(c.pipeCount);
  else return Reply::Error(status::kNoInstance);
  return Reply::Variable(std::move(out));
}

}  // namespace

void AddInfoCommands(CommandTable& table) {
  table.Add(Generation::Legacy, 0xC0, FullInformation);
  table.Add(Generation::Legacy, 0xC8, BriefInformation);
  table.Add(Generation::V4, 0x20, ConfigParameter);
}

}  // namespace tlksim
