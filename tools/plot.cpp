// Recorder plots with PLplot (cairo drivers: pngcairo, svgcairo).
#include "plot.h"

#include <plplot.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "errors.h"

namespace tlk {
namespace {

// Colour map 0 as drawn here: 0 the page, 1 axes and text, 2 the grid, 3
// the trigger mark, 4... the traces.
struct Rgb {
  int r, g, b;
};
constexpr Rgb kPage{255, 255, 255};
constexpr Rgb kInk{0, 0, 0};
constexpr Rgb kGrid{210, 210, 210};
constexpr Rgb kTrigger{214, 39, 40};
constexpr Rgb kTraces[] = {{31, 119, 180}, {44, 160, 44}, {255, 127, 14}, {148, 103, 189},
                           {140, 86, 75},  {227, 119, 194}, {127, 127, 127}, {23, 190, 207}};
constexpr int kTraceColours = sizeof kTraces / sizeof kTraces[0];
constexpr int kFirstTrace = 4;

bool endsWith(const std::string& s, const char* suffix) {
  // The name must be longer than the suffix, so a bare ".png" does not count as a plot file.
  const size_t n = std::char_traits<char>::length(suffix);
  return s.size() > n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// Finds the finite minimum and maximum and widens them so that the trace does not touch the frame.
// Values 0 to 10 give -0.8 to 10.8.
void rangeOf(const std::vector<double>& v, double* lo, double* hi) {
  *lo = INFINITY;
  *hi = -INFINITY;
  for (double x : v) {
    // NaN and infinity are left out, since either would make the axis range unusable.
    if (!std::isfinite(x)) continue;
    *lo = std::min(*lo, x);
    *hi = std::max(*hi, x);
  }
  if (!std::isfinite(*lo)) *lo = *hi = 0;
  // A constant trace has no height of its own, so it gets a tenth of its magnitude, at least 1, on
  // both sides: all 5 gives 4 to 6. With no finite value the range is -1 to 1.
  const double pad = *hi > *lo ? (*hi - *lo) * 0.08 : std::max(std::fabs(*lo) * 0.1, 1.0);
  *lo -= pad;
  *hi += pad;
}

// True when `path` ends as a whole PNG (its IEND chunk) or SVG file does.
bool endsComplete(const std::string& path, bool svg) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char tail[64] = {};
  size_t n = 0;
  if (std::fseek(f, -static_cast<long>(sizeof tail), SEEK_END) == 0 || std::fseek(f, 0, SEEK_SET) == 0)
    n = std::fread(tail, 1, sizeof tail, f);
  std::fclose(f);
  std::string end(tail, n);
  if (!svg) {
    static const char kIend[] = "IEND\xae\x42\x60\x82";
    return end.size() >= 8 && end.compare(end.size() - 8, 8, kIend, 8) == 0;
  }
  while (!end.empty() && std::isspace(static_cast<unsigned char>(end.back()))) end.pop_back();
  return end.size() >= 6 && end.compare(end.size() - 6, 6, "</svg>") == 0;
}

// A round step for about `ticks` intervals across [lo, hi]: 1, 2 or 5
// times a power of ten.
double niceStep(double lo, double hi, int ticks) {
  const double raw = (hi - lo) / ticks;
  if (!(raw > 0) || !std::isfinite(raw)) return 1.0;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (raw <= m * power) return m * power;
  return 10.0 * power;
}

// Tick labels of the y axes with as many decimals as the panel's step
// needs, never in the exponent form (whose "(x10^n)" runs into the panel
// above). `data` points at the step.
void yLabel(PLINT axis, PLFLT value, char* text, PLINT length, PLPointer data) {
  const double step = *static_cast<const double*>(data);
  int decimals = 0;
  if (axis == PL_Y_AXIS && step > 0 && step < 1) decimals = std::min(12, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
  if (std::fabs(value) < step * 1e-6) value = 0;  // no "-0.0"
  if (std::fabs(value) >= 1e7 || (std::fabs(value) > 0 && std::fabs(value) < 1e-6))
    std::snprintf(text, static_cast<size_t>(length), "%.3g", value);
  else
    std::snprintf(text, static_cast<size_t>(length), "%.*f", decimals, value);
}

}  // namespace

bool isPlotFileName(const std::string& file) { return endsWith(file, ".png") || endsWith(file, ".svg"); }

ReplacingFile drawPlot(const std::string& file, const PlotData& data) {
  if (data.traces.empty() || data.t.empty()) throw ToolError("nothing to plot");
  // PLplot opens the file by its name and ends the process when it cannot:
  // the temporary exists and is writable before PLplot sees its name.
  ReplacingFile out(file);
  ::close(out.releaseDescriptor());

  const int panels = static_cast<int>(data.traces.size());
  const bool svg = endsWith(file, ".svg");
  plsdev(svg ? "svgcairo" : "pngcairo");
  plsfnam(out.path().c_str());
  const int pageHeight = std::min(260 + 220 * panels, 2400);
  plspage(0, 0, 1100, pageHeight, 0, 0);
  plscol0(0, kPage.r, kPage.g, kPage.b);
  plinit();
  // Text, ticks and symbols keep their size in pixels whatever the page's
  // height: PLplot scales its defaults with the page, and a tall page of
  // eight panels would get text too large for its margins.
  PLFLT dpiX = 0, dpiY = 0;
  PLINT pageW = 0, pageH = 0, offX = 0, offY = 0;
  plgpage(&dpiX, &dpiY, &pageW, &pageH, &offX, &offY);
  const double pxPerMm = (dpiX > 0 ? dpiX : 90.0) / 25.4;
  const auto mm = [pxPerMm](double px) { return px / pxPerMm; };
  plschr(mm(20), 1.0);
  plsmaj(mm(7), 1.0);
  plsmin(mm(3.5), 1.0);
  plscol0(1, kInk.r, kInk.g, kInk.b);
  plscol0(2, kGrid.r, kGrid.g, kGrid.b);
  plscol0(3, kTrigger.r, kTrigger.g, kTrigger.b);
  for (int i = 0; i < kTraceColours; ++i) plscol0(kFirstTrace + i, kTraces[i].r, kTraces[i].g, kTraces[i].b);

  // Milliseconds unless the capture spans more than two seconds.
  const double span = data.t.back() - data.t.front();
  const bool seconds = span > 2.0;
  const double scale = seconds ? 1.0 : 1000.0;
  std::vector<double> x(data.t.size());
  for (size_t i = 0; i < x.size(); ++i) x[i] = data.t[i] * scale;
  const double x0 = x.front(), x1 = x.back() > x.front() ? x.back() : x.front() + 1;
  const char* xLabel = seconds ? "time from the trigger (s)" : "time from the trigger (ms)";

  pladv(0);
  // Margins of the page and at least so many pixels: the title and the
  // trigger label above the panels, the tick labels and the axis label
  // below them, the tick labels of the panel below in each gap.
  // In pixels: the title and the trigger label above the panels, the tick
  // labels and the axis label below them, half a line of tick labels of
  // the panel below in each gap; the unit label and the tick labels left
  // of the panels.
  const double top = 1.0 - 76.0 / pageHeight, bottom = 84.0 / pageHeight, gap = 34.0 / pageHeight;
  const double left = 150.0 / 1100, right = 0.75;
  const double height = (top - bottom - gap * (panels - 1)) / panels;
  double yStep = 1.0;
  plslabelfunc(yLabel, &yStep);
  for (int p = 0; p < panels; ++p) {
    const PlotTrace& trace = data.traces[p];
    const double yTop = top - p * (height + gap);
    plvpor(left, right, yTop - height, yTop);
    double lo, hi;
    rangeOf(trace.values, &lo, &hi);
    // Fewer ticks on low panels, so that their labels never touch.
    const double panelPx = height * pageHeight;
    yStep = niceStep(lo, hi, panelPx < 120 ? 2 : (panelPx < 180 ? 3 : (panelPx < 300 ? 4 : 6)));
    plwind(x0, x1, lo, hi);
    plcol0(2);
    plwidth(0.6);
    plbox("g", 0, 0, "g", yStep, 0);
    plcol0(1);
    plwidth(1.0);
    plschr(0, 0.75);
    plbox(p == panels - 1 ? "bcnst" : "bcst", 0, 0, "bcnostv", yStep, 0);
    plmtex("l", 6.2, 0.5, 0.5, trace.unit.c_str());
    if (p == panels - 1) plmtex("b", 3.0, 0.5, 0.5, xLabel);
    if (p == 0) {
      plschr(0, 0.9);
      plmtex("t", 2.2, 0.0, 0.0, data.title.c_str());
      plschr(0, 0.75);
    }
    // The trigger: a dashed line at t = 0 through every panel, named once
    // above the first, where no trace runs.
    if (x0 <= 0 && 0 <= x1) {
      const double tx[2] = {0, 0}, ty[2] = {lo, hi};
      plcol0(3);
      pllsty(2);
      plwidth(1.2);
      plline(2, tx, ty);
      pllsty(1);
      if (p == 0) plmtex("t", 0.6, (0 - x0) / (x1 - x0), 0.5, "trigger");
    }
    plcol0(kFirstTrace + p % kTraceColours);
    plwidth(1.6);
    plline(static_cast<PLINT>(x.size()), x.data(), trace.values.data());
    plwidth(1.0);
    // The trigger point on the trace that triggered.
    if (p == data.triggerTrace && data.triggerIndex < x.size()) {
      PLFLT px = x[data.triggerIndex], py = trace.values[data.triggerIndex];
      plcol0(3);
      plssym(mm(5), 1.0);
      plpoin(1, &px, &py, 4);
    }
  }

  // One legend of every trace, right of the panels.
  std::vector<PLINT> opts(panels, PL_LEGEND_LINE), colours(panels), styles(panels, 1), inkColours(panels, 1);
  std::vector<PLFLT> widths(panels, 1.6);
  std::vector<const char*> names(panels);
  for (int p = 0; p < panels; ++p) {
    colours[p] = kFirstTrace + p % kTraceColours;
    names[p] = data.traces[p].name.c_str();
  }
  plslabelfunc(nullptr, nullptr);
  plvpor(right + 0.02, 0.995, bottom, top);
  plwind(0, 1, 0, 1);
  PLFLT legendWidth = 0, legendHeight = 0;
  plschr(0, 0.7);
  pllegend(&legendWidth, &legendHeight, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX,
           PL_POSITION_LEFT | PL_POSITION_TOP | PL_POSITION_INSIDE, 0.0, 0.0, 0.06, 0, 1, 1, 0, 0, panels,
           opts.data(), 0.8, 0.6, 2.0, 0.0, inkColours.data(), names.data(), nullptr, nullptr, nullptr, nullptr,
           colours.data(), styles.data(), widths.data(), nullptr, nullptr, nullptr, nullptr);
  plend();
  // PLplot does not report failed writes: a drawing cut short lacks its end.
  if (!out.inPlace() && !endsComplete(out.path(), svg)) throw ToolError("cannot write " + file + ": the drawing is incomplete (is the disk full?)");
  return out;
}

}  // namespace tlk
