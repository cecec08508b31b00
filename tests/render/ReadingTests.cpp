// Reading tools without a window: region statistics against numpy on a
// signed CT slice with slope and intercept and on a sagittal reformat with
// non-square pixels, angles and Cobb angles on known geometry, the kept
// measurements' text, and thick slabs against numpy on a 16-bit MR stack.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/Series.h"
#include "model/StorageLayout.h"
#include "render/Measurement.h"
#include "render/RegionStatistics.h"
#include "render/Slab.h"
#include "tests/support/Scratch.h"

namespace {

using render::MeasurementKind;
using render::PlanePoint;

// This is the value passed as the direction field of a `render::Measurement` for the sagittal
// stack.
constexpr int kSagittal = 1;

// The reference script lies in the source tree, so these tests need that tree and
// `/usr/bin/python3` at run time.
std::string reference() { return testsupport::sourceDir() + "/tests/render/reading_reference.py"; }

// Writes each sample low byte first, the layout that `sliceSamples` and the reference script read.
void writeRaw(const std::string& path, const std::vector<std::uint16_t>& samples) {
  std::vector<char> bytes;
  for (const std::uint16_t v : samples) {
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>(v >> 8));
  }
  // The temporary stream is flushed and closed at the end of this statement, before the script can
  // open the file.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A failed `popen` gives empty output, so `numpyRegion` yields a count of 0 and
  // `expectStatistics` reports that numpy gave nothing.
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

std::string number(double v) {
  char text[40];
  // Seventeen significant digits let a double round-trip exactly, so the script sees the same
  // coordinates and spacings as the C++ code; 0.7, for example, prints as 0.69999999999999996.
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// A count of 0 marks a run that produced no numbers.
struct Expected {
  std::size_t count = 0;
  double mean = 0, sd = 0, min = 0, max = 0;
};

Expected numpyRegion(const std::string& raw, const render::SliceGrid& g, bool isSigned, double slope,
                     double intercept, MeasurementKind kind, PlanePoint a, PlanePoint b) {
  // The arguments are positional: mode, file, size, spacing, signedness, slope, intercept, shape
  // kind and both corners. Paths are wrapped in single quotes so spaces survive the shell.
  const std::string command = "/usr/bin/python3 '" + reference() + "' region '" + raw + "' " +
                              std::to_string(g.width) + " " + std::to_string(g.height) + " " + number(g.spacingX) +
                              " " + number(g.spacingY) + " " + (isSigned ? "1" : "0") + " " + number(slope) + " " +
                              number(intercept) + " " + render::kindName(kind) + " " + number(a.x) + " " +
                              number(a.y) + " " + number(b.x) + " " + number(b.y);
  std::istringstream in(run(command));
  Expected e;
  in >> e.count >> e.mean >> e.sd >> e.min >> e.max;
  return e;
}

void expectStatistics(const std::optional<render::RegionStatistics>& got, const Expected& want, const std::string& what) {
  ASSERT_TRUE(got) << what;
  // Stops at once on empty script output rather than comparing against zeros.
  ASSERT_GT(want.count, 0u) << what << ": numpy gave nothing";
  EXPECT_EQ(got->count, want.count) << what;
  // The mean and standard deviation allow a relative error of 1e-9, or 1e-9 absolute below
  // magnitude 1. The count and the extremes must match exactly.
  EXPECT_NEAR(got->mean, want.mean, 1e-9 * std::max(1.0, std::abs(want.mean))) << what;
  EXPECT_NEAR(got->standardDeviation, want.sd, 1e-9 * std::max(1.0, want.sd)) << what;
  EXPECT_EQ(got->minimum, want.min) << what;
  EXPECT_EQ(got->maximum, want.max) << what;
}

struct Region {
  const char* name;
  MeasurementKind kind;
  // The two corners span the bounding box of the drawn shape, in either order.
  PlanePoint a, b;
};

// Boxes drawn from either corner, small and large, cut by the image edge.
const Region kRegions[] = {
    {"ellipse in the middle", MeasurementKind::Ellipse, {20.3, 14.1}, {51.7, 40.9}},
    {"ellipse drawn backwards", MeasurementKind::Ellipse, {51.7, 40.9}, {20.3, 14.1}},
    {"small ellipse", MeasurementKind::Ellipse, {30.05, 30.02}, {33.4, 31.9}},
    {"ellipse over the edge", MeasurementKind::Ellipse, {-10.2, 40.3}, {25.1, 70.8}},
    {"rectangle", MeasurementKind::Rectangle, {5.2, 7.9}, {44.6, 29.3}},
    {"rectangle over two edges", MeasurementKind::Rectangle, {60.1, -3.3}, {90.7, 12.2}},
};

TEST(RegionStatistics, MatchNumpyOnASignedCTSliceWithSlopeAndIntercept) {
  testsupport::ScratchDir dir;
  // 97 × 83 pixels of 0.7 mm: signed stored values -2000..3000, value =
  // stored · 1.5 - 1024.
  const render::SliceGrid grid{97, 83, 0.7, 0.7};
  // The fixed seed keeps the random slice, and so the expected numbers, the same on every run.
  std::mt19937 random(26);
  std::uniform_int_distribution<int> value(-2000, 3000);
  std::vector<std::uint16_t> samples(static_cast<std::size_t>(grid.width * grid.height));
  // The value passes through `int16_t` so that negative values are stored as two's-complement
  // bits; -2000, for example, becomes 63536.
  for (auto& s : samples) s = static_cast<std::uint16_t>(static_cast<std::int16_t>(value(random)));
  const std::string raw = dir.path() + "/ct.raw";
  writeRaw(raw, samples);
  render::PixelFormat format;
  format.isSigned = true;
  format.slope = 1.5;
  format.intercept = -1024;
  format.isCT = true;
  format.hasHeaderValues = true;
  for (const Region& r : kRegions) {
    const auto got = render::regionStatistics(samples, grid, format, r.kind, r.a, r.b);
    expectStatistics(got, numpyRegion(raw, grid, true, 1.5, -1024, r.kind, r.a, r.b), r.name);
    // The area is that of the drawn shape, even where the image edge cuts it off.
    EXPECT_NEAR(got->areaMM2, render::regionAreaMM2(r.kind, r.a, r.b), 1e-12);
  }
}

TEST(RegionStatistics, MatchNumpyOnASagittalReformatWithItsOwnSpacing) {
  // A stored series whose sagittal stack has 0.8 mm columns and 3 mm rows:
  // the statistics read that stack's file with that grid.
  auto series = model::Series::create();
  const std::string uid = "1.2.826.0.1.3680043.26.7";
  series->setSeriesInstanceUID(uid);
  series->setSeriesModality(std::string("MR"));
  series->setPixelRepresentation(0);
  series->setRescaleSlope(1.0);
  series->setRescaleIntercept(0.0);
  series->setImageSagittalSizeX(120);
  series->setImageSagittalSizeY(40);
  series->setImageSagittalSizeZ(64);
  series->setImageSagittalPixelSpacingX(0.8f);
  series->setImageSagittalPixelSpacingY(3.0f);
  series->setImageSagittalPixelSpacingZ(0.8f);
  const std::string folder = model::layout::seriesFolderPath(uid);
  std::filesystem::create_directories(folder);
  std::vector<std::uint16_t> samples(120 * 40);
  for (int r = 0; r < 40; ++r) {
    // Values reach about 45340, above 32767, so they are only right when read as unsigned (pixel
    // representation 0).
    for (int c = 0; c < 120; ++c) samples[static_cast<std::size_t>(r * 120 + c)] = static_cast<std::uint16_t>(40000 + 97 * r + 13 * c + (r * c) % 11);
  }
  // The file is named after the sagittal prefix and slice 17, where `measurementStatistics` has to
  // find it from the series alone.
  const std::string raw = model::layout::sliceFilePath(folder, "s_", 17);
  writeRaw(raw, samples);

  // The series stores float spacings; 0.8f is not exactly 0.8, so the script gets the same float
  // value, printed through `number`.
  const render::SliceGrid grid{120, 40, 0.8f, 3.0f};  // as stored: float spacings
  for (const Region& r : kRegions) {
    // The fields are kind, direction, slice index and corner points.
    const render::Measurement m{r.kind, kSagittal, 17, {r.a, r.b}};
    const auto got = render::measurementStatistics(*series, m);
    expectStatistics(got, numpyRegion(raw, grid, false, 1, 0, r.kind, r.a, r.b), r.name);
  }
  // Another slice's file is not there: no statistics rather than others'.
  EXPECT_FALSE(render::measurementStatistics(
      *series, {MeasurementKind::Ellipse, kSagittal, 18, {{10, 10}, {20, 20}}}));
}

TEST(RegionStatistics, AreaIsTheDrawnShapes) {
  // A 20 × 10 box holds an ellipse with semi-axes 10 and 5, so the area is π · 50; the rectangle
  // drawn from its far corner still gives 200.
  EXPECT_NEAR(render::regionAreaMM2(MeasurementKind::Ellipse, {0, 0}, {20, 10}), M_PI * 10 * 5, 1e-9);
  EXPECT_NEAR(render::regionAreaMM2(MeasurementKind::Rectangle, {20, 10}, {0, 0}), 200, 1e-12);
  // A region beside the image holds no pixel.
  const std::vector<std::uint16_t> samples(16, 7);
  // The box from 10 to 12 lies wholly outside the 4 × 4 image.
  EXPECT_FALSE(render::regionStatistics(samples, {4, 4, 1, 1}, {}, MeasurementKind::Rectangle, {10, 10}, {12, 12}));
}

TEST(Angles, MeasureKnownGeometry) {
  struct Case {
    const char* name;
    PlanePoint a, vertex, c;
    double degrees;
  };
  const Case angles[] = {
      {"right angle", {10, 0}, {0, 0}, {0, 7}, 90},
      {"half a right angle", {5, 1}, {1, 1}, {5, 5}, 45},
      {"straight", {-3, 2}, {0, 2}, {8, 2}, 180},
      {"thirty degrees", {std::cos(M_PI / 6) * 4 + 2, std::sin(M_PI / 6) * 4 + 3}, {2, 3}, {9, 3}, 30},
      {"an arm without length", {1, 1}, {1, 1}, {5, 5}, 0},
  };
  for (const Case& c : angles) EXPECT_NEAR(render::angleDegrees(c.a, c.vertex, c.c), c.degrees, 1e-9) << c.name;

  struct Cobb {
    const char* name;
    PlanePoint a, b, c, d;
    double degrees;
  };
  // Twenty degrees in radians, for building tilted endplate lines.
  const double t = 20 * M_PI / 180;
  const Cobb cobbs[] = {
      {"parallel endplates", {0, 0}, {10, 0}, {0, 30}, {10, 30}, 0},
      {"perpendicular", {0, 0}, {10, 0}, {5, 5}, {5, 25}, 90},
      {"twenty degrees", {0, 0}, {10, 0}, {0, 40}, {10 * std::cos(t), 40 + 10 * std::sin(t)}, 20},
      {"second line drawn the other way", {0, 0}, {10, 0}, {10 * std::cos(t), 40 + 10 * std::sin(t)}, {0, 40}, 20},
      {"both tilted, opposite sides", {0, 0}, {10 * std::cos(t), 10 * std::sin(t)}, {0, 50},
       {10 * std::cos(-2 * t), 50 + 10 * std::sin(-2 * t)}, 60},
  };
  for (const Cobb& c : cobbs) EXPECT_NEAR(render::cobbDegrees(c.a, c.b, c.c, c.d), c.degrees, 1e-9) << c.name;
}

TEST(KeptMeasurements, ReadBackExactlyAndSkipDamagedLines) {
  const std::vector<render::Measurement> kept = {
      {MeasurementKind::Length, 0, 12, {{1.0 / 3, 2.5}, {100.125, -0.1}}},
      {MeasurementKind::Angle, 1, 0, {{1, 2}, {3, 4}, {5, 6}}},
      {MeasurementKind::Cobb, 2, 7, {{0, 0}, {1, 0}, {0, 1}, {1, 1.5}}},
      {MeasurementKind::Ellipse, 0, 3, {{10, 10}, {30, 20}}},
      {MeasurementKind::Rectangle, 1, 9, {{-5, 1e-7}, {6e3, 7}}},
  };
  const std::string text = render::encodeMeasurements(kept);
  // The round trip must be exact for values such as 1/3 and 1e-7, so the text keeps full
  // precision.
  EXPECT_EQ(render::decodeMeasurements(text), kept);
  const std::string damaged = "length 0 1 1 2 3\n"          // a point short
                              "angle 4 1 1 2 3 4 5 6\n"     // no such direction
                              "ruler 0 1 1 2 3 4\n"         // no such kind
                              "ellipse 0 1 1 2 3 x\n"       // not a number
                              "rectangle 0 1 1 2 3 4 5\n"   // a number too many
                              "length 0 -1 1 2 3 4\n" +     // no such slice
                              text + "cobb 0 1 nan 0 1 0 0 1 1 1\n";
  EXPECT_EQ(render::decodeMeasurements(damaged), kept);
  EXPECT_TRUE(render::decodeMeasurements("").empty());
}

// ---------------------------------------------------------------- slabs

TEST(Slab, CoversWholeSlicesCentredOnTheShownOneAndCutAtTheEnds) {
  struct Case {
    int index, count;
    double thickness, spacing;
    render::SlabRange range;
  };
  const Case cases[] = {
      {20, 64, 20, 0.625, {5, 36}},  // 32 slices: 15 before, 16 after
      {10, 32, 20, 0.625, {0, 26}},  // the same cut at the first slice
      {10, 40, 6, 1.5, {9, 12}},     // 4 slices: one before, two after
      {10, 40, 4.4, 1.5, {9, 11}},   // 2.93 slices: 3
      {10, 40, 0.5, 1.5, {10, 10}},  // thinner than a slice: the slice itself
      {0, 40, 6, 1.5, {0, 2}},       // cut at the first slice
      {39, 40, 6, 1.5, {38, 39}},    // and at the last
      {3, 8, 100, 1, {0, 7}},        // never beyond the stack
      {5, 8, 100, 1, {2, 7}},        // still centred on the shown slice
      {3, 8, 10, 0, {3, 3}},         // no spacing known: one slice
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render::slabRange(c.index, c.count, c.thickness, c.spacing), c.range)
        << c.index << " of " << c.count << ", " << c.thickness << " mm";
  }
  // Each label shows the slice count times the spacing: 16 · 0.625 = 10, 3 · 1.5 = 4.5 and 4 · 2.5
  // = 10.
  EXPECT_EQ(render::slabLabel(render::SlabMode::Maximum, 16, 0.625), "MIP 10 mm");
  EXPECT_EQ(render::slabLabel(render::SlabMode::Minimum, 3, 1.5), "MinIP 4.5 mm");
  EXPECT_EQ(render::slabLabel(render::SlabMode::Mean, 4, 2.5), "Mean 10 mm");
}

TEST(Slab, MatchesNumpyOnA16BitMRStack) {
  testsupport::ScratchDir dir;
  // 14 slices of 37 × 29 unsigned 16-bit samples over the whole range.
  const int w = 37, h = 29, n = 14;
  // A fixed seed over the full unsigned range, so the means and extremes reach 65535 and need no
  // sign handling.
  std::mt19937 random(2026);
  std::uniform_int_distribution<int> value(0, 65535);
  std::vector<std::vector<std::uint16_t>> stack(n, std::vector<std::uint16_t>(static_cast<std::size_t>(w * h)));
  std::vector<std::uint16_t> all;
  for (auto& slice : stack) {
    for (auto& s : slice) s = static_cast<std::uint16_t>(value(random));
    all.insert(all.end(), slice.begin(), slice.end());
  }
  const std::string raw = dir.path() + "/mr.raw";
  writeRaw(raw, all);
  int reads = 0;
  // The reader ignores its first argument and serves slice i from memory; the counter records
  // every read the builder asks for.
  render::SlabBuilder builder([&](int, int i) -> std::optional<std::vector<std::uint16_t>> {
    ++reads;
    return stack[static_cast<std::size_t>(i)];
  });
  const std::pair<render::SlabMode, const char*> modes[] = {
      {render::SlabMode::Maximum, "max"}, {render::SlabMode::Minimum, "min"}, {render::SlabMode::Mean, "mean"}};
  for (const auto& [mode, name] : modes) {
    for (const int index : {0, 6, 13}) {
      // 7.5 / 1.5 = 5 slices, cut at both ends: 0 to 2, 4 to 8 and 11 to 13.
      const render::SlabRange range = render::slabRange(index, n, 7.5, 1.5);  // 5 slices
      const auto got = builder.build(0, range, mode, false);
      ASSERT_TRUE(got);
      const std::string out = dir.path() + "/slab.raw";
      run("/usr/bin/python3 '" + reference() + "' slab '" + raw + "' " + std::to_string(w) + " " + std::to_string(h) +
          " " + std::to_string(n) + " " + std::to_string(range.first) + " " + std::to_string(range.last) + " 0 " +
          name + " '" + out + "'");
      std::ifstream in(out, std::ios::binary);
      std::vector<std::uint16_t> want(static_cast<std::size_t>(w * h));
      // The script's output is read straight into `uint16_t`, in the host's byte order.
      in.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size() * 2));
      ASSERT_TRUE(in) << "numpy wrote no slab";
      EXPECT_EQ(*got, want) << name << " over slice " << index;
    }
  }
  // Paging by one slice reads one new slice.
  reads = 0;
  ASSERT_TRUE(builder.build(0, render::slabRange(6, n, 7.5, 1.5), render::SlabMode::Maximum, false));
  ASSERT_TRUE(builder.build(0, render::slabRange(7, n, 7.5, 1.5), render::SlabMode::Maximum, false));
  // The expected six fits five reads for slices 4 to 8, none of which the preceding 11 to 13 slab
  // held, and one for slice 9.
  EXPECT_EQ(reads, 1 + 5);  // slice 6 went with the range of slice 13, then one more
}

