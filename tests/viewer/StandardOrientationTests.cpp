// Series acquired in every position and plane, imported and shown view by
// view: each plane in its standard orientation (a phantom with markers on
// the patient's left, in front and towards the head shows which way is
// which), the crosshair linking the views at the same point of the
// patient, and the value under the pointer read from the right sample.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <tuple>

#include "model/ViewerState.h"
#include "render/RegionStatistics.h"
#include "render/StackOrientation.h"
#include "tests/import/ImportFixture.h"
#include "tests/support/EglContext.h"
#include "tools/seriesgen/SeriesGenerator.h"
#include "viewer/RenderViewCore.h"

namespace {

using render::Plane;
using render::Point;

constexpr int kSize = 240;
// Marker values (stored) and their greys under the window 2000 / 4000.
constexpr std::uint16_t kLeft = 3000, kAnterior = 2000, kHead = 4000;
constexpr double kMarkerOffset = 14;  // mm from the centre

struct Acquisition {
  const char* name;
  tools::Orientation orientation;
};

const Acquisition kAcquisitions[] = {
    {"axial head first supine", tools::orientation::kAxial},
    {"axial feet first", tools::orientation::kAxialFeetFirst},
    {"axial prone", tools::orientation::kAxialProne},
    {"axial decubitus", tools::orientation::kAxialDecubitus},
    {"sagittal", tools::orientation::kSagittal},
    {"sagittal feet first", tools::orientation::kSagittalFeetFirst},
    {"coronal", tools::orientation::kCoronal},
    {"oblique axial", tools::orientation::oblique()},
    {"double oblique coronal", tools::orientation::doubleOblique()},
};

render::PatientDirection markerPosition(std::uint16_t marker) {
  const double d = kMarkerOffset;
  if (marker == kLeft) return {d, 0, 0};
  if (marker == kAnterior) return {0, -d, 0};
  return {0, 0, d};
}

// The phantom in a stack centred on the origin: 27 rows by 31 columns of 2
// by 2.5 mm (odd, so a middle slice runs through the centre), 23 slices
// 2.5 mm apart.
tools::SyntheticSeriesRecipe phantomRecipe(const tools::Orientation& orientation) {
  tools::SyntheticSeriesRecipe r;
  r.orientation = orientation;
  r.columns = 31;
  r.rows = 27;
  r.spacingX = 2;
  r.spacingY = 2.5;
  r.images = 23;
  for (int i = 0; i < r.images; ++i) r.zPositions.push_back((i - 11) * 2.5);
  r.phantom = tools::markerPhantom;
  r.withSliceLocation = false;
  return r;
}

// Where a marker shows on screen: the centroid of its grey, inside it (the
// filtered edges between two other greys pass through a marker's grey).
std::optional<Point> centroid(testsupport::EglContext& egl, std::uint16_t value) {
  const auto pixels = egl.readPixels();
  const int grey = int(std::lround(value / 4000.0 * 255));
  const auto is = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= egl.width() || y >= egl.height()) return false;
    const auto p = egl.pixel(pixels, x, y);
    return p.r == p.g && p.g == p.b && testsupport::near(p.r, grey, 6);
  };
  constexpr int kInside = 4;  // pixels
  double sx = 0, sy = 0;
  int n = 0;
  for (int y = 0; y < egl.height(); ++y)
    for (int x = 0; x < egl.width(); ++x) {
      if (is(x, y) && is(x - kInside, y) && is(x + kInside, y) && is(x, y - kInside) && is(x, y + kInside)) {
        sx += x;
        sy += y;
        ++n;
      }
    }
  if (n < 10) return std::nullopt;
  return Point{float(sx / n), float(sy / n)};
}

class StandardOrientation : public importtest::ImportFixture {
 protected:
  void SetUp() override {
    ImportFixture::SetUp();
    std::string error;
    egl_ = testsupport::EglContext::create(kSize, kSize, /*ownFramebuffer=*/true, &error);
    ASSERT_TRUE(egl_) << error;
    core_ = viewer::RenderViewCore::create(egl_->drawable());
    ASSERT_TRUE(core_);
    core_->layoutSubviews();
  }

