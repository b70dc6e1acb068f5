// The fuzz harnesses: one entry per parser, each taking one input of any
// bytes. Built as libFuzzer targets (tests/fuzz/CMakeLists.txt, option
// TLK_BUILD_FUZZ) and replayed over the kept corpus by fuzz_replay_test.
// A harness returns 0; a broken invariant prints what broke and aborts, so
// the fuzzer keeps the input and the replay test fails.
//
// Threads: the harnesses run one input at a time. FuzzLog uses the
// process-wide log and leaves it switched off.
#ifndef TLK_TESTS_FUZZ_FUZZ_HARNESSES_H
#define TLK_TESTS_FUZZ_FUZZ_HARNESSES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define TLK_FUZZ_CHECK(condition)                                                           \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

// Marks harness plumbing (fake devices, input bookkeeping) that the fuzzer
// need not trace: coverage comes from the code under test, and untraced
// plumbing leaves it more executions per second.
#if defined(__clang__)
#define TLK_FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define TLK_FUZZ_UNTRACED
#endif

// Response frames read by CTlkRS232::ReceiveFrame from a fake line.
int FuzzFrame(const uint8_t* data, size_t size);
// The same parser fed the input directly, at most 1 KiB of response.
int FuzzFrameParse(const uint8_t* data, size_t size);
// Serial connect strings: parse, and build back what parsed.
int FuzzConnectString(const uint8_t* data, size_t size);
// V4 unsigned integers read from exact-size buffers.
int FuzzV4Int(const uint8_t* data, size_t size);
// The log: text filter, free text, records, reading with small buffers.
int FuzzLog(const uint8_t* data, size_t size);
// The virtual target's request handling, every board preset.
int FuzzSim(const uint8_t* data, size_t size);
// Variable expressions of the ELF component: parse, write back, parse again.
int FuzzExpression(const uint8_t* data, size_t size);
// Settings-store values: stored text and UTF-8, both ways.
int FuzzSettingsValues(const uint8_t* data, size_t size);
// Plug-in texts: class identifiers and plug-in connect strings.
int FuzzPluginStrings(const uint8_t* data, size_t size);
// The byte ring of a pipe against a plain queue.
int FuzzPipeRing(const uint8_t* data, size_t size);
// Every service against a target whose answers come from the input.
int FuzzServices(const uint8_t* data, size_t size);
// The readers of firmware images: Intel HEX, S-record, ELF, and the form.
int FuzzImages(const uint8_t* data, size_t size);
// The request reader of tlk serve: frames and their fields.
int FuzzServeRequests(const uint8_t* data, size_t size);

namespace tlk::fuzz {

// Takes the leading bytes of an input as parameters; past the end every
// value reads as 0.
class Input final {
 public:
  Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  TLK_FUZZ_UNTRACED uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  // Little-endian. (Each read is its own statement: the order in which the
  // operands of one expression are evaluated is up to the compiler.)
  uint16_t U16() {
    const uint16_t low = Byte();
    const uint16_t high = Byte();
    return static_cast<uint16_t>(low | high << 8);
  }
  uint32_t U32() {
    const uint32_t low = U16();
    const uint32_t high = U16();
    return low | high << 16;
  }
  // A length byte, cut to the bytes that are left behind it.
  size_t Length() {
    const size_t n = Byte();
    return n < Left() ? n : Left();
  }
  const uint8_t* Rest() const { return m_data + m_pos; }
  size_t Left() const { return m_size - m_pos; }
  void Skip(size_t n) { m_pos += n < Left() ? n : Left(); }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

}  // namespace tlk::fuzz

// The libFuzzer entry of a harness source built as a fuzz target.
#define TLK_FUZZ_TARGET(harness)                                                   \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {        \
    return harness(data, size);                                                    \
  }

#endif  // TLK_TESTS_FUZZ_FUZZ_HARNESSES_H
