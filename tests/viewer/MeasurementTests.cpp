// Kept measurements in the render view, drawn with the mouse (press, drag,
// release, or a tap per point) against a real renderer on a headless
// OpenGL ES context: lengths, angles, Cobb angles and regions, each on its
// own slice; selecting, moving and deleting them; their statistics in
// Hounsfield units; and the measurements still there after a restart.
#include <gtest/gtest.h>

#include <cmath>

#include "library/StoreStack.h"
#include "render/RegionStatistics.h"
#include "tests/support/EglContext.h"
#include "tests/viewer/StoredSeries.h"
#include "viewer/RenderViewCore.h"

using render::MeasurementKind;
using render::Point;
using viewer::MouseButton;
using viewer::RenderViewCore;

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 300;

// 96 × 72 pixels of 1 mm in the 400 × 300 view at 3 points per mm: the
// image spans x 56..344 and y 42..258 on the screen, its centre at (200, 150).
viewertest::VolumeRecipe ctRecipe() {
  viewertest::VolumeRecipe v;
  v.x = 96;
  v.y = 72;
  v.n = 8;
  v.spacingZ = 2.5;
  v.sample = [](int a, int r, int c) { return static_cast<std::uint16_t>(1000 + 10 * a + 3 * r + (c * 7) % 50); };
  return v;
}

class Measuring : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    egl_ = testsupport::EglContext::create(kWidth, kHeight, /*ownFramebuffer=*/true, &error);
    ASSERT_TRUE(egl_) << error;
    core_ = RenderViewCore::create(egl_->drawable());
    ASSERT_TRUE(core_);
    core_->layoutSubviews();
  }

  void show(viewertest::StoredSeries& s, std::optional<MeasurementKind> tool) {
    core_->setShownSeries(s.series());
    core_->setInteractionMode(viewer::InteractionModeMeasurement);
    core_->setMeasureTool(tool);
  }

  // The plane point under a screen point of this view.
  static render::PlanePoint plane(Point p) { return {(p.x - 200) / 3.0 + 48, 36 - (p.y - 150) / 3.0}; }

  void drag(Point from, Point to) {
    t_ += 1;
    auto& r = core_->recognizer();
    r.mousePressed(MouseButton::Left, {from.x, from.y}, false, t_);
    r.mouseMoved({(from.x + to.x) / 2, (from.y + to.y) / 2}, t_ += 0.02);
    r.mouseMoved({to.x, to.y}, t_ += 0.02);
    r.mouseReleased(MouseButton::Left, {to.x, to.y}, t_ += 0.02);
  }
  void tap(Point p) {
    t_ += 1;
    core_->recognizer().mousePressed(MouseButton::Left, {p.x, p.y}, false, t_);
    core_->recognizer().mouseReleased(MouseButton::Left, {p.x, p.y}, t_ += 0.05);
  }
  const std::vector<render::Measurement>& kept() const { return core_->measurements().measurements(); }
  std::vector<std::string> label(std::size_t i) const { return core_->measurements().label(kept().at(i)); }

  std::unique_ptr<testsupport::EglContext> egl_;
  std::unique_ptr<RenderViewCore> core_;
  double t_ = 0;
};

void expectPlane(render::PlanePoint got, render::PlanePoint want) {
  EXPECT_NEAR(got.x, want.x, 1e-3);
  EXPECT_NEAR(got.y, want.y, 1e-3);
}

}  // namespace

TEST_F(Measuring, LengthsByDragOrTwoTapsAreKeptOnTheirSliceAndWrittenToTheViewState) {
  viewertest::StoredSeries s(ctRecipe());
  show(s, MeasurementKind::Length);
  drag({110, 150}, {200, 150});  // 90 points: 30 mm
  ASSERT_EQ(kept().size(), 1u);
  EXPECT_EQ(label(0), std::vector<std::string>{"30.0 mm"});
  tap({110, 190});
  EXPECT_EQ(kept().size(), 1u);  // one point: still being drawn
  ASSERT_EQ(core_->measurementItems().size(), 2u);
  EXPECT_EQ(core_->measurementItems().back().index, -1);
  tap({110, 244});  // 54 points: 18 mm (clear of the slider's strip)
  ASSERT_EQ(kept().size(), 2u);
  EXPECT_EQ(label(1), std::vector<std::string>{"18.0 mm"});
  expectPlane(kept()[1].points[0], plane({110, 190}));
  // The quick length's markers stay out of it.
  EXPECT_FALSE(core_->renderer().marker1Set());

  // Both belong to axial slice 4; another slice or direction shows none.
  EXPECT_EQ(kept()[0].slice, 4);
  EXPECT_EQ(kept()[0].direction, 0);
  EXPECT_EQ(core_->measurementItems().size(), 2u);
  core_->stepSlice(1);
  EXPECT_TRUE(core_->measurementItems().empty());
  core_->stepSlice(-1);
  EXPECT_EQ(core_->measurementItems().size(), 2u);
  core_->setViewDirection(render::ViewDirectionCoronal);
  EXPECT_TRUE(core_->measurementItems().empty());

  EXPECT_EQ(render::decodeMeasurements(s.state()->measurements().value_or("")), kept());
}

