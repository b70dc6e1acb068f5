// The plot of a recorder capture: one panel per variable over a shared time
// axis (relative to the trigger), each trace in its own colour, a legend of
// all traces, grid lines, units on the axes and the trigger marked, drawn
// with PLplot's cairo drivers into a PNG or SVG file. Used from the tool's
// one thread (PLplot keeps global state).
#pragma once

#include <string>
#include <vector>

#include "replacing_file.h"

namespace tlk {

struct PlotTrace {
  std::string name;  // the variable as given on the command line
  std::string unit;  // the axis label of its values ("f32", "i16 counts")
  std::vector<double> values;
};

struct PlotData {
  std::string title;
  std::vector<double> t;  // seconds from the trigger, one per sample
  std::vector<PlotTrace> traces;
  // The trace of the trigger variable (-1: none is recorded) and the sample
  // of the trigger, marked on it.
  int triggerTrace = -1;
  size_t triggerIndex = 0;
};

// True for a file name ending in .png or .svg (any case).
bool isPlotFileName(const std::string& file);

// Draws `data` into a temporary beside `file` (.png or .svg) and returns it
// for the caller to commit() once the command's other outputs are done too;
// `file` keeps its old bytes until then. Throws ToolError when the file
// cannot be written or the drawing came out incomplete (a full disk).
ReplacingFile drawPlot(const std::string& file, const PlotData& data);

}  // namespace tlk
