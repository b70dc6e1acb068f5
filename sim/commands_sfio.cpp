// SFIO: frames with toggle 0 (0x13) and 1 (0x14), and the polls for the
// response to the last frame (0xCB after 0x13, 0xCA after 0x14). Legacy
// commands, served by V4 boards too. Handlers run under the Target's lock.
//
// The board's SFIO system echoes each frame (at most 253 bytes of it) as
// its response, with status 0x40 and a length byte. Frames that begin with
// 0xB0 are answered "busy" (0x87) until byte 1 (default 1) polls have been
// answered busy; frames that begin with 0xE0 fail with 0x8A. A frame with
// the toggle and the bytes of the last one is a repetition: it gets the
// answer to the last frame again (the busy polls left are not spent). A
// poll with the other toggle, or before any frame, is answered 0x8B: the
// board expects the frame again.
#include <algorithm>

#include "streams.h"

namespace tlksim {
namespace {

constexpr size_t kResponseLimit = 253;

Reply Answer(const SfioEngine& e) {
  if (e.busyLeft > 0) return Reply::Error(status::kBusy);
  if (e.failed) return Reply::Error(status::kSfioError);
  return Reply::Variable(e.response);
}

Reply Frame(Board& board, const Request& r, uint8_t toggle) {
  const std::vector<uint8_t>& p = r.payload;
  if (p.empty()) return Reply::Error(status::kInvalidSize);
  SfioEngine& e = board.Streams().sfio;
  bool repetition = e.haveFrame && e.toggle == toggle && e.frame == p;
  if (!repetition) {
    e.haveFrame = true;
    e.toggle = toggle;
    e.frame = p;
    e.failed = p[0] == sfiocode::kError;
    e.response.assign(p.begin(), p.begin() + static_cast<long>(std::min(p.size(), kResponseLimit)));
    e.busyLeft = p[0] == sfiocode::kBusy ? (p.size() > 1 ? p[1] : 1) : 0;
    if (const Faults* f = board.BoardFaults()) e.busyLeft += std::max(f->busyPolls, 0);
  }
  return Answer(e);
}

Reply Poll(Board& board, const Request& r, uint8_t toggle) {
  if (!r.payload.empty()) return Reply::Error(status::kInvalidSize);
  SfioEngine& e = board.Streams().sfio;
  if (!e.haveFrame || e.toggle != toggle) return Reply::Error(status::kSfioSequence);
  if (e.busyLeft > 0) {
    --e.busyLeft;
    return Reply::Error(status::kBusy);
  }
  return Answer(e);
}

}  // namespace

void AddSfioCommands(CommandTable& t) {
  using G = Generation;
  t.AddForEveryBoard(G::Legacy, 0x13, [](Board& b, const Request& r) { return Frame(b, r, 0); });
  t.AddForEveryBoard(G::Legacy, 0x14, [](Board& b, const Request& r) { return Frame(b, r, 1); });
  t.AddForEveryBoard(G::Legacy, 0xCB, [](Board& b, const Request& r) { return Poll(b, r, 0); });
  t.AddForEveryBoard(G::Legacy, 0xCA, [](Board& b, const Request& r) { return Poll(b, r, 1); });
}

}  // namespace tlksim