  std::shared_ptr<model::Series> imported(const tools::SyntheticSeriesRecipe& recipe) {
    auto series = stage(recipe);
    if (!series) return nullptr;
    import::SeriesImporter importer(context_);
    if (!importer.moveSeriesToClient(series).ok()) return nullptr;
    series->setViewerState(model::ViewerState::create(context_.get()));
    return series;
  }

  // Shows a plane of the bound series through the origin, the whole image
  // at a known scale, markers windowed to distinct greys.
  void show(Plane plane) {
    auto& r = core_->renderer();
    const int stack = r.stackOrientation().stackShowing(plane);
    core_->setViewDirection(stack);
    r.setSlice(r.numSlices() / 2);
    const render::Size image = r.imageSizeInPixel(), px = r.pixelSizeInMM();
    r.setEyePositionInWorld({image.width * px.width / 2, image.height * px.height / 2, 0});
    r.setViewScale(3);
    r.setWindowCenter(2000);
    r.setWindowWidth(4000);
    r.render();
  }

  // The marker's offset from the picture's centre, in mm on screen.
  std::optional<Point> offsetOf(std::uint16_t marker) {
    const auto at = centroid(*egl_, marker);
    if (!at) return std::nullopt;
    const float scale = core_->renderer().viewScale();
    return Point{(at->x - kSize / 2.0f) / scale, (at->y - kSize / 2.0f) / scale};
  }

  std::unique_ptr<testsupport::EglContext> egl_;
  std::unique_ptr<viewer::RenderViewCore> core_;
};

// Each marker where the plane's reading convention puts it: the patient's
// left on the right, anterior up (axial) or on the left (sagittal), the
// head up, each 14 mm from the centre.
TEST_F(StandardOrientation, EveryPlaneOfEveryAcquisitionShowsThePatientTheSameWay) {
  struct Expected {
    Plane plane;
    std::uint16_t marker;
    Point offset;  // mm right and down from the centre
  };
  const float d = float(kMarkerOffset);
  const Expected expected[] = {
      {Plane::Axial, kLeft, {d, 0}},      {Plane::Axial, kAnterior, {0, -d}},
      {Plane::Coronal, kLeft, {d, 0}},    {Plane::Coronal, kHead, {0, -d}},
      {Plane::Sagittal, kAnterior, {-d, 0}}, {Plane::Sagittal, kHead, {0, -d}},
  };
  for (const Acquisition& a : kAcquisitions) {
    SCOPED_TRACE(a.name);
    const auto series = imported(phantomRecipe(a.orientation));
    ASSERT_TRUE(series);
    core_->setShownSeries(series);
    const bool obliqueAcquired = a.orientation == tools::orientation::oblique() ||
                                 a.orientation == tools::orientation::doubleOblique();
    for (const Expected& e : expected) {
      SCOPED_TRACE(render::planeName(e.plane));
      SCOPED_TRACE(e.marker);
      const int stack = core_->renderer().stackOrientation().stackShowing(e.plane);
      // The acquired images are shown as acquired: only a plain acquisition
      // (or a reformat) is bound to the convention.
      if (stack == 0 && !(a.orientation == tools::orientation::kAxial || a.orientation == tools::orientation::kSagittal ||
                          a.orientation == tools::orientation::kCoronal))
        continue;
      show(e.plane);
      const auto offset = offsetOf(e.marker);
      ASSERT_TRUE(offset) << "marker not in view";
      Point want = e.offset;
      if (obliqueAcquired) {
        // An oblique stack's reformats lie in its own planes (turned the
        // standard way): the marker shows where it projects onto them.
        const auto& o = core_->renderer().stackOrientation();
        const render::PatientDirection m = markerPosition(e.marker);
        const auto project = [&](const render::PatientDirection& v) { return float(m[0] * v[0] + m[1] * v[1] + m[2] * v[2]); };
        want = {project(o.screenRight(stack)), project(o.screenDown(stack))};
        EXPECT_NEAR(want.x, e.offset.x, 6.0f) << "still read the standard way";
        EXPECT_NEAR(want.y, e.offset.y, 6.0f) << "still read the standard way";
      }
      EXPECT_NEAR(offset->x, want.x, 3.0f);
      EXPECT_NEAR(offset->y, want.y, 3.0f);
    }
    // A measurement between two markers of a turned view (pixels of 2 by
    // 2.5 mm, so a turn must swap the spacings too) is their true distance.
    if (!obliqueAcquired) {
      for (const auto& [plane, m1, m2] : {std::tuple{Plane::Axial, kLeft, kAnterior}, std::tuple{Plane::Coronal, kLeft, kHead},
                                          std::tuple{Plane::Sagittal, kAnterior, kHead}}) {
        SCOPED_TRACE(render::planeName(plane));
        show(plane);
        const auto p1 = centroid(*egl_, m1), p2 = centroid(*egl_, m2);
        ASSERT_TRUE(p1 && p2);
        auto& r = core_->renderer();
        r.setScreenPmarker1(*p1);
        r.setScreenPmarker2(*p2);
        r.setMarker1Set(true);
        r.setMarker2Set(true);
        EXPECT_NEAR(r.lengthBetweenMarkers(), kMarkerOffset * std::sqrt(2.0), 1.0);
        r.setMarker1Set(false);
        r.setMarker2Set(false);
      }
    }
  }
}

