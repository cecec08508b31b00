#pragma once
// Reference lines: where the slice another view shows cuts the plane of the
// slice this view shows, as a segment of this view's picture. Plain
// geometry in the patient's coordinates (DICOM's: +x left, +y posterior,
// +z head), so any acquisition plane and any reformat meet any other. Only
// slices of one frame of reference meet: positions of different frames (a
// prior study) are unrelated, whatever a "Link" by offset says about paging.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "viewer/PatientOrientation.h"

namespace model {
class Series;
}

namespace viewer {

// A slice as its view shows it: the rectangle the picture covers.
struct ShownSlice {
  std::string frameOfReference;  // empty: unknown, never meets another
  PatientVector origin;          // the picture's top-left corner (outer edge of its first pixel)
  PatientVector right{1, 0, 0};  // unit: screen right in the patient
  PatientVector down{0, 1, 0};   // unit: screen down in the patient
  double width = 0, height = 0;  // mm across and down
};

// Every slice of one stack as shown: the rectangles differ only in their
// position along the stack's normal.
struct ShownStack {
  ShownSlice first;                // the rectangle of slice 0
  PatientVector normal{0, 0, 1};   // unit; positions ascend along it
  std::vector<double> positions;   // per slice, along the normal, mm
  // Slice `index` (clamped to the stack); the first one for an empty stack.
  ShownSlice slice(int index) const;
};

// The stack a view shows of a series in a direction (0 acquired, 1 "s_",
// 2 "c_"), turned as the renderer turns it (screen right and down of the
// series' StackOrientation), from the series' stored geometry.
ShownStack shownStackOf(const model::Series& series, int direction);

// A segment of a picture in millimetres from its top-left corner, across
// (x) and down (y).
struct PictureSegment {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const PictureSegment&, const PictureSegment&) = default;
};

// Where `other` cuts `shown`, inside both pictures; none for parallel
// planes, for planes meeting outside either picture, and for slices of
// different or unknown frames of reference.
std::optional<PictureSegment> referenceLine(const ShownSlice& shown, const ShownSlice& other);

// The slices of several views and the lines they draw on each other. Each
// stack's geometry is worked out once per series and direction.
class ReferenceLineSet {
 public:
  struct Line {
    int from = 0;  // the view whose slice it is
    PictureSegment segment;
  };
  // What a view shows now; a null series: nothing (it neither draws nor
  // gets lines).
  void setShown(int view, const std::shared_ptr<model::Series>& series, int direction, int slice);
  void remove(int view) { views_.erase(view); }
  // The lines on a view's picture, by view.
  std::vector<Line> linesOn(int view) const;

 private:
  struct View {
    std::weak_ptr<model::Series> series;
    int direction = -1;
    ShownStack stack;
    ShownSlice slice;
  };
  std::map<int, View> views_;
};

}  // namespace viewer
