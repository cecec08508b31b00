#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "model/StorageLayout.h"
#include "tools/seriesgen/SeriesGenerator.h"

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

// Every sample of the three stacks in folder: acquired slice a is generator
// image order[a]; row j of each reformat is acquired slice N-1-j.
inline void expectStacks(const std::string& folder, const tools::SyntheticSeriesRecipe& recipe,
                         const std::vector<int>& order) {
  const int n = int(order.size()), x = recipe.columns, y = recipe.rows;
  auto V = [&](int a, int r, int c) {
    return recipe.pixel ? recipe.pixel(order[a], r, c) : tools::defaultPixel(recipe, order[a], r, c);
  };
  for (int a = 0; a < n; ++a) {
    const auto s = sliceSamples(model::layout::sliceFilePath(folder, "a_", a));
    ASSERT_TRUE(s) << a;
    ASSERT_EQ(s->size(), std::size_t(x * y));
    for (int j = 0; j < y; ++j)
      for (int k = 0; k < x; ++k) ASSERT_EQ((*s)[j * x + k], V(a, j, k)) << "acquired " << a;
  }
  for (int i = 0; i < y; ++i) {
    const auto s = sliceSamples(model::layout::sliceFilePath(folder, "c_", i));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), std::size_t(x * n));
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < x; ++k) ASSERT_EQ((*s)[j * x + k], V(n - 1 - j, i, k)) << "row reformat " << i;
  }
  for (int i = 0; i < x; ++i) {
    const auto s = sliceSamples(model::layout::sliceFilePath(folder, "s_", i));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), std::size_t(y * n));
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < y; ++k) ASSERT_EQ((*s)[j * y + k], V(n - 1 - j, k, i)) << "column reformat " << i;
  }
}

}  // namespace importtest
