#pragma once
#include <cstdint>
#include <vector>

#include "import/StackPlan.h"

class DcmDataset;

namespace import {

// Cuts a Siemens mosaic (Image Type with MOSAIC and Number of Images in
// Mosaic, (0019,xx0A) of "SIEMENS MR HEADER") into one candidate per slice:
// the tile size from the mosaic's grid, each slice's position the mosaic's
// position moved to the tile's corner (the common converters' correction)
// plus its distance along the slice normal (Siemens' SliceNormalVector of
// its CSA image header where present, else row x column cosines) at the
// spacing between slices. Empty when the image is no mosaic, or states a
// grid its size does not hold.
std::vector<SliceCandidate> unpackMosaic(DcmDataset& dataset, const SliceCandidate& whole);

// Copies tile's samples out of a decoded mosaic of tile.mosaicRows x
// tile.mosaicColumns samples into out (rows x columns).
void copyTile(const std::uint16_t* mosaic, const MosaicTile& tile, int rows, int columns, std::uint16_t* out);

}  // namespace import
