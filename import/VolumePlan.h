#pragma once
#include <map>
#include <string>
#include <vector>

#include "import/StackPlan.h"

namespace import {

// How the stacks of one series relate to each other.
enum class StackKind {
  Single,   // one stack, as every series had before
  Volumes,  // the volumes of a 4-D series: the same positions, told apart by their keys
  Blocks,   // orientation blocks of one series (a spine in three oblique blocks, a localizer)
};

// A series planned as one or more stacks. Stack 0 is the stack a series of
// one stack has always had (the largest block, the first volume); a series
// without repeats or other orientations plans exactly as planStack does.
struct SeriesPlan {
  StackKind kind = StackKind::Single;
  std::vector<StackPlan> stacks;
  // What tells each stack apart, for people ("b 1000", "echo 2", "t 3");
  // empty where nothing does.
  std::vector<std::string> labels;
  std::map<LeftOut, int> leftOut;  // over the whole series

  bool usable() const { return !stacks.empty() && stacks.front().usable(); }
  int gaps() const;
};

// Plans every stack of a series:
// - each orientation block is a stack of its own (the largest first, then
//   the others in acquisition order); a single image is a stack of one;
// - a block whose images repeat positions is split into volumes by the
//   first keys that tell the repeats apart, in this order: Dimension Index
//   Values, diffusion b-value with gradient direction (the makers' private
//   b-values where the standard ones are absent), Temporal Position, Trigger
//   Time, Echo Number, Echo Time, Stack ID, Acquisition Number; every volume
//   has the block's positions, an image it lacks is a gap (zeros), never
//   another volume's image;
// - a block whose images state no position at all keeps them in instance
//   and frame order as acquired images only.
SeriesPlan planSeries(const std::vector<SliceCandidate>& candidates);

}  // namespace import
