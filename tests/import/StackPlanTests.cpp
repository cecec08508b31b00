// The stack plan alone: order along the slice normal, spacing, and what is
// left out of irregular series, without any file.
#include <gtest/gtest.h>

#include <cmath>

#include "import/StackPlan.h"

namespace {

using import::LeftOut;
using import::SliceCandidate;

constexpr std::array<double, 6> kAxial{1, 0, 0, 0, 1, 0};
constexpr std::array<double, 6> kSagittal{0, 1, 0, 0, 0, -1};
constexpr std::array<double, 6> kCoronal{1, 0, 0, 0, 0, -1};

SliceCandidate at(std::size_t source, std::array<double, 3> position, std::array<double, 6> orientation = kAxial) {
  SliceCandidate c;
  c.source = source;
  c.rows = 4;
  c.columns = 6;
  c.position = position;
  c.orientation = orientation;
  c.instanceNumber = long(source) + 1;
  return c;
}

std::vector<std::size_t> order(const import::StackPlan& plan, const std::vector<SliceCandidate>& candidates) {
  std::vector<std::size_t> out;
  for (const auto& s : plan.slices) out.push_back(s.candidate ? candidates[*s.candidate].source : 999);
  return out;
}

// The normal of each plane, and positions measured along it: a sagittal
// stack (every z equal) still sorts, and its spacing is the mean distance.
TEST(StackPlan, OrdersAlongTheSliceNormalOfEveryPlane) {
  struct Case {
    const char* name;
    std::array<double, 6> orientation;
    std::array<double, 3> step;  // position change per slice, along the normal
  };
  const double c20 = std::cos(20 * M_PI / 180), s20 = std::sin(20 * M_PI / 180);
  for (const Case& k : {Case{"axial", kAxial, {0, 0, 2.5}}, Case{"sagittal", kSagittal, {-2.5, 0, 0}},
                        Case{"coronal", kCoronal, {0, 2.5, 0}},
                        Case{"oblique", {1, 0, 0, 0, c20, s20}, {0, -2.5 * s20, 2.5 * c20}}}) {
    SCOPED_TRACE(k.name);
    const int place[] = {3, 0, 4, 1, 2};  // arrival order of slice numbers
    std::vector<SliceCandidate> candidates;
    for (std::size_t i = 0; i < 5; ++i) {
      const double n = place[i];
      // An in-plane offset does not change the position along the normal.
      std::array<double, 3> p{n * k.step[0] + 7 * k.orientation[0], n * k.step[1] + 7 * k.orientation[1],
                              n * k.step[2] + 7 * k.orientation[2]};
      candidates.push_back(at(i, p, k.orientation));
    }
    const auto plan = import::planStack(candidates);
    EXPECT_EQ(order(plan, candidates), (std::vector<std::size_t>{1, 3, 4, 0, 2}));
    EXPECT_NEAR(plan.sliceSpacing, 2.5, 1e-9);
    EXPECT_TRUE(plan.leftOut.empty());
  }
}

TEST(StackPlan, KeepsTheLargestConsistentStack) {
  struct Case {
    const char* name;
    std::vector<SliceCandidate> candidates;
    std::vector<std::size_t> expected;
    std::string note;
  };
  std::vector<Case> cases;
  {
    // A localizer (coronal) among four axial images.
    std::vector<SliceCandidate> c{at(0, {0, 0, 0}), at(1, {0, 0, 1}), at(2, {0, 0, 0}, kCoronal), at(3, {0, 0, 2}),
                                  at(4, {0, 0, 3})};
    cases.push_back({"localizer", c, {0, 1, 3, 4}, "1 image left out: other orientation"});
  }
  {
    std::vector<SliceCandidate> c{at(0, {0, 0, 0}), at(1, {0, 0, 1}), at(2, {0, 0, 2}), at(3, {0, 0, 3})};
    c[1].rows = 8;  // another size: the majority wins
    cases.push_back({"other size", c, {0, 2, 3}, "1 image left out: other size"});
  }
  {
    // Two echoes at three positions, arriving mixed: the first echo stays.
    std::vector<SliceCandidate> c;
    for (std::size_t i = 0; i < 6; ++i) {
      c.push_back(at(i, {0, 0, double(i % 3)}));
      c.back().echoNumber = i < 3 ? 2 : 1;
    }
    cases.push_back({"two echoes", c, {3, 4, 5}, "3 images left out: duplicate position"});
  }
  {
    // Step-and-shoot CT: each rotation numbered as an acquisition of its own,
    // and one image repeated at the last position. The acquisitions do not
    // repeat the stack: the whole stack stays, less the repeat.
    std::vector<SliceCandidate> c;
    for (std::size_t i = 0; i < 6; ++i) {
      c.push_back(at(i, {0, 0, double(i)}));
      c.back().acquisitionNumber = long(i / 2) + 1;
    }
    c.push_back(at(6, {0, 0, 5}));
    c.back().acquisitionNumber = 4;
    cases.push_back({"acquisition per rotation", c, {0, 1, 2, 3, 4, 5}, "1 image left out: duplicate position"});
  }
  {
    // Same positions, no discriminator: the first by Instance Number stays.
    std::vector<SliceCandidate> c{at(0, {0, 0, 0}), at(1, {0, 0, 1}), at(2, {0, 0, 1}), at(3, {0, 0, 2})};
    c[1].instanceNumber = 9;
    cases.push_back({"duplicates", c, {0, 2, 3}, "1 image left out: duplicate position"});
  }
  {
    std::vector<SliceCandidate> c{at(0, {0, 0, 0}), at(1, {0, 0, 1}), at(2, {0, 0, 2}), at(3, {0, 0, 3}),
                                  at(4, {0, 0, 4})};
    c[1].problem = LeftOut::Colour;
    c[2].problem = LeftOut::Geometry;
    c[3].problem = LeftOut::Geometry;
    c[4].orientation = kSagittal;
    cases.push_back({"mixed reasons", c, {0}, "4 images left out: 2 invalid position or spacing, 1 colour image, 1 other orientation"});
  }
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto plan = import::planStack(k.candidates);
    EXPECT_EQ(order(plan, k.candidates), k.expected);
    EXPECT_EQ(import::leftOutNote(plan.leftOut), k.note);
  }
}

