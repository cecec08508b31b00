#include "import/VolumePlan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>
#include <optional>
#include <set>
#include <tuple>

namespace import {
namespace {

// The same tolerances as the stack plan's.
constexpr double kOrientationTolerance = 1e-3;
constexpr double kPositionTolerance = 1e-3;
// Key values closer than this are one value (b-values, times, cosines).
constexpr double kKeyTolerance = 1e-3;

using Indices = std::vector<std::size_t>;

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

bool sameOrientation(const std::array<double, 6>& a, const std::array<double, 6>& b) {
  for (std::size_t i = 0; i < 6; ++i)
    if (std::fabs(a[i] - b[i]) > kOrientationTolerance) return false;
  return true;
}

// Acquisition order: Instance Number, then file, then frame.
auto acquisitionOrder(const std::vector<SliceCandidate>& candidates) {
  return [&candidates](std::size_t a, std::size_t b) {
    const SliceCandidate& ca = candidates[a];
    const SliceCandidate& cb = candidates[b];
    const int ta = ca.tile ? ca.tile->index : 0, tb = cb.tile ? cb.tile->index : 0;
    return std::tie(ca.instanceNumber, ca.source, ca.frame, ta) < std::tie(cb.instanceNumber, cb.source, cb.frame, tb);
  };
}

// ------------------------------------------------------------ blocks

// Images of one orientation, the largest block first and the others in
// acquisition order (ties go to the block met first).
std::vector<Indices> orientationBlocks(const std::vector<SliceCandidate>& candidates, const Indices& usable) {
  std::vector<Indices> blocks;
  for (const std::size_t i : usable) {
    auto it = std::find_if(blocks.begin(), blocks.end(), [&](const Indices& b) {
      return sameOrientation(candidates[b.front()].orientation, candidates[i].orientation);
    });
    if (it == blocks.end())
      blocks.push_back({i});
    else
      it->push_back(i);
  }
  if (blocks.size() < 2) return blocks;
  const auto before = acquisitionOrder(candidates);
  const auto first = [&](const Indices& b) { return *std::min_element(b.begin(), b.end(), before); };
  std::stable_sort(blocks.begin(), blocks.end(), [&](const Indices& a, const Indices& b) { return before(first(a), first(b)); });
  const auto largest = std::max_element(blocks.begin(), blocks.end(),
                                        [](const Indices& a, const Indices& b) { return a.size() < b.size(); });
  std::rotate(blocks.begin(), largest, largest + 1);
  return blocks;
}

// ------------------------------------------------------------ positions

double positionOf(const SliceCandidate& c) { return dot(c.position, sliceNormal(c.orientation)); }

// Distinct positions (sorted) and how many images the fullest one holds.
struct Positions {
  std::vector<double> values;
  int most = 0;
};

Positions positionsOf(const std::vector<SliceCandidate>& candidates, const Indices& block) {
  std::vector<double> all;
  for (const std::size_t i : block) all.push_back(positionOf(candidates[i]));
  std::sort(all.begin(), all.end());
  Positions p;
  int run = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i == 0 || all[i] - all[i - 1] >= kPositionTolerance) {
      p.values.push_back(all[i]);
      run = 0;
    }
    p.most = std::max(p.most, ++run);
  }
  return p;
}

bool repeatsPositions(const std::vector<SliceCandidate>& candidates, const Indices& group) {
  return positionsOf(candidates, group).most > 1;
}

// ------------------------------------------------------------ volume keys

// One key as numbers (missing: none); images whose values are equal within
// the tolerance belong to one volume.
using KeyValue = std::optional<std::vector<double>>;

struct Key {
  const char* name;
  std::function<KeyValue(const SliceCandidate&)> value;
  std::function<std::string(const std::vector<double>&)> label;
  bool acquisitionOrdered = false;  // volumes follow acquisition, not the key's value
};

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

KeyValue one(const std::optional<long>& v) { return v ? KeyValue(std::vector<double>{double(*v)}) : std::nullopt; }
KeyValue one(const std::optional<double>& v) { return v ? KeyValue(std::vector<double>{*v}) : std::nullopt; }

