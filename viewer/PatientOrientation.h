#pragma once
// Where the patient lies in each of the three stacks of a series: the
// anatomical plane a stack shows (for the direction control's titles) and
// the letters at the four edges of its picture.
//
// Patient axes are DICOM's: +x towards the patient's left, +y posterior,
// +z head. The acquired stack ("a_") shows the images as acquired: columns
// run along the row cosines, rows along the column cosines, slices along
// their cross product. The two reformats are shown turned into their
// plane's standard orientation (render/StackOrientation.h), and the letters
// follow what is on screen.
#include <array>
#include <string>

#include "render/StackOrientation.h"

namespace model {
class Series;
}

namespace viewer {

struct PatientVector {
  double x = 0, y = 0, z = 0;
  PatientVector operator-() const { return {-x, -y, -z}; }
};

struct EdgeLetters {
  std::string left, right, top, bottom;
  friend bool operator==(const EdgeLetters&, const EdgeLetters&) = default;
};

class SeriesOrientation {
 public:
  // A plain axial stack: rows along +x, columns along +y.
  SeriesOrientation() = default;
  SeriesOrientation(PatientVector row, PatientVector column)
      : row_(row), column_(column), stacks_({row.x, row.y, row.z}, {column.x, column.y, column.z}) {}
  // The series' Image Orientation (Patient); axial when any cosine is
  // missing or the two vectors are degenerate.
  static SeriesOrientation of(const model::Series& series);

  PatientVector row() const { return row_; }
  PatientVector column() const { return column_; }
  PatientVector normal() const;

  // Screen right, screen down (as the stack is shown) and slice normal of
  // a stack (0 acquired, 1 "s_", 2 "c_").
  PatientVector right(int direction) const;
  PatientVector down(int direction) const;
  PatientVector sliceNormal(int direction) const;

  EdgeLetters edgeLetters(int direction) const;
  // "Axial", "Sagittal" or "Coronal" per stack: the nearest plane, each
  // name used once (oblique stacks take the best overall match).
  std::array<std::string, 3> directionTitles() const;

 private:
  PatientVector row_{1, 0, 0};
  PatientVector column_{0, 1, 0};
  render::StackOrientation stacks_;
};

// "L", "R", "A", "P", "H", "F" for the axes a direction points along,
// strongest first; an axis counts from about 17 degrees of obliquity on.
std::string orientationLetters(PatientVector v);

}  // namespace viewer
