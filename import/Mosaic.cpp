#include "import/Mosaic.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <cmath>
#include <cstring>

#include "import/DicomValues.h"
#include "import/PrivateTags.h"

namespace import {
namespace {

constexpr const char* kSiemensHeader = "SIEMENS MR HEADER";

std::optional<std::string> textOf(DcmDataset& dataset, const DcmTagKey& tag) {
  OFString value;
  if (dataset.findAndGetOFStringArray(tag, value).bad()) return std::nullopt;
  return std::string(value.c_str());
}

bool saysMosaic(DcmDataset& dataset) {
  const auto type = textOf(dataset, DCM_ImageType);
  if (!type) return false;
  for (std::string value : splitValues(*type)) {
    while (!value.empty() && value.back() == ' ') value.pop_back();
    if (value == "MOSAIC") return true;
  }
  return false;
}

std::optional<double> firstNumber(const std::optional<std::string>& text) {
  return text ? strictDecimal(splitValues(*text).front()) : std::nullopt;
}

}  // namespace

std::vector<SliceCandidate> unpackMosaic(DcmDataset& dataset, const SliceCandidate& whole) {
  if (!saysMosaic(dataset)) return {};
  const auto stated = firstNumber(privateValue(dataset, 0x0019, kSiemensHeader, 0x0A, PrivateForm::UInt16));
  if (!stated || *stated < 1 || *stated > 4096) return {};
  const int images = int(*stated);
  const int grid = int(std::ceil(std::sqrt(double(images)) - 1e-9));
  const int rows = whole.rows / grid, columns = whole.columns / grid;
  if (rows < 1 || columns < 1 || rows * grid != whole.rows || columns * grid != whole.columns) return {};
  double spacing = firstNumber(textOf(dataset, DCM_SpacingBetweenSlices)).value_or(0);
  if (!(spacing > 0)) spacing = firstNumber(textOf(dataset, DCM_SliceThickness)).value_or(0);
  if (!(spacing > 0)) return {};

  const auto& o = whole.orientation;
  const auto normal = sliceNormal(o);
  // Image Position (Patient) of a mosaic is that of the whole image's first
  // sample, as if the first slice filled it: move it to the tile's size.
  const double alongRow = whole.columnSpacing * double(whole.columns - columns) / 2;
  const double alongColumn = whole.rowSpacing * double(whole.rows - rows) / 2;
  std::array<double, 3> first{};
  for (std::size_t i = 0; i < 3; ++i) first[i] = whole.position[i] + o[i] * alongRow + o[3 + i] * alongColumn;

  std::vector<SliceCandidate> slices;
  slices.reserve(std::size_t(images));
  for (int k = 0; k < images; ++k) {
    SliceCandidate c = whole;
    c.rows = rows;
    c.columns = columns;
    for (std::size_t i = 0; i < 3; ++i) c.position[i] = first[i] + normal[i] * spacing * k;
    c.tile = MosaicTile{k, whole.rows, whole.columns};
    slices.push_back(c);
  }
  return slices;
}

void copyTile(const std::uint16_t* mosaic, const MosaicTile& tile, int rows, int columns, std::uint16_t* out) {
  const int perRow = tile.mosaicColumns / columns;
  const int top = (tile.index / perRow) * rows, left = (tile.index % perRow) * columns;
  for (int r = 0; r < rows; ++r)
    std::memcpy(out + std::size_t(r) * std::size_t(columns),
                mosaic + std::size_t(top + r) * std::size_t(tile.mosaicColumns) + std::size_t(left),
                std::size_t(columns) * sizeof(std::uint16_t));
}

}  // namespace import