KeyValue diffusionOf(const SliceCandidate& c) {
  if (!c.keys.bValue) return std::nullopt;
  std::vector<double> v{*c.keys.bValue, 0, 0, 0};
  // Images of b = 0 state no direction, or any: they are one volume per repeat.
  if (c.keys.gradient && *c.keys.bValue > 0) std::copy(c.keys.gradient->begin(), c.keys.gradient->end(), v.begin() + 1);
  return v;
}

KeyValue stackOf(const SliceCandidate& c) {
  if (!c.keys.stackID) return std::nullopt;
  // Stack IDs are short texts, mostly numbers: their characters as numbers.
  std::vector<double> v;
  for (const unsigned char ch : *c.keys.stackID) v.push_back(ch);
  return v;
}

const std::vector<Key>& volumeKeys() {
  static const std::vector<Key> keys{
      {"diffusion", diffusionOf, [](const std::vector<double>& v) { return "b " + number(v[0]); }, true},
      {"temporal position", [](const SliceCandidate& c) { return one(c.keys.temporalPosition); },
       [](const std::vector<double>& v) { return "t " + number(v[0]); }},
      {"trigger time", [](const SliceCandidate& c) { return one(c.keys.triggerTime); },
       [](const std::vector<double>& v) { return "trigger " + number(v[0]) + " ms"; }},
      {"echo number", [](const SliceCandidate& c) { return one(c.keys.echoNumber); },
       [](const std::vector<double>& v) { return "echo " + number(v[0]); }},
      {"echo time", [](const SliceCandidate& c) { return one(c.keys.echoTime); },
       [](const std::vector<double>& v) { return "TE " + number(v[0]) + " ms"; }},
      {"stack", stackOf,
       [](const std::vector<double>& v) {
         std::string text = "stack ";
         for (const double ch : v) text += char(ch);
         return text;
       }},
      {"acquisition", [](const SliceCandidate& c) { return one(c.keys.acquisitionNumber); },
       [](const std::vector<double>& v) { return "acquisition " + number(v[0]); }},
  };
  return keys;
}

bool sameValue(const KeyValue& a, const KeyValue& b) {
  if (!a || !b) return !a && !b;
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i)
    if (std::fabs((*a)[i] - (*b)[i]) > kKeyTolerance) return false;
  return true;
}

// A split of a block: groups of images with one composite key value each.
struct Group {
  std::vector<KeyValue> values;  // one per key used
  Indices members;
};

std::vector<Group> refine(const std::vector<SliceCandidate>& candidates, const std::vector<Group>& groups,
                          const std::function<KeyValue(const SliceCandidate&)>& key) {
  std::vector<Group> out;
  for (const Group& g : groups) {
    std::vector<Group> parts;
    for (const std::size_t i : g.members) {
      const KeyValue v = key(candidates[i]);
      auto it = std::find_if(parts.begin(), parts.end(), [&](const Group& p) { return sameValue(p.values.back(), v); });
      if (it == parts.end()) {
        Group part{g.values, {}};
        part.values.push_back(v);
        parts.push_back(std::move(part));
        it = parts.end() - 1;
      }
      it->members.push_back(i);
    }
    out.insert(out.end(), parts.begin(), parts.end());
  }
  return out;
}

bool anyRepeats(const std::vector<SliceCandidate>& candidates, const std::vector<Group>& groups) {
  return std::any_of(groups.begin(), groups.end(), [&](const Group& g) { return repeatsPositions(candidates, g.members); });
}

// The component of the Dimension Index Values that counts positions: the
// one whose removal leaves no repeats in the fewest volumes; -1 when the
// values are absent, uneven or tell nothing.
std::function<KeyValue(const SliceCandidate&)> dimensionKey(const std::vector<SliceCandidate>& candidates,
                                                             const Indices& block, int most) {
  const std::size_t length = candidates[block.front()].keys.dimensionIndex.size();
  if (length < 2) return nullptr;
  for (const std::size_t i : block)
    if (candidates[i].keys.dimensionIndex.size() != length) return nullptr;
  std::function<KeyValue(const SliceCandidate&)> best;
  std::size_t fewest = 0;
  for (std::size_t drop = 0; drop < length; ++drop) {
    auto key = [drop](const SliceCandidate& c) -> KeyValue {
      std::vector<double> v;
      for (std::size_t k = 0; k < c.keys.dimensionIndex.size(); ++k)
        if (k != drop) v.push_back(double(c.keys.dimensionIndex[k]));
      return v;
    };
    const auto groups = refine(candidates, {Group{{}, block}}, key);
    if (anyRepeats(candidates, groups) || int(groups.size()) > most) continue;
    if (!best || groups.size() < fewest) {
      best = key;
      fewest = groups.size();
    }
  }
  return best;
}

