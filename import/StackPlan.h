#pragma once
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace import {

// Why an image (or frame) is not part of the stack that is built.
enum class LeftOut {
  NotArrived,         // its file never came
  Unreadable,         // not DICOM, or cut short
  NotAnImage,         // no pixel data, or a kind of object we do not show
  Colour,             // more than one sample per pixel
  SampleSize,         // Bits Allocated other than 8 or 16
  ImageSize,          // Rows or Columns zero, too large, or pixel data too short
  Geometry,           // position, orientation or pixel spacing not usable
  OtherOrientation,   // not in the plane of the stack
  OtherSize,          // rows and columns differ from the stack's
  DuplicatePosition,  // another image lies at the same position
  FrameMismatch,      // pixel data other than the header states (length, frame size, compressed layout)
};

// What a person reads for a reason ("other orientation").
const char* reasonText(LeftOut reason);

// What tells the volumes of a 4-D series apart, as one image or frame
// states it (VolumePlan.h says in which order they are asked).
struct VolumeKeys {
  std::vector<long> dimensionIndex;               // Dimension Index Values
  std::optional<double> bValue;                   // (0018,9087), else the maker's private one
  std::optional<std::array<double, 3>> gradient;  // (0018,9089), else the maker's private one
  std::optional<long> temporalPosition;           // Temporal Position Identifier, else Index
  std::optional<double> triggerTime;
  std::optional<long> echoNumber;
  std::optional<double> echoTime;
  std::optional<std::string> stackID;
  std::optional<long> acquisitionNumber;
};

// One tile of a mosaic (several slices side by side in one image): the
// slice is cut from the decoded image.
struct MosaicTile {
  int index = 0;  // 0-based, row by row
  int mosaicRows = 0, mosaicColumns = 0;
};

// One slice candidate: a single-frame image or one frame of a multi-frame
// object, with the geometry its header gave.
struct SliceCandidate {
  std::size_t source = 0;  // the caller's index of the file
  int frame = 0;           // 0-based frame in that file
  std::optional<LeftOut> problem;  // set when the header already rules it out
  int rows = 0, columns = 0;
  std::array<double, 6> orientation{1, 0, 0, 0, 1, 0};  // row cosines, then column cosines
  std::array<double, 3> position{0, 0, 0};               // Image Position (Patient)
  double rowSpacing = 1, columnSpacing = 1;              // Pixel Spacing, in that order
  long instanceNumber = 0;
  // What tells images at one position apart, where present.
  std::optional<long> echoNumber, temporalPositionIndex, acquisitionNumber;
  VolumeKeys keys;
  std::optional<MosaicTile> tile;  // set for the slices of a mosaic
  bool positionStated = true;      // false: the header gave no position at all
};

// The stack to build: the slices in ascending position along the slice
// normal, its geometry, and what was left out.
struct StackPlan {
  struct Slice {
    std::optional<std::size_t> candidate;  // none: a gap filled with zeros
    double position = 0;                   // along the normal, in mm
  };
  std::vector<Slice> slices;
  int rows = 0, columns = 0;
  std::array<double, 6> orientation{1, 0, 0, 0, 1, 0};
  double columnSpacing = 0, rowSpacing = 0;
  // Mean distance of the slices along the normal; 0 with fewer than two
  // distinct positions (then only the acquired images can be shown).
  double sliceSpacing = 0;
  std::map<LeftOut, int> leftOut;
  // The images state no position: shown in acquired order, no reformats.
  bool acquiredOnly = false;

  bool usable() const { return !slices.empty(); }
  int gaps() const;
};

// Plans the largest consistent stack: one orientation, one size (the
// majority wins), one image per position. Duplicates are split by Echo
// Number, Temporal Position Index or Acquisition Number (the value that
// gives the most positions), else the first by Instance Number is kept.
// Gaps that are whole multiples of the regular spacing (images that did not
// arrive) become slices of zeros, so distances stay true.
StackPlan planStack(const std::vector<SliceCandidate>& candidates);

// The slice normal: row cosines x column cosines, normalised.
std::array<double, 3> sliceNormal(const std::array<double, 6>& orientation);

// "3 images left out: other orientation", "5 images left out: 3 other
// orientation, 2 duplicate position"; empty when nothing was left out.
std::string leftOutNote(const std::map<LeftOut, int>& leftOut);

}  // namespace import
