#pragma once
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace model {

class Series;

// One stack of a series beyond the single stack every series has: a volume
// of a 4-D series or an orientation block. Its geometry per direction
// (axial = acquired, sagittal, coronal), as the series' own attributes hold
// it for stack 0.
struct StackEntry {
  std::string label;                   // "b 1000", "echo 2"; may be empty
  std::array<int, 9> sizes{};          // x, y, z of the acquired stack, then sagittal, then coronal
  std::array<double, 9> spacings{};    // the same order
  std::array<double, 6> orientation{1, 0, 0, 0, 1, 0};
  std::vector<int> gaps;               // acquired slices no image filled (shown black, "missing")
  bool acquiredOnly = false;           // no positions: no reformats

  int slices() const { return sizes[2]; }
  bool isGap(int acquiredSlice) const;
};

// The stacks of a series as the series' stackList attribute keeps them, one
// line each; empty for a series of one plain stack (every series stored
// before stacks were known).
std::string encodeStacks(const std::vector<StackEntry>& stacks);
std::vector<StackEntry> decodeStacks(const std::string& text);
std::vector<StackEntry> stacksOf(const Series& series);

// What the stacks are, as the series' stackKind attribute names them.
inline constexpr const char* kStackKindVolumes = "volumes";
inline constexpr const char* kStackKindBlocks = "blocks";

// "Volume 3/21 · b 1000", "Block 2 of 3 · 4 images"; empty for a series of
// one stack.
std::string stackCaption(const Series& series, int stack);

// The folder of stack k's slice files: the series folder for stack 0 (where
// every series keeps its one stack), a folder inside it for the others.
std::string stackFolderPath(const std::string& seriesInstanceUID, int stack);
inline constexpr const char* kStackFolderPrefix = "stack";

}  // namespace model
