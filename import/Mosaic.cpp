/*
 * Splits a Siemens mosaic image into one slice candidate per tile, and copies one slice's samples
 * out of the decoded mosaic. unpackMosaic needs MOSAIC in Image Type and reads the image count
 * from the Siemens private header. It takes the smallest square grid that holds that many images,
 * and the grid must divide the mosaic exactly. It then places slice k at the corrected first-slice
 * position plus k spacings along the slice normal. Each candidate carries a MosaicTile, which
 * copyTile later uses to find that slice's block in the decoded mosaic.
 */
#include "import/Mosaic.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "import/DicomValues.h"
#include "import/PrivateTags.h"

namespace import {
namespace {

// Private creator of the block that holds Number of Images in Mosaic.
constexpr const char* kSiemensHeader = "SIEMENS MR HEADER";

bool saysMosaic(DcmDataset& dataset) {
  const auto type = textOf(dataset, DCM_ImageType);
  if (!type) return false;
  // Each Image Type value is compared after its trailing spaces are cut, so a padded "MOSAIC "
  // still counts.
  for (std::string value : splitValues(*type)) {
    while (!value.empty() && value.back() == ' ') value.pop_back();
    if (value == "MOSAIC") return true;
  }
  return false;
}

// Only the first of the values is read; nothing when the text is absent.
std::optional<double> firstNumber(const std::optional<std::string>& text) {
  return text ? strictDecimal(splitValues(*text).front()) : std::nullopt;
}

// Little-endian, whatever the host's byte order.
std::uint32_t readU32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The slice normal Siemens keeps in its image header (CSA2: "SV10", then
// named entries of text items): SliceNormalVector, when it is there and
// whole. Every length is checked against the bytes there are.
std::optional<std::array<double, 3>> csaSliceNormal(DcmDataset& dataset) {
  const auto bytes = privateValue(dataset, 0x0029, "SIEMENS CSA HEADER", 0x10, PrivateForm::Text);
  // The 16-byte header is "SV10", four more bytes, the entry count at offset 8, then four more
  // bytes; anything shorter or otherwise tagged gives nothing.
  if (!bytes || bytes->size() < 16 || bytes->compare(0, 4, "SV10") != 0) return std::nullopt;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  const std::size_t size = bytes->size();
  const std::uint32_t entries = readU32(data + 8);
  std::size_t at = 16;
  // Entries and items are capped at 1024 and 4096 so a wild count cannot loop long. Each entry
  // header is 84 bytes: its name is NUL-ended within the first 64, and its item count sits at
  // offset 76.
  for (std::uint32_t e = 0; e < entries && e < 1024; ++e) {
    if (at + 84 > size) return std::nullopt;
    const std::string name(reinterpret_cast<const char*>(data + at), strnlen(reinterpret_cast<const char*>(data + at), 64));
    const std::uint32_t items = readU32(data + at + 76);
    at += 84;
    std::vector<double> values;
    for (std::uint32_t i = 0; i < items && i < 4096; ++i) {
      if (at + 16 > size) return std::nullopt;
      // Each item has a 16-byte header with its length at offset 4, and its text is padded to four
      // bytes: a length of 5 advances 8.
      const std::uint32_t length = readU32(data + at + 4);
      at += 16;
      // The check above keeps at + 16 within size, so size - at cannot wrap.
      if (length > size - at) return std::nullopt;
      // Text ends at its first NUL. Items that give no number are left out, so a vector with a
      // blank item has fewer than 3 values and is refused.
      if (length > 0)
        if (auto v = strictDecimal(std::string(reinterpret_cast<const char*>(data + at), strnlen(reinterpret_cast<const char*>(data + at), length))))
          values.push_back(*v);
      at += (length + 3) / 4 * 4;
    }
    if (name == "SliceNormalVector") {
      if (values.size() != 3) return std::nullopt;
      const double norm = std::sqrt(values[0] * values[0] + values[1] * values[1] + values[2] * values[2]);
      // A norm of 0.5 or less, or NaN, gives nothing; otherwise the vector is scaled to unit
      // length.
      if (!(norm > 0.5)) return std::nullopt;
      return std::array<double, 3>{values[0] / norm, values[1] / norm, values[2] / norm};
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<SliceCandidate> unpackMosaic(DcmDataset& dataset, const SliceCandidate& whole) {
  if (!saysMosaic(dataset)) return {};
  const auto stated = firstNumber(privateValue(dataset, 0x0019, kSiemensHeader, 0x0A, PrivateForm::UInt16));
  // A count outside 1..4096 makes this no mosaic.
  if (!stated || *stated < 1 || *stated > 4096) return {};
  const int images = int(*stated);
  // The grid is the smallest square that holds the images: 36 gives 6, 37 gives 7. The small
  // subtraction keeps an exact root from rounding up.
  const int grid = int(std::ceil(std::sqrt(double(images)) - 1e-9));
  const int rows = whole.rows / grid, columns = whole.columns / grid;
  // With a grid of 6, 384 columns give 64-column tiles; 380 columns give nothing.
  if (rows < 1 || columns < 1 || rows * grid != whole.rows || columns * grid != whole.columns) return {};
  double spacing = firstNumber(textOf(dataset, DCM_SpacingBetweenSlices)).value_or(0);
  // Slice Thickness stands in when Spacing Between Slices is missing, zero, negative or NaN.
  if (!(spacing > 0)) spacing = firstNumber(textOf(dataset, DCM_SliceThickness)).value_or(0);
  if (!(spacing > 0)) return {};

  const auto& o = whole.orientation;
  // The slices follow Siemens' own normal where it keeps one (it may point
  // against row x column cosines: the slices then lie the other way).
  auto normal = sliceNormal(o);
  if (const auto stated = csaSliceNormal(dataset)) {
    const double along = normal[0] * (*stated)[0] + normal[1] * (*stated)[1] + normal[2] * (*stated)[2];
    // Siemens' normal is used only within about 1e-2 of the computed axis, in either direction;
    // its sign then sets which way the slices run.
    if (std::fabs(std::fabs(along) - 1) < 1e-2) normal = *stated;
  }
  // Image Position (Patient) of a mosaic is that of the whole image's first
  // sample, as if the first slice filled it: move it to the tile's size.
  const double alongRow = whole.columnSpacing * double(whole.columns - columns) / 2;
  const double alongColumn = whole.rowSpacing * double(whole.rows - rows) / 2;
  // At 0.5 mm column spacing, a 384-column mosaic with 64-column tiles moves the corner (384 - 64)
  // / 2 x 0.5 = 80 mm along the row direction.
  std::array<double, 3> first{};
  for (std::size_t i = 0; i < 3; ++i) first[i] = whole.position[i] + o[i] * alongRow + o[3 + i] * alongColumn;

  std::vector<SliceCandidate> slices;
  slices.reserve(std::size_t(images));
  for (int k = 0; k < images; ++k) {
    SliceCandidate c = whole;
    c.rows = rows;
    c.columns = columns;
    // Slice k lies k spacings along the normal: at 3 mm, slice 2 is 6 mm from the first.
    for (std::size_t i = 0; i < 3; ++i) c.position[i] = first[i] + normal[i] * spacing * k;
    // Everything else is the whole image's; the tile keeps its index and the mosaic's size so
    // copyTile can find its block.
    c.tile = MosaicTile{k, whole.rows, whole.columns};
    slices.push_back(c);
  }
  return slices;
}

void copyTile(const std::uint16_t* mosaic, const MosaicTile& tile, int rows, int columns, std::uint16_t* out) {
  const int perRow = tile.mosaicColumns / columns;
  // Tiles fill the mosaic row by row: with 6 per row, tile 7 starts one tile down and one tile
  // across. Each output row is one contiguous copy.
  const int top = (tile.index / perRow) * rows, left = (tile.index % perRow) * columns;
  for (int r = 0; r < rows; ++r)
    std::memcpy(out + std::size_t(r) * std::size_t(columns),
                mosaic + std::size_t(top + r) * std::size_t(tile.mosaicColumns) + std::size_t(left),
                std::size_t(columns) * sizeof(std::uint16_t));
}

}  // namespace import
