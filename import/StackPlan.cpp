#include "import/StackPlan.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace import {
namespace {

// Cosines closer than this are one orientation (scanners write them with
// six to ten digits).
constexpr double kOrientationTolerance = 1e-3;
// Positions closer than this (mm) are one position.
constexpr double kPositionTolerance = 1e-3;
// A gap counts as k missing slices when within this fraction of k steps.
constexpr double kGapTolerance = 0.05;

bool sameOrientation(const std::array<double, 6>& a, const std::array<double, 6>& b) {
  for (std::size_t i = 0; i < 6; ++i)
    if (std::fabs(a[i] - b[i]) > kOrientationTolerance) return false;
  return true;
}

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Keeps the largest group of indices under an equivalence; the others are
// left out with reason. Ties go to the group met first.
template <typename Same>
std::vector<std::size_t> keepLargestGroup(const std::vector<std::size_t>& indices, Same same, LeftOut reason,
                                          std::map<LeftOut, int>& leftOut) {
  std::vector<std::vector<std::size_t>> groups;
  for (const std::size_t i : indices) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return same(g.front(), i); });
    if (it == groups.end())
      groups.push_back({i});
    else
      it->push_back(i);
  }
  if (groups.empty()) return {};
  const auto best = std::max_element(groups.begin(), groups.end(),
                                     [](const auto& a, const auto& b) { return a.size() < b.size(); });
  if (const int others = int(indices.size() - best->size()); others > 0) leftOut[reason] += others;
  return *best;
}

struct Placed {
  std::size_t index;
  double position;
};

// Positions occupied more than once.
bool hasDuplicates(std::vector<Placed> placed) {
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.position < b.position; });
  for (std::size_t i = 1; i < placed.size(); ++i)
    if (placed[i].position - placed[i - 1].position < kPositionTolerance) return true;
  return false;
}

int distinctPositions(std::vector<Placed> placed) {
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.position < b.position; });
  int count = 0;
  for (std::size_t i = 0; i < placed.size(); ++i)
    if (i == 0 || placed[i].position - placed[i - 1].position >= kPositionTolerance) ++count;
  return count;
}

using Discriminator = std::function<std::optional<long>(const SliceCandidate&)>;

// Splits images at shared positions by the first discriminator that varies
// and repeats the whole stack (echoes, time points, acquisitions of the same
// slices): keeps the value that covers every position (the smallest on a
// tie). A discriminator whose groups each cover only part of the stack (a
// step-and-shoot CT numbering each rotation) tells nothing about repeats.
std::vector<Placed> splitByDiscriminator(const std::vector<SliceCandidate>& candidates, std::vector<Placed> placed,
                                         std::map<LeftOut, int>& leftOut) {
  const Discriminator discriminators[] = {
      [](const SliceCandidate& c) { return c.echoNumber; },
      [](const SliceCandidate& c) { return c.temporalPositionIndex; },
      [](const SliceCandidate& c) { return c.acquisitionNumber; },
  };
  const int everyPosition = distinctPositions(placed);
  for (const auto& key : discriminators) {
    std::map<std::optional<long>, std::vector<Placed>> byValue;
    for (const Placed& p : placed) byValue[key(candidates[p.index])].push_back(p);
    if (byValue.size() < 2) continue;
    const std::vector<Placed>* best = nullptr;
    int bestCount = -1;
    for (const auto& [value, group] : byValue) {
      const int count = distinctPositions(group);
      if (count > bestCount) {
        best = &group;
        bestCount = count;
      }
    }
    if (bestCount < everyPosition) continue;
    if (placed.size() > best->size()) leftOut[LeftOut::DuplicatePosition] += int(placed.size() - best->size());
    return *best;
  }
  return placed;
}

// Among images still at one position, the first by Instance Number (then
// frame) stays.
std::vector<Placed> keepFirstPerPosition(const std::vector<SliceCandidate>& candidates, std::vector<Placed> placed,
                                         std::map<LeftOut, int>& leftOut) {
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.position < b.position; });
  std::vector<Placed> kept;
  for (std::size_t i = 0; i < placed.size();) {
    std::size_t j = i + 1;
    while (j < placed.size() && placed[j].position - placed[i].position < kPositionTolerance) ++j;
    const auto first = std::min_element(placed.begin() + long(i), placed.begin() + long(j), [&](const Placed& a, const Placed& b) {
      const SliceCandidate& ca = candidates[a.index];
      const SliceCandidate& cb = candidates[b.index];
      if (ca.instanceNumber != cb.instanceNumber) return ca.instanceNumber < cb.instanceNumber;
      if (ca.source != cb.source) return ca.source < cb.source;
      return ca.frame < cb.frame;
    });
    kept.push_back(*first);
    if (j - i > 1) leftOut[LeftOut::DuplicatePosition] += int(j - i - 1);
    i = j;
  }
  return kept;
}