// Whether the key has more than one value among the images at some one
// position of some group (only then does it tell repeats apart).
bool variesAtOnePosition(const std::vector<SliceCandidate>& candidates, const std::vector<Group>& groups,
                         const std::function<KeyValue(const SliceCandidate&)>& key) {
  for (const Group& g : groups) {
    Indices sorted = g.members;
    std::sort(sorted.begin(), sorted.end(),
              [&](std::size_t a, std::size_t b) { return positionOf(candidates[a]) < positionOf(candidates[b]); });
    for (std::size_t i = 0; i < sorted.size();) {
      std::size_t j = i + 1;
      while (j < sorted.size() && positionOf(candidates[sorted[j]]) - positionOf(candidates[sorted[i]]) < kPositionTolerance) {
        if (!sameValue(key(candidates[sorted[j]]), key(candidates[sorted[i]]))) return true;
        ++j;
      }
      i = j;
    }
  }
  return false;
}

// The volumes of a block that repeats its positions, in order, with the key
// that labels them; empty when no key tells the repeats apart.
struct Volumes {
  std::vector<Indices> volumes;
  std::vector<std::string> labels;
};

// A label for every volume from the first key (diffusion first) that is
// constant within each volume and differs between them.
std::vector<std::string> labelsOf(const std::vector<SliceCandidate>& candidates, const std::vector<Indices>& volumes) {
  for (const Key& key : volumeKeys()) {
    std::vector<KeyValue> values;
    bool constant = true;
    for (const Indices& v : volumes) {
      const KeyValue first = key.value(candidates[v.front()]);
      constant = first && std::all_of(v.begin(), v.end(), [&](std::size_t i) { return sameValue(key.value(candidates[i]), first); });
      if (!constant) break;
      values.push_back(first);
    }
    if (!constant) continue;
    const bool differ = std::any_of(values.begin(), values.end(), [&](const KeyValue& v) { return !sameValue(v, values.front()); });
    if (!differ) continue;
    std::vector<std::string> labels;
    for (const KeyValue& v : values) labels.push_back(key.label(*v));
    return labels;
  }
  return std::vector<std::string>(volumes.size());
}

// What no key told apart (two b = 0 volumes, a series without keys): a
// group that repeats every one of its positions the same number of times is
// that many volumes in acquisition order; any other group stays as it is
// (its repeats are left out).
std::vector<Group> splitRepeatsInOrder(const std::vector<SliceCandidate>& candidates, std::vector<Group> groups) {
  std::vector<Group> out;
  for (Group& g : groups) {
    const Positions positions = positionsOf(candidates, g.members);
    if (positions.most < 2 || int(g.members.size()) != int(positions.values.size()) * positions.most) {
      out.push_back(std::move(g));
      continue;
    }
    Indices sorted = g.members;
    std::stable_sort(sorted.begin(), sorted.end(), acquisitionOrder(candidates));
    std::vector<Group> parts(std::size_t(positions.most), Group{g.values, {}});
    std::vector<std::pair<double, int>> seen;  // position -> images met there
    for (const std::size_t i : sorted) {
      const double p = positionOf(candidates[i]);
      auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return std::fabs(s.first - p) < kPositionTolerance; });
      if (it == seen.end()) it = seen.insert(seen.end(), {p, 0});
      parts[std::size_t(it->second++)].members.push_back(i);
    }
    for (Group& part : parts) out.push_back(std::move(part));
  }
  return out;
}

