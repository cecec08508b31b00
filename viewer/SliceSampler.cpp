/*
 * Reads one stored sample by seeking straight to its two bytes and joining them low byte first; a
 * point outside the slice or a failed open, seek or read gives none.
 */
#include "viewer/SliceSampler.h"

#include <fstream>

namespace viewer {

std::optional<std::uint16_t> readSliceSample(const std::string& path, int width, int height, int column, int row) {
  if (column < 0 || row < 0 || column >= width || row >= height) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // Row-major, two bytes each: column 5, row 2 of a 10-wide slice starts at (2*10+5)*2 = 50; the
  // product is widened first so large slices don't overflow int.
  const auto offset = (static_cast<std::streamoff>(row) * width + column) * 2;
  unsigned char bytes[2] = {0, 0};
  if (!file.seekg(offset) || !file.read(reinterpret_cast<char*>(bytes), 2)) return std::nullopt;
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace viewer
