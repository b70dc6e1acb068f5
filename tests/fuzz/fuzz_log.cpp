// Fuzz harness: the communication log through its C API. The leading bytes
// set the capacity (small ones, so that the ring wraps and overflows), the
// verbosity, the service mask, the stat filter and a text filter; the rest
// is a list of operations: free text through "%s" (8-bit and wide), hex
// dumps, records opened and ended with text or a result code, filter
// changes and line reads into buffers of 0 to 15 characters. Every text
// lives in a heap buffer of exactly its length plus the terminator. Reads
// must keep to the documented results and never write past `size`; at the
// end the log drains within a bounded number of reads. One bit of the setup
// converts wide text in the C.UTF-8 locale.
//
// Threads: uses the process-wide log; one input at a time. Leaves the log
// switched off, with the platform clock and the character locale it found.
#include <clocale>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_harnesses.h"
#include "log/tlk_log.h"
#include "tlkcom.h"

namespace {

// Time stamps from a counter that moves by a fixed step, so that an input
// logs the same text on every run.
class SteppingClock final : public tlk::platform::Clock {
 public:
  uint32_t TickCountMs() override { return static_cast<uint32_t>(m_ticks / 1000); }
  uint64_t HighResCounter() override { return m_ticks += 1234567; }
  uint64_t HighResFrequency() override { return 1000000000; }
  tlk::platform::LocalTime Now() override { return {12, 34, 56, 789}; }
  void SleepMs(uint32_t) override {}
  void Reset() { m_ticks = 1; }

 private:
  uint64_t m_ticks = 1;
};

// A text of the input: a length byte, then that many bytes (NULs inside
// end the C string early, as they would for a caller).
std::unique_ptr<char[]> TakeText(tlk::fuzz::Input& in) {
  const size_t length = in.Length();
  std::unique_ptr<char[]> text(new char[length + 1]);
  if (length > 0) std::memcpy(text.get(), in.Rest(), length);
  text[length] = '\0';
  in.Skip(length);
  return text;
}

void ReadOnce(uint32_t size) {
  std::unique_ptr<char[]> buffer(new char[size > 0 ? size : 1]);
  uint32_t count = 0xDEAD;
  const TlkResult hr = TlkReadLogLine(size > 0 ? buffer.get() : nullptr, size, &count);
  if (size == 0) {
    TLK_FUZZ_CHECK(hr == TLK_E_INVALIDARG && count == 0);
    return;
  }
  TLK_FUZZ_CHECK(hr == TLK_S_OK || hr == TLK_E_LOG_EMPTY || hr == TLK_E_BUFFER_TOO_SMALL);
  TLK_FUZZ_CHECK(buffer[0] == '\0' || hr == TLK_S_OK);
  if (hr == TLK_S_OK) {
    TLK_FUZZ_CHECK(count >= 1 && count < size && std::strlen(buffer.get()) == count);
  } else {
    TLK_FUZZ_CHECK(count == 0);
  }
}

}  // namespace

int FuzzLog(const uint8_t* data, size_t size) {
  tlk::fuzz::Input in(data, size);
  static SteppingClock clock;
  clock.Reset();
  CTlkLog::Instance().SetClock(&clock);

  const uint16_t setup = in.U16();
  const uint32_t capacity = setup % 1024;
  // Wide text converts through the locale's own converter outside "C".
  const std::string previousLocale = std::setlocale(LC_CTYPE, nullptr);
  if ((setup & 0x8000) != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
  TlkEnableLogging(capacity);
  TlkSetLogVerbosity(static_cast<int8_t>(in.Byte()));
  TlkSetLogServices(0xFFFF, in.U16());
  TlkSetLogStatFilter(0xFFFF, in.U16());
  TlkSetLogTextFilter(TakeText(in).get());

  while (in.Left() > 0) {
    const uint8_t op = in.Byte();
    const int level = static_cast<int8_t>(in.Byte()) % 7;
    switch (op % 8) {
      case 0:
        TlkLogText(level, "%s", TakeText(in).get());
        break;
      case 1: {
        const std::unique_ptr<char[]> narrow = TakeText(in);
        // High bytes stand for characters that do not convert (surrogates,
        // values beyond Unicode) and for long UTF-8 sequences.
        static const uint32_t kFar[] = {0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF, 0x10FFFF, 0xFFFE, 0x800, 0x1F600};
        std::wstring wide;
        for (const char* p = narrow.get(); *p != '\0'; ++p) {
          const unsigned char c = static_cast<unsigned char>(*p);
          wide += static_cast<wchar_t>(c < 0xF0 ? c : kFar[c % 8]);
        }
        TlkLogTextW(level, L"%ls", wide.c_str());
        break;
      }
      case 2: {
        const std::unique_ptr<char[]> label = TakeText(in);
        const size_t n = in.Length();
        CTlkLog::Instance().LogDump(level, label.get(), in.Rest(), n);
        in.Skip(n);
        break;
      }
      case 3: {
        const uint32_t service = in.Byte() % 3 == 0 ? TLK_LOGSVC_PACKET : 1u << (in.Byte() % 16);
        TlkLogBeginRecord(service, level, (op & 0x80) != 0 ? nullptr : TakeText(in).get());
        break;
      }
      case 4: {
        const uint32_t stat = in.Byte() & 0x03;
        TlkLogEndRecordText((op & 0x80) != 0 ? nullptr : TakeText(in).get(), stat);
        break;
      }
      case 5:
        TlkLogEndRecordResult(nullptr, static_cast<TlkResult>(in.U32()));
        break;
      case 6:
        TlkSetLogTextFilter((op & 0x80) != 0 ? nullptr : TakeText(in).get());
        break;
      case 7:
        ReadOnce(in.Byte() % 16);
        break;
    }
  }

  // Everything readable comes out within capacity reads, plus one for the
  // overflow line.
  uint32_t reads = 0;
  for (;;) {
    char line[4];
    uint32_t count = 0;
    const TlkResult hr = TlkReadLogLine(line, sizeof line, &count);
    if (hr != TLK_S_OK) {
      TLK_FUZZ_CHECK(hr == TLK_E_LOG_EMPTY);
      break;
    }
    TLK_FUZZ_CHECK(++reads <= capacity + 1);
  }
  TlkEnableLogging(0);
  CTlkLog::Instance().SetClock(nullptr);
  std::setlocale(LC_CTYPE, previousLocale.c_str());
  return 0;
}

#ifdef TLK_FUZZER
TLK_FUZZ_TARGET(FuzzLog)
#endif
