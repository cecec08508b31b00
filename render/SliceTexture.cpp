/*
 * Turns a slice file's bytes into 16-bit samples, and those samples into texture data. The texture
 * holds either the samples themselves, split into luminance and alpha bytes, or one windowed grey
 * byte per sample. Both packers check the size against a 16384 side limit and allocate a
 * zero-filled power-of-two texture through paddedFor. Each image row is written at the start of a
 * texture row whose pitch is the padded width.
 */
#include "render/SliceTexture.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace render {

namespace {

constexpr int kMaxSide = 1 << 14;

bool validSize(int width, int height) { return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide; }

PackedSlice paddedFor(int width, int height, int bytesPerTexel) {
  PackedSlice out;
  out.textureWidth = nextPowerOfTwo(width);
  out.textureHeight = nextPowerOfTwo(height);
  out.bytesPerTexel = bytesPerTexel;
  // u and v are the fractions of the texture the image covers: a 300-pixel width pads to 512, so u
  // is 300/512 ≈ 0.586.
  out.u = static_cast<float>(width) / static_cast<float>(out.textureWidth);
  out.v = static_cast<float>(height) / static_cast<float>(out.textureHeight);
  out.texels.assign(static_cast<std::size_t>(out.textureWidth) * bytesPerTexel * out.textureHeight, 0);
  return out;
}

}  // namespace

int nextPowerOfTwo(int n) {
  // 2^ceil(ln n / ln 2) in double precision, corrected for rounding at exact
  // powers of two.
  int p = static_cast<int>(std::pow(2.0, std::ceil(std::log(static_cast<double>(n)) / std::log(2.0))));
  while (p < n) p *= 2;
  while (p / 2 >= n && p > 1) p /= 2;
  return p;
}

std::optional<std::vector<std::uint16_t>> sliceSamples(const std::vector<char>& fileBytes, int width, int height) {
  if (!validSize(width, height)) return std::nullopt;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  // Each sample needs two bytes; bytes past width × height samples are ignored. With both sides at
  // most 16384, the byte count stays within 2^29.
  if (fileBytes.size() < count * 2) return std::nullopt;
  std::vector<std::uint16_t> samples(count);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(samples.data(), fileBytes.data(), count * 2);
  } else {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(fileBytes.data());
    for (std::size_t i = 0; i < count; ++i) {
      samples[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
  }
  return samples;
}

bool fitsTwelveBits(const std::vector<std::uint16_t>& samples) {
  return std::all_of(samples.begin(), samples.end(), [](std::uint16_t s) { return s < 4096; });
}

std::optional<PackedSlice> packSlice(const std::vector<std::uint16_t>& samples, int width, int height) {
  if (!validSize(width, height) || samples.size() < static_cast<std::size_t>(width) * height) return std::nullopt;
  PackedSlice out = paddedFor(width, height, 2);
  const bool low12 = fitsTwelveBits(samples);
  out.packing = low12 ? Packing::Low12 : Packing::Whole16;
  // In Low12 the high byte is at most 0x0F, so shifting it by four keeps it within a byte: 0x0ABC
  // becomes L = 0xBC, A = 0xA0.
  const int highShift = low12 ? 4 : 0;
  const std::size_t pitch = static_cast<std::size_t>(out.textureWidth) * 2;
  for (int r = 0; r < height; ++r) {
    std::uint8_t* row = out.texels.data() + r * pitch;
    const std::uint16_t* in = samples.data() + static_cast<std::size_t>(r) * width;
    for (int c = 0; c < width; ++c) {
      row[2 * c] = static_cast<std::uint8_t>(in[c] & 0xFF);
      row[2 * c + 1] = static_cast<std::uint8_t>((in[c] >> 8) << highShift);
    }
  }
  return out;
}

std::optional<PackedSlice> windowSlice(const std::vector<std::uint16_t>& samples, int width, int height,
                                       const Window& storedWindow, bool isSigned, bool inverted) {
  if (!validSize(width, height) || samples.size() < static_cast<std::size_t>(width) * height) return std::nullopt;
  // One grey per possible sample: cheaper than windowing each pixel of a
  // 512 × 512 slice.
  std::vector<std::uint8_t> greys(65536);
  // The table is indexed by the raw bit pattern, so every uint16_t sample has an entry;
  // storedValueOf gives the signed meaning where the series needs it.
  for (std::size_t s = 0; s < greys.size(); ++s) {
    greys[s] = greyOf(storedValueOf(static_cast<std::uint16_t>(s), isSigned), storedWindow, inverted);
  }
  PackedSlice out = paddedFor(width, height, 1);
  out.packing = Packing::Grey8;
  const std::size_t pitch = static_cast<std::size_t>(out.textureWidth);
  for (int r = 0; r < height; ++r) {
    std::uint8_t* row = out.texels.data() + r * pitch;
    const std::uint16_t* in = samples.data() + static_cast<std::size_t>(r) * width;
    for (int c = 0; c < width; ++c) row[c] = greys[in[c]];
  }
  return out;
}

}  // namespace render