// Zero slices for gaps that are whole multiples of the stack's step, at
// most `missing` of them in all. The step is the smallest distance, and
// only where it is also the usual one (the median): a stack whose spacing
// changes part-way (2.5 mm, then 5 mm) has no holes to fill.
std::vector<StackPlan::Slice> fillGaps(const std::vector<Placed>& sorted, int missing) {
  std::vector<StackPlan::Slice> out;
  std::vector<double> distances;
  for (std::size_t i = 1; i < sorted.size(); ++i) distances.push_back(sorted[i].position - sorted[i - 1].position);
  double step = 0;
  if (!distances.empty()) {
    std::sort(distances.begin(), distances.end());
    const double median = distances[distances.size() / 2];
    if (std::fabs(median - distances.front()) <= kGapTolerance * distances.front()) step = distances.front();
  }
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && missing > 0 && step > 0) {
      const double gap = sorted[i].position - sorted[i - 1].position;
      const double k = std::round(gap / step);
      if (k >= 2 && std::fabs(gap - k * step) <= kGapTolerance * step && int(k) - 1 <= missing) {
        for (int m = 1; m < int(k); ++m) out.push_back({std::nullopt, sorted[i - 1].position + m * step});
        missing -= int(k) - 1;
      }
    }
    out.push_back({sorted[i].index, sorted[i].position});
  }
  return out;
}

}  // namespace

const char* reasonText(LeftOut reason) {
  switch (reason) {
    case LeftOut::NotArrived: return "did not arrive";
    case LeftOut::Unreadable: return "unreadable";
    case LeftOut::NotAnImage: return "not an image we show";
    case LeftOut::Colour: return "colour image";
    case LeftOut::SampleSize: return "unsupported sample size";
    case LeftOut::ImageSize: return "unsupported image size";
    case LeftOut::Geometry: return "invalid position or spacing";
    case LeftOut::OtherOrientation: return "other orientation";
    case LeftOut::OtherSize: return "other size";
    case LeftOut::DuplicatePosition: return "duplicate position";
    case LeftOut::FrameMismatch: return "pixel data unlike its header";
  }
  return "unknown";
}

int StackPlan::gaps() const {
  return int(std::count_if(slices.begin(), slices.end(), [](const Slice& s) { return !s.candidate; }));
}

std::array<double, 3> sliceNormal(const std::array<double, 6>& o) {
  std::array<double, 3> n{o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
  const double length = std::sqrt(dot(n, n));
  if (length > 0)
    for (double& v : n) v /= length;
  return n;
}

StackPlan planStack(const std::vector<SliceCandidate>& candidates) {
  StackPlan plan;
  std::vector<std::size_t> usable;
  int missing = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (const auto& problem = candidates[i].problem) {
      plan.leftOut[*problem] += 1;
      if (*problem == LeftOut::NotArrived || *problem == LeftOut::Unreadable) ++missing;
    } else {
      usable.push_back(i);
    }
  }
  usable = keepLargestGroup(
      usable, [&](std::size_t a, std::size_t b) { return sameOrientation(candidates[a].orientation, candidates[b].orientation); },
      LeftOut::OtherOrientation, plan.leftOut);
  usable = keepLargestGroup(
      usable,
      [&](std::size_t a, std::size_t b) {
        return candidates[a].rows == candidates[b].rows && candidates[a].columns == candidates[b].columns;
      },
      LeftOut::OtherSize, plan.leftOut);
  if (usable.empty()) return plan;

  const SliceCandidate& first = candidates[usable.front()];
  plan.orientation = first.orientation;
  plan.rows = first.rows;
  plan.columns = first.columns;
  plan.rowSpacing = first.rowSpacing;
  plan.columnSpacing = first.columnSpacing;
  const auto normal = sliceNormal(plan.orientation);

  std::vector<Placed> placed;
  for (const std::size_t i : usable) placed.push_back({i, dot(candidates[i].position, normal)});
  if (hasDuplicates(placed)) placed = splitByDiscriminator(candidates, std::move(placed), plan.leftOut);
  placed = keepFirstPerPosition(candidates, std::move(placed), plan.leftOut);  // also sorts

  plan.slices = fillGaps(placed, missing);
  if (plan.slices.size() >= 2) {
    const double extent = plan.slices.back().position - plan.slices.front().position;
    plan.sliceSpacing = extent / double(plan.slices.size() - 1);
  }
  return plan;
}

std::string leftOutNote(const std::map<LeftOut, int>& leftOut) {
  int total = 0;
  std::vector<std::pair<LeftOut, int>> reasons;
  for (const auto& [reason, count] : leftOut) {
    if (reason == LeftOut::NotArrived || count <= 0) continue;
    total += count;
    reasons.emplace_back(reason, count);
  }
  if (total == 0) return {};
  std::string note = std::to_string(total) + (total == 1 ? " image" : " images") + " left out: ";
  if (reasons.size() == 1) return note + reasonText(reasons.front().first);
  std::sort(reasons.begin(), reasons.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) note += ", ";
    note += std::to_string(reasons[i].second) + " " + reasonText(reasons[i].first);
  }
  return note;
}

}  // namespace import
