#pragma once
// The three directions a series is shown in: its acquired stack (axial for
// a transverse acquisition) and the two reformats made from it. The store
// keeps one set of attributes per direction; these name them by number.
#include <array>

namespace model {

enum class Direction : int { Axial = 0, Sagittal = 1, Coronal = 2 };
constexpr std::array<Direction, 3> kDirections{Direction::Axial, Direction::Sagittal, Direction::Coronal};

// 0, 1, 2 as the renderer counts directions; none outside.
constexpr bool isDirectionIndex(int d) { return d >= 0 && d < 3; }
constexpr Direction directionAt(int d) { return static_cast<Direction>(d); }
constexpr int indexOf(Direction d) { return static_cast<int>(d); }

}  // namespace model