Volumes splitIntoVolumes(const std::vector<SliceCandidate>& candidates, const Indices& block) {
  const int most = positionsOf(candidates, block).most;
  std::vector<Group> groups{Group{{}, block}};
  bool acquisitionOrdered = false;
  std::vector<std::function<KeyValue(const SliceCandidate&)>> keys;
  if (auto dimension = dimensionKey(candidates, block, most)) keys.push_back(std::move(dimension));
  for (const Key& k : volumeKeys()) keys.push_back(k.value);
  for (std::size_t k = 0; k < keys.size() && anyRepeats(candidates, groups); ++k) {
    if (!variesAtOnePosition(candidates, groups, keys[k])) continue;
    auto refined = refine(candidates, groups, keys[k]);
    // A key with more values than there are repeats changes from slice to
    // slice (a time per slice): it tells no volumes apart.
    if (int(refined.size()) > most) continue;
    groups = std::move(refined);
    const std::size_t named = k - (keys.size() - volumeKeys().size());
    if (k >= keys.size() - volumeKeys().size() && volumeKeys()[named].acquisitionOrdered) acquisitionOrdered = true;
  }
  groups = splitRepeatsInOrder(candidates, std::move(groups));
  Volumes out;
  if (groups.size() < 2) return out;
  const auto before = acquisitionOrder(candidates);
  const auto firstOf = [&](const Group& g) { return *std::min_element(g.members.begin(), g.members.end(), before); };
  std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
    if (!acquisitionOrdered) {
      for (std::size_t k = 0; k < a.values.size(); ++k) {
        const KeyValue &x = a.values[k], &y = b.values[k];
        if (sameValue(x, y)) continue;
        if (!x || !y) return !x;  // images without the value first
        return std::lexicographical_compare(x->begin(), x->end(), y->begin(), y->end());
      }
    }
    return before(firstOf(a), firstOf(b));
  });
  for (Group& g : groups) out.volumes.push_back(std::move(g.members));
  out.labels = labelsOf(candidates, out.volumes);
  return out;
}

// ------------------------------------------------------------ stacks

// planStack over part of the candidates, its slices naming the whole list.
StackPlan planPart(const std::vector<SliceCandidate>& candidates, const Indices& part) {
  std::vector<SliceCandidate> subset;
  subset.reserve(part.size());
  for (const std::size_t i : part) subset.push_back(candidates[i]);
  StackPlan plan = planStack(subset);
  for (auto& slice : plan.slices)
    if (slice.candidate) slice.candidate = part[*slice.candidate];
  return plan;
}

// Images that state no position: in acquisition order, one after another,
// shown as acquired (no distance between them, so no reformats).
StackPlan acquiredImagesPlan(const std::vector<SliceCandidate>& candidates, Indices block) {
  std::stable_sort(block.begin(), block.end(), acquisitionOrder(candidates));
  StackPlan plan = planPart(candidates, {block.front()});  // the geometry of the first
  plan.slices.clear();
  for (const std::size_t i : block) {
    const SliceCandidate& c = candidates[i];
    if (c.rows != plan.rows || c.columns != plan.columns) {
      plan.leftOut[LeftOut::OtherSize] += 1;
      continue;
    }
    plan.slices.push_back({i, double(plan.slices.size())});
  }
  plan.sliceSpacing = 0;
  plan.acquiredOnly = true;
  return plan;
}

bool statesNoPosition(const std::vector<SliceCandidate>& candidates, const Indices& block) {
  return block.size() > 1 && positionsOf(candidates, block).values.size() < 2 &&
         std::none_of(block.begin(), block.end(), [&](std::size_t i) { return candidates[i].positionStated; });
}

