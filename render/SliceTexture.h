#pragma once
// Packing of one slice file into the luminance-alpha texture the slice
// shader samples: the low byte of a sample goes to L, bits 8..11 to A
// (shifted left four bits), so L + 16·A gives sample/255 for samples below
// 4096. The texture is padded to powers of two.
#include <cstdint>
#include <optional>
#include <vector>

namespace render {

struct PackedSlice {
  int textureWidth = 0;   // smallest power of two not below the image width
  int textureHeight = 0;  // likewise for the height
  float u = 1, v = 1;     // image width / texture width, height / texture height
  std::vector<std::uint8_t> texels;  // textureWidth × textureHeight × 2 bytes, zero outside the image
};

// Smallest power of two not below n (n ≥ 1).
int nextPowerOfTwo(int n);

// fileBytes: the raw slice file (little-endian 16-bit samples, rows from the
// top), altered in place. Rows missing from a short file stay zero. Null for
// a non-positive size.
std::optional<PackedSlice> packSlice(std::vector<char>& fileBytes, int width, int height);

}  // namespace render
