// Recorder plots as a person sees them: `tlk record --plot` against tlk-sim
// with 1, 2 and 8 variables, in PNG and SVG. Nothing drawn may reach the
// outer rows and columns of the picture (where a label cut off by the edge
// would show), and every text of an SVG lies inside its canvas.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tools_runner.h"

namespace tlktools {
namespace {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4
  bool Ink(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return p[3] > 0 && (p[0] < 235 || p[1] < 235 || p[2] < 235);
  }
};

Image ReadPng(const std::string& path) {
  Image img;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return img;
  png.format = PNG_FORMAT_RGBA;
  img.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return img;
  }
  img.width = static_cast<int>(png.width);
  img.height = static_cast<int>(png.height);
  return img;
}

std::string ReadFile(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

std::vector<std::string> Variables(int n) {
  const std::vector<std::string> all{"counter", "ramp", "sine", "cosine", "square", "amplitude", "frequency", "offset"};
  return std::vector<std::string>(all.begin(), all.begin() + n);
}

class PlotTest : public ToolTest {
 protected:
  std::string Record(int variables, const char* extension) {
    const std::string file = path("plot" + std::to_string(variables) + extension);
    std::vector<std::string> args{"record"};
    for (const std::string& v : Variables(variables)) args.push_back(v);
    for (const char* a : {"--sim", "--board", "v4", "--samples", "120", "--pretrigger", "30", "--divisor", "80",
                          "--trigger", "sine>0", "--plot"})
      args.push_back(a);
    args.push_back(file);
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return file;
  }
};

TEST_F(PlotTest, NothingDrawnReachesTheEdgeOfAPng) {
  constexpr int kBorder = 6;  // pixels
  for (int n : {1, 2, 8}) {
    SCOPED_TRACE(std::to_string(n) + " panels");
    const Image img = ReadPng(Record(n, ".png"));
    ASSERT_GT(img.width, 2 * kBorder);
    int edgeInk = 0;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x)
        if ((x < kBorder || y < kBorder || x >= img.width - kBorder || y >= img.height - kBorder) && img.Ink(x, y))
          ++edgeInk;
    EXPECT_EQ(edgeInk, 0) << "drawn pixels within " << kBorder << " px of the edge";
    // The picture holds more than its frame: every panel drew something.
    int ink = 0;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) ink += img.Ink(x, y) ? 1 : 0;
    EXPECT_GT(ink, 2000 * n);
  }
}

TEST_F(PlotTest, EveryTextOfAnSvgLiesOnTheCanvas) {
  for (int n : {1, 2, 8}) {
    SCOPED_TRACE(std::to_string(n) + " panels");
    const std::string svg = ReadFile(Record(n, ".svg"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, std::regex(R"re(viewBox="0 0 ([0-9.]+) ([0-9.]+)")re"))) << svg.substr(0, 300);
    const double width = std::stod(m[1]), height = std::stod(m[2]);
    // The cairo driver draws text as glyphs placed by x and y; a glyph whose
    // origin lies within its own size of an edge is cut off.
    const std::regex glyph(R"re(<use xlink:href="#glyph[^"]*" x="(-?[0-9.]+)" y="(-?[0-9.]+)")re");
    int glyphs = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), glyph); it != std::sregex_iterator(); ++it) {
      ++glyphs;
      const double x = std::stod((*it)[1]), y = std::stod((*it)[2]);
      EXPECT_GE(x, 4.0);
      EXPECT_LE(x, width - 8.0);
      EXPECT_GE(y, 12.0);
      EXPECT_LE(y, height - 4.0);
    }
    EXPECT_GT(glyphs, 20) << "no text found";
  }
}

}  // namespace
}  // namespace tlktools
