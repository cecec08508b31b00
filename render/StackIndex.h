#pragma once
// Slice indices of the three stacks (0 axial, 1 sagittal, 2 coronal).

#include <algorithm>

namespace render {

inline bool validDirection(int d) { return d >= 0 && d <= 2; }

// An index within a stack of `count` slices: 0..count-1 (0 for an empty stack).
inline int clampIndex(int index, int count) { return std::clamp(index, 0, std::max(count - 1, 0)); }

// Row j of a sagittal or coronal image (height N, top row = largest z)
// holds axial slice N-1-j, and the other way round.
inline int axialIndexOfRow(int row, float stackHeight) { return static_cast<int>(stackHeight) - 1 - row; }

}  // namespace render
