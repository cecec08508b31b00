#pragma once
// Where the rows of the two reformats ("s_", "c_") lie along the stack,
// and which acquired slice each row meets: the import builds the reformats
// by it and the viewer links the views (crosshair, long press) by it.
//
// A regular stack: row j of a reformat is acquired slice N-1-j. A stack
// whose slices are not evenly spaced, or whose positions do not run along
// the slice normal (gantry tilt), is resampled onto a regular grid: row j
// lies at top - j · step along the stack axis (the line the positions run
// along), and the pixel at acquired column u, row v of slice i lies at
// position(i) + u · shearPerColumn + v · shearPerRow on it.
#include <vector>

namespace model {

class Series;

class ReformatAxis {
 public:
  // A regular stack of slices.
  static ReformatAxis regular(int slices);
  // A resampled one: positions of the acquired slices along the axis
  // (ascending, in mm).
  ReformatAxis(std::vector<double> positions, double top, double step, int rows, double shearPerColumn,
               double shearPerRow);
  // What the series' import recorded (regular when it recorded no grid, or
  // the records no longer give one position per slice).
  static ReformatAxis of(const Series& series);

  bool resampled() const { return resampled_; }
  int rows() const { return rows_; }
  int slices() const { return int(positions_.size()); }
  double top() const { return top_; }
  double step() const { return step_; }
  double shearPerColumn() const { return shearPerColumn_; }
  double shearPerRow() const { return shearPerRow_; }
  const std::vector<double>& positions() const { return positions_; }

  // Position along the axis of reformat row j.
  double positionOfRow(int row) const { return top_ - double(row) * step_; }
  // The reformat row that shows acquired slice i at acquired pixel (column,
  // row), clamped to the reformat; and the acquired slice nearest to a
  // reformat row there.
  int rowOfSlice(int slice, int column, int row) const;
  int sliceOfRow(int reformatRow, int column, int row) const;

 private:
  ReformatAxis() = default;
  double shear(int column, int row) const { return double(column) * shearPerColumn_ + double(row) * shearPerRow_; }

  bool resampled_ = false;
  std::vector<double> positions_;
  double top_ = 0, step_ = 1;
  int rows_ = 0;
  double shearPerColumn_ = 0, shearPerRow_ = 0;
};

}  // namespace model
