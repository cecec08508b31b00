#include "viewer/SliceSampler.h"

#include "platform/Files.h"

namespace viewer {

void SliceSampler::forget() {
  path_.clear();
  bytes_.clear();
  loaded_ = false;
}

std::optional<std::uint16_t> SliceSampler::sample(const std::string& path, int width, int height, int column,
                                                  int row) {
  if (column < 0 || row < 0 || column >= width || row >= height) return std::nullopt;
  if (!loaded_ || path != path_) {
    auto bytes = platform::readFile(path);
    path_ = path;
    loaded_ = true;
    bytes_ = bytes ? std::move(*bytes) : std::vector<char>{};
  }
  const std::size_t offset = (static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                              static_cast<std::size_t>(column)) * 2;
  if (offset + 1 >= bytes_.size()) return std::nullopt;
  const auto lo = static_cast<std::uint8_t>(bytes_[offset]);
  const auto hi = static_cast<std::uint8_t>(bytes_[offset + 1]);
  return static_cast<std::uint16_t>(lo | (hi << 8));
}

}  // namespace viewer