// Images that never came leave gaps of zeros at their places, so distances
// stay true; irregular spacing without missing images is kept as it is.
TEST(StackPlan, FillsGapsOnlyForImagesThatAreMissing) {
  std::vector<SliceCandidate> c{at(0, {0, 0, 0}), at(1, {0, 0, 1}), at(2, {0, 0, 3}), at(3, {0, 0, 4}), SliceCandidate{}};
  c[4].source = 4;
  c[4].problem = LeftOut::NotArrived;
  auto plan = import::planStack(c);
  EXPECT_EQ(order(plan, c), (std::vector<std::size_t>{0, 1, 999, 2, 3}));
  EXPECT_DOUBLE_EQ(plan.slices[2].position, 2.0);
  EXPECT_DOUBLE_EQ(plan.sliceSpacing, 1.0);
  EXPECT_EQ(plan.gaps(), 1);

  c.pop_back();
  plan = import::planStack(c);
  EXPECT_EQ(order(plan, c), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_DOUBLE_EQ(plan.sliceSpacing, 4.0 / 3.0);

  // Spacing that changes part-way (2.5 mm, then 5 mm) has no holes: a
  // missing image is not guessed into it.
  std::vector<SliceCandidate> changing{at(0, {0, 0, 0}),  at(1, {0, 0, 2.5}), at(2, {0, 0, 5}),
                                       at(3, {0, 0, 10}), at(4, {0, 0, 15}),  at(5, {0, 0, 20}), SliceCandidate{}};
  changing[6].source = 6;
  changing[6].problem = LeftOut::NotArrived;
  plan = import::planStack(changing);
  EXPECT_EQ(order(plan, changing), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(plan.gaps(), 0);
}

TEST(StackPlan, FewerThanTwoPositionsHaveNoSpacing) {
  EXPECT_DOUBLE_EQ(import::planStack({at(0, {0, 0, 5})}).sliceSpacing, 0.0);
  const auto same = import::planStack({at(0, {0, 0, 5}), at(1, {0, 0, 5})});
  EXPECT_EQ(same.slices.size(), 1u);
  EXPECT_DOUBLE_EQ(same.sliceSpacing, 0.0);
  SliceCandidate bad = at(0, {0, 0, 0});
  bad.problem = LeftOut::Unreadable;
  const auto none = import::planStack({bad});
  EXPECT_FALSE(none.usable());
  EXPECT_EQ(import::leftOutNote(none.leftOut), "1 image left out: unreadable");
}

}  // namespace
