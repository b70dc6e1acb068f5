// Times exchanges with a board: opens a connect string, detects the board,
// then reads 4 bytes at an address COUNT times (one request and its answer
// each) and prints the median and the mean round trip in microseconds.
// Built for Linux and for Windows from the same source (the public API
// only), so that both drivers can be timed against the same board.
//
// usage: round_trip CONNECT_STRING ADDRESS [COUNT]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tlkcom.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: round_trip CONNECT_STRING ADDRESS [COUNT]\n");
    return 2;
  }
  const std::string narrow = argv[1];
  const std::wstring connectString(narrow.begin(), narrow.end());
  const uint64_t address = std::strtoull(argv[2], nullptr, 0);
  const int count = argc > 3 ? std::atoi(argv[3]) : 200;
  if (count < 1) return 2;
  TlkHandle h = nullptr;
  TlkResult r = TlkOpenComEx(&h, connectString.c_str());
  TlkBoardInfo info{};
  if (r == TLK_S_OK) r = TlkDetect(h, &info);
  if (r != TLK_S_OK) {
    char text[256] = {};
    TlkGetErrorMessage(static_cast<uint32_t>(r), text, sizeof text);
    std::fprintf(stderr, "round_trip: %s: 0x%08x %s", narrow.c_str(), static_cast<unsigned>(r), text);
    if (h != nullptr) TlkCloseCom(h);
    return 1;
  }
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  uint8_t value[4];
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    r = TlkReadDataMem(h, value, address, sizeof value);
    const auto end = std::chrono::steady_clock::now();
    if (r != TLK_S_OK) {
      std::fprintf(stderr, "round_trip: read %d failed: 0x%08x\n", i, static_cast<unsigned>(r));
      TlkCloseCom(h);
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  TlkCloseCom(h);
  double sum = 0;
  for (double v : us) sum += v;
  std::sort(us.begin(), us.end());
  std::printf("%d exchanges: median %.1f us, mean %.1f us\n", count, us[us.size() / 2], sum / count);
  return 0;
}
