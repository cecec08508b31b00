#pragma once
// Which anatomical plane each of a series' three stored stacks shows, and
// how a reformat is turned on screen so that every plane looks the same
// whatever the acquisition (head or feet first, supine, prone, decubitus,
// oblique):
//   axial     anterior up, the patient's right on the screen's left
//   coronal   superior up, the patient's right on the left
//   sagittal  superior up, anterior on the left
// The acquired stack ("a_") is shown as stored (rows along the row
// cosines). The slice files keep their layout; the turn is applied when
// drawing, so libraries made before it show right as they are.
//
// Patient axes are DICOM's: +x towards the patient's left, +y posterior,
// +z head. Stored stacks: 0 the acquired slices (right = row cosines, down =
// column cosines), 1 "s_" (file i = acquired column i; right = column
// cosines, down = minus the slice normal), 2 "c_" (file i = acquired row i;
// right = row cosines, down = minus the slice normal).
#include <array>
#include <string>

namespace model {
class Series;
}

namespace render {

using PatientDirection = std::array<double, 3>;

enum class Plane { Axial = 0, Coronal = 1, Sagittal = 2 };

// "axial", "coronal", "sagittal"; and "Axial", ... for titles.
const char* planeName(Plane plane);
const char* planeTitle(Plane plane);

// Pixel indices of an image (column, row from the top).
struct PixelIndex {
  int column = 0, row = 0;
  friend bool operator==(const PixelIndex&, const PixelIndex&) = default;
};

// How a stored image is shown: transposed first, then mirrored. Maps the
// shown image's pixels to the stored file's and back.
struct DisplayTransform {
  bool transpose = false;  // stored rows become shown columns
  bool flipColumns = false, flipRows = false;  // of the shown image

  bool identity() const { return !transpose && !flipColumns && !flipRows; }
  // Width and height of the shown image of a stored one.
  std::array<int, 2> shownSize(int storedWidth, int storedHeight) const;
  PixelIndex toStored(PixelIndex shown, int storedWidth, int storedHeight) const;
  PixelIndex toShown(PixelIndex stored, int storedWidth, int storedHeight) const;
  // A corner of the shown image (0 or 1 across, 0 or 1 down) as a fraction
  // of the stored image (texture coordinates before padding).
  std::array<float, 2> storedFraction(float across, float down) const;
};

class StackOrientation {
 public:
  // A plain axial stack: rows along +x, columns along +y.
  StackOrientation() = default;
  StackOrientation(PatientDirection row, PatientDirection column);
  // The series' Image Orientation (Patient); axial when a cosine is missing
  // or the vectors are degenerate (libraries made before it was stored).
  static StackOrientation of(const model::Series& series);

  PatientDirection row() const { return row_; }
  PatientDirection column() const { return column_; }
  PatientDirection normal() const;

  // The plane each stored stack shows (each plane once; an oblique stack
  // takes the best overall match) and the stack that shows a plane.
  Plane plane(int stack) const { return planes_[std::size_t(stack)]; }
  int stackShowing(Plane plane) const;

  // The stored stack's own axes and its slice normal.
  PatientDirection storedRight(int stack) const;
  PatientDirection storedDown(int stack) const;
  PatientDirection sliceNormal(int stack) const;

  // How the stack is turned on screen (identity for the acquired stack),
  // and where screen right and screen down then point in the patient.
  DisplayTransform transform(int stack) const { return transforms_[std::size_t(stack)]; }
  PatientDirection screenRight(int stack) const;
  PatientDirection screenDown(int stack) const;

 private:
  void settle();

  PatientDirection row_{1, 0, 0};
  PatientDirection column_{0, 1, 0};
  std::array<Plane, 3> planes_{Plane::Axial, Plane::Sagittal, Plane::Coronal};
  std::array<DisplayTransform, 3> transforms_{};
};

}  // namespace render
