// Fuzz harness: the request reader of tlk serve. The first input byte
// picks how the rest arrives (in chunks of 1 to 64 bytes, as TCP may cut
// it); the rest is a connection's bytes, with the preamble put in front
// when bit 7 of that byte is set. Every frame is read as a request and
// answered as the server would. Checked: no frame or reply over the size
// limit, a fault stays a fault, a refused request carries one of the
// server's refusal codes, an exchange never asks for more than the
// response limit, and a request built back from its fields reads the same.
//
// Threads: one input at a time.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_harnesses.h"
#include "requests.h"

namespace {

using namespace tlk::serve;

TLK_FUZZ_UNTRACED std::vector<uint8_t> Header(uint8_t kind, uint32_t sequence, size_t length) {
  std::vector<uint8_t> out;
  putU16(out, static_cast<uint32_t>(length));
  out.push_back(kind);
  out.push_back(0);
  putU32(out, sequence);
  return out;
}

}  // namespace

int FuzzServeRequests(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = (data[0] & 63) + 1u;
  std::vector<uint8_t> stream;
  if ((data[0] & 0x80) != 0) stream.assign(kPreamble, kPreamble + sizeof kPreamble);
  stream.insert(stream.end(), data + 1, data + size);

  FrameReader reader;
  bool faulted = false;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    reader.append(stream.data() + at, std::min(chunk, stream.size() - at));
    for (;;) {
      Frame frame;
      std::string why;
      const FrameReader::Step step = reader.next(&frame, &why);
      if (faulted) TLK_FUZZ_CHECK(step == FrameReader::Step::Fault);
      if (step == FrameReader::Step::NeedMore) break;
      if (step == FrameReader::Step::Fault) {
        TLK_FUZZ_CHECK(!why.empty());
        faulted = true;
        break;
      }
      TLK_FUZZ_CHECK(frame.body.size() <= kMaxBody);
      const Request request = parseRequest(frame);
      const std::vector<uint8_t> reply = replyFrame(frame.kind, frame.sequence, request.refusal,
                                                    std::vector<uint8_t>(request.why.begin(), request.why.end()));
      TLK_FUZZ_CHECK(reply.size() <= kHeaderSize + kMaxBody);
      if (request.refusal < 0) {
        TLK_FUZZ_CHECK(request.refusal == TLK_E_SERVER_BAD_OPERATION ||
                       request.refusal == TLK_E_SERVER_BAD_PARAMETERS);
        TLK_FUZZ_CHECK(!request.why.empty());
        continue;
      }
      // Built back from its fields, a good request reads the same.
      std::vector<uint8_t> body;
      switch (request.kind) {
        case kHello:
          TLK_FUZZ_CHECK(!request.token.empty() && request.token.size() <= kMaxToken);
          body.assign(request.token.begin(), request.token.end());
          break;
        case kOpen:
          putU16(body, request.com);
          putU32(body, request.speed);
          body.push_back(request.exclusive ? 1 : 0);
          break;
        case kExchange:
          TLK_FUZZ_CHECK(request.responseSize <= kMaxResponse);
          body = frame.body;  // the response size may have been cut to the limit
          break;
        case kLock:
          putU32(body, static_cast<uint32_t>(request.feature));
          body.push_back(request.lock ? 1 : 0);
          break;
        case kStatus:
          break;
        default:
          TLK_FUZZ_CHECK(false);
      }
      FrameReader again;
      std::vector<uint8_t> bytes(kPreamble, kPreamble + sizeof kPreamble);
      const std::vector<uint8_t> header = Header(request.kind, frame.sequence, body.size());
      bytes.insert(bytes.end(), header.begin(), header.end());
      bytes.insert(bytes.end(), body.begin(), body.end());
      again.append(bytes.data(), bytes.size());
      Frame rebuilt;
      std::string why2;
      TLK_FUZZ_CHECK(again.next(&rebuilt, &why2) == FrameReader::Step::Frame);
      const Request reread = parseRequest(rebuilt);
      TLK_FUZZ_CHECK(reread.refusal == TLK_S_OK && reread.kind == request.kind && reread.token == request.token &&
                     reread.com == request.com && reread.speed == request.speed &&
                     reread.exclusive == request.exclusive && reread.framing == request.framing &&
                     reread.command == request.command && reread.feature == request.feature &&
                     reread.responseSize == request.responseSize && reread.data == request.data &&
                     reread.lock == request.lock);
    }
    if (faulted) break;
  }
  return 0;
}

#ifdef TLK_FUZZER
TLK_FUZZ_TARGET(FuzzServeRequests)
#endif