TEST_F(Measuring, AnglesTakeThreePointsAndCobbAnglesTwoLines) {
  viewertest::StoredSeries s(ctRecipe());
  show(s, MeasurementKind::Angle);
  tap({290, 150});
  tap({200, 150});  // the vertex
  tap({200, 60});
  ASSERT_EQ(kept().size(), 1u);
  EXPECT_EQ(label(0), std::vector<std::string>{"90.0\u00b0"});

  // Cobb: the first line by a drag, the second drawn the other way round.
  core_->setMeasureTool(MeasurementKind::Cobb);
  drag({100, 100}, {190, 100});
  EXPECT_EQ(kept().size(), 1u);
  const float rise = 90 * std::tan(25 * static_cast<float>(M_PI) / 180);
  drag({190, 200 - rise}, {100, 200});
  ASSERT_EQ(kept().size(), 2u);
  EXPECT_EQ(kept()[1].kind, MeasurementKind::Cobb);
  EXPECT_EQ(label(1), std::vector<std::string>{"Cobb 25.0\u00b0"});
  // The angle's press-drag: first arm by dragging, the last point by a tap.
  core_->setMeasureTool(MeasurementKind::Angle);
  drag({120, 240}, {180, 240});
  tap({120, 180});
  ASSERT_EQ(kept().size(), 3u);
  EXPECT_EQ(label(2), std::vector<std::string>{"45.0\u00b0"});
}

TEST_F(Measuring, RegionsShowStatisticsOfTheStoredSamplesInHounsfieldUnits) {
  viewertest::StoredSeries s(ctRecipe());
  s.series()->setPixelRepresentation(0);
  s.series()->setRescaleSlope(1.0);
  s.series()->setRescaleIntercept(-1024.0);
  show(s, MeasurementKind::Ellipse);
  drag({170, 120}, {230, 180});  // a circle of 20 mm
  core_->setMeasureTool(MeasurementKind::Rectangle);
  drag({60, 50}, {120, 80});  // 20 × 10 mm at the corner
  ASSERT_EQ(kept().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto stats = render::measurementStatistics(*s.series(), kept()[i]);
    ASSERT_TRUE(stats);
    char mean[64], range[64];
    std::snprintf(mean, sizeof mean, "Mean %.1f HU \u00b1 %.1f", stats->mean, stats->standardDeviation);
    std::snprintf(range, sizeof range, "Min %.1f  Max %.1f", stats->minimum, stats->maximum);
    EXPECT_EQ(label(i), (std::vector<std::string>{mean, range, i == 0 ? "314.2 mm\u00b2" : "200.0 mm\u00b2"}));
  }
  // Air-free CT around 0 HU: stored 1040 + 3r + ... less 1024.
  const auto stats = render::measurementStatistics(*s.series(), kept()[1]);
  EXPECT_EQ(stats->count, 200u);
  // Rows 3..12 and columns 1..20 of axial slice 4: the least at row 3,
  // column 15 (7·15 mod 50 = 5).
  EXPECT_EQ(stats->minimum, 1000 + 10 * 4 + 3 * 3 + 5 - 1024);
  // The list names each with its place.
  EXPECT_EQ(core_->measurements().summary(1).rfind("Rectangle mean", 0), 0u);
  EXPECT_NE(core_->measurements().summary(1).find("axial 5"), std::string::npos);
}

