#pragma once
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "import/Decoders.h"
#include "import/StackPlan.h"
#include "platform/Outcome.h"

namespace import {

// One slice of the stack to write, in acquired order (ascending position):
// the DICOM file and frame it comes from, or no file for a gap of zeros.
struct SliceSource {
  std::string path;  // empty: a gap
  int frame = 0;
  std::optional<RawSamples> raw;  // where the header scan found the samples, if it could
  std::optional<MosaicTile> tile;  // the slice is this tile of the file's mosaic
};

struct WrittenStacks {
  platform::Outcome outcome;
  int undecodable = 0;  // slices whose file could not be decoded (written as zeros)
};

// Writes the acquired stack ("a_") and its two reformats ("c_": one file per
// acquired row, "s_": one per acquired column; row j of each holds acquired
// slice N-1-j) into folder in one pass over the pixels: each slice is
// decoded once, and a band of slices in memory fills all three outputs.
// Memory stays bounded whatever the number of slices. progress is told how
// many slices are done after each band; stop is looked at between bands
// (the outcome is then Cancelled). A file that cannot be created or written
// gives a Disk outcome.
WrittenStacks writeStacks(const std::string& folder, const std::vector<SliceSource>& slices, int rows, int columns,
                          const std::function<void(int done)>& progress, std::stop_token stop);

// Removes every slice file ("a_", "c_", "s_") from folder.
void removeSliceFiles(const std::string& folder);

}  // namespace import
