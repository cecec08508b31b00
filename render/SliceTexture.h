#pragma once
// From a slice file to the texture the slice shader samples. The file's
// 16-bit samples are kept whole: L = low byte, A = high byte (the shader
// rebuilds the stored value, two's complement for signed series). A slice
// whose samples all fit in 12 bits (most CT) is packed as L = low byte,
// A = bits 8..11 shifted left four: L + 16·A is then sample/255 even after
// the hardware's linear filtering, which stays usable. Where the fragment
// stage can't rebuild values exactly, the slice is windowed here instead,
// into one grey byte per texel. Textures are padded to powers of two.
#include <cstdint>
#include <optional>
#include <vector>

#include "render/WindowMapping.h"

namespace render {

enum class Packing { Whole16, Low12, Grey8 };

struct PackedSlice {
  int textureWidth = 0;   // smallest power of two not below the image width
  int textureHeight = 0;  // likewise for the height
  float u = 1, v = 1;     // image width / texture width, height / texture height
  int bytesPerTexel = 2;  // 2: luminance-alpha samples, 1: luminance greys
  Packing packing = Packing::Whole16;
  std::vector<std::uint8_t> texels;  // zero outside the image
};

// Smallest power of two not below n (n ≥ 1).
int nextPowerOfTwo(int n);

// The width × height samples of a slice file (little-endian, rows from the
// top). None when the file holds fewer samples or the size is not positive
// or beyond 16384: such a slice is shown as missing, never as a guess.
std::optional<std::vector<std::uint16_t>> sliceSamples(const std::vector<char>& fileBytes, int width, int height);

// Luminance-alpha texels: L = low byte, A = high byte of each sample; or,
// when every sample is below 4096, A = bits 8..11 shifted left four (Low12).
std::optional<PackedSlice> packSlice(const std::vector<std::uint16_t>& samples, int width, int height);
bool fitsTwelveBits(const std::vector<std::uint16_t>& samples);

// Luminance texels: the grey of each sample under a window in stored units
// (greyOf), the same greys the shader gives.
std::optional<PackedSlice> windowSlice(const std::vector<std::uint16_t>& samples, int width, int height,
                                       const Window& storedWindow, bool isSigned, bool inverted);

}  // namespace render