// Reformats of a CT with gaps (2.5 mm below the centre, 5 mm above) and of
// one with the gantry tilted by 20 degrees: resampled onto true distances,
// every marker where it lies in the patient (the mean spacing would put the
// head marker 4 mm too high; the tilt would shear the sagittal view by 5).
TEST_F(StandardOrientation, ReformatsOfUnevenAndTiltedStacksKeepTrueDistances) {
  struct Case {
    const char* name;
    std::function<void(tools::SyntheticSeriesRecipe&)> shape;
    const char* note;
  };
  const Case cases[] = {
      {"uneven",
       [](tools::SyntheticSeriesRecipe& r) {
         r.zPositions.clear();
         for (int i = 0; i <= 11; ++i) r.zPositions.push_back(-27.5 + 2.5 * i);
         for (const double z : {5.0, 10.0, 15.0, 20.0, 25.0, 27.5}) r.zPositions.push_back(z);
         r.images = int(r.zPositions.size());
       },
       "irregular spacing 2.5\u20135 mm: reformats resampled (gaps over 5 mm black)"},
      {"gantry tilt",
       [](tools::SyntheticSeriesRecipe& r) {
         r.orientation = tools::orientation::gantryTilt(20);
         r.stackDirection = std::array<double, 3>{0, 0, 1};
       },
       "gantry tilt 20\u00b0: reformats corrected"},
  };
  struct Expected {
    Plane plane;
    std::uint16_t marker;
    Point offset;
  };
  const float d = float(kMarkerOffset);
  const Expected expected[] = {
      {Plane::Coronal, kLeft, {d, 0}},       {Plane::Coronal, kHead, {0, -d}},
      {Plane::Sagittal, kAnterior, {-d, 0}}, {Plane::Sagittal, kHead, {0, -d}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recipe = phantomRecipe(tools::orientation::kAxial);
    recipe.rows = 31;
    c.shape(recipe);
    const auto series = imported(recipe);
    ASSERT_TRUE(series);
    EXPECT_EQ(series->importNote().value_or(""), c.note);
    core_->setShownSeries(series);
    for (const Expected& e : expected) {
      SCOPED_TRACE(render::planeName(e.plane));
      SCOPED_TRACE(e.marker);
      show(e.plane);
      const auto offset = offsetOf(e.marker);
      ASSERT_TRUE(offset) << "marker not in view";
      EXPECT_NEAR(offset->x, e.offset.x, 2.5f);
      EXPECT_NEAR(offset->y, e.offset.y, 2.5f);
    }
  }
}

// A long press on a marker in one view moves the other views' slices
// through it: there the crosshair sits on the same marker; the value under
// the pointer is that marker's, read from the stored slice file.
TEST_F(StandardOrientation, CrosshairAndValueUnderThePointerFollowTheTurnedViews) {
  std::vector<std::pair<std::string, tools::SyntheticSeriesRecipe>> recipes;
  for (const Acquisition& a : {kAcquisitions[1], kAcquisitions[3], kAcquisitions[4], kAcquisitions[6]})
    recipes.emplace_back(a.name, phantomRecipe(a.orientation));
  // Reformat rows that are not the acquired slices: resampled stacks.
  auto uneven = phantomRecipe(tools::orientation::kAxial);
  uneven.zPositions = {-25, -20, -15, -10, -7.5, -5, -2.5, 0, 2.5, 5, 7.5, 10, 15, 20, 25};
  uneven.images = int(uneven.zPositions.size());
  recipes.emplace_back("uneven", uneven);
  auto tilted = phantomRecipe(tools::orientation::gantryTilt(20));
  tilted.stackDirection = std::array<double, 3>{0, 0, 1};
  recipes.emplace_back("gantry tilt", tilted);
  for (const auto& [name, recipe] : recipes) {
    SCOPED_TRACE(name);
    const auto series = imported(recipe);
    ASSERT_TRUE(series);
    core_->setShownSeries(series);
    struct Step {
      Plane from, to;
      std::uint16_t marker;
    };
    for (const Step& s : {Step{Plane::Axial, Plane::Coronal, kLeft}, Step{Plane::Coronal, Plane::Sagittal, kHead},
                          Step{Plane::Sagittal, Plane::Axial, kAnterior}}) {
      SCOPED_TRACE(std::string(render::planeName(s.from)) + " to " + render::planeName(s.to));
      show(s.from);
      const auto at = centroid(*egl_, s.marker);
      ASSERT_TRUE(at);
      core_->pointAt(*at);
      const auto value = core_->pointer();
      ASSERT_TRUE(value);
      EXPECT_NEAR(value->value, s.marker - 1024.0, 1.0) << "the value of the marker under the pointer";
      // Region measurements read the slice as it is shown.
      {
        auto& r = core_->renderer();
        const auto shown = render::readStoredSlice(*series, r.viewDirection(), r.sliceIdx());
        ASSERT_TRUE(shown);
        ASSERT_EQ(shown->grid.width, int(r.imageSizeInPixel().width));
        const render::Vector3f w = r.transformScreenToWorld(*at);
        const int column = int(w.x / shown->grid.spacingX);
        const int row = int((shown->grid.height * shown->grid.spacingY - w.y) / shown->grid.spacingY);
        EXPECT_EQ(shown->samples[std::size_t(row * shown->grid.width + column)], s.marker);
      }
      core_->renderer().setCrossPosition(*at);

      auto& r = core_->renderer();
      core_->setViewDirection(r.stackOrientation().stackShowing(s.to));
      r.setSlice(r.sliceIdx());
      const render::Size image = r.imageSizeInPixel(), px = r.pixelSizeInMM();
      r.setEyePositionInWorld({image.width * px.width / 2, image.height * px.height / 2, 0});
      r.render();
      const Point cross = r.crossPosition();
      // The crosshair's dark-edged arms hide part of the marker: it is
      // measured with them moved to the view's corner (this view's slice
      // stays).
      r.setCrossPosition({0, 0});
      r.render();
      const auto there = centroid(*egl_, s.marker);
      ASSERT_TRUE(there) << "the linked slice runs through the marker";
      // The crosshair marks its pixels' top left corners: up to one pixel
      // (2.5 mm) from a marker's centre, and a little more for a marker cut
      // off centre.
      EXPECT_NEAR(cross.x, there->x, 4 * r.viewScale());
      EXPECT_NEAR(cross.y, there->y, 4 * r.viewScale());
    }
  }
}

}  // namespace
