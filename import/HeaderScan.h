#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "import/Decoders.h"
#include "import/StackPlan.h"

class DcmDataset;
class DcmFileFormat;

namespace import {

// Largest Rows or Columns we accept: larger values are damage, not images.
inline constexpr int kMaxImageSide = 16384;
// Largest number of frames of one object we take.
inline constexpr int kMaxFrames = 65535;

// The values the display needs, as the header states them.
struct HeaderValues {
  int bitsAllocated = 0, bitsStored = 0, pixelRepresentation = 0;
  int highBit = -1;  // as stated; -1 when absent
  bool lossyCompressed = false;  // isLossyCompressed
  double rescaleSlope = 1, rescaleIntercept = 0;
  std::string photometricInterpretation;
  std::optional<double> windowCenter, windowWidth;  // first pair, modality units
  std::string frameOfReferenceUID;
  // What tells the series apart in a list: Series Number, Series Date
  // ("yyyyMMdd") and Series Time ("HHMMSS.frac") as the header has them.
  std::string seriesNumber, seriesDate, seriesTime;
};

// What the header pass learnt from one file: whether it can give slices at
// all, its values and one candidate per frame.
struct FileHeader {
  std::optional<LeftOut> problem;
  HeaderValues values;
  std::vector<SliceCandidate> frames;
  bool multiFrame = false;
  // Number of Frames is more than the pixel data holds (or than we take):
  // tools that trust it would size their buffers by it.
  bool overstatesFrames = false;
  // Set by scanFile for an uncompressed little-endian 16-bit single frame.
  std::optional<RawSamples> rawSamples;
  // False when a frame stated no position and took fallbackZ instead.
  bool positionsStated = true;
  // The pixel data is in fragments (compressed): its frames are checked
  // against their streams before decoding.
  bool encapsulated = false;
};

// Reads the header of a data set loaded without its pixel data (large
// values left in the file) and checks everything that must hold before a
// slice is allocated: sizes, samples, bits, the length of the pixel data,
// finite positions and positive spacings. fallbackZ places an image that
// states no position at all (legacy files): its z, as the search gave it.
FileHeader scanDataset(DcmDataset& dataset, std::size_t source, std::optional<double> fallbackZ = std::nullopt);

// Scans a file loaded without its pixel data (large values left in the
// file), noting where uncompressed samples lie.
FileHeader scanLoadedFile(DcmFileFormat& file, std::size_t source, std::optional<double> fallbackZ = std::nullopt);

// Loads path's header (pixel data left in the file) and scans it; a file
// that cannot be loaded gives problem Unreadable.
FileHeader scanFile(const std::string& path, std::size_t source, std::optional<double> fallbackZ = std::nullopt);

}  // namespace import
