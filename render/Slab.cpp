/*
 * Builds thick slabs from whole stored slices. slabRange picks the slices a slab over the shown
 * one covers, and combineSlab folds their 16-bit samples by maximum, minimum or mean. slabName and
 * slabLabel give the overlay's text. SlabBuilder ties these together while paging: it fetches each
 * slice in a range through its reader once, keeps it until the range or direction moves away, and
 * hands pointers to the cached vectors to combineSlab.
 */
#include "render/Slab.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace render {

SlabRange slabRange(int index, int sliceCount, double thicknessMM, double spacingMM) {
  long n = 1;
  if (spacingMM > 0 && std::isfinite(thicknessMM / spacingMM)) {
    // n is the rounded slice count, at least 1 and at most the stack size. Without a positive
    // spacing or a finite ratio the slab is one slice. For 10 mm over 3 mm slices, 3.33 rounds to
    // 3.
    n = std::clamp(std::lround(thicknessMM / spacingMM), 1L, static_cast<long>(std::max(sliceCount, 1)));
  }
  // For an even n the extra slice lies after the index: n = 4 at index 5 gives 4..7. The ends are
  // cut rather than shifted, so near the edge of the stack the range holds fewer slices.
  const int first = index - static_cast<int>((n - 1) / 2);
  const int last = first + static_cast<int>(n) - 1;
  return {std::max(first, 0), std::min(last, std::max(sliceCount - 1, 0))};
}

namespace {

// Element-wise maximum or minimum into out, as T (int16_t for signed
// samples): plain loops the compiler turns into vector instructions.
template <class T>
void foldExtreme(std::vector<std::uint16_t>& out, const std::vector<const std::vector<std::uint16_t>*>& slices,
                 bool maximum) {
  // For signed series, reading the bits as int16_t orders negative values below positive ones:
  // stored 0xFFFF is -1 and loses a maximum to 0x0001.
  T* o = reinterpret_cast<T*>(out.data());
  const std::size_t size = out.size();
  // out already holds the first slice, so folding starts at the second.
  for (std::size_t k = 1; k < slices.size(); ++k) {
    const T* s = reinterpret_cast<const T*>(slices[k]->data());
    if (maximum) {
      for (std::size_t i = 0; i < size; ++i) o[i] = std::max(o[i], s[i]);
    } else {
      for (std::size_t i = 0; i < size; ++i) o[i] = std::min(o[i], s[i]);
    }
  }
}

template <class T>
void sumInto(std::vector<std::int32_t>& sums, const std::vector<const std::vector<std::uint16_t>*>& slices) {
  for (const auto* slice : slices) {
    // Each sample is widened as T, so a signed 0xFFFF adds -1 to the sum.
    const T* s = reinterpret_cast<const T*>(slice->data());
    for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += s[i];
  }
}

}  // namespace

std::vector<std::uint16_t> combineSlab(const std::vector<const std::vector<std::uint16_t>*>& slices, SlabMode mode,
                                       bool isSigned) {
  if (slices.empty()) return {};
  const std::size_t size = slices.front()->size();
  for (const auto* s : slices) {
    if (s->size() != size) return {};
  }
  if (mode == SlabMode::Off || slices.size() == 1) return *slices.front();
  std::vector<std::uint16_t> out(size);
  if (mode == SlabMode::Mean) {
    // 32 bits hold the sum of 32768 slices of 16 bits.
    std::vector<std::int32_t> sums(size, 0);
    if (isSigned) {
      sumInto<std::int16_t>(sums, slices);
    } else {
      sumInto<std::uint16_t>(sums, slices);
    }
    const double n = static_cast<double>(slices.size());
    for (std::size_t i = 0; i < size; ++i) {
      // Casting through int32_t keeps a negative mean as two's complement: signed -1 and -2
      // average -1.5, which lround takes away from zero to -2, stored as 0xFFFE.
      out[i] = static_cast<std::uint16_t>(static_cast<std::int32_t>(std::lround(sums[i] / n)));
    }
    return out;
  }
  out = *slices.front();
  if (isSigned) {
    foldExtreme<std::int16_t>(out, slices, mode == SlabMode::Maximum);
  } else {
    foldExtreme<std::uint16_t>(out, slices, mode == SlabMode::Maximum);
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
  // Cached slices are indexed within one direction's stack, so a change of direction empties the
  // cache.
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
      // A failed read abandons the whole slab; slices already read stay cached for the next call.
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
