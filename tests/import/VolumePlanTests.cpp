// The series plan alone: which images form which volume or block, without
// any file.
#include <gtest/gtest.h>

#include "import/VolumePlan.h"

namespace {

using import::LeftOut;
using import::SliceCandidate;
using import::StackKind;

// Image k of volume v at position slice (z = 3 mm steps), instance numbers
// in acquisition order (volume after volume).
SliceCandidate image(int volume, int slice, int slices) {
  SliceCandidate c;
  c.source = std::size_t(volume * slices + slice);
  c.rows = 4;
  c.columns = 6;
  c.position = {0, 0, 3.0 * slice};
  c.instanceNumber = long(c.source) + 1;
  return c;
}

// The generator images of each stack, in slice order (-1: a gap).
std::vector<std::vector<int>> stacksOf(const import::SeriesPlan& plan, const std::vector<SliceCandidate>& candidates) {
  std::vector<std::vector<int>> out;
  for (const auto& stack : plan.stacks) {
    out.emplace_back();
    for (const auto& s : stack.slices) out.back().push_back(s.candidate ? int(candidates[*s.candidate].source) : -1);
  }
  return out;
}

// What tells volumes apart, and what does not.
TEST(VolumePlan, SplitsByTheKeysThatTellRepeatsApartAndNoOthers) {
  struct Case {
    const char* name;
    std::function<void(SliceCandidate&, int volume, int slice)> keys;
    std::vector<std::vector<int>> stacks;
    std::vector<std::string> labels;
    int duplicates = 0;
  };
  const std::vector<Case> cases{
      // A time per slice (slice timing) varies at one position too, but has
      // more values than repeats: the acquisition number tells the volumes.
      {"a trigger time per slice",
       [](SliceCandidate& c, int v, int s) {
         c.keys.triggerTime = 100.0 * s + 7.0 * v;
         c.keys.acquisitionNumber = v + 1;
       },
       {{0, 1, 2}, {3, 4, 5}},
       {"acquisition 1", "acquisition 2"}},
      // Two b = 0 volumes and one b = 1000: the b = 0 repeats in acquisition order.
      {"two b = 0 volumes",
       [](SliceCandidate& c, int v, int) {
         c.keys.bValue = v == 1 ? 1000.0 : 0.0;
         if (v == 1) c.keys.gradient = std::array<double, 3>{1, 0, 0};
       },
       {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}},
       {"b 0", "b 1000", "b 0"}},
      // Dimension Index Values (stack, volume, slice): the slice counts positions.
      {"dimension index values",
       [](SliceCandidate& c, int v, int s) { c.keys.dimensionIndex = {1, 3 - v, s + 1}; },
       {{6, 7, 8}, {3, 4, 5}, {0, 1, 2}},
       {"", "", ""}},
      // Echoes in the order of their numbers, whatever the acquisition.
      {"echoes", [](SliceCandidate& c, int v, int) { c.keys.echoNumber = 3 - v; },
       {{6, 7, 8}, {3, 4, 5}, {0, 1, 2}},
       {"echo 1", "echo 2", "echo 3"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int volumes = int(k.stacks.size()), slices = 3;
    std::vector<SliceCandidate> candidates;
    for (int v = volumes - 1; v >= 0; --v)  // arrival order: last volume first
      for (int s = slices - 1; s >= 0; --s) {
        candidates.push_back(image(v, s, slices));
        k.keys(candidates.back(), v, s);
      }
    const auto plan = import::planSeries(candidates);
    EXPECT_EQ(plan.kind, StackKind::Volumes);
    EXPECT_EQ(stacksOf(plan, candidates), k.stacks);
    EXPECT_EQ(plan.labels, k.labels);
    EXPECT_TRUE(plan.leftOut.empty());
  }
}

// Positions repeated unevenly with nothing to tell the images apart (an
// image sent twice) make no volumes: the first stays, as always.
TEST(VolumePlan, UnevenRepeatsWithoutKeysAreNoVolumes) {
  std::vector<SliceCandidate> candidates;
  for (int s = 0; s < 3; ++s) candidates.push_back(image(0, s, 3));
  candidates.push_back(image(1, 1, 3));
  const auto plan = import::planSeries(candidates);
  EXPECT_EQ(plan.kind, StackKind::Single);
  EXPECT_EQ(stacksOf(plan, candidates), (std::vector<std::vector<int>>{{0, 1, 2}}));
  EXPECT_EQ(plan.leftOut, (std::map<LeftOut, int>{{LeftOut::DuplicatePosition, 1}}));

  // A step-and-shoot CT numbers each rotation: no repeats, one stack.
  std::vector<SliceCandidate> ct;
  for (int s = 0; s < 6; ++s) {
    ct.push_back(image(0, s, 6));
    ct.back().keys.acquisitionNumber = s / 2;
  }
  const auto one = import::planSeries(ct);
  EXPECT_EQ(one.kind, StackKind::Single);
  EXPECT_EQ(stacksOf(one, ct), (std::vector<std::vector<int>>{{0, 1, 2, 3, 4, 5}}));
}

}  // namespace
