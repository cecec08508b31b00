#pragma once
// Linked paging between views: where a view's slice lies in the patient and
// which slice of another view's stack lies nearest to it. Plain logic: the
// views hand over their stacks' geometry and their current slices.
//
// Views of one frame of reference follow by patient position: the middle of
// the paged view's slice, measured along each other view's own normal (an
// axial CT paged through its sagittal reformat moves a sagittal MR to the
// same x). Views of different frames (a prior study) follow by distance once
// linked: the positions at the moment of linking are kept, and paging moves
// the others by the same millimetres along their own normals.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "viewer/PatientOrientation.h"

namespace model {
class Series;
}

namespace viewer {

// One stack as a view shows it.
struct StackPlane {
  std::string frameOfReference;  // empty: unknown, never matched
  PatientVector normal{0, 0, 1};  // unit; slices ascend along it
  std::vector<double> positions;  // per slice in index order: a point of the slice dotted with the normal, mm
  PatientVector centre;           // the patient point in the middle of the stack

  std::optional<double> positionOf(int slice) const;
  // The patient point in the middle of slice's picture.
  std::optional<PatientVector> pointOf(int slice) const;
  // The slice lying nearest to a position along the normal; none for an
  // empty stack.
  std::optional<int> nearestSlice(double position) const;
};

// The acquired stack's grid in the patient: its axes, voxel counts and
// spacings (mm), from the series' stored geometry.
struct AcquiredGrid {
  PatientVector row, column, normal;
  int nx = 0, ny = 0, nz = 0;
  double sx = 1, sy = 1, sz = 1;
};
AcquiredGrid acquiredGridOf(const model::Series& series);

// The stack a series shows in a direction (0 acquired, 1 "s_", 2 "c_"),
// from the series' stored geometry.
StackPlane stackPlaneOf(const model::Series& series, int direction);

class SliceLink {
 public:
  struct Move {
    int view = 0;
    int slice = 0;
    friend bool operator==(const Move&, const Move&) = default;
  };

  // A view's stack and the slice it shows (again after a new series or
  // direction); forgets its link point.
  void setView(int view, StackPlane plane, int slice);
  void removeView(int view);
  bool hasView(int view) const { return views_.count(view) != 0; }

  // The view now shows slice: the slices the other views move to (only
  // those that change).
  std::vector<Move> paged(int view, int slice);

  // Keeps every view's current position, so views of other frames follow
  // by distance from now on.
  void linkAtCurrentSlices();
  void unlink();
  bool linked() const { return linked_; }

 private:
  struct View {
    StackPlane plane;
    int slice = 0;
    std::optional<double> linkedAt;  // the position when linked
  };
  std::optional<int> follow(const View& from, const View& to) const;

  std::map<int, View> views_;
  bool linked_ = false;
};

}  // namespace viewer
