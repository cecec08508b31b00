#include "render/Slab.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace render {

SlabRange slabRange(int index, int sliceCount, double thicknessMM, double spacingMM) {
  long n = 1;
  if (spacingMM > 0 && std::isfinite(thicknessMM / spacingMM)) {
    n = std::clamp(std::lround(thicknessMM / spacingMM), 1L, static_cast<long>(std::max(sliceCount, 1)));
  }
  const int first = index - static_cast<int>((n - 1) / 2);
  const int last = first + static_cast<int>(n) - 1;
  return {std::max(first, 0), std::min(last, std::max(sliceCount - 1, 0))};
}

std::vector<std::uint16_t> combineSlab(const std::vector<const std::vector<std::uint16_t>*>& slices, SlabMode mode,
                                       bool isSigned) {
  if (slices.empty()) return {};
  const std::size_t size = slices.front()->size();
  for (const auto* s : slices) {
    if (s->size() != size) return {};
  }
  if (mode == SlabMode::Off || slices.size() == 1) return *slices.front();
  const auto value = [isSigned](std::uint16_t v) -> std::int32_t {
    return isSigned ? static_cast<std::int16_t>(v) : static_cast<std::int32_t>(v);
  };
  std::vector<std::uint16_t> out(size);
  if (mode == SlabMode::Mean) {
    std::vector<std::int64_t> sums(size, 0);
    for (const auto* s : slices) {
      for (std::size_t i = 0; i < size; ++i) sums[i] += value((*s)[i]);
    }
    const double n = static_cast<double>(slices.size());
    for (std::size_t i = 0; i < size; ++i) {
      out[i] = static_cast<std::uint16_t>(static_cast<std::int32_t>(std::lround(static_cast<double>(sums[i]) / n)));
    }
    return out;
  }
  const bool maximum = mode == SlabMode::Maximum;
  out = *slices.front();
  for (std::size_t k = 1; k < slices.size(); ++k) {
    const auto& s = *slices[k];
    for (std::size_t i = 0; i < size; ++i) {
      const bool replace = maximum ? value(s[i]) > value(out[i]) : value(s[i]) < value(out[i]);
      if (replace) out[i] = s[i];
    }
  }
  return out;
}

std::string slabName(SlabMode mode) {
  switch (mode) {
    case SlabMode::Maximum:
      return "MIP";
    case SlabMode::Minimum:
      return "MinIP";
    case SlabMode::Mean:
      return "Mean";
    default:
      return "";
  }
}

std::string slabLabel(SlabMode mode, int sliceCount, double spacingMM) {
  if (mode == SlabMode::Off) return "";
  const double mm = sliceCount * spacingMM;
  char text[64];
  // Whole millimetres without decimals, else one.
  if (std::abs(mm - std::round(mm)) < 0.05) {
    std::snprintf(text, sizeof text, "%s %.0f mm", slabName(mode).c_str(), mm);
  } else {
    std::snprintf(text, sizeof text, "%s %.1f mm", slabName(mode).c_str(), mm);
  }
  return text;
}

std::optional<std::vector<std::uint16_t>> SlabBuilder::build(int direction, const SlabRange& range, SlabMode mode,
                                                            bool isSigned) {
  if (direction != direction_) {
    cache_.clear();
    direction_ = direction;
  }
  // Slices outside the new range go; the rest are read once.
  std::erase_if(cache_, [&](const auto& entry) { return entry.first < range.first || entry.first > range.last; });
  std::vector<const std::vector<std::uint16_t>*> slices;
  for (int i = range.first; i <= range.last; ++i) {
    auto found = cache_.find(i);
    if (found == cache_.end()) {
      auto samples = reader_(direction, i);
      if (!samples) return std::nullopt;
      found = cache_.emplace(i, std::move(*samples)).first;
    }
    slices.push_back(&found->second);
  }
  auto out = combineSlab(slices, mode, isSigned);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace render
