#pragma once
// Reformats of stacks whose geometry is not regular. When the slices are
// not evenly spaced (missing slices, a table speed that changes) or their
// positions do not run along the slice normal (CT gantry tilt), the rows of
// the reformats are not simply the acquired slices: they are resampled onto
// a regular grid along the line the positions run along, at the smallest
// spacing present, so distances are true and a tilted stack is not sheared
// (model/ReformatAxis.h says where rows and slices meet). A row between two
// acquired slices at most twice the grid step apart is interpolated
// linearly between them; a wider gap is left black except for the rows
// nearest each acquired slice.
#include <stop_token>
#include <string>
#include <vector>

#include "import/StackPlan.h"
#include "model/ReformatAxis.h"
#include "platform/Outcome.h"

namespace import {

struct ReformatGrid {
  bool irregular = false, tilted = false;
  bool resampled() const { return irregular || tilted; }

  // Along the stack axis (mm): the plan's slices, ascending, and the grid.
  std::vector<double> positions;
  double top = 0, step = 0;
  int rows = 0;
  // How far along the axis an acquired column and row lie (mm per pixel).
  double shearPerColumn = 0, shearPerRow = 0;
  // Cosine between the axis and the slice normal (1 without tilt).
  double axisScale = 1;
  // Distances between the acquired columns and rows across the axis.
  double columnSpacing = 0, rowSpacing = 0;
  double smallestSpacing = 0, largestSpacing = 0, tiltDegrees = 0;

  model::ReformatAxis axis() const;
  // "irregular spacing 1–119 mm: reformats resampled, ...", "gantry tilt
  // 12°: reformats corrected"; empty for a regular stack.
  std::string note() const;
};

// The grid for a plan (not resampled for a regular stack, or one of fewer
// than two slices).
ReformatGrid planReformatGrid(const StackPlan& plan, const std::vector<SliceCandidate>& candidates);

// Writes the reformats ("c_", "s_") of folder afresh on the grid from its
// acquired slices ("a_", columns x rows samples each, already written).
// Samples are interpolated as signed values when signedSamples. A file
// that cannot be read or written gives a Disk outcome; a stop between
// bands of rows gives Cancelled.
platform::Outcome resampleReformats(const std::string& folder, const ReformatGrid& grid, int rows, int columns,
                                    bool signedSamples, std::stop_token stop);

}  // namespace import