TEST(Slab, SignedSamplesCompareAsSigned) {
  const std::vector<std::uint16_t> a = {static_cast<std::uint16_t>(-5), 3, static_cast<std::uint16_t>(-1000)};
  const std::vector<std::uint16_t> b = {2, static_cast<std::uint16_t>(-3), static_cast<std::uint16_t>(-999)};
  const std::vector<const std::vector<std::uint16_t>*> both = {&a, &b};
  // Signed, the larger values are 2 over -5, 3 over -3 and -999 over -1000.
  EXPECT_EQ(render::combineSlab(both, render::SlabMode::Maximum, true),
            (std::vector<std::uint16_t>{2, 3, static_cast<std::uint16_t>(-999)}));
  EXPECT_EQ(render::combineSlab(both, render::SlabMode::Minimum, true),
            (std::vector<std::uint16_t>{static_cast<std::uint16_t>(-5), static_cast<std::uint16_t>(-3),
                                        static_cast<std::uint16_t>(-1000)}));
  // -1.5 rounds to -2, 0 stays, -999.5 to -1000.
  EXPECT_EQ(render::combineSlab(both, render::SlabMode::Mean, true),
            (std::vector<std::uint16_t>{static_cast<std::uint16_t>(-2), 0, static_cast<std::uint16_t>(-1000)}));
  // Unsigned, the same bits are large values.
  EXPECT_EQ(render::combineSlab(both, render::SlabMode::Maximum, false)[0], static_cast<std::uint16_t>(-5));
}

}  // namespace
