// Replays the kept fuzz corpus (tests/fuzz/corpus/<harness>/, the minimized
// inputs and every input that once found a fault) through the harnesses, so
// that the normal suite, and its sanitizer build, guard what fuzzing found.
// A broken invariant aborts the test and names the check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_harnesses.h"

namespace {

namespace fs = std::filesystem;

struct Harness {
  const char* corpus;
  int (*run)(const uint8_t*, size_t);
};

const Harness kHarnesses[] = {
    {"frame", FuzzFrame}, {"connect_string", FuzzConnectString}, {"v4_int", FuzzV4Int},
    {"log", FuzzLog},     {"sim", FuzzSim},
    {"frame_parse", FuzzFrameParse},
    {"expression", FuzzExpression},
    {"settings_values", FuzzSettingsValues},
    {"plugin_strings", FuzzPluginStrings},
    {"pipe_ring", FuzzPipeRing},
    {"services", FuzzServices},
    {"images", FuzzImages},
    {"serve_requests", FuzzServeRequests},
};

class FuzzReplay : public ::testing::TestWithParam<Harness> {};

TEST_P(FuzzReplay, EveryCorpusInputPasses) {
  const fs::path dir = fs::path(TLK_FUZZ_CORPUS_DIR) / GetParam().corpus;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no corpus in " << dir;
  for (const fs::path& file : files) {
    std::ifstream stream(file, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    SCOPED_TRACE(file.filename().string());
    // A harness aborts on a broken invariant; this line names the input.
    std::fprintf(stderr, "replay %s/%s\n", GetParam().corpus, file.filename().c_str());
    EXPECT_EQ(0, GetParam().run(bytes.data(), bytes.size()));
  }
  // The empty input, which a merged corpus need not hold.
  EXPECT_EQ(0, GetParam().run(nullptr, 0));
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzReplay, ::testing::ValuesIn(kHarnesses),
                         [](const ::testing::TestParamInfo<Harness>& p) { return std::string(p.param.corpus); });

}  // namespace
