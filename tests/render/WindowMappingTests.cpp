// Window mapping: modality and stored units, the header values a series
// carries, its first window, the CT presets and the drag steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "model/Series.h"
#include "render/WindowMapping.h"

using render::PixelFormat;
using render::SampleRange;
using render::Window;
using render::WindowSource;

namespace {

// Builds a CT series and sets only the pixel representation, slope and intercept it is given; a
// nullopt leaves that value unset, which is how these tests model a record that kept no header
// values.
std::shared_ptr<model::Series> ctSeries(std::optional<int> pixelRepresentation, std::optional<double> slope,
                                        std::optional<double> intercept) {
  auto s = model::Series::create();
  s->setSeriesModality("CT");
  if (pixelRepresentation) s->setPixelRepresentation(*pixelRepresentation);
  if (slope) s->setRescaleSlope(*slope);
  if (intercept) s->setRescaleIntercept(*intercept);
  return s;
}

// Pixel representation 1 is expected to read as signed, MONOCHROME1 as inverted, and a centre and
// width that are both set as the image's own window.
TEST(WindowMapping, HeaderValuesOfASeries) {
  auto s = ctSeries(1, 2.0, -1024.0);
  s->setPhotometricInterpretation("MONOCHROME1");
  s->setImageWindowCenter(50), s->setImageWindowWidth(350);
  const PixelFormat f = render::pixelFormatOf(*s);
  EXPECT_TRUE(f.hasHeaderValues);
  EXPECT_TRUE(f.isSigned);
  EXPECT_TRUE(f.inverted);
  EXPECT_TRUE(f.isCT);
  EXPECT_EQ(f.slope, 2.0);
  EXPECT_EQ(f.intercept, -1024.0);
  EXPECT_EQ(f.imageWindow, (Window{50, 350}));

  // A record from before header values were kept reads as the identity.
  const PixelFormat old = render::pixelFormatOf(*ctSeries(std::nullopt, std::nullopt, std::nullopt));
  // With no header value set, hasHeaderValues is false, so callers can tell this identity format
  // from a real header.
  EXPECT_FALSE(old.hasHeaderValues);
  EXPECT_FALSE(old.isSigned);
  EXPECT_FALSE(old.inverted);
  EXPECT_EQ(old.slope, 1.0);
  EXPECT_EQ(old.intercept, 0.0);
  EXPECT_FALSE(old.imageWindow);

  // Slope 0 (a broken header) reads as 1; a window without a width is no window.
  auto broken = ctSeries(0, 0.0, std::nullopt);
  // A centre alone, with no width set, must not yield an image window.
  broken->setImageWindowCenter(40);
  const PixelFormat b = render::pixelFormatOf(*broken);
  EXPECT_EQ(b.slope, 1.0);
  EXPECT_FALSE(b.imageWindow);
}

// Each case obeys modality = stored × slope + intercept, with widths scaled by the slope only. For
// the third case, stored centre 200 gives 2 × 200 − 1000 = −600, and width 750 gives 1500.
TEST(WindowMapping, ModalityAndStoredUnitsConvertBothWays) {
  struct Case {
    double slope, intercept;
    Window modality, stored;
  };
  const Case cases[] = {
      {1, -1024, {40, 400}, {1064, 400}},   // unsigned CT: the demonstration series' window
      {1, 0, {40, 400}, {40, 400}},         // signed CT stored in HU
      {2, -1000, {-600, 1500}, {200, 750}},
      {0.5, 0, {100, 10}, {200, 20}},
  };
  for (const auto& c : cases) {
    PixelFormat f;
    f.slope = c.slope, f.intercept = c.intercept;
    EXPECT_EQ(render::windowToStored(c.modality, f), c.stored) << c.slope << " " << c.intercept;
    EXPECT_EQ(render::windowToModality(c.stored, f), c.modality) << c.slope << " " << c.intercept;
    // A single value must survive the round trip from stored units to modality units and back
    // unchanged.
    EXPECT_DOUBLE_EQ(render::toStored(render::toModality(123, f), f), 123);
  }
}

TEST(WindowMapping, WidthNeverBelowOne) {
  // Negative, zero, fractional and NaN widths all clamp to 1, so a NaN is not allowed through.
  for (double w : {-200.0, 0.0, 0.25, std::nan("")}) {
    EXPECT_EQ(render::clampWindowWidth(w), 1.0) << w;
    EXPECT_EQ(render::clampWidth({40, w}), (Window{40, 1})) << w;
  }
  EXPECT_EQ(render::clampWindowWidth(1.5), 1.5);
  PixelFormat f;
  f.slope = 1000;  // a narrow window in modality units is still one stored unit wide
  // A modality width of 10 with slope 1000 is 0.01 in stored units, and windowToStored clamps that
  // to 1.
  EXPECT_EQ(render::windowToStored({0, 10}, f).width, 1.0);
}

// Keys 1 to 4 map to named presets given in Hounsfield units; keys 0 and 5, just outside that
// range, map to none.
TEST(WindowMapping, CTPresetsInHounsfieldUnitsOnKeysOneToFour) {
  struct Case {
    int key;
    const char* name;
    Window window;
  };
  const Case cases[] = {{1, "Soft tissue", {40, 400}}, {2, "Lung", {-600, 1500}}, {3, "Bone", {400, 1800}},
                        {4, "Brain", {40, 80}}};
  for (const auto& c : cases) {
    const auto preset = render::presetForKey(c.key);
    ASSERT_TRUE(preset) << c.key;
    EXPECT_EQ(render::presetName(*preset), c.name);
    EXPECT_EQ(render::presetWindow(*preset), c.window) << c.name;
  }
  EXPECT_FALSE(render::presetForKey(0));
  EXPECT_FALSE(render::presetForKey(5));
}

TEST(WindowMapping, PercentilesOfTheSamples) {
  // 0..99 once each: the 1st percentile is 0 (rank 0), the 99th is 98.
  std::vector<std::uint16_t> ramp;
  for (int i = 0; i < 100; ++i) ramp.push_back(static_cast<std::uint16_t>(i));
  // With 100 samples, the 99th percentile lands at rank 98, which is why the top of the range is
  // 98 rather than 99.
  EXPECT_EQ(render::percentileRange(ramp, false), (SampleRange{0, 98}));
  // Signed: a few outliers at both ends are left out.
  std::vector<std::uint16_t> signedSamples(1000, static_cast<std::uint16_t>(-1000));
  // Samples are read as 16-bit two's complement when signed is true. Half are 60 and half are
  // −1000, and the single extremes at each end fall outside the percentiles.
  for (int i = 0; i < 500; ++i) signedSamples[i] = 60;
  signedSamples[0] = static_cast<std::uint16_t>(-32768);
  signedSamples[999] = 32767;
  EXPECT_EQ(render::percentileRange(signedSamples, true), (SampleRange{-1000, 60}));
  // With no samples at all, no range is returned.
  EXPECT_FALSE(render::percentileRange({}, false));
}

// The sources are tried in order: the image header's window, then the CT default of 40/400 HU,
// then the data range, and finally the view state passed in.
TEST(WindowMapping, FirstWindowFromTheHeaderThenEachFallback) {
  const Window viewState{1064, 400};
  const SampleRange mrData{100, 30100};
  struct Case {
    const char* what;
    std::shared_ptr<model::Series> series;
    std::optional<SampleRange> data;
    Window stored;
    WindowSource source;
  };
  auto withWindow = ctSeries(1, 1.0, 0.0);
  withWindow->setImageWindowCenter(-600), withWindow->setImageWindowWidth(1600);
  auto mrWithWindow = model::Series::create();
  mrWithWindow->setSeriesModality("MR"), mrWithWindow->setPixelRepresentation(0);
  mrWithWindow->setImageWindowCenter(600), mrWithWindow->setImageWindowWidth(1200);
  auto mr = model::Series::create();
  mr->setSeriesModality("MR"), mr->setPixelRepresentation(0);
  auto flat = model::Series::create();
  flat->setSeriesModality("MR"), flat->setPixelRepresentation(0);
  const Case cases[] = {
      {"the image's own window", withWindow, mrData, {-600, 1600}, WindowSource::ImageHeader},
      {"the image's own window (MR)", mrWithWindow, mrData, {600, 1200}, WindowSource::ImageHeader},
      {"signed CT in HU", ctSeries(1, 1.0, 0.0), std::nullopt, {40, 400}, WindowSource::CTDefault},
      {"unsigned CT, intercept -1024", ctSeries(0, 1.0, -1024.0), std::nullopt, {1064, 400}, WindowSource::CTDefault},
      {"MR from the data", mr, mrData, {15100, 30000}, WindowSource::Data},
      {"uniform MR", flat, SampleRange{500, 500}, {500, 1}, WindowSource::Data},
      {"MR without readable data", mr, std::nullopt, viewState, WindowSource::Stored},
      {"no header values (demonstration series)", ctSeries(std::nullopt, std::nullopt, std::nullopt), mrData,
       viewState, WindowSource::Stored},
  };
  for (const auto& c : cases) {
    // The CT default is converted to stored units. With intercept −1024, 40 HU becomes 1064. MR
    // data 100..30100 gives centre 15100 and width 30000. A uniform range gives width 0, which is
    // clamped to 1.
    const auto first = render::initialWindow(render::pixelFormatOf(*c.series), c.data, viewState);
    EXPECT_EQ(first.stored, c.stored) << c.what;
    EXPECT_EQ(first.source, c.source) << c.what;
  }
}

// The cases fit steps of width / (viewPoints / 2) per point, with widths below 20 stepping as if
// they were 20. Brain 80 over a 600-point view gives 80/300 per point, so 30 points move 8.
TEST(WindowMapping, DragStepsFollowTheWidthTheDragStartsFrom) {
  // The window after a drag of (dx, dy) points: right narrows, down raises
  // the centre.
  struct Case {
    const char* what;
    Window start;
    double viewPoints;
    double dx, dy;
    Window after;
  };
  const Case cases[] = {
      {"brain window, 30 points right: a little narrower", {1064, 80}, 600, 30, 0, {1064, 72}},
      {"brain window, 30 points down: centre a little up", {1064, 80}, 600, 0, 30, {1072, 80}},
      {"soft tissue, across the whole view down: twice the width", {1064, 400}, 400, 0, 400, {1864, 400}},
      {"soft tissue, across the whole view left: three times as wide", {1064, 400}, 400, -400, 0, {1064, 1200}},
      {"16-bit MR window, a tenth of the view down", {3010, 6020}, 500, 0, 50, {4214, 6020}},
      {"width 1 still widens: at least 20 across the view", {500, 1}, 400, -400, 0, {500, 41}},
      {"half the view right only then reaches the narrowest", {1064, 80}, 600, 300, 0, {1064, 0}},
  };
  for (const auto& c : cases) {
    const render::DragScale steps = render::dragScale(c.start, c.viewPoints);
    // A positive dy raises the centre. widthPerPoint is negative, so a positive dx narrows the
    // window and a negative dx widens it.
    EXPECT_NEAR(c.start.center + steps.centerPerPoint * c.dy, c.after.center, 1e-9) << c.what;
    EXPECT_NEAR(c.start.width + steps.widthPerPoint * c.dx, c.after.width, 1e-9) << c.what;
  }
  // A view size of 0 gives the default-constructed DragScale rather than a division by zero.
  EXPECT_EQ(render::dragScale({40, 400}, 0), render::DragScale{});  // no view yet: the standard steps
}

// unitsKnown holds when a rescale is stated or when a CT has its pixel representation set. A
// record with no header values stays unknown even if it is a CT, and only a CT reads as Hounsfield
// units.
TEST(WindowMapping, ModalityUnitsAreKnownWhereARescaleIsStatedOrTheSeriesIsCT) {
  struct Case {
    const char* what;
    std::shared_ptr<model::Series> series;
    bool known, hounsfield;
  };
  auto mrRescaled = model::Series::create();
  mrRescaled->setSeriesModality("MR"), mrRescaled->setPixelRepresentation(0), mrRescaled->setRescaleSlope(2.0);
  auto mrPlain = model::Series::create();
  mrPlain->setSeriesModality("MR"), mrPlain->setPixelRepresentation(0);
  const Case cases[] = {
      {"CT with rescale tags", ctSeries(0, 1.0, -1024.0), true, true},
      {"CT without rescale tags: stored values are HU", ctSeries(1, std::nullopt, std::nullopt), true, true},
      {"MR with a rescale", mrRescaled, true, false},
      {"MR without one", mrPlain, false, false},
      {"CT stored before header values were kept", ctSeries(std::nullopt, std::nullopt, std::nullopt), false, false},
  };
  for (const auto& c : cases) {
    const PixelFormat f = render::pixelFormatOf(*c.series);
    EXPECT_EQ(f.unitsKnown, c.known) << c.what;
    EXPECT_EQ(f.inHounsfieldUnits(), c.hounsfield) << c.what;
  }
}

TEST(WindowMapping, GreyOfAStoredValue) {
  // A value below the window's lower edge (40 − 200) maps to black.
  EXPECT_EQ(render::greyOf(-1000, {40, 400}, false), 0);
  EXPECT_EQ(render::greyOf(40, {40, 400}, false), 128);
  // The centre maps to 128, or to 255 − 128 = 127 when inverted.
  EXPECT_EQ(render::greyOf(40, {40, 400}, true), 127);
  EXPECT_EQ(render::greyOf(10000, {10000, 2000}, false), 128);
  EXPECT_EQ(render::greyOf(1000, {1000, -50}, false), 128);  // width below 1 acts as 1
}

}  // namespace

#include "render/StackIndex.h"

namespace {

// clampIndex keeps an index within 0..count−1 and returns 0 for an empty stack.
TEST(StackIndex, IndicesStayInTheStackAndRowsMapToAxialFromTheTop) {
  struct Case {
    int index, count, clamped;
  };
  const Case cases[] = {{0, 60, 0}, {59, 60, 59}, {60, 60, 59}, {-1, 60, 0}, {5, 0, 0}, {5, 1, 0}};
  for (const auto& c : cases) EXPECT_EQ(render::clampIndex(c.index, c.count), c.clamped) << c.index << "/" << c.count;
  // A 60-image stack: the top row is the last axial image, the bottom row the first.
  EXPECT_EQ(render::axialIndexOfRow(0, 60), 59);
  EXPECT_EQ(render::axialIndexOfRow(59, 60), 0);
  EXPECT_EQ(render::axialIndexOfRow(render::axialIndexOfRow(17, 60), 60), 17);
}

}  // namespace
