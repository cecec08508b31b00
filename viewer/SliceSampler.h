#pragma once
// Single samples of a stored slice file (headerless little-endian 16-bit,
// rows from the top), for the value under the pointer. The last slice read
// is kept, so hovering over one slice reads its file once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace viewer {

class SliceSampler {
 public:
  // The raw sample at (column, row) of the width × height slice in path;
  // none when the file is missing or too short, or the point lies outside.
  std::optional<std::uint16_t> sample(const std::string& path, int width, int height, int column, int row);
  void forget();

 private:
  std::string path_;
  std::vector<char> bytes_;
  bool loaded_ = false;
};

}  // namespace viewer
