#pragma once
// Thick slabs: the maximum (MIP), minimum (MinIP) or mean of the stored
// samples of the slices a slab covers. Whole slices only: a slab of T mm
// over slices spaced s mm apart takes n = max(1, round(T / s)) slices
// centred on the shown one (the extra one of an even count on the far
// side), cut at the ends of the stack; nothing is interpolated. Plain
// arithmetic and a small cache of read slices: no GL, no Qt.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace render {

enum class SlabMode { Off, Maximum, Minimum, Mean };

struct SlabSettings {
  SlabMode mode = SlabMode::Off;
  double thicknessMM = 10;
  friend bool operator==(const SlabSettings&, const SlabSettings&) = default;
};

// The slices (first..last, both included) a slab over slice `index` covers.
struct SlabRange {
  int first = 0;
  int last = 0;
  int count() const { return last - first + 1; }
  friend bool operator==(const SlabRange&, const SlabRange&) = default;
};
SlabRange slabRange(int index, int sliceCount, double thicknessMM, double spacingMM);

// The slab's samples, slice by slice, as stored 16-bit values (two's
// complement for signed series). The mean is rounded to the nearest stored
// value, halves away from zero. Empty when the slices differ in size or
// there are none.
std::vector<std::uint16_t> combineSlab(const std::vector<const std::vector<std::uint16_t>*>& slices, SlabMode mode,
                                       bool isSigned);

// "MIP", "MinIP", "Mean"; "" when off.
std::string slabName(SlabMode mode);
// The overlay's line: "MIP 10 mm" (the thickness the whole slices cover).
std::string slabLabel(SlabMode mode, int sliceCount, double spacingMM);

// Builds slabs while paging, keeping the slices of the last slab so that a
// step of one slice reads one new file.
class SlabBuilder {
 public:
  using SliceReader = std::function<std::optional<std::vector<std::uint16_t>>(int direction, int index)>;
  explicit SlabBuilder(SliceReader reader) : reader_(std::move(reader)) {}

  // None when any slice of the range can't be read (the slab is shown
  // missing, never partly).
  std::optional<std::vector<std::uint16_t>> build(int direction, const SlabRange& range, SlabMode mode, bool isSigned);
  void clear() { cache_.clear(); }

 private:
  SliceReader reader_;
  int direction_ = -1;
  std::map<int, std::vector<std::uint16_t>> cache_;
};

}  // namespace render
