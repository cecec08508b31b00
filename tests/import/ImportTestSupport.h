#pragma once
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace importtest {

// The bytes of a file, or nothing when it does not exist.
inline std::optional<std::vector<unsigned char>> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Little-endian 16-bit samples of a slice file.
inline std::optional<std::vector<std::uint16_t>> sliceSamples(const std::string& path) {
  auto bytes = fileBytes(path);
  if (!bytes) return std::nullopt;
  std::vector<std::uint16_t> out(bytes->size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint16_t((*bytes)[2 * i] | ((*bytes)[2 * i + 1] << 8));
  return out;
}

}  // namespace importtest
