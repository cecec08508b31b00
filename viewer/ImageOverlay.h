#pragma once
// The information drawn over the picture, as plain values computed without
// a window: the four corner texts, the orientation letters at the edges, the
// scale bar and the value under the pointer. The render view's core fills an
// OverlayInput from the bound series and the renderer; the overlay widget
// only lays the result out.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "model/Value.h"
#include "viewer/PatientOrientation.h"

namespace model {
class Series;
}

namespace viewer {

// The series' own texts, taken once when it is bound.
struct SeriesInformation {
  std::string patientName;  // as DICOM writes it ("MÜLLER^Anna")
  std::string patientID;
  std::optional<model::Date> patientBirthDate;
  std::optional<model::Date> studyDate;
  std::string seriesDescription;
  std::string modality;
  static SeriesInformation of(const model::Series& series);
};

// A sample of the shown slice, in modality units (HU for CT).
struct PointerValue {
  int column = 0;
  int row = 0;
  double value = 0;
};

struct OverlayInput {
  SeriesInformation series;
  int sliceIndex = 0;  // 0-based
  int sliceCount = 0;
  bool sliceMissing = false;  // the slice's file is missing or short, or no image filled it: the picture is black
  std::string stackCaption;   // "Volume 3/21 · b 1000", "Block 2 of 3 · 4 images"; empty for one stack
  // Patient coordinate of the slice along its normal (acquired stack), or
  // its distance from the stack's first slice (reformats; see the edge).
  std::optional<double> slicePosition;
  bool slicePositionFromEdge = false;
  std::string firstSliceEdge;  // letters of the side the first slice lies on
  std::string unit;            // of window and values ("HU"), none when unknown
  double windowCenter = 0;     // modality units
  double windowWidth = 0;      // modality units
  float viewScale = 0;         // drawable pixels per millimetre
  float pixelWidthMM = 0;      // the shown image's column spacing
  float viewWidth = 0;         // drawable pixels
  std::optional<PointerValue> pointer;
};

enum Corner { TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3 };

struct ScaleBar {
  double millimetres = 0;  // 0: no bar (nothing to measure against)
  float pixels = 0;        // drawable pixels
  std::string label;
};

struct OverlayContent {
  std::array<std::vector<std::string>, 4> corners;  // by Corner, top line first
  EdgeLetters letters;
  ScaleBar scaleBar;
};

// Texts of each corner, top line first.
std::array<std::vector<std::string>, 4> cornerTexts(const OverlayInput& in);
// Shortest text for a value: whole numbers without decimals, else one.
std::string formatNumber(double value);
// The longest bar of a round length (1, 2 or 5 times a power of ten
// millimetres) at most a fifth of the view wide.
ScaleBar scaleBar(float viewScale, float viewWidth);
// "dd-MMM-yyyy" in the current locale, as the library list shows dates.
std::string formatDate(const model::Date& date);

}  // namespace viewer