// Every volume on the positions of the block's reference plan (planned from
// the first image at each position): an image a volume lacks is a gap.
std::vector<StackPlan> volumePlans(const std::vector<SliceCandidate>& candidates, const Volumes& split,
                                   const Indices& extra, std::map<LeftOut, int>& leftOut) {
  Indices representatives = extra;
  {
    Indices all;
    for (const Indices& v : split.volumes) all.insert(all.end(), v.begin(), v.end());
    std::stable_sort(all.begin(), all.end(), acquisitionOrder(candidates));
    std::vector<double> taken;
    for (const std::size_t i : all) {
      const double p = positionOf(candidates[i]);
      if (std::none_of(taken.begin(), taken.end(), [&](double t) { return std::fabs(t - p) < kPositionTolerance; })) {
        taken.push_back(p);
        representatives.push_back(i);
      }
    }
  }
  const StackPlan reference = planPart(candidates, representatives);
  for (const auto& [reason, count] : reference.leftOut)
    if (reason != LeftOut::OtherSize) leftOut[reason] += count;
  std::vector<StackPlan> plans;
  for (const Indices& volume : split.volumes) {
    StackPlan plan = reference;
    plan.leftOut.clear();
    Indices members = volume;
    std::stable_sort(members.begin(), members.end(), acquisitionOrder(candidates));
    std::vector<bool> used(members.size(), false);
    for (auto& slice : plan.slices) {
      slice.candidate.reset();
      for (std::size_t m = 0; m < members.size(); ++m) {
        const SliceCandidate& c = candidates[members[m]];
        if (used[m] || c.rows != reference.rows || c.columns != reference.columns) continue;
        if (std::fabs(positionOf(c) - slice.position) < kPositionTolerance) {
          slice.candidate = members[m];
          used[m] = true;
          break;
        }
      }
    }
    for (std::size_t m = 0; m < members.size(); ++m) {
      if (used[m]) continue;
      const SliceCandidate& c = candidates[members[m]];
      const bool sized = c.rows == reference.rows && c.columns == reference.columns;
      leftOut[sized ? LeftOut::DuplicatePosition : LeftOut::OtherSize] += 1;
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

void addLeftOut(std::map<LeftOut, int>& into, const std::map<LeftOut, int>& from) {
  for (const auto& [reason, count] : from) into[reason] += count;
}

}  // namespace

int SeriesPlan::gaps() const {
  int n = 0;
  for (const StackPlan& s : stacks) n += s.gaps();
  return n;
}

SeriesPlan planSeries(const std::vector<SliceCandidate>& candidates) {
  SeriesPlan series;
  Indices usable, problems;
  for (std::size_t i = 0; i < candidates.size(); ++i) (candidates[i].problem ? problems : usable).push_back(i);
  const std::vector<Indices> blocks = orientationBlocks(candidates, usable);
  if (blocks.empty()) {
    series.stacks.push_back(planStack(candidates));
    series.labels.emplace_back();
    series.leftOut = series.stacks.front().leftOut;
    return series;
  }
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    // The images that never came count towards the gaps of the first block.
    const Indices extra = b == 0 ? problems : Indices{};
    Indices part = extra;
    part.insert(part.end(), blocks[b].begin(), blocks[b].end());
    if (statesNoPosition(candidates, blocks[b])) {
      StackPlan plan = acquiredImagesPlan(candidates, blocks[b]);
      if (b == 0)
        for (const std::size_t i : problems) plan.leftOut[*candidates[i].problem] += 1;
      addLeftOut(series.leftOut, plan.leftOut);
      series.stacks.push_back(std::move(plan));
      series.labels.emplace_back();
      continue;
    }
    const Volumes split = repeatsPositions(candidates, blocks[b]) ? splitIntoVolumes(candidates, blocks[b]) : Volumes{};
    if (split.volumes.size() < 2) {
      // One block of one volume: the plan every such series has always had.
      StackPlan plan = blocks.size() == 1 ? planStack(candidates) : planPart(candidates, part);
      addLeftOut(series.leftOut, plan.leftOut);
      series.stacks.push_back(std::move(plan));
      series.labels.emplace_back();
      continue;
    }
    std::vector<StackPlan> plans = volumePlans(candidates, split, extra, series.leftOut);
    for (std::size_t v = 0; v < plans.size(); ++v) {
      series.stacks.push_back(std::move(plans[v]));
      series.labels.push_back(split.labels[v]);
    }
    if (blocks.size() == 1) series.kind = StackKind::Volumes;
  }
  if (blocks.size() > 1) series.kind = StackKind::Blocks;
  for (StackPlan& s : series.stacks) s.leftOut.clear();
  series.stacks.front().leftOut = series.leftOut;
  return series;
}

}  // namespace import
