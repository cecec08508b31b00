#include "render/SliceTexture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace render {

int nextPowerOfTwo(int n) {
  // 2^ceil(ln n / ln 2) in double precision, corrected for rounding at exact
  // powers of two.
  int p = static_cast<int>(std::pow(2.0, std::ceil(std::log(static_cast<double>(n)) / std::log(2.0))));
  while (p < n) p *= 2;
  while (p / 2 >= n && p > 1) p /= 2;
  return p;
}

std::optional<PackedSlice> packSlice(std::vector<char>& fileBytes, int width, int height) {
  if (width < 1 || height < 1 || width > (1 << 14) || height > (1 << 14)) return std::nullopt;
  for (std::size_t i = 1; i < fileBytes.size(); i += 2) {
    fileBytes[i] = static_cast<char>(static_cast<std::uint8_t>(static_cast<std::uint8_t>(fileBytes[i]) << 4));
  }
  PackedSlice out;
  out.textureWidth = nextPowerOfTwo(width);
  out.textureHeight = nextPowerOfTwo(height);
  out.texels.assign(static_cast<std::size_t>(out.textureWidth) * 2 * out.textureHeight, 0);
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 2;
  const std::size_t pitch = static_cast<std::size_t>(out.textureWidth) * 2;
  for (int r = 0; r < height; ++r) {
    const std::size_t offset = r * rowBytes;
    if (offset >= fileBytes.size()) break;
    const std::size_t n = std::min(rowBytes, fileBytes.size() - offset);
    std::memcpy(out.texels.data() + r * pitch, fileBytes.data() + offset, n);
  }
  out.u = static_cast<float>(width) / static_cast<float>(out.textureWidth);
  out.v = static_cast<float>(height) / static_cast<float>(out.textureHeight);
  return out;
}

}  // namespace render