TEST_F(Measuring, HandlesMoveOnePointTheLineMovesAllAndDeleteRemovesTheSelected) {
  viewertest::StoredSeries s(ctRecipe());
  show(s, MeasurementKind::Length);
  drag({110, 150}, {200, 150});
  drag({110, 220}, {200, 220});
  ASSERT_EQ(kept().size(), 2u);
  EXPECT_EQ(core_->measurements().selected(), 1);
  // The first one's end: only that point moves.
  drag({202, 152}, {230, 110});
  expectPlane(kept()[0].points[0], plane({110, 150}));
  expectPlane(kept()[0].points[1], plane({228, 108}));
  EXPECT_EQ(core_->measurements().selected(), 0);
  ASSERT_EQ(core_->measurementItems()[0].handles.size(), 2u);
  // Its middle: the whole line moves.
  const auto before = kept()[0].points;
  drag({150, 131}, {150, 101});
  for (std::size_t i = 0; i < 2; ++i) expectPlane(kept()[0].points[i], {before[i].x, before[i].y + 10});
  // A region is taken anywhere inside; its box's other corners are handles too.
  core_->setMeasureTool(MeasurementKind::Rectangle);
  drag({250, 200}, {310, 250});
  drag({280, 225}, {292, 213});  // moved by 4 mm each way
  expectPlane(kept()[2].points[0], plane({262, 188}));
  expectPlane(kept()[2].points[1], plane({322, 238}));
  drag({262, 238}, {250, 245});  // the lower left corner
  expectPlane(kept()[2].points[0], plane({250, 188}));
  expectPlane(kept()[2].points[1], plane({322, 245}));

  // Delete the selected rectangle, then the first length after a tap on it.
  EXPECT_TRUE(core_->deleteSelectedMeasurement());
  ASSERT_EQ(kept().size(), 2u);
  tap({150, 101});
  EXPECT_EQ(core_->measurements().selected(), 0);
  EXPECT_TRUE(core_->deleteSelectedMeasurement());
  ASSERT_EQ(kept().size(), 1u);
  expectPlane(kept()[0].points[0], plane({110, 220}));
  EXPECT_FALSE(core_->deleteSelectedMeasurement());  // nothing selected
  EXPECT_EQ(render::decodeMeasurements(s.state()->measurements().value_or("")), kept());
}

TEST_F(Measuring, WithoutAToolMeasureModeKeepsItsQuickLength) {
  viewertest::StoredSeries s(ctRecipe());
  show(s, std::nullopt);
  tap({110, 150});
  tap({200, 150});
  EXPECT_TRUE(core_->renderer().marker2Set());
  EXPECT_EQ(core_->lengthLabel().text, "30.0 mm");
  EXPECT_TRUE(kept().empty());
  EXPECT_FALSE(s.state()->measurements());
}

TEST_F(Measuring, MeasurementsSurviveARestart) {
  std::string path, uid;
  std::vector<render::Measurement> drawn;
  {
    viewertest::StoredSeries s(ctRecipe());
    path = s.stack().storePath();
    uid = s.uid();
    show(s, MeasurementKind::Ellipse);
    drag({170, 120}, {230, 180});
    core_->setMeasureTool(MeasurementKind::Cobb);
    drag({100, 100}, {190, 100});
    drag({100, 200}, {190, 180});
    drawn = kept();
    ASSERT_EQ(drawn.size(), 2u);
    ASSERT_TRUE(s.stack().saveContext());
    core_->setShownSeries(nullptr);
  }
  library::StoreStack again(path);
  const auto context = again.managedObjectContext();
  ASSERT_TRUE(context);
  std::shared_ptr<model::Series> series;
  for (const auto& candidate : context->fetchSeries()) {
    if (candidate->seriesInstanceUID() == uid) series = candidate;
  }
  ASSERT_TRUE(series);
  core_->setShownSeries(series);
  EXPECT_EQ(kept(), drawn);
  EXPECT_EQ(core_->measurementItems().size(), 2u);  // on the slice the view opens at
}

// Two views of one series measure into one list: what either adds stays,
// and a delete never takes the other view's measurement by a stale index.
TEST(MeasuringInTwoViews, EachKeepsWhatTheOtherAddedAndDeletesOnlyWhatItSelected) {
  viewertest::StoredSeries s(ctRecipe());
  viewer::MeasurementSession left, right;
  const viewer::Place place{0, 4};
  for (auto* view : {&left, &right}) {
    view->bind(s.series());
    view->setTool(MeasurementKind::Length);
  }
  const auto measure = [&](viewer::MeasurementSession& view, double y) {
    view.tap(place, {10, y});
    view.tap(place, {40, y});
  };
  const auto stored = [&] { return render::decodeMeasurements(s.state()->measurements().value_or("")); };

  measure(left, 10);
  measure(right, 30);  // bound before the left one measured
  ASSERT_EQ(stored().size(), 2u) << "the right view's save kept the left's length";
  EXPECT_EQ(stored()[0].points[0].y, 10);
  EXPECT_EQ(stored()[1].points[0].y, 30);
  EXPECT_TRUE(left.refresh());
  EXPECT_EQ(left.measurements(), stored());
  EXPECT_FALSE(left.refresh()) << "nothing new";

  // The left selects its own; the right deletes its own (selected as drawn):
  // the left's selection may now name another one, so its delete only
  // catches up, and a second press deletes what it selects again.
  left.tap(place, {25, 10});
  ASSERT_EQ(left.selected(), 0);
  EXPECT_TRUE(right.deleteSelected());
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].points[0].y, 10);
  EXPECT_TRUE(left.deleteSelected());
  EXPECT_EQ(stored().size(), 1u) << "caught up, deleted nothing";
  EXPECT_FALSE(left.selected());
  left.tap(place, {25, 10});
  EXPECT_TRUE(left.deleteSelected());
  EXPECT_TRUE(stored().empty());
}
