#pragma once
// Single samples of a stored slice file (headerless little-endian 16-bit,
// rows from the top), for the value under the pointer: two bytes read at
// the sample's place, so hovering costs no whole-slice reads and always
// sees the file as it is.
#include <cstdint>
#include <optional>
#include <string>

namespace viewer {

// The raw sample at (column, row) of the width × height slice in path; none
// when the point lies outside, or the file is missing or too short.
std::optional<std::uint16_t> readSliceSample(const std::string& path, int width, int height, int column, int row);

}  // namespace viewer
